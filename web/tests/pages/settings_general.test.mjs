// The settings page's frame and general section, and the accessibility
// banner of the library views.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, openPage, waitUntil } from './harness.mjs';
import { holdSaves, makeSettingsBackend, openSettings } from './settings_double.mjs';
import { portalKeysSession } from './backend_double.mjs';

after(closeBrowser);

describe('settings page', () => {
  test('the spinner shows until the first document arrives; the section follows it', async () => {
    const double = makeSettingsBackend();
    let release;
    const gate = new Promise((r) => (release = r));
    const good = double.handlers.get_settings;
    double.handlers.get_settings = async () => {
      await gate;
      return good();
    };
    const s = await openPage('/', { handlers: double.handlers });
    await s.listening('navigate');
    await s.emit('navigate', { view: 'settings', section: 'general', focus: null });
    await s.page.locator('.pane [role="status"][aria-label="Loading"]').waitFor();
    assert.equal(await s.page.locator('.content .title').innerText(), 'General');
    release();
    await s.page.getByRole('switch', { name: 'Launch at login' }).waitFor();
    await s.close();
  });

  test('choosing Light sets the theme only after the save and the reload; Match this computer removes it', async () => {
    const s = await openSettings('general');
    const { page, state } = s;
    const letSave = holdSaves(s.backend);
    await page.locator('#appearance').selectOption('light');
    assert.equal(await page.locator('html').getAttribute('data-theme'), null, 'nothing changes before the backend stored it');
    letSave();
    assert.deepEqual(await s.saved(1), ['theme']);
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === 'light', 'the light theme');
    assert.equal(await page.locator('#appearance').inputValue(), 'light');
    await page.locator('#appearance').selectOption('system');
    assert.deepEqual(await s.saved(2), ['theme']);
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === null, 'no forced theme');
    assert.equal(state.settings.theme, 'system');
    await s.close();
  });

  test('two quick edits, the second made before the first save came back, are both kept', async () => {
    const s = await openSettings('general');
    const { page, state, backend } = s;
    const letFirst = holdSaves(backend);
    await page.getByRole('switch', { name: 'Launch at login' }).click();
    await waitUntil(() => backend.commands('save_settings').length === 1, 'the first save on its way');
    // Still showing the old document: the second edit is built from it.
    assert.equal(await page.getByRole('switch', { name: 'Launch at login' }).getAttribute('aria-checked'), 'false');
    await page.locator('#appearance').selectOption('dark');
    await page.clock.runFor(100);
    assert.equal(backend.commands('save_settings').length, 1, 'the second save waits for the first');
    letFirst();
    assert.deepEqual(await s.saved(1), ['launch_at_login']);
    assert.deepEqual(await s.saved(2), ['theme'], 'the second save carries only its own edit');
    assert.equal(state.settings.launch_at_login, true, 'the first edit was not undone');
    assert.equal(state.settings.theme, 'dark');
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === 'dark', 'the dark theme');
    assert.equal(await page.getByRole('switch', { name: 'Launch at login' }).getAttribute('aria-checked'), 'true');
    await s.close();
  });

  test('a refused launch-at-login change keeps the switch and shows the refusal', async () => {
    const s = await openSettings('general');
    const { page, state } = s;
    state.refuse = (doc) => (doc.launch_at_login ? 'could not write the autostart entry: <denied>' : null);
    const sw = page.getByRole('switch', { name: 'Launch at login' });
    await sw.click();
    await page.getByRole('alert').filter({ hasText: 'could not write the autostart entry: <denied>' }).waitFor();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.equal(state.saved.length, 0);
    state.refuse = null;
    await sw.click();
    assert.deepEqual(await s.saved(1), ['launch_at_login']);
    await waitUntil(async () => (await sw.getAttribute('aria-checked')) === 'true', 'the stored state');
    assert.equal(await page.getByRole('alert').count(), 0, 'a good save clears the refusal');
    await s.close();
  });

  test('a focus request for updates checks each time the token changes; the hint follows the check', async () => {
    const s = await openSettings('general', { focus: 'updates', state: { update: null } });
    const { page, backend, state } = s;
    const checks = () => backend.commands('check_for_update').length;
    // The frame's own check, then the section's.
    await waitUntil(() => checks() === 2, 'the check on the first token');
    await page.getByText('kelo is up to date.').waitFor();
    state.update = { version: '1.2.0', current_version: '0.1.1-alpha', date: null, body: null };
    await s.emit('navigate', { view: 'settings', section: 'general', focus: 'updates' });
    await waitUntil(() => checks() === 3, 'a second check for the same focus');
    await page.getByText('Version 1.2.0 is available.').waitFor();
    await page.getByRole('button', { name: 'Update & restart' }).click();
    await page.getByText('Update failed: Failed to download and install update: <b>connection reset</b>').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Update & restart' }).isEnabled(), true);
    await page.getByRole('button', { name: 'Models' }).click();
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByText('Current version 0.1.1-alpha').waitFor();
    assert.equal(checks(), 3, 'choosing the section in the sidebar starts no check');
    await s.close();
  });

  test('run setup again, and its failure as a toast', async () => {
    const s = await openSettings('general');
    const { page, backend } = s;
    await page.getByRole('button', { name: 'Run setup again' }).click();
    await waitUntil(() => backend.commands('run_setup').length === 1, 'run_setup');
    backend.handlers.run_setup = () => { throw 'the main window is gone'; };
    await page.getByRole('button', { name: 'Run setup again' }).click();
    await page.locator('.toast[data-tone="error"]', { hasText: "Couldn't open setup: the main window is gone" }).waitFor();
    await s.close();
  });

  test('the general section as a user sees it', async () => {
    const s = await openSettings('general');
    await s.page.getByText('Current version 0.1.1-alpha').waitFor();
    await matchScreenshot(s.page, 'settings-general');
    await s.close();
  });
});

