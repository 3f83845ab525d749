// The shared text formats, in a time zone away from UTC.
import { beforeAll, describe, expect, test } from 'vitest';
import { collapseWhitespace, dateStamp, formatChord, formatDuration, formatSize, formatWhen } from '../../shared/formats';

beforeAll(() => {
  process.env.TZ = 'Pacific/Auckland'; // UTC+13 in March: dates differ from UTC's
});

describe('formatChord', () => {
  test.each([
    ['Cmd+Shift+Space', 'Super+Shift+Space'],
    ['super+alt+k', 'Super+Alt+K'],
    ['Control + Option + a', 'Ctrl+Alt+A'],
    ['meta+opt+F5', 'Super+Alt+F5'],
    ['Ctrl+Escape', 'Ctrl+Escape'],
    ['command+shift+/', 'Super+Shift+/'],
    ['', ''],
  ])('%s → %s', (chord, text) => expect(formatChord(chord)).toBe(text));
  test('nothing for a missing chord', () => expect(formatChord(null)).toBe(''));
});

describe('formatWhen', () => {
  // 2026-03-10 09:05 in Auckland is 2026-03-09 20:05 UTC.
  const now = Date.UTC(2026, 2, 9, 22, 0);
  const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo, d, h, mi).getTime();
  test('today, yesterday, this year and another year, by the local calendar', () => {
    expect(formatWhen(at(2026, 2, 10, 9, 5), now)).toBe('Today at 9:05 AM');
    expect(formatWhen(at(2026, 2, 9, 23, 59), now)).toBe('Yesterday at 11:59 PM');
    expect(formatWhen(at(2026, 0, 2, 14, 30), now)).toBe('January 2 at 2:30 PM');
    expect(formatWhen(at(2025, 11, 31, 8, 0), now)).toBe('December 31, 2025 at 8:00 AM');
  });
  test('empty for a missing time', () => {
    expect(formatWhen(null, now)).toBe('');
    expect(formatWhen(undefined, now)).toBe('');
    expect(formatWhen(Number.NaN, now)).toBe('');
  });
});

test.each([
  [0, '0:00'],
  [499, '0:00'],
  [500, '0:01'],
  [59_499, '0:59'],
  [61_000, '1:01'],
  [3_599_000, '59:59'],
  [3_600_000, '1:00:00'],
  [36_061_000, '10:01:01'],
  [-5000, '0:00'],
])('formatDuration(%d) = %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

test.each([
  [null, '0 KB'],
  [0, '0 KB'],
  [-10, '0 KB'],
  [1, '1 KB'],
  [1499, '1 KB'],
  [999_499, '999 KB'],
  [999_999, '1000 KB'],
  [1_000_000, '1.0 MB'],
  [9_949_999, '9.9 MB'],
  [10_000_000, '10 MB'],
  [1_234_567_890, '1235 MB'],
])('formatSize(%s) = %s', (bytes, text) => expect(formatSize(bytes as number | null)).toBe(text));

test('dateStamp uses the local date', () => {
  expect(dateStamp(Date.UTC(2026, 2, 9, 12, 0))).toBe('2026-03-10');
  expect(dateStamp(new Date(2026, 0, 5, 0, 30).getTime())).toBe('2026-01-05');
  expect(dateStamp()).toMatch(/^\d{4}-\d{2}-\d{2}$/);
});

test('collapseWhitespace', () => {
  expect(collapseWhitespace('  a \n\t b  c ')).toBe('a b c');
  expect(collapseWhitespace('\n')).toBe('');
});
