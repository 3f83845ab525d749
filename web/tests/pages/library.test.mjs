// The library views: loading with the typing pause, day groups and rows,
// selection, picks and keys, empty states, and the virtual list's size.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { DAY, NOW, entry, inPageList, manyEntries, openLibrary } from './library_double.mjs';

after(closeBrowser);

const rows = (page) => page.locator('.row');
const rowTitles = (page) => page.locator('.row .title').allInnerTexts();

describe('library list', () => {
  test('an empty library shows the view\'s empty state; typing turns it into "No matches" with one load per pause', async () => {
    const s = await openLibrary({ view: 'Dictations' });
    const { page, backend } = s;
    await page.getByText('No dictations yet').waitFor();
    await page.getByText('Press Super+Shift+Space to dictate.').waitFor();
    const loads = () => backend.commands('list_recordings').length;
    const before = loads();
    const search = page.getByRole('searchbox', { name: 'Search dictations' });
    await search.pressSequentially('  mee', { delay: 0 });
    await page.clock.runFor(100);
    assert.equal(loads(), before, 'nothing is sent while typing');
    await page.clock.runFor(30);
    await waitUntil(() => loads() === before + 1, 'one load');
    assert.deepEqual(backend.commands('list_recordings').at(-1).args,
      { query: '  mee', starred: false, kinds: ['dictation'], tagIds: [] });
    await page.getByText('No matches').waitFor();
    await page.clock.runFor(1000);
    assert.equal(loads(), before + 1);
    await s.close();
  });

  test('the sidebar counts follow the list: a take that lands shows in the count at the next load', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry({ id: 'a' })] } });
    const { page, state } = s;
    const count = page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: /Dictations/ })
      .locator('.count');
    await waitUntil(async () => (await count.innerText()) === '1', 'one dictation counted');
    state.entries.push(entry({ id: 'b', created_at: NOW - 30_000 }));
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Captures' }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: /Dictations/ }).click();
    await page.clock.runFor(200);
    await waitUntil(async () => (await count.innerText()) === '2', 'the new take counted');
    await s.close();
  });

  test('a take that lands shows in the open list after its result, without a change of view', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: [entry({ id: 'a', cleaned_transcript: 'older take' })] } });
    const { page, state, backend } = s;
    await rows(page).first().waitFor();
    const loads = () => backend.commands('list_recordings').length;
    const before = loads();
    state.entries.unshift(entry({ id: 'b', created_at: NOW - 1_000, cleaned_transcript: 'the new take' }));
    await s.emit('dictation-result', { outcome: 'pasted', text: 'the new take' });
    await s.emit('dictation-result', { outcome: 'pasted', text: 'the new take' });
    await page.clock.runFor(200);
    assert.equal(loads(), before, 'the take is still being stored');
    await page.clock.runFor(100);
    await waitUntil(async () => (await rowTitles(page)).includes('the new take'), 'the new row');
    assert.equal(loads(), before + 1, 'one load for results close together');
    const count = page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: /Dictations/ }).locator('.count');
    await waitUntil(async () => (await count.innerText()) === '2', 'the new take counted');
    await s.close();
  });

  test('relevance order gives a day a second header; rows show their facts and markup as text', async () => {
    const entries = [
      entry({ id: 'a', created_at: NOW - 60_000, cleaned_transcript: '<b>first</b>   hit', model_used: 'base-en' }),
      entry({ id: 'b', created_at: NOW - DAY, cleaned_transcript: '', is_transcribed: true, model_used: 'gone-model' }),
      entry({ id: 'c', created_at: NOW - 120_000, cleaned_transcript: '', is_transcribed: false, model_used: null, is_starred: true }),
    ];
    const s = await openLibrary({ view: 'Dictations', library: { entries } });
    const { page, backend } = s;
    await rows(page).first().waitFor();
    assert.deepEqual(await page.locator('.day').allInnerTexts(), ['TODAY', 'YESTERDAY', 'TODAY']);
    assert.deepEqual(await rowTitles(page), ['<b>first</b> hit', 'No speech found', 'Not transcribed']);
    assert.equal(await page.locator('.row b').count(), 0);
    const subs = await page.locator('.row .subtitle').allInnerTexts();
    assert.match(subs[0], /^3:29 PM · Base English$/);
    assert.match(subs[1], / · gone-model$/);
    assert.equal(await page.locator('.row').nth(2).getByRole('img', { name: 'Starred' }).count(), 1);
    assert.equal(await page.locator('.row[aria-current="true"]').getAttribute('data-id'), 'a', 'the first entry is selected');
    assert.deepEqual(backend.commands('list_tags').slice(-2).map((c) => c.args),
      [{ kinds: ['dictation'], starred: false }, { kinds: [], starred: false }], 'the view\'s tags and all tags');
    await s.close();
  });

  test('captures: titles, application and profile names, status words; call_detection once', async () => {
    const settings = { captures: { profiles: [{ id: 'meet', name: 'Meetings', policy: { transcribe_on_stop: false } }] } };
    const entries = [
      entry({ id: 'c1', kind: 'capture', title: 'Standup', started_by_app: 'us.zoom', capture_profile_id: 'meet', is_transcribed: false }),
      entry({ id: 'c2', kind: 'capture', title: null, started_by_app: 'us.zoom', capture_profile_id: 'meet', is_transcribed: false,
        created_at: NOW - 3_600_000 }),
      entry({ id: 'c3', kind: 'capture', title: '  ', capture_profile_id: 'gone', is_transcribed: true, cleaned_transcript: 'x',
        model_used: 'base-en', created_at: NOW - 7_200_000 }),
    ];
    const s = await openLibrary({ settings, library: { entries, apps: [{ id: 'us.zoom', name: 'Zoom <i>', using_audio: false }] } });
    const { page, backend } = s;
    await page.getByText('Zoom <i> · 2:30:00 PM').waitFor();
    assert.deepEqual(await rowTitles(page), ['Standup', 'Zoom <i> · 2:30:00 PM', 'Capture · 1:30:00 PM']);
    const subs = await page.locator('.row .subtitle').allInnerTexts();
    assert.deepEqual(subs, ['3:29 PM · Started by Zoom <i> · Audio only', 'Meetings · Audio only', 'Base English']);
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Starred' }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Captures' }).click();
    await page.clock.runFor(200);
    assert.equal(backend.commands('call_detection').length, 1);
    await s.close();
  });

  test('Shift-click ranges, Escape while typing keeps selection mode, the view change leaves it', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: manyEntries(6) } });
    const { page } = s;
    await rows(page).first().waitFor();
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.locator('.row[data-id="e1"]').click({ modifiers: ['Shift'] });
    assert.deepEqual(await page.locator('.row[aria-checked="true"]').evaluateAll((r) => r.map((x) => x.dataset.id)), ['e1']);
    await page.locator('.row[data-id="e4"]').click({ modifiers: ['Shift'] });
    assert.deepEqual(await page.locator('.row[aria-checked="true"]').evaluateAll((r) => r.map((x) => x.dataset.id)),
      ['e1', 'e2', 'e3', 'e4']);
    await page.getByRole('searchbox').focus();
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('button', { name: 'Done' }).count(), 1, 'still selecting');
    await page.locator('.row[data-id="e0"]').focus();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.row[aria-checked="true"]').count(), 0, 'the first Escape clears the pick');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('button', { name: 'Select', exact: true }).count(), 1, 'the second leaves selection');
    await s.close();
  });

  test('arrow keys move focus between rows, Shift extends the pick, Ctrl+A picks all', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: manyEntries(40) } });
    const { page } = s;
    await rows(page).first().waitFor();
    await page.locator('.row[data-id="e0"]').focus();
    await page.keyboard.press('End');
    await waitUntil(async () => (await page.evaluate(() => document.activeElement?.dataset?.id)) === 'e39', 'focus on the last row');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset?.id), 'e38');
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.locator('.row[data-id="e38"]').focus();
    await page.keyboard.press('Shift+ArrowUp');
    await page.keyboard.press('Shift+ArrowUp');
    assert.deepEqual(await page.locator('.row[aria-checked="true"]').evaluateAll((r) => r.map((x) => x.dataset.id)), ['e36', 'e37', 'e38']);
    await page.keyboard.press('Control+a');
    await s.page.clock.runFor(200);
    assert.equal(await page.locator('.row[aria-checked="false"]').count(), 0);
    await s.close();
  });

  test('a tag filter that the new view does not use is dropped; the chip clears it', async () => {
    const entries = [entry({ id: 'd1' }), entry({ id: 'c1', kind: 'capture', title: 'Call' })];
    const s = await openLibrary({ view: 'Dictations', library: { entries, tags: [{ id: 't1', name: 'work' }],
      tagLinks: new Map([['d1', new Set(['t1'])]]) } });
    const { page, backend } = s;
    const sidebar = page.getByRole('navigation', { name: 'Sidebar' });
    await sidebar.getByRole('button', { name: 'work' }).click();
    await page.clock.runFor(200);
    assert.deepEqual(backend.commands('list_recordings').at(-1).args.tagIds, ['t1']);
    await page.getByRole('button', { name: 'Tagged work' }).waitFor();
    await page.getByRole('button', { name: 'Tagged work' }).click();
    await page.clock.runFor(200);
    assert.deepEqual(backend.commands('list_recordings').at(-1).args.tagIds, []);
    await sidebar.getByRole('button', { name: 'work' }).click();
    await sidebar.getByRole('button', { name: 'Captures' }).click();
    await page.clock.runFor(200);
    assert.deepEqual(backend.commands('list_recordings').at(-1).args, { query: '', starred: false, kinds: ['capture'], tagIds: [] });
    await s.close();
  });

  test('a failed load shows its text and keeps the rows; job events update the rows and reload once', async () => {
    const entries = manyEntries(3);
    Object.assign(entries[2], { cleaned_transcript: '', is_transcribed: false });
    const s = await openLibrary({ view: 'Dictations', library: { entries } });
    const { page, backend } = s;
    await rows(page).first().waitFor();
    backend.handlers.list_recordings = () => { throw 'The Vault is unavailable.'; };
    await page.getByRole('searchbox').fill('x');
    await page.clock.runFor(200);
    await page.getByText("Couldn't load your library: The Vault is unavailable.").waitFor();
    assert.equal(await rows(page).count(), 3);
    // Job events: a newer job survives the cancel of an older one; "done" toasts and reloads 250 ms later.
    await s.listening('transcription-job');
    await s.emit('transcription-job', { id: 'j2', recording_id: 'e1', state: 'running', progress: 0.5, error: null });
    await s.emit('transcription-job', { id: 'j1', recording_id: 'e1', state: 'canceled', progress: 0, error: null });
    await s.emit('transcription-job', { id: 'j3', recording_id: 'e2', state: 'failed', progress: 0, error: 'No speech in <audio>' });
    await page.locator('.row[data-id="e2"] .title', { hasText: 'No speech found' }).waitFor();
    assert.equal(await page.locator('.toast').count(), 0);
    backend.handlers.list_recordings = ({ kinds }) => s.state.entries.filter((e) => kinds.includes(e.kind));
    const loads = backend.commands('list_recordings').length;
    await s.emit('transcription-job', { id: 'j2', recording_id: 'e1', state: 'done', progress: 1, error: null });
    await page.locator('.toast', { hasText: 'Transcription complete.' }).waitFor();
    await page.clock.runFor(249);
    assert.equal(backend.commands('list_recordings').length, loads);
    await page.clock.runFor(2);
    await waitUntil(() => backend.commands('list_recordings').length === loads + 1, 'the reload after the job');
    await s.close();
  });

  test('100,000 entries: only the visible rows and 6 on each side exist, at the top, middle and end', async () => {
    const s = await openLibrary({ view: 'Dictations' }, { initScripts: [inPageList(100_000)] });
    const { page } = s;
    await rows(page).first().waitFor();
    const counted = () => page.evaluate(() => {
      const sc = document.querySelector('.scroller');
      const items = [...sc.querySelectorAll('.row, .day')];
      const top = sc.scrollTop;
      const bottom = top + sc.clientHeight;
      const visible = items.filter((el) => el.offsetTop + el.offsetHeight > top && el.offsetTop < bottom);
      const first = items.indexOf(visible[0]);
      const last = items.indexOf(visible[visible.length - 1]);
      return { drawn: items.length, before: first, after: items.length - 1 - last };
    });
    for (const to of [0, 0.5, 1]) {
      // The list redraws on the scroll event, which the browser sends with its next frame.
      await page.locator('.scroller').evaluate((sc, f) => new Promise((done) => {
        const target = Math.round(f * (sc.scrollHeight - sc.clientHeight));
        if (Math.abs(sc.scrollTop - target) < 1) { done(); return; }
        sc.addEventListener('scroll', () => done(), { once: true });
        sc.scrollTop = target;
      }), to);
      // On a busy machine the redraw can land a frame later: wait until some drawn item is in view.
      let c;
      await waitUntil(async () => {
        await page.clock.runFor(50);
        c = await counted();
        return c.before >= 0;
      }, `a drawn item in view at ${to}`);
      assert.ok(c.before <= 6 && c.after <= 6, `at ${to}: ${JSON.stringify(c)}`);
      assert.ok(c.drawn < 40, `at ${to}: ${c.drawn} items drawn`);
      if (to === 0.5) assert.ok(c.before === 6 && c.after === 6, `in the middle: ${JSON.stringify(c)}`);
    }
    await s.close();
  });

  test('screenshot: a captures list with a selected row', async () => {
    const settings = { captures: { profiles: [{ id: 'meet', name: 'Meetings', policy: { transcribe_on_stop: true } }] } };
    const entries = [
      entry({ id: 'c1', kind: 'capture', title: 'Weekly planning', capture_profile_id: 'meet', duration_ms: 1_804_000, is_starred: true }),
      entry({ id: 'c2', kind: 'capture', capture_profile_id: 'meet', is_transcribed: false, created_at: NOW - 3_600_000, duration_ms: 65_000 }),
      entry({ id: 'c3', kind: 'capture', title: 'Interview', created_at: NOW - DAY, duration_ms: 3_720_000, cleaned_transcript: '' }),
    ];
    const detail = { id: 'c1', state: 'complete', error: null, started_at: NOW - 60_000, duration_ms: 1_804_000, audio_bytes: 9_400_000,
      peaks: Array.from({ length: 90 }, (_, i) => Math.abs(Math.sin(i / 6)) * 0.8), self_audio_included: false, transcript_notice: null,
      tracks: [{ id: 'mic', label: 'Microphone', source: 'microphone', duration_ms: 1_804_000, has_audio: true, heard_audio: true,
        rate_diverged: false, peaks: [] }, { id: 'sys', label: 'Zoom', source: 'system_output', duration_ms: 1_804_000, has_audio: true,
        heard_audio: true, rate_diverged: false, peaks: [] }],
      segments: [{ id: 's1', start_ms: 2_000, label: 'Microphone', text: 'Let us start with the roadmap.' },
        { id: 's2', start_ms: 9_000, label: 'Zoom', text: 'Sounds good, I have two items.' }] };
    const s = await openLibrary({ settings, library: { entries, captures: new Map([['c1', detail]]) } });
    await rows(s.page).first().waitFor();
    await s.page.locator('.line').first().waitFor();
    await matchScreenshot(s.page, 'library-captures');
    await s.close();
  });
});
