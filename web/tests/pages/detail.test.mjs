// The detail panes: a dictation's audio, text, tags and actions; a capture's
// tracks, windowed playback, transcript, title and notices.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { NOW, entry, openLibrary } from './library_double.mjs';

after(closeBrowser);

const rail = (page) => page.locator('aside.rail');
const fact = (page, label) => rail(page).locator('.fact', { hasText: label }).locator('dd');

describe('dictation detail', () => {
  test('audio gone: the notice, "Deleted" and the transcribe actions disabled', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry({ audio_present: false, raw_transcript: 'Hello there.' })] } });
    const { page, backend } = s;
    await page.getByText('The audio is gone. The text below is what is left.').waitFor();
    assert.equal(await fact(page, 'Audio').innerText(), 'Deleted');
    assert.equal(await rail(page).getByRole('button', { name: 'Re-transcribe with…' }).isDisabled(), true);
    assert.equal(await rail(page).getByRole('button', { name: 'Delete audio, keep transcript' }).isDisabled(), true);
    assert.equal(await page.getByText('Before cleanup').count(), 0, 'raw and cleaned agree');
    assert.equal(backend.commands('get_recording_audio').length, 0);
    await s.close();
  });

  test('an undecodable WAV shows its message and the pane stays usable', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry({ cleaned_transcript: '<i>Hi</i>' })] } });
    const { page, backend } = s;
    backend.handlers.get_recording_audio = () => ({ peaks: [0.5], wav_base64: 'AAAAAAAA' });
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Captures' }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Dictations' }).click();
    await page.clock.runFor(200);
    await page.getByText("Couldn't load the audio:").waitFor();
    assert.equal(await page.locator('.lead').innerText(), '<i>Hi</i>');
    assert.equal(await rail(page).getByRole('button', { name: 'Re-transcribe with…' }).isDisabled(), true);
    await rail(page).getByRole('button', { name: 'Copy text' }).click();
    await page.locator('.toast', { hasText: 'Copied to the clipboard.' }).waitFor();
    assert.deepEqual(backend.commands('copy_to_clipboard')[0].args, { text: '<i>Hi</i>' });
    await s.close();
  });

  test('a failed job with "no speech" shows no failure line; with no profiles the transcribe button is disabled', async () => {
    const s = await openLibrary({ view: 'Dictations', settings: { profiles: [] }, library: {
      entries: [entry({ is_transcribed: false, cleaned_transcript: '', raw_transcript: '' })],
      jobs: [{ id: 'j1', recording_id: 'd1', state: 'failed', progress: 0, error: 'No speech detected' }] } });
    const { page } = s;
    await page.getByText('No speech found.').waitFor();
    assert.equal(await page.getByText('Transcription failed').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Retry transcription' }).isDisabled(), true);
    await s.close();
  });

  test('a take whose transcription failed says so in the list and the pane, and can be run again', async () => {
    const s = await openLibrary({ view: 'Dictations', library: {
      entries: [entry({ is_transcribed: false, cleaned_transcript: '', raw_transcript: '' })],
      jobs: [{ id: 'j1', recording_id: 'd1', state: 'failed', progress: 0, error: 'the prompt cannot be encoded (status 4)' }] } });
    const { page } = s;
    await page.locator('.row .title', { hasText: 'Transcription failed' }).waitFor();
    await page.getByText('Transcription failed: the prompt cannot be encoded (status 4).').waitFor();
    assert.equal(await page.getByText('No speech found').count(), 0);
    await page.getByRole('button', { name: 'Retry transcription' }).click();
    await page.getByRole('dialog', { name: 'Transcribe with…' }).waitFor();
    await s.close();
  });

  test('keyboard focus shows a ring on the text\'s Copy and on a tag chip\'s remove button', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry()], tags: [{ id: 't1', name: 'Work' }],
      tagLinks: new Map([['d1', new Set(['t1'])]]) } });
    const { page } = s;
    const copy = page.locator('.text-head').getByRole('button', { name: 'Copy' });
    const remove = rail(page).getByRole('button', { name: 'Remove tag Work' });
    for (const button of [copy, remove]) {
      await button.focus();
      await page.keyboard.press('Shift'); // keyboard use: the focus is to be seen
      const outline = await button.evaluate((el) => getComputedStyle(el).outlineStyle);
      assert.notEqual(outline, 'none', await button.innerText());
    }
    await s.close();
  });

  test('two quick tag changes are applied in the order made while the first answer is held', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry()], tags: [{ id: 't1', name: 'Work' }] } });
    const { page, backend, state } = s;
    await rail(page).waitFor();
    let release;
    const held = new Promise((r) => (release = r));
    const add = backend.handlers.add_recording_tag;
    backend.handlers.add_recording_tag = async (args) => {
      if (args.name === 'first') await held;
      return add(args);
    };
    await rail(page).getByRole('button', { name: 'Add tag' }).click();
    const search = page.getByRole('combobox');
    await search.fill('first');
    await search.press('Enter');
    await search.fill('second');
    await search.press('Enter');
    await page.clock.runFor(50);
    assert.deepEqual(backend.commands('add_recording_tag').map((c) => c.args.name), ['first']);
    release();
    await waitUntil(() => backend.commands('add_recording_tag').length === 2, 'the second change');
    assert.deepEqual(backend.commands('add_recording_tag').map((c) => c.args.name), ['first', 'second']);
    await page.getByRole('button', { name: 'Remove tag second' }).waitFor();
    assert.deepEqual([...state.tagLinks.get('d1')].length, 2);
    // A search differing only in case and blanks offers the tag, not a create option.
    await search.fill('  FIRST ');
    assert.equal(await page.getByRole('option', { name: /Create/ }).count(), 0);
    assert.equal(await page.getByRole('option').count(), 1);
    await s.close();
  });

  test('re-transcribing raises the version count; deleting selects the first entry of the reloaded list', async () => {
    const entries = [entry({ id: 'a' }), entry({ id: 'b', created_at: NOW - 120_000, cleaned_transcript: 'Second.' })];
    const s = await openLibrary({ view: 'Dictations', library: { entries } });
    const { page } = s;
    await page.locator('.row[data-id="b"]').click();
    await fact(page, 'Versions').getByText('None yet').waitFor();
    await rail(page).getByRole('button', { name: 'Re-transcribe with…' }).click();
    // Each profile with its model's name, not the model's id.
    assert.deepEqual(await page.getByRole('dialog').getByRole('radio').allInnerTexts(), ['Default\nBase English']);
    await page.getByRole('dialog').getByRole('button', { name: 'Re-transcribe' }).click();
    await page.locator('.toast', { hasText: 'Re-transcribed with that profile.' }).waitFor();
    await fact(page, 'Versions').getByText('1').waitFor();
    await rail(page).getByRole('button', { name: 'Delete dictation' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await page.locator('.toast', { hasText: 'Dictation deleted.' }).waitFor();
    await waitUntil(async () => (await page.locator('.row[aria-current="true"]').getAttribute('data-id')) === 'a', 'the first entry');
    await matchScreenshot(page, 'library-dictation');
    await s.close();
  });
});

