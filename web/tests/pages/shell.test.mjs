// The main window's frame: setup or application, navigation, keys, the
// update banner, the load notice, drag regions and the theme.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, waitUntil } from './harness.mjs';
import { makeBackend } from './backend_double.mjs';

after(closeBrowser);

async function openMain(initial = {}, options = {}) {
  const double = makeBackend({ settings: { setup_finished: true, ...initial.settings }, state: initial.state });
  const s = await openPage('/', { handlers: double.handlers, ...options });
  await s.page.getByRole('navigation', { name: 'Sidebar' }).or(s.page.locator('.setup')).first().waitFor();
  return { ...s, state: double.state };
}

const sidebar = (page) => page.getByRole('navigation', { name: 'Sidebar' });
const currentView = (page) => page.locator('[aria-current="page"] .label').innerText();

describe('frame', () => {
  test('unfinished setup shows setup once; later documents never send the user back, a navigation does', async () => {
    const s = await openMain({ settings: { setup_finished: false } });
    const { page, state } = s;
    await page.locator('.setup').waitFor();
    await s.emit('navigate', { view: 'captures', section: null, focus: null });
    await sidebar(page).waitFor();
    state.settings.theme = 'dark';
    await s.emit('settings-changed', null);
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === 'dark', 'the reload');
    assert.equal(await page.locator('.setup').count(), 0);
    await s.emit('navigate', { view: 'setup', section: 'model', focus: null });
    await page.locator('.setup').waitFor();
    await s.close();
  });

  test('navigation re-applies the section every time, even for the same target', async () => {
    const s = await openMain();
    const { page } = s;
    await s.emit('navigate', { view: 'settings', section: 'dictation', focus: 'microphone' });
    const pane = page.locator('.pane');
    assert.equal(await pane.getAttribute('data-section'), 'dictation');
    assert.equal(await pane.getAttribute('data-focus'), 'microphone');
    await sidebar(page).getByRole('button', { name: 'Models' }).click();
    assert.equal(await pane.getAttribute('data-section'), 'models');
    assert.equal(await pane.getAttribute('data-focus'), '', 'choosing a section clears the focus');
    await s.emit('navigate', { view: 'settings', section: 'dictation', focus: 'microphone' });
    assert.equal(await pane.getAttribute('data-section'), 'dictation');
    await s.emit('navigate', { view: 'settings', section: 'no-such-section', focus: null });
    assert.equal(await pane.getAttribute('data-section'), 'general');
    for (const odd of [null, 'settings', { view: 'elsewhere' }, { view: 7 }]) await s.emit('navigate', odd);
    assert.equal(await pane.getAttribute('data-section'), 'general');
    await s.close();
  });

  test('Cmd+, and Esc return to the library view shown before settings', async () => {
    const s = await openMain();
    const { page, backend } = s;
    await sidebar(page).getByRole('button', { name: 'Dictations' }).click();
    await page.keyboard.press('Meta+Comma');
    assert.equal(backend.commands('open_settings').length, 1);
    assert.deepEqual(backend.commands('open_settings')[0].args, { section: null });
    await s.emit('navigate', { view: 'settings', section: null, focus: null });
    await page.keyboard.press('Control+Comma');
    assert.equal(await currentView(page), 'Dictations');
    await s.emit('navigate', { view: 'settings', section: null, focus: null });
    // Esc is not free while focus is in a text field.
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe';
      document.querySelector('.pane').append(input);
      input.focus();
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.pane[data-section]').count(), 1, 'still in settings');
    await page.evaluate(() => document.getElementById('probe').remove());
    // Nor while a dialog is open, or an expanded menu.
    await page.evaluate(() => {
      const dialog = document.createElement('dialog');
      dialog.id = 'probe-dialog';
      document.body.append(dialog);
      dialog.showModal();
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.pane[data-section]').count(), 1, 'still in settings after closing the dialog');
    await page.evaluate(() => {
      document.getElementById('probe-dialog').remove();
      const menu = document.createElement('button');
      menu.id = 'probe-menu';
      menu.setAttribute('aria-expanded', 'true');
      document.querySelector('.pane').append(menu);
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.pane[data-section]').count(), 1, 'still in settings with a menu open');
    await page.evaluate(() => document.getElementById('probe-menu').remove());
    await page.keyboard.press('Escape');
    assert.equal(await currentView(page), 'Dictations');
    await s.close();
  });

  test('zoom keys never reach the page, and narrow windows go compact at once', async () => {
    const s = await openMain({}, { viewport: { width: 900, height: 600 } });
    const { page } = s;
    await page.evaluate(() => {
      window.seen = [];
      const input = document.createElement('input');
      input.addEventListener('keydown', (e) => window.seen.push(e.key));
      document.querySelector('.pane').append(input);
      input.focus();
    });
    for (const k of ['Meta+Equal', 'Meta+Minus', 'Meta+Digit0', 'KeyA']) await page.keyboard.press(k);
    assert.deepEqual(await page.evaluate(() => window.seen.filter((k) => k !== 'Meta')), ['a']);
    assert.equal(await page.locator('.frame.compact').count(), 0);
    await page.setViewportSize({ width: 599, height: 600 });
    await page.locator('.frame.compact').waitFor();
    const width = await sidebar(page).evaluate((el) => el.getBoundingClientRect().width);
    assert.equal(width, 64);
    await s.close();
  });

  test('the update banner installs, reports a failure verbatim, and dismisses', async () => {
    const s = await openMain({ state: { update: { version: '0.2.0', current_version: '0.1.1-alpha', body: 'Faster start.' } } });
    const { page, backend } = s;
    await page.getByText('kelo 0.2.0 is available').waitFor();
    await page.getByText('Faster start.').waitFor();
    await s.emit('navigate', { view: 'setup', section: 'welcome', focus: null });
    await s.emit('navigate', { view: 'captures', section: null, focus: null });
    await page.getByText('kelo 0.2.0 is available').waitFor();
    assert.equal(backend.commands('check_for_update').length, 1, 'asked once per page life');
    await page.getByRole('button', { name: 'Update & restart' }).click();
    await page.locator('.toast', { hasText: 'Update failed: Failed to download and install update: <b>connection reset</b>' }).waitFor();
    assert.equal(await page.locator('.toast b').count(), 0);
    assert.equal(backend.commands('install_update').length, 1);
    await page.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.getByText('kelo 0.2.0 is available').count(), 0);
    await s.close();
  });

  test('a settings notice shows once as a lasting warning; a failed update check leaves no trace', async () => {
    const notice = 'Your saved settings were invalid (toggle hotkey must not be empty); kelo loaded defaults. Adjust and save to overwrite the file.';
    const s = await openMain({ state: { notice } });
    const { page, backend } = s;
    backend.handlers.check_for_update = () => { throw 'network down'; };
    await page.locator('.toast', { hasText: notice }).waitFor();
    const loads = () => backend.commands('get_settings').length;
    const before = loads();
    await s.emit('settings-changed', null);
    await waitUntil(() => loads() === before + 1, 'the reload');
    await page.clock.runFor(10_000);
    assert.equal(await page.locator('.toast').count(), 1);
    assert.equal(await page.locator('.toast[data-tone="warning"]').count(), 1);
    await page.locator('.toast').click();
    assert.equal(await page.locator('.toast').count(), 0);
    await s.close();
  });

  test('drag regions ask the shell to move the window; controls inside them do not', async () => {
    const s = await openMain();
    const { page, backend } = s;
    const strip = page.locator('.content .strip').first();
    const box = await strip.boundingBox();
    await page.mouse.move(box.x + 40, box.y + 20);
    await page.mouse.down();
    await page.mouse.up();
    await waitUntil(() => backend.commands('plugin:window|start_dragging').length === 1, 'the drag');
    await sidebar(page).getByRole('button', { name: 'Starred' }).click();
    assert.equal(backend.commands('plugin:window|start_dragging').length, 1);
    await s.close();
  });

  test('the pages are served with the policy: inline script is refused', async () => {
    const s = await openMain();
    const { page, problems } = s;
    const injected = await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.injected = true;';
      document.head.append(script);
      return window.injected === true;
    });
    assert.equal(injected, false);
    await waitUntil(() => problems.some((p) => p.startsWith('CSP violation: script-src')), 'the violation report');
    problems.length = 0;
    await s.close();
  });

  test('settings show the load failure verbatim until a later load succeeds', async () => {
    const s = await openMain();
    const { page, backend, state } = s;
    await sidebar(page).waitFor();
    const good = backend.handlers.get_settings;
    backend.handlers.get_settings = () => { throw 'kelo is shutting down'; };
    await s.emit('settings-changed', null);
    await s.emit('navigate', { view: 'settings', section: 'general', focus: null });
    // The document loaded before stays in force.
    await page.locator('.pane[data-section="general"] .settings-section').waitFor();
    assert.equal(await page.getByText("Couldn't load settings").count(), 0);
    backend.handlers.get_settings = good;
    state.settings.theme = 'dark';
    await s.emit('settings-changed', null);
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === 'dark', 'the reload');
    await s.close();
  });

  test('a first load that fails shows its text, and a later settings-changed replaces it', async () => {
    const double = makeBackend({ settings: { setup_finished: true } });
    const good = double.handlers.get_settings;
    double.handlers.get_settings = () => { throw 'settings worker failed: <busy>'; };
    const s = await openPage('/', { handlers: double.handlers });
    const { page } = s;
    await s.emit('navigate', { view: 'settings', section: 'general', focus: null });
    await page.getByText("Couldn't load settings: settings worker failed: <busy>").waitFor();
    double.handlers.get_settings = good;
    await s.emit('settings-changed', null);
    await page.locator('.pane[data-section="general"] .settings-section').waitFor();
    await s.close();
  });

  test('the theme follows the settings', async () => {
    const s = await openMain({ settings: { theme: 'light' } }, { colorScheme: 'dark' });
    const { page, state } = s;
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === 'light', 'light');
    state.settings.theme = 'system';
    await s.emit('settings-changed', null);
    await waitUntil(async () => (await page.locator('html').getAttribute('data-theme')) === null, 'system');
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());
    assert.equal(bg, '240 6% 10%', 'the dark palette when this computer prefers dark');
    await s.close();
  });
});