describe('accessibility banner', () => {
  async function openLibrary(settings = {}, acc = 'denied', extra = {}) {
    const double = makeSettingsBackend({ settings, state: { acc, ...extra } });
    const s = await openPage('/', { handlers: double.handlers });
    await s.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    return { ...s, state: double.state };
  }

  test('probes every second only while shown, and goes within a second of access being granted', async () => {
    const s = await openLibrary();
    const { page, backend, state } = s;
    const banner = page.getByRole('alert').filter({ hasText: 'Dictation is copying, not pasting' });
    await banner.waitFor();
    const probes = () => backend.commands('accessibility_status').length;
    const before = probes();
    await page.clock.runFor(3000);
    await waitUntil(() => probes() === before + 3, 'three probes in three seconds');
    state.acc = 'granted';
    await page.clock.runFor(1000);
    await banner.waitFor({ state: 'detached' });
    const hidden = probes();
    await page.clock.runFor(5000);
    assert.equal(probes(), hidden, 'no timer while hidden');
    // Gaining focus probes again.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitUntil(() => probes() === hidden + 1, 'a probe on focus');
    await s.close();
  });

  test('keeps one probe in flight: a slow answer is not stacked by the timer or by focus', async () => {
    const s = await openLibrary();
    const { page, backend } = s;
    await page.getByText('Dictation is copying, not pasting').waitFor();
    let answer;
    backend.handlers.accessibility_status = () => new Promise((r) => (answer = r));
    const probes = () => backend.commands('accessibility_status').length;
    await page.clock.runFor(1000);
    await waitUntil(() => answer !== undefined, 'the slow probe');
    const slow = probes();
    await page.clock.runFor(4000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(probes(), slow, 'no second probe while one runs');
    answer('denied');
    backend.handlers.accessibility_status = () => 'denied';
    await page.clock.runFor(1000);
    await waitUntil(() => probes() === slow + 1, 'probing again once it answered');
    await s.close();
  });

  test('stays hidden while pasting is off, even when access is denied', async () => {
    const s = await openLibrary({ paste_at_cursor: false });
    const { page, backend } = s;
    await waitUntil(() => backend.commands('accessibility_status').length === 1, 'the first probe');
    await page.clock.runFor(3000);
    assert.equal(backend.commands('accessibility_status').length, 1);
    assert.equal(await page.getByText('Dictation is copying, not pasting').count(), 0);
    await s.close();
  });

  test('checking again asks once and a grant hides it; there is no settings button that would open nothing', async () => {
    const s = await openLibrary();
    const { page, backend, state } = s;
    await page.getByText('Dictation is copying, not pasting').waitFor();
    await matchScreenshot(page.locator('.banner'), 'settings-accessibility-banner');
    assert.deepEqual(await page.locator('.banner button').allInnerTexts(), ['Check again']);
    state.acc = 'granted';
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByText('Dictation is copying, not pasting').waitFor({ state: 'detached' });
    assert.equal(backend.commands('request_accessibility').length, 1);
    assert.equal(backend.commands('open_accessibility').length, 0);
    await s.close();
  });

  test("where the desktop's portal types for kelo, it offers the desktop's dialog and waits for the answer", async () => {
    const s = await openLibrary({}, 'denied', { session: portalKeysSession() });
    const { page, backend, state } = s;
    const banner = page.getByRole('alert').filter({ hasText: 'Dictation is copying, not pasting' });
    await banner.getByText(/once you allow it, and asks you once/).waitFor();
    assert.deepEqual(await page.locator('.banner button').allInnerTexts(), ['Allow typing']);
    backend.handlers.request_accessibility = () => (state.acc = 'asking');
    await banner.getByRole('button', { name: 'Allow typing' }).click();
    await banner.getByText("Choose Allow in the desktop's prompt to let kelo press Ctrl+V at your cursor.").waitFor();
    state.acc = 'granted';
    await page.clock.runFor(1000);
    await banner.waitFor({ state: 'detached' });
    assert.equal(backend.commands('request_accessibility').length, 1);
    await s.close();
  });
});
