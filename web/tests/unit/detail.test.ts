// The detail panes' and bulk bar's words: tag options, line times, capture
// notices and windows, reason sentences, counts and item names.
process.env.TZ = 'Europe/Berlin';

import { describe, expect, test } from 'vitest';
import {
  countText, cutText, deleteCountText, finishedToast, kindsText, nameOf, reasonSentence, reasonSentences, starTooltip, starVerb,
  summaryOf,
} from '../../main/library/bulk';
import { inWindow, lineTime, nextWindowStart, startedText, windowStart, wrongRateMessage, type Track } from '../../main/library/capture';
import { entryOf } from '../../main/library/rows';
import { changeQueue, tagOptions } from '../../main/library/tags';

const tag = (id: string, name: string, usage_count = 1) => ({ id, name, usage_count });

describe('tag options', () => {
  const all = [tag('1', 'Zebra'), tag('2', 'äpfel'), tag('3', 'Apple'), tag('4', 'Work  notes')];
  test('sorted ignoring case and accents; attached and mixed marked; counts from the label', () => {
    const options = tagOptions(all, [tag('3', 'Apple')], [tag('9', 'extra'), tag('1', 'Zebra')], '', (id, n) => `${id}:${n}`);
    expect(options.map((o) => (o.kind === 'tag' ? [o.name, o.on, o.mixed, o.count] : o.name))).toEqual([
      ['äpfel', false, false, '2:1'], ['Apple', true, false, '3:1'], ['extra', false, true, '9:1'],
      ['Work  notes', false, false, '4:1'], ['Zebra', false, true, '1:1'],
    ]);
  });
  test.each([
    ['  WORK   notes ', ['Work  notes']],
    ['app', ['Apple', 'create:app']],
    ['new  tag', ['create:new tag']],
    ['', ['äpfel', 'Apple', 'Work  notes', 'Zebra']],
  ])('search %j → %j', (search, names) => {
    expect(tagOptions(all, [], [], search).map((o) => (o.kind === 'tag' ? o.name : `create:${o.name}`))).toEqual(names);
  });
  test('changes run one after another in the order made, a failure does not stop the queue', async () => {
    const run = changeQueue();
    const order: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const a = run(async () => { await held; order.push('a'); throw new Error('x'); });
    const b = run(async () => { order.push('b'); });
    release();
    await expect(a).rejects.toThrow('x');
    await b;
    expect(order).toEqual(['a', 'b']);
  });
});

describe('capture words', () => {
  test.each([
    [307_000, 3_000_000, '05:07'],
    [3_907_000, 4_000_000, '1:05:07'],
    [7_000, 3_600_000, '0:00:07'],
    [-5, 1000, '00:00'],
  ])('line at %d of %d → %s', (ms, total, text) => expect(lineTime(ms, total)).toBe(text));
  const track = (label: string, rate_diverged: boolean) =>
    ({ id: label, label, source: 'microphone', duration_ms: 0, has_audio: true, heard_audio: true, rate_diverged, peaks: [] }) as Track;
  test('wrong-rate message for one and for several tracks', () => {
    expect(wrongRateMessage([track('Mic', false)])).toBeNull();
    expect(wrongRateMessage([track('Mic', true)])).toBe(
      'The Mic track was recorded at the wrong sample rate, so it plays at the wrong speed and cannot be transcribed.');
    expect(wrongRateMessage([track('Mic', true), track('Zoom', true)])).toBe(
      'The Mic and Zoom tracks were recorded at the wrong sample rate, so they play at the wrong speed and cannot be transcribed.');
  });
  test('started text', () => {
    expect(startedText('detected', 'Zoom')).toBe('When Zoom played audio');
    expect(startedText('detected', null)).toBe('When an app played audio');
    expect(startedText('manual', 'Zoom')).toBe('Manually');
  });
  test.each([
    [{ start_ms: 0, len_ms: 300_000 }, 400_000, 300_000],
    [{ start_ms: 300_000, len_ms: 100_000 }, 400_000, null],
    [{ start_ms: 0, len_ms: 0 }, 400_000, null],
    [{ start_ms: 100, len_ms: -50 }, 400_000, null],
  ])('after window %j of %d the next starts at %s', (w, total, next) => expect(nextWindowStart(w, total)).toBe(next));
  test('window membership and start clamping', () => {
    expect(inWindow({ start_ms: 1000, len_ms: 1000 }, 1999, 5000)).toBe(true);
    expect(inWindow({ start_ms: 1000, len_ms: 1000 }, 2000, 5000)).toBe(false);
    expect(inWindow({ start_ms: 4000, len_ms: 1000 }, 9000, 5000)).toBe(true);
    expect(inWindow({ start_ms: 1000, len_ms: 1000 }, 999, 5000)).toBe(false);
    expect(windowStart(1234.9, 5000)).toBe(1234);
    expect(windowStart(-3, 5000)).toBe(0);
    expect(windowStart(9000, 5000)).toBe(4999);
  });
});

