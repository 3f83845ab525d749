// The level-bar arithmetic.
import { describe, expect, test } from 'vitest';
import { approach, barGeometry, barHeight, barTarget, frameStep } from '../../shared/livewave';

describe('targets', () => {
  test.each([
    [0, 0],
    [0.004, 0],
    [-1, 0],
    [0.24, 1],
    [5, 1],
    [Number.NaN, 0],
  ])('peak %d → %d', (peak, target) => expect(barTarget(peak)).toBeCloseTo(target, 12));
  test('the middle is raised to the power 0.58', () => {
    expect(barTarget(0.122)).toBeCloseTo(Math.pow(0.5, 0.58), 12);
  });
});

test('frame steps are clamped to [1 ms, 34 ms]', () => {
  expect(frameStep(0)).toBe(0.001);
  expect(frameStep(0.016)).toBe(0.016);
  expect(frameStep(2)).toBe(0.034);
  expect(frameStep(Number.POSITIVE_INFINITY)).toBe(0.034);
});

describe('smoothing', () => {
  test('rises with 12 ms and falls with 75 ms', () => {
    expect(approach(0, 1, 0.012)).toBeCloseTo(1 - Math.exp(-1), 12);
    expect(approach(1, 0, 0.075)).toBeCloseTo(Math.exp(-1), 12);
  });
  test('falls as fast as it rises under reduced motion', () => {
    expect(approach(1, 0, 0.012, true)).toBeCloseTo(Math.exp(-1), 12);
  });
  test('a level at its target stays there', () => expect(approach(0.4, 0.4, 0.016)).toBe(0.4));
});

test('bar geometry', () => {
  expect(barGeometry(101, 101)).toEqual({ slot: 1, width: 1 });
  expect(barGeometry(1010, 101).width).toBe(1.25);
  expect(barGeometry(303, 101).width).toBeCloseTo(1.14, 12);
  expect(barHeight(0, 40)).toBe(1.5);
  expect(barHeight(0.5, 40)).toBe(20);
  expect(barHeight(2, 40)).toBe(40);
});
