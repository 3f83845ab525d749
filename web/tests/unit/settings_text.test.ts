// The settings sections' words and rules, as tables: retention summaries and
// disabled choices, model chips, stop-after options, the app picker's
// placement, profile subtitles, and the parsing of text-stage fields.
import { describe, expect, test } from 'vitest';
import { languageChip, languageName, passesFilter, sizeText } from '../../main/settings/model_text';
import {
  addTerm, captureSubtitle, cleanRules, committedNumber, newId, parseFillers, pickerPlacement, profileSubtitle, stageLabel, stageOf,
  stopAfterOptions, type CaptureProfile,
} from '../../main/settings/profile_text';
import {
  choices, removalLines, ROWS, sameValue, storageSize, summary, valueForKind, valueForNumber, withValue, type RetentionPolicy,
} from '../../main/settings/retention';
import type { ModelEntry } from '../../shared/api';

const row = (id: string) => ROWS.find((r) => r.id === id)!;

function policy(fields: Partial<RetentionPolicy> = {}): RetentionPolicy {
  return {
    transcripts: { dictations: 'forever', captures: 'forever' },
    audio: { dictations: 'follow_item', captures: 'follow_item' },
    audio_coupled_to_text: { dictations: false, captures: false },
    ...fields,
  };
}

describe('retention summaries', () => {
  const tail = '; dictations without text keep their audio until they have text';
  test.each([
    ['dictation-text-retention', 'never', false, 'Never keep new dictation text'],
    ['dictation-text-retention', 'forever', false, 'Keep all dictation text'],
    ['dictation-text-retention', 'starred_only', false, 'Keep text for starred dictations only'],
    ['dictation-text-retention', { days: 7 }, false, 'Delete dictation text after 7 days'],
    ['capture-text-retention', { count: 20 }, false, 'Keep text for the newest 20 captures'],
    ['dictation-audio-retention', 'never', true, 'Never keep new dictation audio after processing'],
    ['dictation-audio-retention', 'forever', false, 'Keep all dictation audio'],
    ['capture-audio-retention', 'follow_item', true, 'Keep capture audio as long as its text'],
    ['dictation-audio-retention', 'starred_only', false, 'Keep audio for starred dictations only'],
    ['dictation-audio-retention', 'starred_only', true, `Keep audio for starred dictations, never longer than their text${tail}`],
    ['dictation-audio-retention', { days: 30 }, false, 'Delete dictation audio after 30 days'],
    ['dictation-audio-retention', { days: 30 }, true, `Delete dictation audio after 30 days or with its text, whichever comes first${tail}`],
    ['dictation-audio-retention', { count: 50 }, false, 'Keep audio for the newest 50 dictations'],
    ['dictation-audio-retention', { count: 50 }, true, `Keep audio for the newest 50 dictations, never longer than their text${tail}`],
    ['dictation-text-retention', { weeks: 2 }, false, ''],
  ])('%s %j coupled=%s', (id, value, coupledFlag, text) => {
    const r = row(id);
    const p = withValue(policy(), r, value as never);
    p.audio_coupled_to_text = { dictations: coupledFlag, captures: coupledFlag };
    expect(summary(p, r)).toBe(text);
  });

  test.each([
    // capture text, capture audio, coupled, disabled in the text row, disabled in the audio row
    ['forever', 'follow_item', false, ['never'], []],
    ['forever', { days: 30 }, false, [], []],
    ['forever', 'never', false, ['never'], []],
    ['forever', { days: 30 }, true, ['never'], []],
    ['never', { days: 30 }, false, [], ['never', 'follow_item']],
  ])('capture text %j, audio %j, coupled %s', (text, audio, tied, textOff, audioOff) => {
    const p = policy({
      transcripts: { dictations: 'forever', captures: text as never },
      audio: { dictations: 'never', captures: audio as never },
      audio_coupled_to_text: { dictations: true, captures: tied as boolean },
    });
    const off = (id: string) => choices(p, row(id)).filter((c) => c.disabled).map((c) => c.value);
    expect(off('capture-text-retention')).toEqual(textOff);
    expect(off('capture-audio-retention')).toEqual(audioOff);
    expect(off('dictation-text-retention')).toEqual([]);
    expect(off('dictation-audio-retention')).toEqual([]);
  });

  test('choices list their rows in order', () => {
    expect(choices(policy(), row('dictation-text-retention')).map((c) => c.label)).toEqual(
      ['Never keep history', 'Keep forever', 'Delete after days', 'Keep newest items', 'Starred items only']);
    expect(choices(policy(), row('dictation-audio-retention')).map((c) => c.label)).toEqual(
      ['Never after processing', 'As long as its text', 'Delete after days', 'Keep newest items', 'Starred items only']);
  });

  test.each([
    ['days', 'forever', { days: 30 }],
    ['count', 'forever', { count: 50 }],
    ['days', { days: 9 }, { days: 9 }],
    ['count', { days: 9 }, { count: 50 }],
    ['never', { days: 9 }, 'never'],
  ])('choosing %s over %j gives %j', (kind, stored, next) => {
    expect(valueForKind(kind as never, stored as never)).toEqual(next);
  });

  test.each([
    ['7.8', { days: 30 }, { days: 7 }],
    ['12', { count: 50 }, { count: 12 }],
    ['0', { days: 30 }, null],
    ['', { days: 30 }, null],
    ['-3', { days: 30 }, null],
    ['abc', { days: 30 }, null],
    ['5', 'forever', null],
  ])('the number field %j over %j gives %j', (text, stored, next) => {
    expect(valueForNumber(text, stored as never)).toEqual(next);
  });

  test('an audio change decouples only its kind, and sameValue compares kind and number', () => {
    const p = policy({ audio_coupled_to_text: { dictations: true, captures: true } });
    const next = withValue(p, row('capture-audio-retention'), { days: 3 });
    expect(next.audio_coupled_to_text).toEqual({ dictations: true, captures: false });
    expect(p.audio_coupled_to_text.captures).toBe(true);
    expect(withValue(p, row('capture-text-retention'), 'never').audio_coupled_to_text.captures).toBe(true);
    expect(sameValue({ days: 3 }, { days: 3 })).toBe(true);
    expect(sameValue({ days: 3 }, { count: 3 })).toBe(false);
    expect(sameValue('forever', 'never')).toBe(false);
  });

  test('removal lines are singular for one and absent for none', () => {
    expect(removalLines({ plan_id: 'p', items: 1, transcripts: 1, audio: 1 })).toEqual(
      ['1 item, including text and audio', '1 transcript', 'Audio from 1 item']);
    expect(removalLines({ plan_id: 'p', items: 0, transcripts: 4, audio: 0 })).toEqual(['4 transcripts']);
  });

  test.each([[1_600_000_000, '1.6 GB'], [75_000_000, '75 MB'], [1_500, '2 KB'], [999, '999 B'], [0, '0 B']])(
    'storage %d bytes is %s', (bytes, text) => expect(storageSize(bytes)).toBe(text));
});

