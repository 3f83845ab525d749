// The captures section: sources, the trigger and its watched applications,
// the app picker, notification status polling, and deleting after a question.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { builtinCaptureProfiles, openSettings } from './settings_double.mjs';

after(closeBrowser);

const item = (page, name) => page.locator('.profile-item', { hasText: name });
const detectedProfiles = (detected) => {
  const list = builtinCaptureProfiles();
  list[1].trigger = { detected: { clients: [], others: 'ignore', stop_after_ms: 30000, ...detected } };
  return { settings: { captures: { profiles: list, last_profile_id: null } } };
};

describe('captures section', () => {
  test('the only source cannot be turned off; system audio alone can stay', async () => {
    const s = await openSettings('captures');
    const { page, state } = s;
    const mic = page.getByRole('switch', { name: 'Microphone' });
    await mic.click();
    await page.clock.runFor(500);
    assert.equal(state.saved.length, 0);
    assert.equal(await mic.getAttribute('aria-checked'), 'true');
    await page.getByRole('switch', { name: 'System audio' }).click();
    assert.deepEqual(await s.saved(1), ['captures.profiles.0.sources.1']);
    await page.getByRole('radiogroup', { name: 'How the system audio track is archived' }).waitFor();
    await mic.click();
    await s.saved(2);
    assert.deepEqual(state.settings.captures.profiles[0].sources.map((x) => x.source), ['system_output']);
    await page.getByRole('radio', { name: /Lossless/ }).click();
    await s.saved(3);
    assert.equal(state.settings.captures.profiles[0].sources[0].quality, 'lossless');
    await s.close();
  });

  test("the system audio hint says whether kelo's own sound is recorded, as the sound server reports it", async () => {
    for (const [answer, hint] of [
      [{ system_output: true, microphone: true, exclude_self: false }, "Everything this computer plays, kelo's own sounds included"],
      [{ system_output: true, microphone: true, exclude_self: true }, 'Everything this computer plays, except kelo'],
      [null, 'Everything this computer plays'],
    ]) {
      const s = await openSettings('captures');
      const { page, backend } = s;
      backend.handlers.capture_capabilities = () => {
        if (answer === null) throw 'system audio capture is not part of this build';
        return answer;
      };
      // The section asks when it is built: open it again with this answer in place.
      await page.getByRole('button', { name: 'General' }).click();
      await page.getByRole('button', { name: 'Captures', exact: true }).click();
      await page.locator('[data-source="system_output"] .row-hint', { hasText: new RegExp(`^${hint}$`) }).waitFor();
      await s.close();
    }
  });

  test('a stop-after value outside the choices shows as its own option; choosing 1 min saves 60000', async () => {
    const s = await openSettings('captures', detectedProfiles({ stop_after_ms: 45000 }));
    const { page, state } = s;
    await item(page, 'Microphone + system audio').click();
    const stop = page.getByRole('combobox', { name: 'Silence before a detected capture stops recording' });
    assert.equal(await stop.inputValue(), '45');
    assert.deepEqual(await stop.locator('option').allInnerTexts(), ['15 sec', '30 sec', '1 min', '2 min', '5 min', '45 sec']);
    await stop.selectOption('60');
    assert.deepEqual(await s.saved(1), ['captures.profiles.1.trigger.detected.stop_after_ms']);
    assert.equal(state.settings.captures.profiles[1].trigger.detected.stop_after_ms, 60000);
    await waitUntil(async () => (await stop.locator('option').count()) === 5, 'no extra option');
    await s.close();
  });

  test('manual and back gives an empty watched list that ignores other apps after 30 s', async () => {
    const s = await openSettings('captures', detectedProfiles({ clients: [{ id: 'us.zoom.Zoom', policy: 'auto_record' }], others: 'ask', stop_after_ms: 90000 }));
    const { page, state } = s;
    await item(page, 'Microphone + system audio').click();
    await page.getByRole('radio', { name: 'When you press Record' }).click();
    await s.saved(1);
    assert.equal(state.settings.captures.profiles[1].trigger, 'manual');
    await page.getByRole('radio', { name: 'When one of these apps plays audio' }).click();
    await s.saved(2);
    assert.deepEqual(state.settings.captures.profiles[1].trigger, { detected: { clients: [], others: 'ignore', stop_after_ms: 30000 } });
    await s.close();
  });

  test('a refused trigger change keeps the stored choice and shows the message in the trigger block', async () => {
    const s = await openSettings('captures', detectedProfiles({ clients: [{ id: 'us.zoom.Zoom', policy: 'ask' }] }));
    const { page, state } = s;
    await item(page, 'Microphone + system audio').click();
    state.refuse = () => "'Zoom' is watched by two capture profiles";
    const policy = page.getByRole('combobox', { name: 'What to do when Zoom plays audio' });
    await policy.selectOption('auto_record');
    await page.locator('[data-slot="trigger"]', { hasText: "'Zoom' is watched by two capture profiles" }).waitFor();
    assert.equal(await policy.inputValue(), 'ask');
    await page.getByRole('radio', { name: 'When you press Record' }).click();
    await page.clock.runFor(200);
    assert.equal(await page.getByRole('radio', { name: 'When one of these apps plays audio' }).isChecked(), true);
    state.refuse = null;
    await page.getByRole('button', { name: 'Stop watching Zoom' }).click();
    await s.saved(1);
    assert.deepEqual(state.settings.captures.profiles[1].trigger.detected.clients, []);
    await s.close();
  });

  test('the app picker: playing apps first, picked ones disabled, search, and a pick appended once', async () => {
    const s = await openSettings('captures', detectedProfiles({ clients: [{ id: 'com.slack.Slack', policy: 'ignore' }] }));
    const { page, state } = s;
    await item(page, 'Microphone + system audio').click();
    const add = page.getByRole('button', { name: 'Add app…' });
    await add.click();
    const picker = page.getByRole('dialog', { name: 'Add an app' });
    await picker.getByRole('button', { name: 'Zoom' }).waitFor();
    assert.equal(await add.getAttribute('aria-expanded'), 'true');
    assert.deepEqual(await picker.locator('h3').allTextContents(), ['Using audio now', 'All applications']);
    assert.equal(await picker.getByRole('button', { name: /Slack/ }).isDisabled(), true);
    await picker.getByRole('img', { name: 'Already picked' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search apps');
    await matchScreenshot(picker, 'settings-app-picker');
    await page.keyboard.type('nothing at all');
    await picker.getByText('No apps match that.').waitFor();
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.pane[data-section="captures"]').count(), 1, 'Escape closed only the picker');
    await add.click();
    await picker.getByRole('button', { name: 'Firefox' }).click();
    await picker.waitFor({ state: 'detached' });
    await s.saved(1);
    assert.deepEqual(state.settings.captures.profiles[1].trigger.detected.clients.map((c) => [c.id, c.policy]),
      [['com.slack.Slack', 'ignore'], ['org.mozilla.firefox', 'ask']]);
    await page.getByRole('button', { name: 'Add app…' }).click();
    await page.getByRole('button', { name: 'Close the app picker' }).click();
    await picker.waitFor({ state: 'detached' });
    await s.close();
  });

  test('the picker opens above the button when the window has too little room below', async () => {
    const s = await openSettings('captures', detectedProfiles({}));
    const { page } = s;
    await item(page, 'Microphone + system audio').click();
    const add = page.getByRole('button', { name: 'Add app…' });
    const at = await add.boundingBox();
    // Leave 100 px under the button: less than the smallest list needs.
    await page.setViewportSize({ width: 1160, height: Math.round(at.y + at.height + 100) });
    await add.click();
    const picker = page.getByRole('dialog', { name: 'Add an app' });
    await picker.getByRole('button', { name: 'Zoom' }).waitFor();
    const [p, b] = [await picker.boundingBox(), await add.boundingBox()];
    assert.ok(p.y + p.height <= b.y, `the picker (${p.y}+${p.height}) ends above the button (${b.y})`);
    await s.close();
  });

  test('notification status: polled every 5 s while visible, stale answers dropped, a request wins, polls end with the section', async () => {
    const s = await openSettings('captures', detectedProfiles({}));
    const { page, backend, state } = s;
    await item(page, 'Microphone + system audio').click();
    await page.getByText('Not requested').waitFor();
    const checks = () => backend.commands('notification_status').length;
    const start = checks();
    await page.clock.runFor(10_000);
    await waitUntil(() => checks() === start + 2, 'two checks in ten seconds');
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true }));
    await page.clock.runFor(10_000);
    assert.equal(checks(), start + 2, 'no check while hidden');
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true }));

    // A request runs: a check that was under way answers late and is dropped; checks skip their turn meanwhile.
    let answerRequest;
    backend.handlers.request_notifications = () => new Promise((r) => (answerRequest = r));
    let answerCheck;
    backend.handlers.notification_status = () => new Promise((r) => (answerCheck = r));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitUntil(() => answerCheck !== undefined, 'the focus check');
    await page.getByRole('button', { name: 'Allow notifications' }).click();
    await waitUntil(() => answerRequest !== undefined, 'the request');
    assert.equal(await page.getByRole('button', { name: 'Allow notifications' }).isDisabled(), true);
    const during = checks();
    await page.clock.runFor(10_000);
    assert.equal(checks(), during, 'no check while the request runs');
    answerCheck({ status: 'not_requested', last_submission_error: null });
    answerRequest({ status: 'denied', last_submission_error: 'the notification daemon is not running' });
    await page.getByText('Denied').waitFor();
    await page.getByText('Last notification request failed: the notification daemon is not running').waitFor();
    backend.handlers.open_notifications_settings = () => { throw 'no settings program'; };
    await page.getByRole('button', { name: "Open the desktop's notification settings" }).click();
    await page.getByText("Could not open the desktop's notification settings: no settings program").waitFor();

    backend.handlers.notification_status = () => ({ status: state.notif, last_submission_error: null });
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByRole('switch', { name: 'Launch at login' }).waitFor();
    const gone = checks();
    await page.clock.runFor(20_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(checks(), gone, 'the timer and the focus listener ended with the section');
    await s.close();
  });

  test('deleting a built-in profile asks first and says it comes back; reset restores the shipped profile', async () => {
    const s = await openSettings('captures', detectedProfiles({ stop_after_ms: 120000 }));
    const { page, state } = s;
    await item(page, 'Microphone + system audio').click();
    await page.getByRole('button', { name: 'Reset to defaults' }).click();
    await s.saved(1);
    assert.equal(state.settings.captures.profiles[1].trigger.detected.stop_after_ms, 30000);
    await page.getByRole('button', { name: 'Delete profile' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete “Microphone + system audio”?' });
    await dialog.getByText('It comes back at its defaults the next time kelo starts.').waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await s.saved(2);
    assert.deepEqual(state.settings.captures.profiles.map((p) => p.id), ['microphone']);
    await page.locator('.toast', { hasText: '“Microphone + system audio” comes back at its defaults the next time kelo starts.' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Delete profile' }).isDisabled(), true);
    await s.close();
  });

  test('a new profile records the microphone when Record is pressed; a user profile asks before it goes', async () => {
    const s = await openSettings('captures');
    const { page, state } = s;
    await page.getByRole('button', { name: 'New profile', exact: true }).click();
    await s.saved(1);
    const added = state.settings.captures.profiles[2];
    assert.deepEqual({ ...added, id: undefined }, { id: undefined, name: 'New profile',
      sources: [{ source: 'microphone', label: null, device: null, quality: null }], trigger: 'manual',
      policy: { transcribe_on_stop: true, processing_profile_id: null } });
    await waitUntil(async () => (await page.locator('#capture-name').inputValue()) === 'New profile', 'the new profile selected');
    await page.locator('#capture-name').fill('Standup <i>');
    await page.locator('#capture-name').press('Enter');
    await s.saved(2);
    await item(page, 'Standup <i>').waitFor();
    await page.getByRole('button', { name: 'Delete profile' }).click();
    await page.getByRole('dialog', { name: 'Delete “Standup <i>”?' }).getByText("This can't be undone.").waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await s.saved(3);
    assert.equal(state.settings.captures.profiles.length, 2);
    await page.clock.runFor(5000);
    assert.equal(await page.locator('.toast').count(), 0, 'no comeback toast for a user profile');
    await s.close();
  });

  test('the captures section as a user sees it', async () => {
    const s = await openSettings('captures', {
      ...detectedProfiles({ clients: [{ id: 'us.zoom.Zoom', policy: 'auto_record' }, { id: 'com.unknown.App', policy: 'ask' }] }),
    });
    await item(s.page, 'Microphone + system audio').click();
    await s.page.getByText('Not requested').waitFor();
    await matchScreenshot(s.page, 'settings-captures');
    await s.close();
  });
});
