// Names the library looks up in the settings document and the model list:
// capture profiles, transcription profiles, applications and models.
import type { Settings } from '../../shared/api';
import { isRecord } from '../../shared/payloads';
import type { ModelRecord } from './rows';

export interface TranscriptionProfile { id: string; name: string; model: string; text_chain: unknown[] }

function captureProfiles(doc: Settings | null): Record<string, unknown>[] {
  const captures = doc && isRecord(doc.captures) ? doc.captures : null;
  return captures && Array.isArray(captures.profiles) ? captures.profiles.filter(isRecord) : [];
}

export function captureProfileName(doc: Settings | null, id: string): string | null {
  const p = captureProfiles(doc).find((x) => x.id === id);
  return p && typeof p.name === 'string' ? p.name : null;
}

/** Whether that capture profile transcribes on stop; null when there is no such profile. */
export function captureProfileTranscribes(doc: Settings | null, id: string): boolean | null {
  const p = captureProfiles(doc).find((x) => x.id === id);
  if (!p) return null;
  return isRecord(p.policy) && p.policy.transcribe_on_stop === true;
}

export function transcriptionProfiles(doc: Settings | null): TranscriptionProfile[] {
  if (!doc || !Array.isArray(doc.profiles)) return [];
  return doc.profiles.filter(isRecord).filter((p) => typeof p.id === 'string').map((p) => ({
    id: p.id as string,
    name: typeof p.name === 'string' ? p.name : (p.id as string),
    model: typeof p.model === 'string' ? p.model : '',
    text_chain: Array.isArray(p.text_chain) ? p.text_chain : [],
  }));
}

/** The model's display name with " (language)" for multilingual models; the id itself when unknown. */
export function modelName(models: readonly ModelRecord[], language: unknown, id: string | null): string | null {
  if (!id) return null;
  const m = models.find((x) => x.id === id);
  if (!m) return id;
  if (!m.multilingual) return m.display_name;
  return `${m.display_name} (${languageName(language)})`;
}

export function languageName(language: unknown): string {
  if (typeof language !== 'string' || language === '' || language === 'auto') return 'Auto';
  try {
    return new Intl.DisplayNames(undefined, { type: 'language', fallback: 'none' }).of(language) ?? language;
  } catch {
    return language;
  }
}

const STEP_NAMES: Record<string, string> = { filler: 'fillers', redundancy: 'repeats', find_replace: 'replace', vocabulary: 'vocabulary' };

/** The enabled text-chain steps by name, "Fillers, repeats"; "None" when none is on. */
export function cleanupNames(chain: readonly unknown[]): string {
  const names: string[] = [];
  for (const item of chain) {
    if (!isRecord(item)) continue;
    const kind = Object.keys(item)[0];
    if (kind === undefined) continue;
    const body = item[kind];
    const enabled = isRecord(body) ? body.enabled !== false : body !== false;
    if (enabled) names.push(STEP_NAMES[kind] ?? kind);
  }
  if (names.length === 0) return 'None';
  const text = names.join(', ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}
