// The words the models section and the profile editor use for models:
// family labels, sizes, language names and chips, progress, and the filter.
import type { ModelEntry, ModelProgress } from '../../shared/api';
import { isRecord } from '../../shared/payloads';

const FAMILY_LABELS: Record<string, string> = {
  whisper: 'Whisper',
  parakeet: 'Parakeet',
  canary: 'Canary',
  moonshine: 'Moonshine',
  sensevoice: 'SenseVoice',
  qwen3_asr: 'Qwen3-ASR',
};

/** The family's label; a family the page does not know has none. */
export function familyLabel(family: unknown): string {
  return typeof family === 'string' && Object.hasOwn(FAMILY_LABELS, family) ? FAMILY_LABELS[family] : '';
}

/** Decimal units: one decimal in GB, whole MB, whole KB. */
export function sizeText(bytes: unknown): string {
  const b = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  return `${Math.round(b / 1e3)} KB`;
}

let names: Intl.DisplayNames | null | undefined;

/** A language code's English name, or the code itself when the platform has none for it. */
export function languageName(code: string): string {
  if (names === undefined) {
    try {
      names = typeof Intl !== 'undefined' && 'DisplayNames' in Intl ? new Intl.DisplayNames(['en'], { type: 'language', fallback: 'code' }) : null;
    } catch {
      names = null;
    }
  }
  if (!names) return code;
  try {
    return names.of(code) ?? code;
  } catch {
    return code;
  }
}

export function probedLanguages(m: Pick<ModelEntry, 'language_coverage'> | undefined): string[] | null {
  const c: unknown = m?.language_coverage;
  if (isRecord(c) && Array.isArray(c.probed)) return c.probed.filter((x: unknown): x is string => typeof x === 'string');
  return null;
}

function claimedCount(m: Pick<ModelEntry, 'language_coverage'>): number | null {
  const c: unknown = m.language_coverage;
  return isRecord(c) && typeof c.claimed === 'number' ? c.claimed : null;
}

export function languageChip(m: Pick<ModelEntry, 'language_coverage'>): { text: string; title: string } {
  const probed = probedLanguages(m);
  if (probed) {
    const text = probed.length === 1 ? `${languageName(probed[0])} only` : `${probed.length} languages`;
    return { text, title: probed.map(languageName).join(', ') };
  }
  const claimed = claimedCount(m);
  if (claimed === null) return { text: '', title: '' };
  return {
    text: claimed === 1 ? 'English only' : `${claimed} languages`,
    title: "From the model's published card. kelo reads the exact list once the model is installed.",
  };
}

/** Language options sorted by their shown names. */
export function languageOptions(codes: string[]): { value: string; label: string }[] {
  return [...new Set(codes)].map((code) => ({ value: code, label: languageName(code) })).sort((a, b) => a.label.localeCompare(b.label));
}

export function progressPercent(p: Pick<ModelProgress, 'downloaded' | 'total'>): number {
  if (!(p.total > 0)) return 0;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export function phaseText(p: ModelProgress): string {
  if (p.phase === 'verifying') return 'Checking…';
  if (p.phase === 'importing') return 'Copying…';
  return `${progressPercent(p)}%`;
}

/** Search text and language filter: a claimed coverage passes every language. */
export function passesFilter(m: ModelEntry, search: string, language: string): boolean {
  const q = search.trim().toLowerCase();
  if (q !== '') {
    const hay = `${m.display_name} ${m.id} ${familyLabel(m.family)}`.toLowerCase();
    if (!hay.includes(q)) return false;
  }
  if (language === 'any') return true;
  const probed = probedLanguages(m);
  if (!probed) return claimedCount(m) !== null;
  const want = language.toLowerCase();
  return probed.some((c) => c.toLowerCase() === want);
}

export function isMultilingual(m: ModelEntry | undefined): boolean {
  const caps = m?.capabilities;
  return isRecord(caps) && caps.multilingual === true;
}
