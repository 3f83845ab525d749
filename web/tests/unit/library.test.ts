// The library list's arithmetic: day groups in a zone that is not UTC, row
// facts, layout heights and the drawn slice, picks, ranges and reselection,
// and the record controls' texts.
process.env.TZ = 'America/New_York';

import { describe, expect, test } from 'vitest';
import {
  buildLayout, dayKey, entryOf, extend, isNoSpeech, itemAt, keyTarget, pick, reselect, rowFacts, scrollToShow, visibleSlice,
  type LibraryEntry, type RowLookups,
} from '../../main/library/rows';
import { formatElapsed, offersOf, sourcesLine, statusOf } from '../../main/library/record';
import { cleanupNames, modelName } from '../../main/library/lookups';

// 10 March 2026, 10:30 in New York (14:30 UTC).
const NOW = Date.UTC(2026, 2, 10, 14, 30);
const HOUR = 3_600_000;

function entry(fields: Partial<LibraryEntry> = {}): LibraryEntry {
  return entryOf({
    id: 'x', kind: 'dictation', title: null, created_at: NOW, duration_ms: 4000, is_starred: false, raw_transcript: 'a',
    cleaned_transcript: 'A.', is_transcribed: true, model_used: null, version_profile_id: null, trigger: null,
    capture_profile_id: null, started_by_app: null, audio_present: true, ...fields,
  })!;
}

describe('day groups', () => {
  test('the day key is the local date: 02:00 UTC is still the day before in New York', () => {
    expect(dayKey(Date.UTC(2026, 2, 10, 2, 0))).toBe('2026-3-9');
    expect(dayKey(Date.UTC(2026, 2, 10, 5, 0))).toBe('2026-3-10');
  });

  test('relevance order gives a day a second header', () => {
    const layout = buildLayout([
      entry({ id: 'a', created_at: NOW - HOUR }),
      entry({ id: 'b', created_at: NOW - 24 * HOUR }),
      entry({ id: 'c', created_at: NOW - 2 * HOUR }),
      entry({ id: 'd', created_at: Date.UTC(2025, 11, 24, 15) }),
    ], NOW);
    const headers = layout.items.filter((i) => i.kind === 'header').map((i) => (i.kind === 'header' ? i.label : ''));
    expect(headers).toEqual(['Today', 'Yesterday', 'Today', 'December 24, 2025']);
    expect(new Set(layout.items.map((i) => i.key)).size).toBe(layout.items.length);
  });

  test('heights: 27 px first header, 39 px later ones, 57 px pitch, 56 px last row', () => {
    const layout = buildLayout([
      entry({ id: 'a', created_at: NOW }),
      entry({ id: 'b', created_at: NOW - HOUR }),
      entry({ id: 'c', created_at: NOW - 24 * HOUR }),
    ], NOW);
    expect(layout.items.map((i) => [i.kind, i.top])).toEqual([
      ['header', 0], ['row', 27], ['row', 84], ['header', 141], ['row', 180],
    ]);
    expect(layout.height).toBe(236);
    expect(buildLayout([], NOW)).toEqual({ items: [], height: 0 });
  });
});

describe('the drawn slice', () => {
  const items = Array.from({ length: 1000 }, (_, i) => ({ top: i * 57 }));
  test.each([
    [0, 570, [0, 17]],
    [57 * 500, 570, [494, 517]],
    [57 * 500 + 30, 570, [494, 517]],
    [57 * 999, 570, [993, 1000]],
  ])('offset %d, viewport %d → %j', (top, viewport, slice) => expect(visibleSlice(items, top, viewport)).toEqual(slice));
  test('binary search finds the last item at or above the offset', () => {
    expect(itemAt(items, 56)).toBe(0);
    expect(itemAt(items, 57)).toBe(1);
    expect(itemAt(items, 1e9)).toBe(999);
    expect(visibleSlice([], 0, 500)).toEqual([0, 0]);
  });
  test('a row below the viewport ends at its bottom; above, it starts at its top', () => {
    expect(scrollToShow(1000, 0, 500)).toBe(556);
    expect(scrollToShow(100, 400, 500)).toBe(100);
    expect(scrollToShow(500, 400, 500)).toBe(400);
  });
  test.each([
    ['ArrowDown', 9, 10, 9],
    ['ArrowUp', 0, 10, 0],
    ['Home', 5, 10, 0],
    ['End', 5, 10, 9],
    ['Enter', 5, 10, null],
  ])('%s from %d of %d → %s', (key, at, n, to) => expect(keyTarget(key, at, n)).toBe(to));
});