function captureDetail(fields = {}) {
  return {
    id: 'c1', state: 'complete', error: null, started_at: NOW - 600_000, duration_ms: 2_500, audio_bytes: 2_400_000,
    peaks: Array.from({ length: 80 }, (_, i) => Math.abs(Math.sin(i / 7))), self_audio_included: false, transcript_notice: null,
    tracks: [
      { id: 'mic', label: 'Microphone', source: 'microphone', duration_ms: 2_500, has_audio: true, heard_audio: true, rate_diverged: false, peaks: [0.4] },
      { id: 'sys', label: 'Zoom', source: 'system_output', duration_ms: 2_500, has_audio: true, heard_audio: true, rate_diverged: false, peaks: [0.2] },
    ],
    segments: [
      { id: 's1', start_ms: 0, label: 'Microphone', text: 'Hello <b>all</b>' },
      { id: 's2', start_ms: 1_500, label: 'Zoom', text: 'Hi' },
    ],
    ...fields,
  };
}

async function openCapture(detail, library = {}) {
  const e = entry({ id: 'c1', kind: 'capture', title: 'Sync', duration_ms: detail.duration_ms, capture_profile_id: 'meet' });
  const s = await openLibrary({ library: { entries: [e], captures: new Map([['c1', detail]]), ...library } });
  await s.page.locator('.tracks').waitFor();
  return s;
}

const audioCalls = (backend) => backend.commands('get_capture_audio').map((c) => [c.args.trackId, c.args.startMs]);

