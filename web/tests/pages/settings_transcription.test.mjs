// The transcription section: the profile list, the dictation profile, the
// editor's stages, model and prompt, and deleting a profile after a question.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { builtinCaptureProfiles, openSettings, transcriptionProfile } from './settings_double.mjs';

after(closeBrowser);

function twoProfiles() {
  const meet = transcriptionProfile({
    id: 'meet', name: 'Meetings <b>', hotkey: 'Ctrl+F9', model: 'parakeet-tdt', prompt: null,
    audio_chain: [{ high_pass: { enabled: true, cutoff_hz: 120 } }, { echo_cancel: { enabled: true } }],
  });
  const captures = builtinCaptureProfiles().map((c) => ({ ...c, policy: { ...c.policy, processing_profile_id: 'meet' } }));
  return { settings: { profiles: [transcriptionProfile(), meet], captures: { profiles: captures, last_profile_id: null } } };
}

const item = (page, name) => page.locator('.profile-item', { hasText: name });

describe('transcription section', () => {
  test('subtitles count uses; the dictation profile alone is not a use', async () => {
    const s = await openSettings('transcription', twoProfiles());
    const { page } = s;
    assert.equal(await item(page, 'Meetings <b>').locator('.profile-subtitle').innerText(), '2 capture profiles · Hotkey');
    assert.equal(await item(page, 'Default').locator('.profile-subtitle').innerText(), 'Not in use');
    assert.equal(await page.locator('.profile-item b').count(), 0, 'names render as text');
    await s.close();
  });

  test('the dictation switch: on and fixed for the active profile; turning it on elsewhere makes that one active', async () => {
    const s = await openSettings('transcription', twoProfiles());
    const { page, state } = s;
    const sw = page.getByRole('switch', { name: 'Used for dictation' });
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    assert.equal(await sw.isDisabled(), true);
    await item(page, 'Meetings').click();
    await waitUntil(async () => (await sw.getAttribute('aria-checked')) === 'false', 'the other profile');
    await sw.click();
    assert.deepEqual(await s.saved(1), ['active_profile_id']);
    assert.equal(state.settings.active_profile_id, 'meet');
    await waitUntil(async () => (await sw.isDisabled()), 'fixed now');
    await s.close();
  });

  test('deleting asks first; the active one hands over to the first left and its capture profiles to dictation', async () => {
    const s = await openSettings('transcription', { settings: { ...twoProfiles().settings, active_profile_id: 'meet' } });
    const { page, state } = s;
    await item(page, 'Meetings').click();
    await page.getByText('Used by Microphone, Microphone + system audio').waitFor();
    await page.getByRole('button', { name: 'Delete profile' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete “Meetings <b>”?' });
    await dialog.getByText("Capture profiles that use it switch to Dictation's profile.").waitFor();
    await matchScreenshot(dialog, 'settings-transcription-delete');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(state.saved.length, 0);
    await page.getByRole('button', { name: 'Delete profile' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    const changed = await s.saved(1);
    assert.deepEqual(changed.sort(), ['active_profile_id', 'captures.profiles.0.policy.processing_profile_id',
      'captures.profiles.1.policy.processing_profile_id', 'profiles.1'].sort());
    assert.equal(state.settings.active_profile_id, 'default');
    await waitUntil(async () => (await page.locator('#transcription-name').inputValue()) === 'Default', 'the new active profile selected');
    assert.equal(await page.getByRole('button', { name: 'Delete profile' }).isDisabled(), true, 'the last profile stays');
    await s.close();
  });

  test('a model that is not installed shows as such; a non-Whisper model has no prompt', async () => {
    const s = await openSettings('transcription', twoProfiles());
    const { page } = s;
    await item(page, 'Meetings').click();
    const model = page.locator('#transcription-model');
    await waitUntil(async () => (await model.locator('option').count()) === 3, 'the model list');
    assert.equal(await model.inputValue(), 'parakeet-tdt');
    assert.deepEqual(await model.locator('option').allInnerTexts(), ['parakeet-tdt (not installed)', 'Whisper Large v3', 'Base English']);
    assert.equal(await page.locator('#transcription-prompt').isDisabled(), true);
    await page.getByText('Initial prompts are available when this profile uses a Whisper model.').waitFor();
    await model.selectOption('large-v3');
    assert.deepEqual(await s.saved(1), ['profiles.1.model']);
    await page.getByText('Multilingual · 1.6 GB').waitFor();
    const prompt = page.locator('#transcription-prompt');
    await waitUntil(async () => !(await prompt.isDisabled()), 'the prompt enabled');
    await prompt.fill('  Kelo, Kubernetes.  ');
    await prompt.blur();
    await s.saved(2);
    assert.equal(s.state.settings.profiles[1].prompt, 'Kelo, Kubernetes.');
    await s.close();
  });

  test('audio stages: numbers are sent as typed, an unknown kind shows by name, noise suppression cannot be switched', async () => {
    const s = await openSettings('transcription', twoProfiles());
    const { page, state } = s;
    await page.getByRole('spinbutton', { name: 'Low cut, in hertz' }).fill('5000');
    await page.getByRole('spinbutton', { name: 'Low cut, in hertz' }).press('Tab');
    assert.deepEqual(await s.saved(1), ['profiles.0.audio_chain.0.high_pass.cutoff_hz']);
    assert.equal(state.settings.profiles[0].audio_chain[0].high_pass.cutoff_hz, 5000);
    assert.equal(await page.getByRole('switch', { name: 'Noise suppression' }).isDisabled(), true);
    await page.getByRole('switch', { name: 'Gate' }).click();
    assert.deepEqual(await s.saved(2), ['profiles.0.audio_chain.2.noise_gate.enabled']);
    await item(page, 'Meetings').click();
    const unknown = page.locator('[data-stage="echo_cancel"]');
    await unknown.getByText('echo_cancel', { exact: true }).waitFor();
    await unknown.getByText('Not available yet').waitFor();
    await s.close();
  });

  test('text stages: rules trimmed and blank ones dropped, a known term adds nothing, fillers split at commas', async () => {
    const s = await openSettings('transcription');
    const { page, state } = s;
    await page.getByRole('button', { name: 'Add rule' }).click();
    const finds = page.getByRole('textbox', { name: 'Find' });
    await finds.nth(1).focus();
    await finds.nth(1).blur();
    assert.deepEqual(await s.saved(1), []);
    await page.getByRole('button', { name: 'Add rule' }).click();
    await finds.nth(1).fill('  teh ');
    await finds.nth(1).blur();
    await s.saved(2);
    await page.getByRole('textbox', { name: 'Replace with' }).nth(1).fill(' the');
    await page.getByRole('textbox', { name: 'Replace with' }).nth(1).blur();
    await waitUntil(() => JSON.stringify(state.settings.profiles[0].text_chain[3].find_replace.rules) === JSON.stringify([['voxel', 'kelo'], ['teh', 'the']]), 'the trimmed rule');
    await page.getByRole('button', { name: 'Remove the rule for voxel' }).click();
    await waitUntil(() => state.settings.profiles[0].text_chain[3].find_replace.rules.length === 1, 'the rule removed');

    const saves = state.saved.length;
    await page.getByRole('button', { name: 'Add term' }).click();
    await page.getByRole('textbox', { name: 'New vocabulary term' }).fill('Kubernetes');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Add term' }).click();
    await page.getByRole('textbox', { name: 'New vocabulary term' }).fill('Zig');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.pane[data-section="transcription"]').count(), 1, 'Escape stayed in settings');
    await page.clock.runFor(500);
    assert.equal(state.saved.length, saves, 'neither a known term nor an escaped one saves');
    await page.getByRole('button', { name: 'Add term' }).click();
    await page.getByRole('textbox', { name: 'New vocabulary term' }).fill(' Zig ');
    await page.keyboard.press('Enter');
    await waitUntil(() => state.settings.profiles[0].text_chain[4].vocabulary.terms.join() === 'Kubernetes,Zig', 'the term');

    const filler = page.getByRole('textbox', { name: 'Filler words, separated by commas' });
    await filler.fill(' um,, uh ,  like ,');
    await filler.blur();
    await waitUntil(() => state.settings.profiles[0].text_chain[1].filler.words.join('|') === 'um|uh|like', 'the fillers');
    await s.close();
  });

  test('a new profile starts from the template with its own id; a refusal is shown where it happened', async () => {
    const s = await openSettings('transcription');
    const { page, state, backend } = s;
    await page.getByRole('button', { name: 'New profile', exact: true }).click();
    await s.saved(1);
    const added = state.settings.profiles[1];
    assert.match(added.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(added.name, 'New profile');
    await waitUntil(async () => (await page.locator('#transcription-name').inputValue()) === 'New profile', 'the new profile selected');
    state.refuse = (doc) => (doc.profiles.some((p) => p.hotkey === 'Cmd+Shift+Space') ? '"New profile" uses Super+Shift+Space, already the "Toggle" shortcut' : 'a profile name must not be empty');
    await page.getByRole('group', { name: 'Hotkey' }).getByRole('button', { name: 'Set' }).click();
    await page.keyboard.down('Meta');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Space');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Meta');
    await page.locator('[data-slot="hotkey"]', { hasText: 'already the "Toggle" shortcut' }).waitFor();
    await page.getByRole('switch', { name: 'Artifacts' }).click();
    await page.locator('[data-slot="profile"]', { hasText: 'a profile name must not be empty' }).waitFor();
    assert.equal(await page.getByRole('switch', { name: 'Artifacts' }).getAttribute('aria-checked'), 'true');
    backend.handlers.default_profile_template = () => { throw 'settings worker failed: busy'; };
    await page.getByRole('button', { name: 'New profile', exact: true }).click();
    await page.locator('.toast[data-tone="error"]', { hasText: 'settings worker failed: busy' }).waitFor();
    await s.close();
  });

  test('renaming: Enter commits the trimmed name; an empty name brings the stored one back', async () => {
    const s = await openSettings('transcription');
    const { page, state, backend } = s;
    const name = page.locator('#transcription-name');
    await name.fill('   ');
    await name.press('Enter');
    assert.equal(await name.inputValue(), 'Default');
    await name.fill('  Notes ');
    await name.press('Enter');
    assert.deepEqual(await s.saved(1), ['profiles.0.name']);
    assert.equal(state.settings.profiles[0].name, 'Notes');
    assert.equal(backend.listening.get('model-changed'), 2, 'the section\'s and the library\'s own');
    await page.getByRole('button', { name: 'General' }).click();
    await waitUntil(() => backend.listening.get('model-changed') === 1, 'the section\'s model subscription ended');
    await s.close();
  });

  test('the transcription section as a user sees it', async () => {
    const s = await openSettings('transcription', twoProfiles());
    await s.page.locator('#transcription-model option').nth(1).waitFor({ state: 'attached' });
    await matchScreenshot(s.page, 'settings-transcription');
    await matchScreenshot(s.page.locator('section.settings-group', { has: s.page.getByRole('heading', { name: 'Text', exact: true }) }),
      'settings-transcription-text');
    await s.close();
  });
});
