// The waveform's arithmetic apart from its canvas: level scale, bar and
// playhead geometry, colours and the seek keys.

export const FLOOR_DB = -48;

/** A peak (0..1) as a bar level 0..1 on a −48 dB … 0 dB scale; ≤ 0 or not a number gives 0. */
export function barLevel(peak: number): number {
  if (!(peak > 0)) return 0;
  const db = 20 * Math.log10(Math.min(1, peak));
  return Math.max(0, (db - FLOOR_DB) / -FLOOR_DB);
}

/** A bar's height in px: the level over the height less 4 px, at least 2 px. */
export function waveBarHeight(peak: number, height: number): number {
  return Math.max(2, barLevel(peak) * (height - 4));
}

export interface Bar { x: number; width: number; height: number; played: boolean }

/** The bars of `peaks` over `width` px with the playhead at `progress`. */
export function waveBars(peaks: readonly number[], width: number, height: number, progress: number): Bar[] {
  const n = peaks.length;
  if (n === 0) return [];
  const pitch = width / n;
  const bw = Math.max(1, pitch - 1);
  const head = progress * width;
  return peaks.map((p, i) => {
    const x = i * pitch;
    return { x, width: bw, height: waveBarHeight(p, height), played: x + bw / 2 <= head };
  });
}

/** The playhead line's left edge: 1.5 px wide, centred on the position, kept inside. */
export function playheadX(progress: number, width: number): number {
  return Math.min(Math.max(0, progress * width - 0.75), width - 1.5);
}

/** The fraction a key reports from the progress, or null for other keys. */
export function seekKey(key: string, progress: number): number | null {
  if (key === 'ArrowLeft') return Math.max(0, progress - 0.05);
  if (key === 'ArrowRight') return Math.min(1, progress + 0.05);
  return null;
}

/** The fraction a click at `clientX` reports over an element at `left` of `width`. */
export function seekFraction(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return Math.min(1, Math.max(0, (clientX - left) / width));
}

export const WAVE_FALLBACKS = {
  played: 'hsl(240 7% 85%)',
  rest: 'hsl(240 6% 24%)',
  live: 'hsl(4 72% 62%)',
} as const;

/** An hsl colour of a root custom property's triple, or the fallback when it is empty. */
export function colourOf(triple: string, fallback: string): string {
  const t = triple.trim();
  return t ? `hsl(${t})` : fallback;
}