describe('capture detail', () => {
  test('windows continue without a gap; a window that adds nothing ends playback', async () => {
    const s = await openCapture(captureDetail(), { windowMs: 1_000 });
    const { page, backend, state } = s;
    await page.clock.resume();
    await page.getByRole('button', { name: 'Play' }).click();
    await waitUntil(() => audioCalls(backend).length === 3, 'three windows', 15_000);
    assert.deepEqual(audioCalls(backend), [[null, 0], [null, 1000], [null, 2000]]);
    await page.getByRole('button', { name: 'Play' }).waitFor({ timeout: 10_000 });
    await page.locator('.clock', { hasText: '0:03 / 0:03' }).or(page.locator('.clock', { hasText: '0:02 / 0:03' })).waitFor();
    // The mend: a window of nothing (tracks shorter than the capture) stops instead of asking again and again.
    state.windowMs = 0;
    await page.getByRole('button', { name: 'Play' }).click();
    await new Promise((r) => setTimeout(r, 500));
    const n = audioCalls(backend).length;
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(audioCalls(backend).length, n, 'no request loop');
    assert.ok(n <= 5, `${n} windows asked for`);
    await s.close();
  });

  test('a seek outside the window keeps playing; a late stale window is dropped', async () => {
    const long = captureDetail({ duration_ms: 20_000, tracks: captureDetail().tracks.map((t) => ({ ...t, duration_ms: 20_000 })) });
    const s = await openCapture(long, { windowMs: 3_000 });
    const { page, backend } = s;
    await page.clock.resume();
    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    const wave = page.getByRole('slider', { name: 'Seek playback' });
    const box = await wave.boundingBox();
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await waitUntil(() => audioCalls(backend).length === 2, 'the window at the seek');
    assert.ok(Math.abs(audioCalls(backend)[1][1] - 10_000) < 200, `the window at ${audioCalls(backend)[1][1]}`);
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    // A window held back, then a newer one: the older answer arrives last and is dropped.
    const get = backend.handlers.get_capture_audio;
    let release;
    const held = new Promise((r) => (release = r));
    backend.handlers.get_capture_audio = async (args) => {
      if (args.startMs === 16_000) await held;
      return get(args);
    };
    await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2);
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
    await waitUntil(() => audioCalls(backend).length === 4, 'both windows asked');
    await page.locator('.clock', { hasText: /^0:0[5-7] \/ 0:20$/ }).waitFor();
    release();
    await new Promise((r) => setTimeout(r, 300));
    assert.match(await page.locator('.clock').innerText(), /^0:0[5-8] \/ 0:20$/);
    await s.close();
  });

  test('switching tracks while paused at 2:00 loads that track at 2:00 without playing', async () => {
    const long = captureDetail({ duration_ms: 600_000, tracks: captureDetail().tracks.map((t) => ({ ...t, duration_ms: 600_000 })) });
    const s = await openCapture(long, { windowMs: 150_000, wavRate: 3000 });
    const { page, backend } = s;
    await page.clock.resume();
    // Counts decoded windows: a key pressed before the first is decoded would ask for another window.
    await page.evaluate(() => {
      window.__decoded = 0;
      const decode = AudioContext.prototype.decodeAudioData;
      AudioContext.prototype.decodeAudioData = function (...args) {
        return decode.apply(this, args).then((buffer) => {
          window.__decoded += 1;
          return buffer;
        });
      };
    });
    await page.locator('.line', { hasText: 'Hello' }).click(); // loads the first window, paused
    await waitUntil(() => audioCalls(backend).length === 1, 'a window');
    await page.waitForFunction(() => window.__decoded === 1, null, { polling: 50 });
    const wave = page.getByRole('slider', { name: 'Seek playback' });
    await wave.focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight'); // 0.2 of 10:00 = 2:00
    await page.locator('.clock', { hasText: '2:00 / 10:00' }).waitFor();
    await page.getByRole('group', { name: 'Choose what to play' }).getByRole('button', { name: /Zoom/ }).click();
    await waitUntil(() => audioCalls(backend).length === 2, 'the new track');
    assert.deepEqual(audioCalls(backend).at(-1), ['sys', 120_000]);
    await page.clock.runFor(100);
    assert.equal(await page.getByRole('button', { name: 'Play' }).count(), 1, 'still paused');
    await s.close();
  });

  test('one track is chosen from the start; notices; the name editor; delete without a toast', async () => {
    const detail = captureDetail({
      tracks: [{ id: 'sys', label: 'System', source: 'system_output', duration_ms: 2_500, has_audio: true, heard_audio: false,
        rate_diverged: true, peaks: Array.from({ length: 80 }, (_, i) => Math.abs(Math.cos(i / 5))) }],
      error: 'Writer <stopped>', self_audio_included: true,
    });
    const s = await openCapture(detail);
    const { page, backend } = s;
    assert.equal(await page.getByRole('button', { name: /^All/ }).count(), 0);
    assert.equal(await page.getByRole('button', { name: /System/ }).getAttribute('aria-pressed'), 'true');
    await page.getByText('Writer <stopped>').waitFor();
    // The sound server asks no permission: the advice is about the output.
    await page.getByText("kelo recorded silence from this computer's audio. Check that the sound plays on the output device kelo records and that it is not muted, then record again.").waitFor();
    await page.getByText('The System track was recorded at the wrong sample rate, so it plays at the wrong speed and cannot be transcribed.').waitFor();
    assert.equal(await page.locator('.line').first().innerText(), '00:00\nMicrophone\nHello <b>all</b>');
    await page.getByRole('button', { name: 'Sync', exact: true }).click();
    await page.getByRole('textbox', { name: 'Capture name' }).press('Enter');
    assert.equal(backend.commands('set_capture_title').length, 0, 'unchanged: nothing saved');
    await page.getByRole('button', { name: 'Sync', exact: true }).click();
    await page.getByRole('textbox', { name: 'Capture name' }).fill('Other');
    await page.getByRole('textbox', { name: 'Capture name' }).press('Escape');
    assert.equal(backend.commands('set_capture_title').length, 0, 'Escape discards');
    await page.getByRole('button', { name: 'Sync', exact: true }).click();
    await page.getByRole('textbox', { name: 'Capture name' }).fill('  Weekly  ');
    await page.getByRole('textbox', { name: 'Capture name' }).press('Enter');
    await waitUntil(() => backend.commands('set_capture_title').length === 1, 'the save');
    assert.deepEqual(backend.commands('set_capture_title')[0].args, { id: 'c1', title: 'Weekly' });
    await matchScreenshot(page, 'library-capture');
    await rail(page).getByRole('button', { name: 'Delete capture' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('No captures yet').waitFor();
    assert.equal(await page.locator('.toast').count(), 0);
    await s.close();
  });

  test('after "Delete audio" the rail says the audio is deleted, though the tracks stay listed', async () => {
    const s = await openCapture(captureDetail());
    const { page, state } = s;
    await waitUntil(async () => (await fact(page, 'Audio').innerText()) === '2 tracks · 2.4 MB', 'the audio counted');
    // As the backend answers once the files are gone: the tracks stay, their audio does not.
    state.captures.get('c1').audio_bytes = 0;
    await rail(page).getByRole('button', { name: 'Delete audio, keep transcript' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete audio' }).click();
    await page.locator('.toast', { hasText: 'Audio deleted; the transcript is kept.' }).waitFor();
    await waitUntil(async () => (await fact(page, 'Audio').innerText()) === 'Deleted', 'the audio said deleted');
    assert.equal(await fact(page, 'Sources').innerText(), 'Microphone · Zoom');
    await s.close();
  });

  test('a name the backend refuses stays in the open editor with the reason; a later good save closes it', async () => {
    const s = await openCapture(captureDetail());
    const { page, backend } = s;
    const accept = backend.handlers.set_capture_title;
    backend.handlers.set_capture_title = () => { throw 'a capture title must be at most 200 characters'; };
    await page.getByRole('button', { name: 'Sync', exact: true }).click();
    const field = page.getByRole('textbox', { name: 'Capture name' });
    await field.fill('Quarterly planning with the whole team');
    await field.press('Enter');
    const error = page.getByRole('alert').filter({ hasText: 'a capture title must be at most 200 characters' });
    await error.waitFor();
    assert.equal(await field.inputValue(), 'Quarterly planning with the whole team', 'the typed name is kept');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    // Leaving the field tries again with the same text, and is refused again.
    await field.blur();
    await waitUntil(() => backend.commands('set_capture_title').length === 2, 'the second attempt');
    assert.equal(await field.inputValue(), 'Quarterly planning with the whole team');
    await error.waitFor();
    backend.handlers.set_capture_title = accept;
    await field.fill('Quarterly');
    await field.press('Enter');
    await page.locator('header button.title', { hasText: 'Quarterly' }).waitFor();
    assert.equal(await field.count(), 0, 'the editor closed');
    assert.equal(await error.count(), 0);
    assert.deepEqual(backend.commands('set_capture_title').map((c) => c.args.title),
      ['Quarterly planning with the whole team', 'Quarterly planning with the whole team', 'Quarterly']);
    await s.close();
  });
});
