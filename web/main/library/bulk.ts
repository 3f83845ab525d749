// The bulk actions' words: summaries and plans as received, the reason
// sentences, counts and names of picked items.
import { collapseWhitespace, formatWhen } from '../../shared/formats';
import { isRecord } from '../../shared/payloads';
import { captureName, timeWithSeconds, type LibraryEntry } from './rows';

export type ActionName = 'star' | 'unstar' | 'transcribe' | 'retranscribe' | 'export_audio' | 'delete_audio' | 'delete';
export const ACTIONS: ActionName[] = ['star', 'unstar', 'transcribe', 'retranscribe', 'export_audio', 'delete_audio', 'delete'];
export interface ReasonCount { reason: string; count: number }
export interface ActionCount { eligible: number; excluded: ReasonCount[] }
export interface BulkSummary {
  dictations: number;
  captures: number;
  actions: Record<ActionName, ActionCount>;
  tags: { id: string; name: string; carried: number }[];
}
export interface BulkPlan { eligible: string[]; reasons: ReasonCount[]; dictations: number; captures: number }
export interface Outcome { id: string; status: string; reason: string | null; error: string | null }
export interface BulkReport { outcomes: Outcome[]; done: number; skipped: number; failed: number }

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function reasonsOf(v: unknown): ReasonCount[] {
  return Array.isArray(v)
    ? v.filter(isRecord).filter((r) => typeof r.reason === 'string').map((r) => ({ reason: r.reason as string, count: num(r.count) }))
    : [];
}

export function summaryOf(v: unknown): BulkSummary | null {
  if (!isRecord(v)) return null;
  const actions = {} as Record<ActionName, ActionCount>;
  for (const a of ACTIONS) {
    const c = isRecord(v[a]) ? v[a] : {};
    actions[a] = { eligible: num(c.eligible), excluded: reasonsOf(c.excluded) };
  }
  const tags = Array.isArray(v.tags)
    ? v.tags.filter(isRecord).filter((t) => typeof t.id === 'string').map((t) => ({
        id: t.id as string, name: typeof t.name === 'string' ? t.name : '', carried: num(t.carried),
      }))
    : [];
  return { dictations: num(v.dictations), captures: num(v.captures), actions, tags };
}

export function planOf(v: unknown): BulkPlan | null {
  if (!isRecord(v)) return null;
  const eligible = Array.isArray(v.eligible) ? v.eligible.filter((x): x is string => typeof x === 'string') : [];
  return { eligible, reasons: reasonsOf(v.reasons), dictations: num(v.dictations), captures: num(v.captures) };
}

export function reportOf(v: unknown): BulkReport {
  const r = isRecord(v) ? v : {};
  const outcomes = Array.isArray(r.outcomes)
    ? r.outcomes.filter(isRecord).map((o) => {
        const out = isRecord(o.outcome) ? o.outcome : {};
        return {
          id: String(o.id ?? ''),
          status: typeof out.status === 'string' ? out.status : 'failed',
          reason: typeof out.reason === 'string' ? out.reason : null,
          error: typeof out.error === 'string' ? out.error : null,
        };
      })
    : [];
  return { outcomes, done: num(r.done), skipped: num(r.skipped), failed: num(r.failed) };
}

// --- sentences ------------------------------------------------------------------

export const items = (n: number) => (n === 1 ? '1 item' : `${n} items`);

const SENTENCES: Record<string, [string, string]> = {
  missing: ['{n} is no longer in the library.', '{n} are no longer in the library.'],
  still_recording: ['{n} is still being recorded. Stop the recording first.', '{n} are still being recorded. Stop the recording first.'],
  already_starred: ['{n} is already starred.', '{n} are already starred.'],
  not_starred: ["{n} isn't starred.", "{n} aren't starred."],
  already_tagged: ['{n} already has this tag.', '{n} already have this tag.'],
  not_tagged: ["{n} doesn't have this tag.", "{n} don't have this tag."],
  already_transcribed: ['{n} already has a transcript. Re-transcribe covers it.', '{n} already have a transcript. Re-transcribe covers those.'],
  not_transcribed: ['{n} has no transcript yet. Transcribe covers it.', '{n} have no transcript yet. Transcribe covers those.'],
  transcribing: ['{n} is being transcribed now.', '{n} are being transcribed now.'],
  audio_removed: ['{n} has had its audio removed.', '{n} have had their audio removed.'],
  no_transcript: ['{n} has no text to keep, so deleting its audio would leave nothing.', '{n} have no text to keep, so deleting their audio would leave nothing.'],
};

const SHORT: Record<string, string> = {
  missing: 'no longer in the library',
  still_recording: 'still being recorded',
  already_starred: 'already starred',
  not_starred: 'not starred',
  already_tagged: 'already has this tag',
  not_tagged: "doesn't have this tag",
  already_transcribed: 'already has a transcript',
  not_transcribed: 'has no transcript yet',
  transcribing: 'being transcribed now',
  audio_removed: 'its audio was removed',
  no_transcript: 'no text to keep',
};