describe('bulk words', () => {
  test.each([
    ['already_starred', 1, '1 item is already starred.'],
    ['already_starred', 3, '3 items are already starred.'],
    ['not_starred', 1, "1 item isn't starred."],
    ['not_tagged', 2, "2 items don't have this tag."],
    ['already_transcribed', 1, '1 item already has a transcript. Re-transcribe covers it.'],
    ['not_transcribed', 2, '2 items have no transcript yet. Transcribe covers those.'],
    ['audio_removed', 1, '1 item has had its audio removed.'],
    ['no_transcript', 4, '4 items have no text to keep, so deleting their audio would leave nothing.'],
    ['still_recording', 1, '1 item is still being recorded. Stop the recording first.'],
    ['missing', 2, '2 items are no longer in the library.'],
  ])('%s × %d', (reason, n, sentence) => expect(reasonSentence(reason, n)).toBe(sentence));
  test('sentences join with blanks; counts and kinds', () => {
    expect(reasonSentences([{ reason: 'missing', count: 1 }, { reason: 'transcribing', count: 2 }]))
      .toBe('1 item is no longer in the library. 2 items are being transcribed now.');
    expect(countText(2, 3)).toBe('2 of 3');
    expect(countText(3, 3)).toBe('3');
    expect(deleteCountText(2, 3, 3, 0)).toBe('2 of 3 dictations');
    expect(deleteCountText(1, 1, 0, 1)).toBe('1 capture');
    expect(deleteCountText(4, 4, 2, 2)).toBe('4 items');
    expect(kindsText(1, 2)).toBe('1 dictation and 2 captures');
    expect(kindsText(0, 1)).toBe('1 capture');
  });
  test('the star button of three dictations of which one is starred', () => {
    const summary = summaryOf({ dictations: 3, captures: 0, star: { eligible: 2, excluded: [{ reason: 'already_starred', count: 1 }] },
      unstar: { eligible: 1, excluded: [{ reason: 'not_starred', count: 2 }] } })!;
    expect(starVerb(summary)).toBe('Star');
    expect(starTooltip('Star', summary.actions.star, 3)).toBe('Star 2 of 3. 1 item is already starred.');
    const allStarred = summaryOf({ star: { eligible: 0 }, unstar: { eligible: 2 } });
    expect(starVerb(allStarred)).toBe('Unstar');
  });
  test('names cut at 60 code points, never half a surrogate pair', () => {
    const emoji = '😀'.repeat(61);
    expect(cutText(emoji)).toBe('😀'.repeat(60) + '…');
    expect(cutText('a'.repeat(60))).toBe('a'.repeat(60));
    const look = { appName: () => null, profileName: () => null, now: Date.UTC(2026, 2, 10, 14, 30) };
    const e = entryOf({ id: 'd', kind: 'dictation', created_at: Date.UTC(2026, 2, 10, 9, 31), cleaned_transcript: `  ${'x'.repeat(70)} ` })!;
    expect(nameOf(e, look)).toBe(`Today at 10:31 AM: ${'x'.repeat(60)}…`);
    expect(nameOf({ ...e, cleaned_transcript: '' }, look)).toBe('Dictation, Today at 10:31 AM');
    expect(nameOf(undefined, look)).toBe('An item no longer in the library');
  });
  test('the finished toast', () => {
    const t = { queued: 0, active: 0, succeeded: 4, failed: 1, canceled: 0, failures: [] };
    expect(finishedToast('Transcribing', t)).toEqual({ message: 'Transcribed 4, 1 failed.', tone: 'warning' });
    expect(finishedToast('Re-transcribing', { ...t, failed: 0, canceled: 2 })).toEqual({ message: 'Re-transcribed 4, 2 canceled.', tone: 'success' });
  });
});
