// The capture pane's words and window arithmetic: the capture as received,
// line times, notices, and which audio window comes next.
import { isRecord } from '../../shared/payloads';

export interface Track { id: string; label: string; source: string; duration_ms: number; has_audio: boolean; heard_audio: boolean;
  rate_diverged: boolean; peaks: number[] }
export interface Segment { id: string; start_ms: number; label: string; text: string }
export interface CaptureDetail { id: string; state: string; error: string | null; started_at: number; duration_ms: number;
  audio_bytes: number; peaks: number[]; self_audio_included: boolean; transcript_notice: string | null; tracks: Track[];
  segments: Segment[] }
export interface AudioWindow { start_ms: number; len_ms: number }

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : null);
const peaksOf = (v: unknown) => (Array.isArray(v) ? v.filter((p): p is number => typeof p === 'number') : []);

export function captureOf(v: unknown): CaptureDetail | null {
  if (!isRecord(v)) return null;
  return {
    id: String(v.id ?? ''), state: text(v.state) ?? '', error: text(v.error), started_at: num(v.started_at),
    duration_ms: num(v.duration_ms), audio_bytes: num(v.audio_bytes), peaks: peaksOf(v.peaks),
    self_audio_included: v.self_audio_included === true, transcript_notice: text(v.transcript_notice),
    tracks: Array.isArray(v.tracks)
      ? v.tracks.filter(isRecord).map((t) => ({
          id: String(t.id ?? ''), label: text(t.label) ?? '', source: text(t.source) ?? '', duration_ms: num(t.duration_ms),
          has_audio: t.has_audio === true, heard_audio: t.heard_audio === true, rate_diverged: t.rate_diverged === true,
          peaks: peaksOf(t.peaks),
        }))
      : [],
    segments: Array.isArray(v.segments)
      ? v.segments.filter(isRecord).map((s) => ({ id: String(s.id ?? ''), start_ms: num(s.start_ms), label: text(s.label) ?? '',
          text: text(s.text) ?? '' }))
      : [],
  };
}

const two = (n: number) => String(n).padStart(2, '0');

/** A line's start: "05:07", or "1:05:07" when the capture lasts an hour or more. */
export function lineTime(ms: number, totalMs: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return totalMs >= 3_600_000 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

export function wrongRateMessage(tracks: readonly Track[]): string | null {
  const labels = tracks.filter((t) => t.rate_diverged).map((t) => t.label);
  if (labels.length === 0) return null;
  return labels.length === 1
    ? `The ${labels[0]} track was recorded at the wrong sample rate, so it plays at the wrong speed and cannot be transcribed.`
    : `The ${labels.join(' and ')} tracks were recorded at the wrong sample rate, so they play at the wrong speed and cannot be transcribed.`;
}

export function startedText(trigger: string | null, appName: string | null): string {
  if (trigger !== 'detected') return 'Manually';
  return appName ? `When ${appName} played audio` : 'When an app played audio';
}

/** The index of the last segment that starts at or before the position, or -1. */
export function currentLine(segments: readonly Segment[], positionMs: number): number {
  let found = -1;
  for (let i = 0; i < segments.length && segments[i].start_ms <= positionMs; i++) found = i;
  return found;
}

/** The start sent for a window at p: rounded down, within 0 … total − 1. */
export function windowStart(p: number, total: number): number {
  return Math.min(Math.max(0, Math.floor(p)), Math.max(0, total - 1));
}

/**
 * Where playback continues after a window ended: the next window's start when
 * it lies beyond this one's and before the total, else null (stop as at the
 * end). A window that adds nothing would otherwise be asked for forever.
 */
export function nextWindowStart(w: AudioWindow, total: number): number | null {
  const next = w.start_ms + w.len_ms;
  return next > w.start_ms && next < total ? next : null;
}

/** Whether a time lies in the window: from its start to its end, or anywhere after its start when it reaches the end. */
export function inWindow(w: AudioWindow, t: number, total: number): boolean {
  if (t < w.start_ms) return false;
  return t < w.start_ms + w.len_ms || w.start_ms + w.len_ms >= total;
}
