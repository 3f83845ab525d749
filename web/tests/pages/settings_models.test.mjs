// The models section: chips, filters, transfers that follow progress events,
// found copies, the language of the active model, and removal after a question.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { modelList, openSettings, transcriptionProfile } from './settings_double.mjs';

after(closeBrowser);

const row = (page, id) => page.locator(`[data-model="${id}"]`);
const group = (page, name) => page.locator('section.settings-group', { has: page.getByRole('heading', { name, exact: true }) });

function multilingualActive() {
  return modelList().map((m) => ({ ...m, active: m.id === 'large-v3' }));
}

// The backend stores the active model in the document and in the dictation profile.
function multilingualSettings(fields = {}) {
  return { model: 'large-v3', profiles: [transcriptionProfile({ model: 'large-v3' })], ...fields };
}

describe('models section', () => {
  test('chips: sizes, languages by name and the published-card tooltip', async () => {
    const s = await openSettings('models');
    const { page } = s;
    await row(page, 'large-v3').waitFor();
    assert.deepEqual(await row(page, 'large-v3').locator('.chip').allInnerTexts(), ['Whisper', '3 languages', '1.6 GB']);
    assert.equal(await row(page, 'large-v3').locator('.chip', { hasText: '3 languages' }).getAttribute('title'), 'English, German, French');
    assert.deepEqual(await row(page, 'base-en').locator('.chip').allInnerTexts(), ['Whisper', 'English only', '148 MB']);
    assert.deepEqual(await row(page, 'parakeet-tdt').locator('.chip').allInnerTexts(), ['Parakeet', '25 languages', '75 MB']);
    const claimed = row(page, 'sense').locator('.chip', { hasText: '99 languages' });
    assert.equal(await claimed.getAttribute('title'), "From the model's published card. kelo reads the exact list once the model is installed.");
    assert.match(await claimed.getAttribute('class'), /outlined/);
    assert.deepEqual(await row(page, 'base-en').locator('.badge').allInnerTexts(), ['Active']);
    assert.equal(await row(page, 'base-en').getByRole('button', { name: 'Use' }).count(), 0, 'no Use for the active model');
    await s.close();
  });

  test('the language filter keeps claimed coverage; search matches name, id and family', async () => {
    const s = await openSettings('models');
    const { page } = s;
    const filter = page.getByRole('combobox', { name: 'Filter models by language' });
    await filter.waitFor();
    assert.deepEqual(await filter.locator('option').allInnerTexts(), ['Any language', 'English', 'French', 'German']);
    await filter.selectOption('de');
    await waitUntil(async () => (await page.locator('[data-model]').count()) === 3, 'the filtered list');
    assert.equal(await row(page, 'base-en').count(), 0);
    await filter.selectOption('any');
    await page.getByRole('textbox', { name: 'Search models' }).fill('PARAKEET');
    await waitUntil(async () => (await page.locator('[data-model]').count()) === 1, 'one match');
    await page.getByRole('textbox', { name: 'Search models' }).fill('nothing like it');
    await page.getByText('No model matches that.').waitFor();
    await s.close();
  });

  test('a download shows progress at once; an error ends it with a toast and a refresh, a cancel only refreshes', async () => {
    const s = await openSettings('models');
    const { page, backend } = s;
    await row(page, 'parakeet-tdt').getByRole('button', { name: 'Download' }).click();
    await row(page, 'parakeet-tdt').getByRole('status').filter({ hasText: '0%' }).waitFor();
    await s.emit('model-progress', { id: 'parakeet-tdt', phase: 'downloading', downloaded: 30_000_000, total: 75_000_000, error: null });
    await row(page, 'parakeet-tdt').getByText('40%').waitFor();
    await s.emit('model-progress', { id: 'parakeet-tdt', phase: 'verifying', downloaded: 75_000_000, total: 75_000_000, error: null });
    await row(page, 'parakeet-tdt').getByText('Checking…').waitFor();
    const lists = () => backend.commands('list_models').length;
    const before = lists();
    await s.emit('model-progress', { id: 'parakeet-tdt', phase: 'error', downloaded: 0, total: 0, error: 'checksum mismatch for <file>' });
    await page.locator('.toast[data-tone="error"]', { hasText: 'Download failed: checksum mismatch for <file>' }).waitFor();
    await row(page, 'parakeet-tdt').getByRole('button', { name: 'Download' }).waitFor();
    await waitUntil(() => lists() === before + 1, 'a refresh');
    await row(page, 'parakeet-tdt').getByRole('button', { name: 'Download' }).click();
    await row(page, 'parakeet-tdt').getByRole('button', { name: 'Cancel' }).click();
    await waitUntil(() => backend.commands('cancel_download').length === 1, 'the cancel');
    assert.deepEqual(backend.commands('cancel_download')[0].args, { id: 'parakeet-tdt' });
    await s.emit('model-progress', { id: 'parakeet-tdt', phase: 'cancelled', downloaded: 0, total: 0, error: null });
    await waitUntil(() => lists() === before + 2, 'a second refresh');
    assert.equal(await page.locator('.toast[data-tone="error"]').count(), 1, 'no toast for a cancel');
    await s.close();
  });

  test('a found copy is used without a download and moves to Downloaded once copied', async () => {
    const s = await openSettings('models');
    const { page, backend, state } = s;
    const found = row(page, 'sense');
    await found.locator('.badge', { hasText: 'Found in ~/.cache/huggingface' }).waitFor();
    assert.equal(await found.getByRole('button', { name: 'Use' }).getAttribute('title'), 'Copies the file from ~/.cache/huggingface. No download.');
    await found.getByRole('button', { name: 'Use' }).click();
    await waitUntil(() => backend.commands('choose_model').length === 1, 'choose_model');
    await s.emit('model-progress', { id: 'sense', phase: 'importing', downloaded: 1, total: 2, error: null });
    await found.getByText('Copying…').waitFor();
    state.models.find((m) => m.id === 'sense').installed = true;
    await s.emit('model-progress', { id: 'sense', phase: 'installed', downloaded: 2, total: 2, error: null });
    await s.emit('model-changed', null);
    await group(page, 'Downloaded').locator('[data-model="sense"]').waitFor();
    await s.close();
  });

  test('with no model installed the available list begins with the note', async () => {
    const s = await openSettings('models', { state: { models: modelList().map((m) => ({ ...m, installed: false, active: false })) } });
    const { page } = s;
    await group(page, 'Available to download').getByText('No model yet. Download one to start dictating.').waitFor();
    assert.equal(await group(page, 'Downloaded').count(), 0);
    await s.close();
  });

  test('where a model cannot be downloaded the section says so, offers no Download and leads to what works', async () => {
    const folder = '/home/u/.local/share/com.fernwick.kelo/models';
    const models = modelList().map((m) => ({ ...m, downloadable: m.id === 'parakeet-tdt', model_file: `${folder}/${m.id}/model.bin` }));
    models.push({ id: 'moon', display_name: 'Moonshine Tiny', family: 'moonshine', capabilities: { multilingual: false }, size_bytes: 35_000_000,
      installed: false, active: false, recommended: false, found_in: null, language_coverage: { claimed: 1 }, downloadable: false,
      model_file: `${folder}/moon/model.bin` });
    const s = await openSettings('models', { state: { models } });
    const { page, backend, state } = s;
    // A pinned model downloads as before.
    await group(page, 'Available to download').locator('[data-model="parakeet-tdt"]').getByRole('button', { name: 'Download' }).waitFor();
    // A found copy of an unpinned model is used, not downloaded.
    const found = group(page, 'Found on this computer').locator('[data-model="sense"]');
    await found.getByRole('button', { name: 'Use' }).waitFor();
    const unreachable = group(page, 'Not on this computer');
    const moon = unreachable.locator('[data-model="moon"]');
    await moon.getByText('No download').waitFor();
    assert.equal(await moon.getByRole('button').count(), 0);
    assert.deepEqual(await moon.locator('.chip').allInnerTexts(), ['Moonshine', 'English only', '35 MB', 'moon']);
    assert.equal(await page.getByRole('button', { name: 'Download' }).count(), 1, 'one Download, for the pinned model');
    const note = await unreachable.getByRole('note').innerText();
    assert.match(note, /This build cannot download these/);
    assert.match(note, new RegExp(`${folder.replace(/[./]/g, '\\$&')}/<model id>/model\\.bin`));
    assert.match(note, /KELO_MODEL_PATH/);
    const lists = backend.commands('list_models').length;
    const scans = backend.commands('scan_for_models').length;
    state.models.find((m) => m.id === 'moon').installed = true;
    await unreachable.getByRole('button', { name: 'Look again' }).click();
    await group(page, 'Downloaded').locator('[data-model="moon"]').waitFor();
    assert.equal(backend.commands('scan_for_models').length, scans + 1);
    assert.equal(backend.commands('list_models').length, lists + 1);
    await s.close();
  });

  test('a stored language the active model does not list shows Detect it without a save; a refused choice is shown', async () => {
    const s = await openSettings('models', { settings: multilingualSettings({ language: { specific: 'ja' } }), state: { models: multilingualActive() } });
    const { page, state } = s;
    const select = page.locator('#model-language');
    await select.waitFor();
    assert.equal(await select.inputValue(), 'auto');
    assert.deepEqual(await select.locator('option').allInnerTexts(), ['Detect it', 'English', 'French', 'German']);
    await page.getByText('The 3 languages Whisper Large v3 reads').waitFor();
    await page.clock.runFor(1000);
    assert.equal(state.saved.length, 0);
    await select.selectOption('fr');
    assert.deepEqual(await s.saved(1), ['language.specific']);
    assert.deepEqual(state.settings.language, { specific: 'fr' });
    state.refuse = () => 'settings could not be written: disk full';
    await select.selectOption('de');
    await page.getByRole('alert').filter({ hasText: 'settings could not be written: disk full' }).waitFor();
    assert.equal(await select.inputValue(), 'fr');
    await s.close();
  });

  test('Remove asks first; Cancel keeps the model; the listeners end with the section', async () => {
    const s = await openSettings('models');
    const { page, backend } = s;
    await row(page, 'large-v3').getByRole('button', { name: 'Remove' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Whisper Large v3?' });
    await dialog.getByText('Its files are deleted from this computer. You can download it again.').waitFor();
    await matchScreenshot(dialog, 'settings-models-remove');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(backend.commands('delete_model').length, 0);
    await row(page, 'large-v3').getByRole('button', { name: 'Remove' }).click();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(backend.commands('delete_model').length, 0);
    assert.equal(await page.locator('.pane[data-section="models"]').count(), 1, 'Escape closed only the dialog');
    await row(page, 'large-v3').getByRole('button', { name: 'Remove' }).click();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await waitUntil(() => backend.commands('delete_model').length === 1, 'delete_model');
    assert.deepEqual(backend.commands('delete_model')[0].args, { id: 'large-v3' });
    await group(page, 'Available to download').locator('[data-model="large-v3"]').waitFor();
    assert.equal(backend.listening.get('model-progress'), 1);
    await page.getByRole('button', { name: 'General' }).click();
    // The library's own model-changed subscription stays with the frame.
    await waitUntil(() => backend.listening.get('model-progress') === 0 && backend.listening.get('model-changed') === 1, 'unsubscribed');
    await s.close();
  });

  test('choosing a file reports what the backend did with it', async () => {
    const s = await openSettings('models');
    const { page, backend } = s;
    backend.handlers.pick_model_file = () => ({ kind: 'refused', reason: "That file is not an exact copy of a model in kelo's list, so kelo did not copy it." });
    await page.getByRole('button', { name: 'Choose a file…' }).click();
    await page.locator('.toast[data-tone="error"]', { hasText: 'That file is not an exact copy' }).waitFor();
    backend.handlers.pick_model_file = () => ({ kind: 'installed', id: 'parakeet-tdt' });
    await page.getByRole('button', { name: 'Choose a file…' }).click();
    await page.locator('.toast[data-tone="success"]', { hasText: 'Parakeet TDT is installed from your file.' }).waitFor();
    await s.close();
  });

  test('the models section as a user sees it', async () => {
    const s = await openSettings('models', { settings: multilingualSettings(), state: { models: multilingualActive() } });
    await s.page.locator('#model-language').waitFor();
    await matchScreenshot(s.page, 'settings-models');
    await s.close();
  });
});
