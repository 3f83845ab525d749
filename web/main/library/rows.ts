// The library list's arithmetic: entries as received, day groups, the row
// layout and its visible slice, what each row says, and how picks and
// selections move. Plain functions, so that each can be checked alone.
import { collapseWhitespace, formatDuration } from '../../shared/formats';
import { isRecord } from '../../shared/payloads';

export interface LibraryEntry {
  id: string;
  kind: 'dictation' | 'capture';
  title: string | null;
  created_at: number;
  duration_ms: number;
  is_starred: boolean;
  raw_transcript: string;
  cleaned_transcript: string;
  is_transcribed: boolean;
  model_used: string | null;
  version_profile_id: string | null;
  trigger: string | null;
  capture_profile_id: string | null;
  started_by_app: string | null;
  audio_present: boolean;
}
export interface TagUsage { id: string; name: string; usage_count: number }
export interface JobUpdate { id: string; recording_id: string; state: string; progress: number; error: string | null }
export interface ModelRecord { id: string; display_name: string; multilingual: boolean }
export interface LibraryCounts { dictations: number; captures: number; starred: number }

const str = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** One entry as the page reads it; missing or odd fields take harmless values. */
export function entryOf(v: unknown): LibraryEntry | null {
  if (!isRecord(v)) return null;
  const id = str(v.id);
  if (id === null) return null;
  return {
    id,
    kind: v.kind === 'capture' ? 'capture' : 'dictation',
    title: typeof v.title === 'string' ? v.title : null,
    created_at: num(v.created_at),
    duration_ms: num(v.duration_ms),
    is_starred: v.is_starred === true,
    raw_transcript: typeof v.raw_transcript === 'string' ? v.raw_transcript : '',
    cleaned_transcript: typeof v.cleaned_transcript === 'string' ? v.cleaned_transcript : '',
    is_transcribed: v.is_transcribed === true,
    model_used: str(v.model_used),
    version_profile_id: str(v.version_profile_id),
    trigger: str(v.trigger),
    capture_profile_id: str(v.capture_profile_id),
    started_by_app: str(v.started_by_app),
    audio_present: v.audio_present === true,
  };
}

export function entriesOf(v: unknown): LibraryEntry[] {
  return Array.isArray(v) ? v.map(entryOf).filter((e): e is LibraryEntry => e !== null) : [];
}

export function tagsOf(v: unknown): TagUsage[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter(isRecord)
    .filter((t) => str(t.id) !== null)
    .map((t) => ({ id: str(t.id)!, name: typeof t.name === 'string' ? t.name : '', usage_count: num(t.usage_count) }));
}

export function jobOf(v: unknown): JobUpdate | null {
  if (!isRecord(v)) return null;
  const id = str(v.id);
  const recording = str(v.recording_id);
  if (id === null || recording === null || typeof v.state !== 'string') return null;
  return { id, recording_id: recording, state: v.state, progress: num(v.progress), error: typeof v.error === 'string' ? v.error : null };
}

export function modelsOf(v: unknown): ModelRecord[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isRecord).filter((m) => typeof m.id === 'string').map((m) => ({
    id: m.id as string,
    display_name: typeof m.display_name === 'string' ? m.display_name : (m.id as string),
    multilingual: isRecord(m.capabilities) && m.capabilities.multilingual === true,
  }));
}

export function countsOf(v: unknown): LibraryCounts {
  if (!isRecord(v)) return { dictations: 0, captures: 0, starred: 0 };
  return { dictations: num(v.dictations), captures: num(v.captures), starred: num(v.starred) };
}

// --- days ---------------------------------------------------------------------

/** The local calendar date of a time, as a key. */
export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

// Formatters are built once: building one per row costs more than the row.
const formats = new Map<string, Intl.DateTimeFormat>();
function formatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let f = formats.get(key);
  if (!f) formats.set(key, (f = new Intl.DateTimeFormat(undefined, options)));
  return f;
}

