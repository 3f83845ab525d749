// The words the setup flow uses for models: sizes, languages, transfer
// progress, the hint under the list and the primary button.
import type { ModelEntry, ModelProgress } from '../../shared/api';

export const STEPS = ['welcome', 'model', 'perms', 'shortcut', 'try', 'done'] as const;
export type Step = (typeof STEPS)[number];
export const RAIL: { id: Step; label: string }[] = [
  { id: 'model', label: 'Speech model' },
  { id: 'perms', label: 'Permissions' },
  { id: 'shortcut', label: 'Shortcut' },
  { id: 'try', label: 'Try it' },
];

export function stepIndex(step: Step): number {
  if (step === 'welcome') return -1;
  if (step === 'done') return 4;
  return RAIL.findIndex((r) => r.id === step);
}

export function stepOf(section: unknown): Step | null {
  return (STEPS as readonly unknown[]).includes(section) ? (section as Step) : null;
}

export function modelSize(bytes: number): string {
  const b = Number.isFinite(bytes) ? bytes : 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  return `${Math.round(b / 1e3)} KB`;
}

const LANGUAGE_NAMES: Record<string, string> = {
  en: 'English', de: 'German', fr: 'French', es: 'Spanish', it: 'Italian', pt: 'Portuguese', nl: 'Dutch',
  ru: 'Russian', uk: 'Ukrainian', pl: 'Polish', ja: 'Japanese', zh: 'Chinese', ko: 'Korean', ar: 'Arabic',
  hi: 'Hindi', tr: 'Turkish', sv: 'Swedish', fi: 'Finnish', da: 'Danish', no: 'Norwegian', cs: 'Czech',
};

export function languages(coverage: ModelEntry['language_coverage']): string {
  if (coverage && 'probed' in coverage && Array.isArray(coverage.probed)) {
    const codes = coverage.probed;
    if (codes.length === 1) return `${LANGUAGE_NAMES[codes[0]] ?? codes[0]} only`;
    return `${codes.length} languages`;
  }
  if (coverage && 'claimed' in coverage && typeof coverage.claimed === 'number') {
    return coverage.claimed === 1 ? 'English only' : `${coverage.claimed} languages`;
  }
  return '';
}

export function progressPercent(p: ModelProgress): number {
  if (!(p.total > 0)) return 0;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export function progressText(p: ModelProgress): string {
  if (p.phase === 'importing') return 'Copying and checking';
  if (p.phase === 'verifying') return 'Checking the download';
  return `Downloading, ${Math.round(p.downloaded / 1e6)} of ${Math.round(p.total / 1e6)} MB`;
}

export const TRANSFER_PHASES = new Set(['downloading', 'verifying', 'importing']);

export function isProgress(p: unknown): p is ModelProgress {
  if (typeof p !== 'object' || p === null) return false;
  const r = p as Record<string, unknown>;
  return typeof r.id === 'string' && typeof r.phase === 'string' &&
    (r.downloaded === undefined || typeof r.downloaded === 'number') &&
    (r.total === undefined || typeof r.total === 'number') &&
    (r.error === undefined || r.error === null || typeof r.error === 'string');
}

/** Featured models first by rank, the rest after them in their own order. */
export function sortModels(models: ModelEntry[]): ModelEntry[] {
  const ranked = models.map((m, i) => ({ m, i }));
  ranked.sort((a, b) => {
    const ra = a.m.featured_rank, rb = b.m.featured_rank;
    if (ra != null && rb != null) return ra - rb || a.i - b.i;
    if (ra != null) return -1;
    if (rb != null) return 1;
    return a.i - b.i;
  });
  return ranked.map((r) => r.m);
}

/** Whether a download can bring the model; a list without the field offers one. */
export function canDownload(m: ModelEntry | undefined): boolean {
  return !!m && m.downloadable !== false;
}

/** Not here and nothing would bring it: not installed, no copy found, no transfer, no download. */
export function outOfReach(m: ModelEntry | undefined, transferring: boolean): boolean {
  return !!m && !m.installed && !m.found_in && !transferring && !canDownload(m);
}

/** kelo's models folder, read off where the models' files go ("<folder>/<id>/model.bin"). */
export function modelsFolder(models: ModelEntry[]): string | null {
  for (const m of models) {
    const tail = `/${m.id}/model.bin`;
    if (typeof m.model_file === 'string' && m.model_file.endsWith(tail)) return m.model_file.slice(0, -tail.length);
  }
  return null;
}

export function selectionHint(m: ModelEntry | undefined, transferring: boolean): string {
  if (!m) return '';
  if (outOfReach(m, transferring)) return 'This build of kelo cannot download it.';
  if (m.installed && m.active) return 'Installed and in use. Nothing to download.';
  if (m.installed) return 'Installed. Nothing to download.';
  if (m.found_in) return `Copies from ${m.found_in} in a few seconds. No download.`;
  if (transferring) return 'Already downloading. It keeps going while you finish setup.';
  return `${modelSize(m.size_bytes)} download. It keeps going while you finish setup.`;
}

export function primaryLabel(m: ModelEntry | undefined, transferring: boolean): string {
  if (outOfReach(m, transferring)) return 'Continue without a model';
  if (!m || m.installed || transferring) return 'Continue';
  if (m.found_in) return 'Use it and continue';
  return 'Download and continue';
}

export function scanTitle(state: 'running' | 'done' | 'failed', models: ModelEntry[]): string {
  if (state === 'running') return 'Checking this computer for models you already have…';
  if (state === 'failed') return "Couldn't check this computer for models";
  const found = models.filter((m) => m.found_in).length;
  if (found === 1) return 'Found 1 model you can reuse';
  if (found > 1) return `Found ${found} models you can reuse`;
  if (models.some((m) => m.installed)) return 'Your installed models are marked below';
  return 'No models found on this computer';
}

export const SEARCHED_PLACES = "earlier installs of kelo, the Hugging Face cache and other dictation apps' model folders";
