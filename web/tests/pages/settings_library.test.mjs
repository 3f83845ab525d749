// The library section (retention previewed, confirmed and committed with its
// plan id; storage and the move) and the about section with its updates.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { openSettings } from './settings_double.mjs';

after(closeBrowser);

const retention = (fields = {}) => ({
  version: 2,
  transcripts: { dictations: 'forever', captures: 'forever' },
  audio: { dictations: { days: 30 }, captures: 'follow_item' },
  audio_coupled_to_text: { dictations: false, captures: false },
  ...fields,
});
const withRetention = (r) => ({ settings: { vault: { enabled: true, retention: r, location: 'app_data' } } });
const rowOf = (page, id) => page.locator(`[data-row="${id}"]`);

describe('library section', () => {
  test('a kind that removes nothing is committed at once with its plan; no whole-document save carries it', async () => {
    const s = await openSettings('library');
    const { page, state, backend } = s;
    await page.locator('#dictation-text-retention').selectOption('days');
    await waitUntil(() => state.retentionCalls.length === 1, 'the commit');
    const { policy, planId } = state.retentionCalls[0];
    assert.deepEqual(policy.transcripts.dictations, { days: 30 });
    assert.equal(planId, backend.commands('preview_retention')[0].command && state.preview(policy).plan_id);
    assert.equal(state.saved.length, 0);
    await rowOf(page, 'dictation-text-retention').getByText('Delete dictation text after 30 days').waitFor();
    assert.equal(await page.getByRole('spinbutton', { name: 'Days to keep dictation text' }).inputValue(), '30');
    // An ordinary save afterwards carries the stored retention unchanged (the double refuses anything else).
    await page.getByRole('switch', { name: 'Keep a library' }).click();
    assert.deepEqual(await s.saved(1), ['vault.enabled']);
    await s.close();
  });

  test('typing 7.8 saves 7 days; 0 or nothing restores the stored number and saves nothing', async () => {
    const s = await openSettings('library');
    const { page, state } = s;
    const days = page.getByRole('spinbutton', { name: 'Days to keep dictation audio' });
    await days.fill('0');
    await days.blur();
    assert.equal(await days.inputValue(), '30');
    await days.fill('');
    await days.blur();
    assert.equal(await days.inputValue(), '30');
    assert.equal(state.retentionCalls.length, 0);
    await days.fill('7.8');
    await days.blur();
    await waitUntil(() => state.retentionCalls.length === 1, 'the commit');
    assert.deepEqual(state.retentionCalls[0].policy.audio.dictations, { days: 7 });
    await waitUntil(async () => (await days.inputValue()) === '7', 'the stored number');
    await s.close();
  });

  test('choices that would leave a capture with neither text nor audio are disabled', async () => {
    const s = await openSettings('library', withRetention(retention({ transcripts: { dictations: 'forever', captures: 'never' } })));
    const { page } = s;
    const disabled = async (id) => page.locator(`#${id} option:disabled`).allInnerTexts();
    await page.locator('#capture-audio-retention').waitFor();
    assert.deepEqual(await disabled('capture-audio-retention'), ['Never after processing', 'As long as its text']);
    assert.deepEqual(await disabled('dictation-audio-retention'), []);
    await s.close();
    const t = await openSettings('library', withRetention(retention({ audio: { dictations: 'never', captures: 'never' } })));
    assert.deepEqual(await t.page.locator('#capture-text-retention option:disabled').allInnerTexts(), ['Never keep history']);
    assert.deepEqual(await t.page.locator('#dictation-text-retention option:disabled').allInnerTexts(), []);
    await t.close();
  });

  test('changing a coupled audio row makes it independent, and the wording follows', async () => {
    const s = await openSettings('library', withRetention(retention({
      audio: { dictations: { days: 30 }, captures: 'follow_item' }, audio_coupled_to_text: { dictations: true, captures: false },
    })));
    const { page, state } = s;
    const row = rowOf(page, 'dictation-audio-retention');
    await row.getByText('Delete dictation audio after 30 days or with its text, whichever comes first; dictations without text keep their audio until they have text').waitFor();
    await row.getByText('Legacy rule: audio also expires with text.', { exact: false }).waitFor();
    await page.locator('#dictation-audio-retention').selectOption('count');
    await waitUntil(() => state.retentionCalls.length === 1, 'the commit');
    assert.deepEqual(state.retentionCalls[0].policy.audio_coupled_to_text, { dictations: false, captures: false });
    assert.deepEqual(state.retentionCalls[0].policy.audio.dictations, { count: 50 });
    await row.getByText('Keep audio for the newest 50 dictations', { exact: true }).waitFor();
    await row.getByText('Audio stays until usable text exists, so Record only and failed takes can still be transcribed. Once removed, re-transcription is unavailable.').waitFor();
    await s.close();
  });

  test('removals are confirmed first; a changed plan keeps the dialog open and the next confirm sends the new plan', async () => {
    const s = await openSettings('library');
    const { page, state } = s;
    state.preview = () => ({ plan_id: 'plan-a', items: 1, transcripts: 3, audio: 2 });
    state.retentionAnswers = [{ kind: 'changed', preview: { plan_id: 'plan-b', items: 2, transcripts: 0, audio: 1 } }];
    await page.locator('#capture-text-retention').selectOption('starred_only');
    const dialog = page.getByRole('dialog', { name: 'Apply this storage policy?' });
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator('li').allInnerTexts(), ['1 item, including text and audio', '3 transcripts', 'Audio from 2 items']);
    assert.equal(await page.locator('#capture-text-retention').inputValue(), 'starred_only', 'the pending kind shows while confirming');
    assert.equal(state.retentionCalls.length, 0);
    await matchScreenshot(dialog, 'settings-retention-confirm');
    await dialog.getByRole('button', { name: 'Delete and apply' }).click();
    await waitUntil(async () => (await dialog.locator('li').allInnerTexts()).join('|') === '2 items, including text and audio|Audio from 1 item', 'the new counts');
    assert.equal(state.retentionCalls[0].planId, 'plan-a');
    await dialog.getByRole('button', { name: 'Delete and apply' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(state.retentionCalls[1].planId, 'plan-b');
    assert.equal(state.settings.vault.retention.transcripts.captures, 'starred_only');
    await s.close();
  });

  test('a refused commit stays in the dialog; cancelling keeps the stored policy', async () => {
    const s = await openSettings('library');
    const { page, state } = s;
    state.preview = () => ({ plan_id: 'plan-x', items: 0, transcripts: 4, audio: 0 });
    state.retentionAnswers = ['The library is moving or has moved. Relaunch before changing retention.'];
    await page.locator('#dictation-text-retention').selectOption('never');
    const dialog = page.getByRole('dialog', { name: 'Apply this storage policy?' });
    await dialog.getByRole('button', { name: 'Delete and apply' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'The library is moving or has moved. Relaunch before changing retention.' }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#dictation-text-retention').inputValue(), 'forever');
    assert.equal(state.settings.vault.retention.transcripts.dictations, 'forever');
    // A preview failure shows in the error line.
    s.backend.handlers.preview_retention = () => { throw 'retention preview failed: the library is closed'; };
    await page.locator('#dictation-text-retention').selectOption('count');
    await page.getByRole('alert').filter({ hasText: 'retention preview failed: the library is closed' }).waitFor();
    assert.equal(await page.locator('#dictation-text-retention').inputValue(), 'forever');
    await s.close();
  });

  test('applied but not saved shows the notice; the next applied clears it', async () => {
    const s = await openSettings('library');
    const { page, state } = s;
    state.retentionAnswers = [{ kind: 'applied_not_saved', reason: 'disk full' }];
    await page.locator('#dictation-text-retention').selectOption('starred_only');
    const notice = page.getByRole('status').filter({ hasText: 'This policy is active until kelo quits, but it could not be saved (disk full). The previous policy returns at the next launch unless a later save succeeds.' });
    await notice.waitFor();
    await page.locator('#dictation-text-retention').selectOption('forever');
    await notice.waitFor({ state: 'detached' });
    await s.close();
  });

  test('storage: the size or the notice, and the move answers', async () => {
    const s = await openSettings('library');
    const { page, state, backend } = s;
    await page.getByText('1.2 GB').waitFor();
    state.move = { kind: 'unchanged' };
    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByText('That is where your library already is.').waitFor();
    state.move = { kind: 'refused', notice: 'That folder already holds a kelo library. Pick an empty folder, so the one already there is left alone.' };
    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByText('That folder already holds a kelo library.', { exact: false }).waitFor();
    assert.equal(await page.getByText('That is where your library already is.').count(), 0);
    state.move = { kind: 'moved', path: '/media/usb/kelo' };
    state.storage = { path: '/media/usb/kelo', bytes: 999, notice: 'Moved. Relaunch kelo to start using it — nothing new is kept until you do.' };
    const storageCalls = backend.commands('vault_storage').length;
    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByText('Moved. Relaunch kelo to start using it', { exact: false }).waitFor();
    assert.equal(backend.commands('vault_storage').length, storageCalls + 1);
    assert.equal(await page.getByText('999 B').count(), 0, 'the notice replaces the size');
    await s.close();
  });

  test('a refused "Keep a library" keeps the switch and shows the message', async () => {
    const s = await openSettings('library');
    const { page, state } = s;
    state.refuse = () => 'The library is moving or has moved. Relaunch first.';
    const sw = page.getByRole('switch', { name: 'Keep a library' });
    await sw.click();
    await page.getByRole('alert').filter({ hasText: 'The library is moving or has moved. Relaunch first.' }).waitFor();
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await s.close();
  });

  test('the library section as a user sees it', async () => {
    const s = await openSettings('library');
    await s.page.getByText('1.2 GB').waitFor();
    await matchScreenshot(s.page, 'settings-library');
    await s.close();
  });
});

describe('about section', () => {
  test('version, backend state, a check that finds 1.2.0 and an install that fails', async () => {
    const s = await openSettings('about', { state: { update: { version: '1.2.0', current_version: '0.1.1-alpha', date: null, body: null } } });
    const { page } = s;
    await page.getByText('Connected · idle').waitFor();
    await page.getByText('0.1.1-alpha').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Update & restart' }).count(), 0);
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('Version 1.2.0 is available.').waitFor();
    const install = page.getByRole('button', { name: 'Update & restart' });
    await install.click();
    await page.getByText('Update failed: Failed to download and install update: <b>connection reset</b>').waitFor();
    assert.equal(await install.getAttribute('aria-busy'), null);
    assert.equal(await install.isEnabled(), true);
    await matchScreenshot(page, 'settings-about');
    await s.close();
  });

  test('a backend that does not answer shows why', async () => {
    const s = await openSettings('about');
    s.backend.handlers.app_info = () => { throw 'kelo is shutting down'; };
    await s.page.getByRole('button', { name: 'General' }).click();
    await s.page.getByRole('button', { name: 'About' }).click();
    await s.page.getByText('Not connected: kelo is shutting down').waitFor();
    await s.close();
  });
});