export function dayLabel(ms: number, now: number): string {
  const key = dayKey(ms);
  if (key === dayKey(now)) return 'Today';
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (key === dayKey(y.getTime())) return 'Yesterday';
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear();
  return formatter(sameYear ? { month: 'long', day: 'numeric' } : { month: 'long', day: 'numeric', year: 'numeric' }).format(ms);
}

// --- layout -------------------------------------------------------------------

export const FIRST_HEADER = 27;
export const HEADER = 39;
export const PITCH = 57;
export const ROW = 56;
export const OVERSCAN = 6;

export type LayoutItem =
  | { kind: 'header'; key: string; label: string; top: number; height: number }
  | { kind: 'row'; key: string; entry: LibraryEntry; top: number };

export interface Layout { items: LayoutItem[]; height: number }

/** Headers and rows in the order received: a new header whenever the day changes. */
export function buildLayout(entries: readonly LibraryEntry[], now: number): Layout {
  const items: LayoutItem[] = [];
  let top = 0;
  let last: string | null = null;
  for (const entry of entries) {
    const key = dayKey(entry.created_at);
    if (key !== last) {
      const height = items.length === 0 ? FIRST_HEADER : HEADER;
      items.push({ kind: 'header', key: `${key}#${items.length}`, label: dayLabel(entry.created_at, now), top, height });
      top += height;
      last = key;
    }
    items.push({ kind: 'row', key: entry.id, entry, top });
    top += PITCH;
  }
  const end = items[items.length - 1];
  const height = !end ? 0 : end.top + (end.kind === 'row' ? ROW : HEADER);
  return { items, height };
}

/** Index of the last item whose top is at or above `offset` (0 when none). */
export function itemAt(items: readonly { top: number }[], offset: number): number {
  let lo = 0;
  let hi = items.length - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].top <= offset) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

/** The drawn slice [start, end) for a scroll offset and viewport height. */
export function visibleSlice(items: readonly { top: number }[], scrollTop: number, viewport: number): [number, number] {
  if (items.length === 0) return [0, 0];
  const first = itemAt(items, scrollTop);
  const last = itemAt(items, scrollTop + Math.max(0, viewport));
  return [Math.max(0, first - OVERSCAN), Math.min(items.length, last + OVERSCAN + 1)];
}

/** The scroll offset that shows a row: its top when above, its end at the bottom when below, else unchanged. */
export function scrollToShow(top: number, scrollTop: number, viewport: number): number {
  if (top < scrollTop) return top;
  if (top + ROW > scrollTop + viewport) return top + ROW - viewport;
  return scrollTop;
}

// --- row facts ----------------------------------------------------------------

export interface RowLookups {
  job: JobUpdate | null;
  modelName: (id: string) => string | null;
  profileName: (id: string) => string | null;
  profileTranscribes: (id: string) => boolean | null;
  appName: (id: string) => string | null;
}

export interface RowFacts { title: string; status: boolean; subtitle: string; duration: string }

export function isNoSpeech(entry: LibraryEntry, job: JobUpdate | null): boolean {
  if (job && job.state === 'failed') return /no speech/i.test(job.error ?? '');
  return entry.is_transcribed && entry.cleaned_transcript.trim() === '';
}

export function timeOfDay(ms: number): string {
  return formatter({ hour: 'numeric', minute: '2-digit' }).format(ms);
}

export function timeWithSeconds(ms: number): string {
  return formatter({ hour: 'numeric', minute: '2-digit', second: '2-digit' }).format(ms);
}

const present = (s: string | null | undefined): s is string => typeof s === 'string' && s.trim() !== '';

/** A capture's name: its title, else the application, profile or "Capture" with the time. */
export function captureName(entry: LibraryEntry, appName: string | null, profileName: string | null): string {
  if (present(entry.title)) return entry.title.trim();
  const base = [appName, profileName, 'Capture'].find(present)!;
  return `${base} · ${timeWithSeconds(entry.created_at)}`;
}