describe('row facts', () => {
  const look = (over: Partial<RowLookups> = {}): RowLookups => ({
    job: null,
    modelName: (id) => (id === 'base-en' ? 'Base English' : null),
    profileName: (id) => (id === 'meet' ? 'Meetings' : null),
    profileTranscribes: (id) => (id === 'meet' ? false : null),
    appName: (id) => (id === 'zoom' ? 'Zoom' : null),
    ...over,
  });
  test.each([
    ['text, collapsed', { cleaned_transcript: '  two\n\nlines ', model_used: 'base-en' }, {}, 'two lines', false, '10:30 AM · Base English'],
    ['unknown model shows its id', { model_used: 'gone' }, {}, 'A.', false, '10:30 AM · gone'],
    ['empty transcript', { cleaned_transcript: ' ' }, {}, 'No speech found', true, '10:30 AM'],
    ['not transcribed', { cleaned_transcript: '', is_transcribed: false }, {}, 'Not transcribed', true, '10:30 AM'],
    ['failed job with no speech', { cleaned_transcript: '', is_transcribed: false },
      { job: { id: 'j', recording_id: 'x', state: 'failed', progress: 0, error: 'NO SPEECH detected' } }, 'No speech found', true, '10:30 AM'],
    ['failed transcription', { cleaned_transcript: '', is_transcribed: false },
      { job: { id: 'j', recording_id: 'x', state: 'failed', progress: 0, error: 'the prompt cannot be encoded (status 4)' } },
      'Transcription failed', true, '10:30 AM'],
  ])('dictation: %s', (_what, fields, over, title, status, subtitle) => {
    const f = rowFacts(entry(fields as Partial<LibraryEntry>), look(over as Partial<RowLookups>));
    expect(f).toEqual({ title, status, subtitle, duration: '0:04' });
  });
  test.each([
    ['titled, started by an app', { title: 'Standup', started_by_app: 'zoom', capture_profile_id: 'meet', is_transcribed: false }, {},
      'Standup', '10:30 AM · Started by Zoom · Audio only'],
    ['titled, profile only', { title: 'Standup', capture_profile_id: 'meet', is_transcribed: false }, {},
      'Standup', '10:30 AM · Meetings · Audio only'],
    ['untitled by an app', { started_by_app: 'zoom', capture_profile_id: 'meet', is_transcribed: false }, {},
      'Zoom · 10:30:00 AM', 'Meetings · Audio only'],
    ['untitled, profile gone, app gone', { started_by_app: 'gone', capture_profile_id: 'gone', is_transcribed: false }, {},
      'Capture · 10:30:00 AM', 'Not transcribed'],
    ['queued job is not audio only', { capture_profile_id: 'meet', is_transcribed: false },
      { job: { id: 'j', recording_id: 'x', state: 'queued', progress: 0, error: null } }, 'Meetings · 10:30:00 AM', 'Not transcribed'],
    ['transcribed shows the model', { title: ' ', capture_profile_id: 'meet', model_used: 'base-en' }, {},
      'Meetings · 10:30:00 AM', 'Base English'],
    ['a failed job says so', { capture_profile_id: 'meet', is_transcribed: false },
      { job: { id: 'j', recording_id: 'x', state: 'failed', progress: 0, error: 'out of memory' } }, 'Meetings · 10:30:00 AM', 'Transcription failed'],
  ])('capture: %s', (_what, fields, over, title, subtitle) => {
    const f = rowFacts(entry({ kind: 'capture', ...(fields as Partial<LibraryEntry>) }), look(over as Partial<RowLookups>));
    expect([f.title, f.subtitle, f.status]).toEqual([title, subtitle, false]);
  });
  test('odd payloads read safely', () => {
    expect(entryOf({ id: 7, title: 3, created_at: 'x', cleaned_transcript: null })).toMatchObject(
      { id: '7', title: null, created_at: 0, cleaned_transcript: '' });
    expect(entryOf(null)).toBeNull();
    expect(isNoSpeech(entry({ is_transcribed: false, cleaned_transcript: '' }), null)).toBe(false);
  });
});

