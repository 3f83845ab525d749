// Text formats shared by the pages: chords in a sentence, times, durations,
// sizes and dates.

import { MODIFIER_NAMES } from './keys';

const CHORD_WORDS: Record<string, string> = { ...MODIFIER_NAMES, opt: 'Alt', space: 'Space' };

/** "Cmd+Shift+Space" → "Super+Shift+Space": modifiers by this desktop's names, single characters upper-cased. */
export function formatChord(chord: string | null | undefined): string {
  if (!chord) return '';
  return chord
    .split('+')
    .map((raw) => {
      const part = raw.trim();
      const word = CHORD_WORDS[part.toLowerCase()];
      if (word) return word;
      return part.length === 1 ? part.toUpperCase() : part;
    })
    .filter((part) => part.length > 0)
    .join('+');
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "Today at 9:05 AM", "Yesterday at …", "March 3 at …" (with the year when it is not now's). */
export function formatWhen(time: number | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined || !Number.isFinite(time)) return '';
  const when = new Date(time);
  const today = new Date(now);
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  let day: string;
  if (sameDay(when, today)) day = 'Today';
  else if (sameDay(when, yesterday)) day = 'Yesterday';
  else {
    const options: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric' };
    if (when.getFullYear() !== today.getFullYear()) options.year = 'numeric';
    day = when.toLocaleDateString(undefined, options);
  }
  const clock = when.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  return `${day} at ${clock}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour on. */
export function formatDuration(ms: number | null | undefined): string {
  const total = Math.max(0, Math.round((Number.isFinite(ms) ? (ms as number) : 0) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

/** "0 KB" for nothing; "<n> KB" (at least 1) below a megabyte; "<n> MB" with one decimal below 10 MB. */
export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes <= 0) return '0 KB';
  if (bytes >= 1_000_000) {
    const mb = bytes / 1_000_000;
    return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
  }
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

/** "YYYY-MM-DD" of the time (local), or of now. */
export function dateStamp(time?: number | null): string {
  const d = time === null || time === undefined ? new Date() : new Date(time);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** Runs of white space become one blank; the ends are trimmed. */
export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

/** Short month, day, year, hour and minute, for detail views. */
export function formatDateTime(time: number): string {
  return new Date(time).toLocaleString(undefined, {
    month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit',
  });
}
