// The retention policy as the library section shows it: the choices of each
// row, which of them are disabled, the summary under a row, and the next
// policy a choice makes. The policy itself is applied only through the
// preview and the plan id; these functions never save anything.
import { isRecord } from '../../shared/payloads';

export type RetentionValue = string | { days: number } | { count: number };
export type Kind = 'never' | 'follow_item' | 'forever' | 'days' | 'count' | 'starred_only';
export type ItemKind = 'dictations' | 'captures';
export type Part = 'transcripts' | 'audio';

export interface RetentionPolicy {
  transcripts: Record<ItemKind, RetentionValue>;
  audio: Record<ItemKind, RetentionValue>;
  audio_coupled_to_text: Record<ItemKind, boolean>;
  [key: string]: unknown;
}

export interface RetentionPreview { plan_id: string; items: number; transcripts: number; audio: number }

export interface Row {
  id: string;
  label: string;
  part: Part;
  item: ItemKind;
  daysLabel: string;
  countLabel: string;
}

export const ROWS: Row[] = [
  { id: 'dictation-text-retention', label: 'Text', part: 'transcripts', item: 'dictations',
    daysLabel: 'Days to keep dictation text', countLabel: 'How many dictation transcripts to keep' },
  { id: 'dictation-audio-retention', label: 'Audio', part: 'audio', item: 'dictations',
    daysLabel: 'Days to keep dictation audio', countLabel: 'How many dictations to keep audio for' },
  { id: 'capture-text-retention', label: 'Text', part: 'transcripts', item: 'captures',
    daysLabel: 'Days to keep capture text', countLabel: 'How many capture transcripts to keep' },
  { id: 'capture-audio-retention', label: 'Audio', part: 'audio', item: 'captures',
    daysLabel: 'Days to keep capture audio', countLabel: 'How many captures to keep audio for' },
];

const TEXT_LABELS: [Kind, string][] = [
  ['never', 'Never keep history'],
  ['forever', 'Keep forever'],
  ['days', 'Delete after days'],
  ['count', 'Keep newest items'],
  ['starred_only', 'Starred items only'],
];
const AUDIO_LABELS: [Kind, string][] = [
  ['never', 'Never after processing'],
  ['follow_item', 'As long as its text'],
  ['days', 'Delete after days'],
  ['count', 'Keep newest items'],
  ['starred_only', 'Starred items only'],
];

const DEFAULT_NUMBER = { days: 30, count: 50 } as const;

/** The kind of a value: the word itself, "days" or "count"; null for a form the page does not know. */
export function kindOf(v: unknown): Kind | null {
  if (typeof v === 'string') return (['never', 'follow_item', 'forever', 'starred_only'] as string[]).includes(v) ? (v as Kind) : null;
  if (isRecord(v) && typeof v.days === 'number') return 'days';
  if (isRecord(v) && typeof v.count === 'number') return 'count';
  return null;
}

export function numberOf(v: unknown): number | null {
  if (isRecord(v) && typeof v.days === 'number') return v.days;
  if (isRecord(v) && typeof v.count === 'number') return v.count;
  return null;
}

export function valueOf(policy: RetentionPolicy, row: Row): RetentionValue {
  return policy[row.part]?.[row.item];
}

export function coupled(policy: RetentionPolicy, item: ItemKind): boolean {
  return policy.audio_coupled_to_text?.[item] === true;
}

/** The choices of a row with the ones the policy rules out marked disabled. */
export function choices(policy: RetentionPolicy, row: Row): { value: Kind; label: string; disabled: boolean }[] {
  const disabled = new Set<Kind>();
  if (row.item === 'captures') {
    if (row.part === 'transcripts') {
      const audio = kindOf(policy.audio?.captures);
      if (audio === 'never' || audio === 'follow_item' || coupled(policy, 'captures')) disabled.add('never');
    } else if (kindOf(policy.transcripts?.captures) === 'never') {
      disabled.add('never');
      disabled.add('follow_item');
    }
  }
  return (row.part === 'transcripts' ? TEXT_LABELS : AUDIO_LABELS).map(([value, label]) => ({
    value, label, disabled: disabled.has(value),
  }));
}

/** The line under a row, in the wording of its kind and coupling. */
export function summary(policy: RetentionPolicy, row: Row): string {
  const value = valueOf(policy, row);
  const kind = kindOf(value);
  const n = numberOf(value);
  const one = row.item === 'dictations' ? 'dictation' : 'capture';
  const many = row.item;
  if (row.part === 'transcripts') {
    switch (kind) {
      case 'never': return `Never keep new ${one} text`;
      case 'forever': return `Keep all ${one} text`;
      case 'starred_only': return `Keep text for starred ${many} only`;
      case 'days': return `Delete ${one} text after ${n} days`;
      case 'count': return `Keep text for the newest ${n} ${many}`;
      default: return '';
    }
  }
  const tail = `; ${many} without text keep their audio until they have text`;
  const tied = coupled(policy, row.item);
  switch (kind) {
    case 'never': return `Never keep new ${one} audio after processing`;
    case 'forever': return `Keep all ${one} audio`;
    case 'follow_item': return `Keep ${one} audio as long as its text`;
    case 'starred_only':
      return tied ? `Keep audio for starred ${many}, never longer than their text${tail}` : `Keep audio for starred ${many} only`;
    case 'days':
      return tied ? `Delete ${one} audio after ${n} days or with its text, whichever comes first${tail}` : `Delete ${one} audio after ${n} days`;
    case 'count':
      return tied ? `Keep audio for the newest ${n} ${many}, never longer than their text${tail}` : `Keep audio for the newest ${n} ${many}`;
    default: return '';
  }
}

