// The level-bar arithmetic of LiveWave, apart from the canvas so that it can
// be checked on its own.

export const FLOOR = 0.004;
export const CEILING = 0.24;
export const RISE_SECONDS = 0.012;
export const FALL_SECONDS = 0.075;

/** A peak as a bar target in [0, 1]: shifted, scaled, clamped, raised to 0.58. */
export function barTarget(peak: number): number {
  if (!Number.isFinite(peak)) return 0;
  const x = Math.min(1, Math.max(0, (peak - FLOOR) / (CEILING - FLOOR)));
  return Math.pow(x, 0.58);
}

/** The frame step in seconds, clamped to [0.001, 0.034]. */
export function frameStep(elapsedSeconds: number): number {
  if (!Number.isFinite(elapsedSeconds)) return 0.034;
  return Math.min(0.034, Math.max(0.001, elapsedSeconds));
}

/** One smoothing step of a shown level toward its target. */
export function approach(shown: number, target: number, step: number, reducedMotion = false): number {
  const tau = target > shown || reducedMotion ? RISE_SECONDS : FALL_SECONDS;
  return shown + (target - shown) * (1 - Math.exp(-step / tau));
}

export interface BarGeometry { slot: number; width: number }

/** Slot and bar width of `count` bars over `canvasWidth` (device pixels). */
export function barGeometry(canvasWidth: number, count: number): BarGeometry {
  const slot = canvasWidth / Math.max(1, count);
  return { slot, width: Math.min(1.25, Math.max(1, slot * 0.38)) };
}

/** A bar's height: level × canvas height within [1.5, canvas height]. */
export function barHeight(level: number, canvasHeight: number): number {
  return Math.min(canvasHeight, Math.max(1.5, level * canvasHeight));
}
