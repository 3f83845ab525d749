// Replaying one settings edit onto a newer document.
import { describe, expect, test } from 'vitest';
import { rebase, sameJson } from '../../main/settings/rebase';

const profile = (id: string, name: string, extra: Record<string, unknown> = {}) => ({ id, name, ...extra });

describe('rebase', () => {
  test.each([
    {
      what: 'another field changed meanwhile: both edits stay',
      base: { theme: 'system', launch_at_login: false },
      next: { theme: 'dark', launch_at_login: false },
      latest: { theme: 'system', launch_at_login: true },
      want: { theme: 'dark', launch_at_login: true },
    },
    {
      what: 'the same field changed meanwhile: the edit being saved wins',
      base: { theme: 'system' },
      next: { theme: 'dark' },
      latest: { theme: 'light' },
      want: { theme: 'dark' },
    },
    {
      what: 'an edit that changes nothing leaves the newer document alone',
      base: { theme: 'system', vault: { enabled: true } },
      next: { theme: 'system', vault: { enabled: true } },
      latest: { theme: 'light', vault: { enabled: false } },
      want: { theme: 'light', vault: { enabled: false } },
    },
    {
      what: 'nested fields merge one by one',
      base: { vault: { enabled: true, retention: { days: 30 }, location: 'app_data' } },
      next: { vault: { enabled: false, retention: { days: 30 }, location: 'app_data' } },
      latest: { vault: { enabled: true, retention: { days: 7 }, location: 'app_data' } },
      want: { vault: { enabled: false, retention: { days: 7 }, location: 'app_data' } },
    },
    {
      what: 'a field the edit added or removed',
      base: { a: 1, gone: true },
      next: { a: 1, added: 'x' },
      latest: { a: 2, gone: true },
      want: { a: 2, added: 'x' },
    },
    {
      what: 'a profile renamed while another profile was added: both stay',
      base: { profiles: [profile('a', 'A'), profile('b', 'B')] },
      next: { profiles: [profile('a', 'A'), profile('b', 'Bee')] },
      latest: { profiles: [profile('a', 'A'), profile('b', 'B'), profile('c', 'C')] },
      want: { profiles: [profile('a', 'A'), profile('b', 'Bee'), profile('c', 'C')] },
    },
    {
      what: 'a profile added while another was renamed',
      base: { profiles: [profile('a', 'A', { model: 'x' })] },
      next: { profiles: [profile('a', 'A', { model: 'x' }), profile('n', 'New')] },
      latest: { profiles: [profile('a', 'Renamed', { model: 'x' })] },
      want: { profiles: [profile('a', 'Renamed', { model: 'x' }), profile('n', 'New')] },
    },
    {
      what: 'a profile deleted by the edit stays deleted; one deleted meanwhile is not brought back',
      base: { profiles: [profile('a', 'A'), profile('b', 'B'), profile('c', 'C')] },
      next: { profiles: [profile('a', 'A2'), profile('c', 'C')] },
      latest: { profiles: [profile('a', 'A'), profile('b', 'B')] },
      want: { profiles: [profile('a', 'A2')] },
    },
    {
      what: 'lists without ids of equal length merge item by item',
      base: { words: ['um', 'uh'], rules: [['a', 'b']] },
      next: { words: ['um', 'er'], rules: [['a', 'b']] },
      latest: { words: ['um', 'uh'], rules: [['a', 'c']] },
      want: { words: ['um', 'er'], rules: [['a', 'c']] },
    },
    {
      what: 'a list the edit reshaped is taken as the edit has it',
      base: { words: ['um'] },
      next: { words: ['um', 'uh'] },
      latest: { words: ['er'] },
      want: { words: ['um', 'uh'] },
    },
    {
      what: 'a value that changed its kind is taken as the edit has it',
      base: { input_device: 'system_default', trigger: 'manual' },
      next: { input_device: { named: 'USB Mic' }, trigger: 'manual' },
      latest: { input_device: 'system_default', trigger: { detected: { clients: [] } } },
      want: { input_device: { named: 'USB Mic' }, trigger: { detected: { clients: [] } } },
    },
  ])('$what', ({ base, next, latest, want }) => {
    const before = structuredClone({ base, next, latest });
    expect(rebase(base, next, latest)).toEqual(want);
    expect({ base, next, latest }).toEqual(before); // nothing given is changed in place
  });
});

describe('sameJson', () => {
  test.each([
    [{ a: [1, { b: null }] }, { a: [1, { b: null }] }, true],
    [{ a: 1, b: 2 }, { b: 2, a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1, 2], [2, 1], false],
    [{ a: [] }, { a: {} }, false],
    ['1', 1, false],
    [null, {}, false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(sameJson(a, b)).toBe(want);
    expect(sameJson(b, a)).toBe(want);
  });
});
