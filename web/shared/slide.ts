// A transition that grows or shrinks an element along one axis, with its
// paddings, margins and borders, fading in over the first twentieth.
import type { TransitionConfig } from 'svelte/transition';

export const cubicOut = (t: number) => 1 + (t - 1) ** 3;

export function slide(
  node: Element,
  { delay = 0, duration = 400, easing = cubicOut, axis = 'y' }: { delay?: number; duration?: number; easing?: (t: number) => number; axis?: 'x' | 'y' } = {},
): TransitionConfig {
  const style = getComputedStyle(node);
  const opacity = +style.opacity;
  const primary = axis === 'y' ? 'height' : 'width';
  const size = parseFloat(style[primary]);
  const sides = axis === 'y' ? ['top', 'bottom'] : ['left', 'right'];
  const measure = (prop: string) => parseFloat(style.getPropertyValue(prop)) || 0;
  const pads = sides.map((s) => measure(`padding-${s}`));
  const margins = sides.map((s) => measure(`margin-${s}`));
  const borders = sides.map((s) => measure(`border-${s}-width`));
  return {
    delay,
    duration,
    easing,
    css: (t) =>
      'overflow: hidden;' +
      `opacity: ${Math.min(t * 20, 1) * opacity};` +
      `${primary}: ${t * size}px;` +
      `padding-${sides[0]}: ${t * pads[0]}px; padding-${sides[1]}: ${t * pads[1]}px;` +
      `margin-${sides[0]}: ${t * margins[0]}px; margin-${sides[1]}: ${t * margins[1]}px;` +
      `border-${sides[0]}-width: ${t * borders[0]}px; border-${sides[1]}-width: ${t * borders[1]}px;` +
      `min-${primary}: 0;`,
  };
}