export function note(policy: RetentionPolicy, row: Row): string {
  if (row.part === 'transcripts') {
    return row.item === 'dictations' ? 'Starred dictations survive automatic deletion.' : 'Starred captures survive automatic deletion.';
  }
  const tied = coupled(policy, row.item);
  if (row.item === 'dictations') {
    return tied
      ? 'Legacy rule: audio also expires with text. A dictation without usable text keeps its audio until it has text, so Record only and failed takes can still be transcribed. Change this Audio row to make it independent.'
      : 'Audio stays until usable text exists, so Record only and failed takes can still be transcribed. Once removed, re-transcription is unavailable.';
  }
  return tied
    ? 'Legacy rule: audio also expires with text. A capture without usable text keeps its audio until it has text, so it can still be transcribed. Change this Audio row to make it independent.'
    : 'Never-text captures must retain audio on their own schedule. Audio stays until usable text exists; once removed, later transcription is unavailable.';
}

/** The value a chosen kind makes: the stored number when the kind stays, else 30 days or 50 items. */
export function valueForKind(kind: Kind, stored: RetentionValue): RetentionValue {
  if (kind === 'days' || kind === 'count') {
    const n = kindOf(stored) === kind ? numberOf(stored) : null;
    return kind === 'days' ? { days: n ?? DEFAULT_NUMBER.days } : { count: n ?? DEFAULT_NUMBER.count };
  }
  return kind;
}

/** The value a committed number field makes: the stored kind with the number rounded down; null for no change. */
export function valueForNumber(text: string, stored: RetentionValue): RetentionValue | null {
  const kind = kindOf(stored);
  if (kind !== 'days' && kind !== 'count') return null;
  const trimmed = text.trim();
  const n = trimmed === '' ? NaN : Number(trimmed);
  if (!Number.isFinite(n) || n < 1) return null;
  const whole = Math.floor(n);
  return kind === 'days' ? { days: whole } : { count: whole };
}

export function sameValue(a: unknown, b: unknown): boolean {
  return kindOf(a) === kindOf(b) && numberOf(a) === numberOf(b) && (kindOf(a) !== null || a === b);
}

/** The whole policy with one row's value replaced; an audio change makes that kind's audio independent. */
export function withValue(policy: RetentionPolicy, row: Row, value: RetentionValue): RetentionPolicy {
  const next = JSON.parse(JSON.stringify(policy)) as RetentionPolicy;
  next[row.part] = { ...next[row.part], [row.item]: value };
  if (row.part === 'audio') next.audio_coupled_to_text = { ...next.audio_coupled_to_text, [row.item]: false };
  return next;
}

export function removals(preview: RetentionPreview): number {
  return (preview.items || 0) + (preview.transcripts || 0) + (preview.audio || 0);
}

/** The lines of the confirmation's list, each only when its count is above 0. */
export function removalLines(preview: RetentionPreview): string[] {
  const lines: string[] = [];
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (preview.items > 0) lines.push(`${plural(preview.items, 'item')}, including text and audio`);
  if (preview.transcripts > 0) lines.push(plural(preview.transcripts, 'transcript'));
  if (preview.audio > 0) lines.push(`Audio from ${plural(preview.audio, 'item')}`);
  return lines;
}

export function isPreview(v: unknown): v is RetentionPreview {
  return isRecord(v) && typeof v.plan_id === 'string' && typeof v.items === 'number' &&
    typeof v.transcripts === 'number' && typeof v.audio === 'number';
}

/** Bytes as the storage row shows them: GB with one decimal, MB, KB, else bytes. */
export function storageSize(bytes: number): string {
  const b = Number.isFinite(bytes) ? bytes : 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  if (b >= 1e3) return `${Math.round(b / 1e3)} KB`;
  return `${b} B`;
}

/** What retention held back because the clock disagrees with the library. */
export interface HeldRetention { preview: RetentionPreview; held: number; days: number }

export function isHeld(v: unknown): v is HeldRetention {
  return isRecord(v) && isPreview(v.preview) && typeof v.held === 'number' && typeof v.days === 'number';
}

/** Why the held items wait, in the words of the dialog that told of them. */
export function heldReason(held: HeldRetention): string {
  const why = held.days >= 1
    ? `This computer's clock reads ${held.days.toFixed(1)} days later than your library last saw it`
    : "Some recordings were stamped while this computer's clock was behind";
  return `${why}, so kelo removed nothing that only the clock made due. Your retention policy would now remove:`;
}