/** One reason as a sentence about n items; an unknown reason word is named as it came. */
export function reasonSentence(reason: string, n: number): string {
  const forms = SENTENCES[reason];
  if (!forms) return `${items(n)}: ${reason}.`;
  return forms[n === 1 ? 0 : 1].replace('{n}', items(n));
}

export function reasonSentences(reasons: readonly ReasonCount[]): string {
  return reasons.map((r) => reasonSentence(r.reason, r.count)).join(' ');
}

export function shortReason(reason: string | null): string {
  return reason ? (SHORT[reason] ?? reason) : '';
}

/** "2", or "2 of 3" when not every picked item is eligible. */
export function countText(eligible: number, n: number): string {
  return eligible === n ? String(eligible) : `${eligible} of ${n}`;
}

const noun = (word: string, n: number) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The delete item's count: "2 of 3 dictations", "1 capture", "4 items". */
export function deleteCountText(eligible: number, n: number, dictations: number, captures: number): string {
  const kind = captures === 0 ? 'dictation' : dictations === 0 ? 'capture' : 'item';
  return `${countText(eligible, n)} ${kind}${n === 1 ? '' : 's'}`;
}

/** "2 dictations and 1 capture", or only the kind that is present. */
export function kindsText(dictations: number, captures: number): string {
  if (dictations > 0 && captures > 0) return `${noun('dictation', dictations)} and ${noun('capture', captures)}`;
  if (captures > 0) return noun('capture', captures);
  return noun('dictation', dictations);
}

/** The star button's verb: "Unstar" when nothing can be starred and something can be unstarred. */
export function starVerb(summary: BulkSummary | null): 'Star' | 'Unstar' {
  if (!summary) return 'Star';
  return summary.actions.star.eligible === 0 && summary.actions.unstar.eligible > 0 ? 'Unstar' : 'Star';
}

/** "Star 2 of 3. 1 item is already starred." */
export function starTooltip(verb: string, count: ActionCount | null, n: number): string {
  if (n === 0 || !count) return verb;
  const head = `${verb} ${countText(count.eligible, n)}.`;
  const tail = reasonSentences(count.excluded);
  return tail ? `${head} ${tail}` : head;
}

// --- names ------------------------------------------------------------------------

/** The first `limit` code points of a text, with "…" when it was longer; never half a surrogate pair. */
export function cutText(text: string, limit = 60): string {
  const points = Array.from(text);
  return points.length > limit ? `${points.slice(0, limit).join('')}…` : text;
}

export interface NameLookups { appName: (id: string) => string | null; profileName: (id: string) => string | null; now?: number }

export function nameOf(entry: LibraryEntry | undefined, look: NameLookups): string {
  if (!entry) return 'An item no longer in the library';
  if (entry.kind === 'capture') {
    return captureName(entry, entry.started_by_app ? look.appName(entry.started_by_app) : null,
      entry.capture_profile_id ? look.profileName(entry.capture_profile_id) : null);
  }
  const when = formatWhen(entry.created_at, look.now ?? Date.now());
  const text = collapseWhitespace(entry.cleaned_transcript);
  return text ? `${when}: ${cutText(text)}` : `Dictation, ${when}`;
}

export function exportName(entry: LibraryEntry | undefined, look: NameLookups): string {
  if (!entry) return 'Recording';
  const d = new Date(entry.created_at);
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  return entry.kind === 'dictation' ? `${day} Dictation ${timeWithSeconds(entry.created_at)}` : `${day} ${nameOf(entry, look)}`;
}

// --- the batch tally ----------------------------------------------------------------

export interface BatchTally { queued: number; active: number; succeeded: number; failed: number; canceled: number;
  failures: { job_id: string; recording_id: string; error: string }[] }

export function tallyOf(v: unknown): BatchTally | null {
  if (!isRecord(v)) return null;
  const failures = Array.isArray(v.failures)
    ? v.failures.filter(isRecord).map((f) => ({
        job_id: String(f.job_id ?? ''), recording_id: String(f.recording_id ?? ''), error: typeof f.error === 'string' ? f.error : '',
      }))
    : [];
  return { queued: num(v.queued), active: num(v.active), succeeded: num(v.succeeded), failed: num(v.failed), canceled: num(v.canceled), failures };
}

/** "Transcribed 4, 1 failed." and its tone. */
export function finishedToast(verb: string, t: BatchTally): { message: string; tone: 'success' | 'warning' } {
  const parts = [`${verb === 'Re-transcribing' ? 'Re-transcribed' : 'Transcribed'} ${t.succeeded}`];
  if (t.failed > 0) parts.push(`${t.failed} failed`);
  if (t.canceled > 0) parts.push(`${t.canceled} canceled`);
  return { message: `${parts.join(', ')}.`, tone: t.failed > 0 ? 'warning' : 'success' };
}
