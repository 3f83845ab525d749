// Capture and transcription profiles as the settings sections read them:
// subtitles, the stop-after choices, the app picker's placement, stages, and
// the parsing of the text stages' fields.
import { isRecord } from '../../shared/payloads';

export interface CaptureSource { source: string; label?: string | null; device?: string | null; quality?: string | null }
export interface WatchedClient { id: string; policy: string }
export interface DetectedTrigger { clients: WatchedClient[]; others: string; stop_after_ms: number }
export interface CaptureProfile {
  id: string;
  name: string;
  sources: CaptureSource[];
  trigger: 'manual' | { detected: DetectedTrigger } | string;
  policy: { transcribe_on_stop: boolean; processing_profile_id: string | null };
  [key: string]: unknown;
}

export type Stage = Record<string, Record<string, unknown>>;
export interface TranscriptionProfile {
  id: string;
  name: string;
  hotkey?: string | null;
  model?: string;
  prompt?: string | null;
  audio_chain?: Stage[];
  text_chain?: Stage[];
  [key: string]: unknown;
}

export function detectedOf(p: CaptureProfile | undefined): DetectedTrigger | null {
  const t = p?.trigger;
  return isRecord(t) && isRecord(t.detected) ? (t.detected as unknown as DetectedTrigger) : null;
}

export function captureSubtitle(p: CaptureProfile): string {
  const trigger = detectedOf(p) ? 'When an app plays audio' : 'Press Record';
  const mic = p.sources?.find((s) => s.source === 'microphone');
  return mic?.device ? `${mic.device} · ${trigger}` : trigger;
}

export const STOP_AFTER_CHOICES = [
  { value: '15', label: '15 sec' },
  { value: '30', label: '30 sec' },
  { value: '60', label: '1 min' },
  { value: '120', label: '2 min' },
  { value: '300', label: '5 min' },
];

/** The select's value (whole seconds, as text) and options, with the stored value added when it is not a choice. */
export function stopAfterOptions(ms: number): { value: string; options: { value: string; label: string }[] } {
  const value = String(Math.round((Number.isFinite(ms) ? ms : 0) / 1000));
  const options = [...STOP_AFTER_CHOICES];
  if (!options.some((o) => o.value === value)) options.push({ value, label: `${value} sec` });
  return { value, options };
}

export const PICKER = { maxHeight: 260, minHeight: 140, header: 48, margin: 12 } as const;

/** Opens above when less than the smallest list fits below and there is more room above. */
export function pickerPlacement(box: { top: number; bottom: number }, windowHeight: number): { above: boolean; height: number } {
  const below = windowHeight - box.bottom - PICKER.margin;
  const above = box.top - PICKER.margin;
  const up = below < PICKER.minHeight + PICKER.header && above > below;
  const space = up ? above : below;
  return { above: up, height: Math.min(PICKER.maxHeight, Math.max(PICKER.minHeight, space - PICKER.header)) };
}

/** The first letter of a name in capitals, "?" for an empty one. */
export function initial(name: string): string {
  const first = [...(name ?? '').trim()][0];
  return first ? first.toUpperCase() : '?';
}

/** "Outlook · Hotkey", "2 capture profiles", …; being the dictation profile is no use of its own. */
export function profileSubtitle(p: TranscriptionProfile, captures: CaptureProfile[]): string {
  const users = captures.filter((c) => c.policy?.processing_profile_id === p.id);
  const parts: string[] = [];
  if (users.length === 1) parts.push(users[0].name);
  else if (users.length > 1) parts.push(`${users.length} capture profiles`);
  if (p.hotkey) parts.push('Hotkey');
  return parts.length ? parts.join(' · ') : 'Not in use';
}

export function usageText(p: TranscriptionProfile, captures: CaptureProfile[]): string {
  const users = captures.filter((c) => c.policy?.processing_profile_id === p.id);
  return users.length ? `Used by ${users.map((c) => c.name).join(', ')}` : 'Not in use';
}

/** A stage's kind (its one key) and body. */
export function stageOf(stage: Stage): { kind: string; body: Record<string, unknown> } {
  const kind = isRecord(stage) ? Object.keys(stage)[0] ?? '' : '';
  const body = kind && isRecord(stage[kind]) ? stage[kind] : {};
  return { kind, body };
}

const AUDIO_LABELS: Record<string, string> = {
  high_pass: 'Low cut', normalize: 'Level', noise_gate: 'Gate', de_clip: 'Peaks', noise_suppress: 'Noise suppression',
};
const TEXT_LABELS: Record<string, string> = {
  artifacts: 'Artifacts', filler: 'Fillers', redundancy: 'Repeats', find_replace: 'Replace', vocabulary: 'Vocabulary',
};

/** The stage's label; a kind outside the tables shows by its name. */
export function stageLabel(kind: string, chain: 'audio' | 'text'): string {
  const table = chain === 'audio' ? AUDIO_LABELS : TEXT_LABELS;
  return Object.hasOwn(table, kind) ? table[kind] : kind;
}

/** The filler field's text split at commas, trimmed, empty ones dropped. */
export function parseFillers(text: string): string[] {
  return text.split(',').map((w) => w.trim()).filter((w) => w.length > 0);
}

/** Rules as saved: both texts trimmed, rules without a find text dropped. */
export function cleanRules(rules: [string, string][]): [string, string][] {
  return rules.map(([f, r]) => [String(f ?? '').trim(), String(r ?? '').trim()] as [string, string]).filter(([f]) => f !== '');
}

/** The terms with a new one appended, or null when it adds nothing (empty, or already a term). */
export function addTerm(terms: string[], text: string): string[] | null {
  const t = text.trim();
  if (t === '' || terms.includes(t)) return null;
  return [...terms, t];
}

/** A committed number field: a finite number, else null (no range check: validation is the backend's). */
export function committedNumber(text: string): number | null {
  const trimmed = String(text).trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : null;
}

/** A random version 4 UUID; also where the page is not a secure context. */
export function newId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
