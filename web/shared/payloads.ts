// Checks of event payloads: an event whose payload does not have the shape a
// page reads is ignored rather than shown half-read.

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The `samples` list of a level payload, or null when it is not a list of finite numbers. */
export function samplesOf(payload: unknown): number[] | null {
  if (!isRecord(payload) || !Array.isArray(payload.samples)) return null;
  const s = payload.samples;
  if (!s.every((v) => typeof v === 'number' && Number.isFinite(v))) return null;
  return s as number[];
}

export function stringOf(payload: unknown): string | null {
  return typeof payload === 'string' ? payload : null;
}

export function optionalString(v: unknown): string | null | undefined {
  if (v === null) return null;
  return typeof v === 'string' ? v : undefined;
}