export function rowModelName(entry: LibraryEntry, modelName: (id: string) => string | null): string | null {
  if (!entry.model_used) return null;
  return modelName(entry.model_used) ?? entry.model_used;
}

export function rowFacts(entry: LibraryEntry, look: RowLookups): RowFacts {
  const duration = formatDuration(entry.duration_ms);
  const noSpeech = isNoSpeech(entry, look.job);
  const failed = !noSpeech && !entry.is_transcribed && look.job?.state === 'failed';
  const model = rowModelName(entry, look.modelName);
  const join = (parts: (string | null | undefined)[]) => parts.filter(present).join(' · ');
  if (entry.kind === 'dictation') {
    const text = collapseWhitespace(entry.cleaned_transcript);
    const status = text === '';
    const title = !status ? text : noSpeech ? 'No speech found' : failed ? 'Transcription failed' : 'Not transcribed';
    return { title, status, subtitle: join([timeOfDay(entry.created_at), model]), duration };
  }
  const app = entry.started_by_app ? look.appName(entry.started_by_app) : null;
  const profile = entry.capture_profile_id ? look.profileName(entry.capture_profile_id) : null;
  const transcribes = entry.capture_profile_id ? look.profileTranscribes(entry.capture_profile_id) : null;
  const jobActive = look.job?.state === 'queued' || look.job?.state === 'running';
  let word: string;
  if (noSpeech) word = 'No speech found';
  else if (failed) word = 'Transcription failed';
  else if (entry.is_transcribed && model) word = model;
  else if (transcribes === false && !jobActive) word = 'Audio only';
  else word = 'Not transcribed';
  const title = captureName(entry, app, profile);
  const titled = present(entry.title);
  const subtitle = titled
    ? join([timeOfDay(entry.created_at), app ? `Started by ${app}` : profile, word])
    : join([entry.started_by_app && app ? profile : null, word]);
  return { title, status: false, subtitle, duration };
}

// --- picks and selections -----------------------------------------------------

export interface PickState { picked: Set<string>; anchor: string | null }

/** A click in selection mode: a Shift range from a present anchor, else a toggle that moves the anchor. */
export function pick(ids: readonly string[], state: PickState, id: string, shift: boolean): PickState {
  const from = state.anchor === null ? -1 : ids.indexOf(state.anchor);
  if (shift && from >= 0) {
    const to = ids.indexOf(id);
    if (to < 0) return state;
    const picked = new Set(state.picked);
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) picked.add(ids[i]);
    return { picked, anchor: state.anchor };
  }
  const picked = new Set(state.picked);
  if (picked.has(id)) picked.delete(id);
  else picked.add(id);
  return { picked, anchor: id };
}

/** Shift with the arrow keys: the anchor (or the focused row when it has none) to the target. */
export function extend(ids: readonly string[], state: PickState, focused: string, target: string): PickState {
  const anchor = state.anchor !== null && ids.includes(state.anchor) ? state.anchor : focused;
  return pick(ids, { picked: state.picked, anchor }, target, true);
}

/** The picked ids in list order. */
export function pickedInOrder(ids: readonly string[], picked: ReadonlySet<string>): string[] {
  return ids.filter((id) => picked.has(id));
}

/** Where the selection goes when ids are removed: the first survivor after, else the nearest before, else none. */
export function reselect(ids: readonly string[], selected: string | null, removed: ReadonlySet<string>): string | null {
  if (selected === null || !removed.has(selected)) return selected;
  const at = ids.indexOf(selected);
  if (at < 0) return null;
  for (let i = at + 1; i < ids.length; i++) if (!removed.has(ids[i])) return ids[i];
  for (let i = at - 1; i >= 0; i--) if (!removed.has(ids[i])) return ids[i];
  return null;
}

/** The key target from a focused index, or null for other keys. */
export function keyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  if (key === 'ArrowDown') return clamp(index + 1);
  if (key === 'ArrowUp') return clamp(index - 1);
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}