describe('model chips', () => {
  test.each([[1_600_000_000, '1.6 GB'], [75_000_000, '75 MB'], [148_400_000, '148 MB'], [640_000, '640 KB'], [NaN, '0 KB']])(
    '%d bytes is %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  const claim = 'From the model\'s published card. kelo reads the exact list once the model is installed.';
  test.each([
    [{ probed: ['en'] }, 'English only', 'English'],
    [{ probed: ['en', 'de'] }, '2 languages', 'English, German'],
    [{ claimed: 99 }, '99 languages', claim],
    [{ claimed: 1 }, 'English only', claim],
    [{ probed: ['zz'] }, 'zz only', 'zz'],
    [{ probed: ['not a code!'] }, 'not a code! only', 'not a code!'],
    [null, '', ''],
  ])('coverage %j', (coverage, text, title) => {
    expect(languageChip({ language_coverage: coverage as ModelEntry['language_coverage'] })).toEqual({ text, title });
  });

  test('language names come from the platform, else the code', () => {
    expect(languageName('fr')).toBe('French');
    expect(languageName('not a code!')).toBe('not a code!');
  });

  test('a language filter keeps claimed coverage; an unknown family matches by name and id only', () => {
    const m = (coverage: unknown, family = 'whisper') =>
      ({ id: 'x1', display_name: 'Model X', family, language_coverage: coverage }) as unknown as ModelEntry;
    expect(passesFilter(m({ claimed: 5 }), '', 'de')).toBe(true);
    expect(passesFilter(m({ probed: ['EN'] }), '', 'en')).toBe(true);
    expect(passesFilter(m({ probed: ['en'] }), '', 'de')).toBe(false);
    expect(passesFilter(m({ claimed: 5 }), '  WHISPER ', 'any')).toBe(true);
    expect(passesFilter(m({ claimed: 5 }, 'mystery'), 'mystery', 'any')).toBe(false);
  });
});

describe('capture profiles', () => {
  test.each([
    [45000, '45', ['15 sec', '30 sec', '1 min', '2 min', '5 min', '45 sec']],
    [30000, '30', ['15 sec', '30 sec', '1 min', '2 min', '5 min']],
    [60400, '60', ['15 sec', '30 sec', '1 min', '2 min', '5 min']],
    [700000, '700', ['15 sec', '30 sec', '1 min', '2 min', '5 min', '700 sec']],
  ])('stop after %d ms', (ms, value, labels) => {
    const o = stopAfterOptions(ms);
    expect(o.value).toBe(value);
    expect(o.options.map((x) => x.label)).toEqual(labels);
  });

  test.each([
    // box top, box bottom, window height, above, list height
    [100, 130, 800, false, 260],
    [500, 530, 700, true, 260],
    [150, 180, 350, false, 140],
    [490, 520, 720, false, 140],
    [60, 90, 250, false, 140],
    [300, 330, 420, true, 240],
  ])('a button at %d..%d in a window %d high', (top, bottom, height, above, list) => {
    expect(pickerPlacement({ top, bottom }, height)).toEqual({ above, height: list });
  });

  test('subtitles name the trigger and a chosen device', () => {
    const p = (fields: Partial<CaptureProfile>) => ({ id: 'a', name: 'A', sources: [], trigger: 'manual', policy: {}, ...fields }) as CaptureProfile;
    expect(captureSubtitle(p({}))).toBe('Press Record');
    expect(captureSubtitle(p({ sources: [{ source: 'microphone', device: 'Yeti' }] }))).toBe('Yeti · Press Record');
    expect(captureSubtitle(p({ trigger: { detected: { clients: [], others: 'ignore', stop_after_ms: 30000 } } }))).toBe('When an app plays audio');
  });
});

describe('transcription profiles', () => {
  const capture = (name: string, id: string | null) =>
    ({ id: name, name, sources: [], trigger: 'manual', policy: { transcribe_on_stop: true, processing_profile_id: id } }) as CaptureProfile;

  test.each([
    [{ id: 'p', name: 'P', hotkey: 'Ctrl+F9' }, [capture('A', 'p'), capture('B', 'p')], '2 capture profiles · Hotkey'],
    [{ id: 'p', name: 'P', hotkey: null }, [capture('Standup', 'p'), capture('B', 'q')], 'Standup'],
    [{ id: 'p', name: 'P', hotkey: 'F5' }, [], 'Hotkey'],
    [{ id: 'p', name: 'P' }, [capture('B', null)], 'Not in use'],
  ])('subtitle of %j', (profile, captures, text) => {
    expect(profileSubtitle(profile, captures)).toBe(text);
  });

  test.each([
    [' um,, uh ,  like ,', ['um', 'uh', 'like']],
    ['', []],
    [' , ,', []],
    ['you know', ['you know']],
  ])('fillers %j', (text, words) => expect(parseFillers(text)).toEqual(words));

  test('rules are trimmed and blank finds dropped; terms are added once, exactly compared', () => {
    expect(cleanRules([['  teh ', ' the'], ['', 'x'], ['   ', ''], ['a', '']])).toEqual([['teh', 'the'], ['a', '']]);
    expect(addTerm(['Kelo'], ' Kelo ')).toBeNull();
    expect(addTerm(['Kelo'], '   ')).toBeNull();
    expect(addTerm(['Kelo'], 'kelo')).toEqual(['Kelo', 'kelo']);
  });

  test.each([['5000', 5000], ['-12.5', -12.5], ['', null], ['x', null], ['1e3', 1000]])(
    'a committed number %j is %j', (text, n) => expect(committedNumber(text)).toBe(n));

  test('stages: kinds outside the tables show by name', () => {
    expect(stageOf({ echo_cancel: { enabled: true } })).toEqual({ kind: 'echo_cancel', body: { enabled: true } });
    expect(stageLabel('echo_cancel', 'audio')).toBe('echo_cancel');
    expect(stageLabel('high_pass', 'audio')).toBe('Low cut');
    expect(stageLabel('redundancy', 'text')).toBe('Repeats');
    expect(stageLabel('toString', 'text')).toBe('toString');
  });

  test('new ids are version 4 UUIDs', () => {
    expect(newId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