describe('picks', () => {
  const ids = ['a', 'b', 'c', 'd', 'e'];
  const none = { picked: new Set<string>(), anchor: null };
  test('Shift with no anchor toggles the clicked row only; a second Shift adds the range', () => {
    const one = pick(ids, none, 'b', true);
    expect([...one.picked]).toEqual(['b']);
    expect(one.anchor).toBe('b');
    const range = pick(ids, one, 'e', true);
    expect([...range.picked].sort()).toEqual(['b', 'c', 'd', 'e']);
    expect(range.anchor).toBe('b');
    const back = pick(ids, { picked: new Set(['e']), anchor: 'd' }, 'a', true);
    expect([...back.picked].sort()).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
  test('an anchor no longer in the list makes Shift a toggle; extend starts at the focused row', () => {
    expect([...pick(ids, { picked: new Set(), anchor: 'gone' }, 'c', true).picked]).toEqual(['c']);
    const ext = extend(ids, { picked: new Set(), anchor: 'gone' }, 'b', 'd');
    expect([...ext.picked].sort()).toEqual(['b', 'c', 'd']);
    expect(ext.anchor).toBe('b');
  });
  test.each([
    ['b', ['b', 'c', 'd'], 'e'],
    ['d', ['c', 'd', 'e'], 'b'],
    ['a', ['a', 'b', 'c', 'd', 'e'], null],
    ['a', ['b'], 'a'],
    [null, ['a'], null],
  ])('selected %s, removed %j → %s', (selected, removed, next) => expect(reselect(ids, selected, new Set(removed))).toBe(next));
});

describe('record controls', () => {
  test.each([
    [0, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
  ])('%d ms → %s', (ms, text) => expect(formatElapsed(ms)).toBe(text));
  test('sources line and payload checks', () => {
    expect(sourcesLine([{ label: 'Microphone', unavailable: false }, { label: 'This computer', unavailable: true }]))
      .toBe('Microphone · This computer (unavailable)');
    expect(offersOf({ profiles: [{ profile_id: 'p', name: 'P', can_record: 1, sources: 'x' }], default_profile_id: 3 }))
      .toEqual({ profiles: [{ profile_id: 'p', name: 'P', can_record: false, sources: [] }], default_profile_id: null });
    expect(statusOf({ id: 'c1', elapsed_ms: 'x', alert: null })).toEqual({ id: 'c1', elapsed_ms: 0, alert: null });
    expect(statusOf('odd')).toBeNull();
  });
});

describe('names from the settings', () => {
  const models = [{ id: 'large', display_name: 'Large', multilingual: true }, { id: 'base', display_name: 'Base', multilingual: false }];
  test.each([
    ['large', 'auto', 'Large (Auto)'],
    ['large', 'de', 'Large (German)'],
    ['large', 'qqq', 'Large (qqq)'],
    ['base', 'de', 'Base'],
    ['gone', 'de', 'gone'],
    [null, 'de', null],
  ])('model %s with language %s → %s', (id, lang, name) => expect(modelName(models, lang, id)).toBe(name));
  test.each([
    [[{ artifacts: { enabled: true } }, { filler: { enabled: true } }, { redundancy: { enabled: true } }], 'Artifacts, fillers, repeats'],
    [[{ filler: { enabled: false } }, { find_replace: { enabled: true } }, { vocabulary: { enabled: true } }], 'Replace, vocabulary'],
    [[{ filler: { enabled: false } }], 'None'],
    [[], 'None'],
  ])('cleanup of %j → %s', (chain, names) => expect(cleanupNames(chain)).toBe(names));
});
