// The dictation section: shortcuts with their stash resolution, the
// microphone list and its polling, and the output switches.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { desktopSession, portalKeysSession } from './backend_double.mjs';
import { openSettings } from './settings_double.mjs';

after(closeBrowser);

const row = (page, slot) => page.locator(`[data-slot="${slot}"]`);

describe('dictation section', () => {
  test("the desktop's keys for portal-bound shortcuts are shown, follow the desktop, and its dialog opens", async () => {
    const session = desktopSession({ kind: 'wayland', shortcut_dialog: true,
      shortcut_triggers: { 'SHIFT+SUPER+SPACE': 'Shift+Super+Space', 'CTRL+ALT+SPACE': '' } });
    const s = await openSettings('dictation', { state: { session } });
    const { page, state, backend } = s;
    const keys = page.getByRole('note', { name: "The desktop's keys" });
    await keys.getByText('→ Shift+Super+Space').waitFor();
    await keys.getByText('→ no keys yet').waitFor();
    backend.handlers.open_shortcut_dialog = () => null;
    await keys.getByRole('button', { name: "Change in the desktop's dialog" }).click();
    await waitUntil(() => backend.commands('open_shortcut_dialog').length === 1, 'the dialog to be asked for');
    // The user gave other keys there.
    state.session = { ...session, shortcut_triggers: { 'SHIFT+SUPER+SPACE': 'Ctrl+Alt+D', 'CTRL+ALT+SPACE': '' } };
    await keys.getByText('→ Ctrl+Alt+D').waitFor({ timeout: 5000 });
    backend.handlers.open_shortcut_dialog = () => { throw "could not open the desktop's shortcut dialog: the shortcuts portal is gone"; };
    await keys.getByRole('button', { name: "Change in the desktop's dialog" }).click();
    await keys.getByText("could not open the desktop's shortcut dialog: the shortcuts portal is gone").waitFor();
    // Without a dialog of its own, only the keys are told.
    state.session = { ...state.session, shortcut_dialog: false };
    await waitUntil(async () => (await keys.getByRole('button').count()) === 0, 'the button to go');
    await s.close();
  });

  test("typing at the cursor through the desktop's portal is offered where the session has it, and follows the answer", async () => {
    const x11 = await openSettings('dictation');
    await x11.page.getByRole('switch', { name: 'Paste at cursor' }).waitFor();
    await x11.page.getByText('Stop after silence').waitFor();
    assert.equal(await x11.page.getByLabel('Typing at your cursor', { exact: true }).count(), 0, 'an X11 session has nothing to allow');
    await x11.close();

    const s = await openSettings('dictation', { state: { session: portalKeysSession() } });
    const { page, state, backend } = s;
    const typing = page.getByLabel('Typing at your cursor', { exact: true });
    await typing.getByText('The desktop asks you once whether kelo may press Ctrl+V for you. Until then each take is copied.').waitFor();
    backend.handlers.request_accessibility = () => (state.acc = 'asking');
    await typing.getByRole('button', { name: 'Allow' }).click();
    await typing.getByText("Choose Allow in the desktop's prompt.").waitFor();
    state.acc = 'denied';
    await typing.getByText("The desktop didn't let kelo press keys, so each take is copied instead. Allow asks again.").waitFor();
    backend.handlers.request_accessibility = () => (state.acc = 'granted');
    await typing.getByRole('button', { name: 'Allow' }).click();
    await typing.getByText('Allowed').waitFor();
    assert.equal(backend.commands('request_accessibility').length, 2);
    // Pasting off: there is nothing to allow.
    await page.getByRole('switch', { name: 'Paste at cursor' }).click();
    await s.saved(1);
    assert.equal(await typing.count(), 0);
    await s.close();
  });

  test("where the portal lends its clipboard with its keys, the typing row says it borrows both", async () => {
    const s = await openSettings('dictation', { state: { session: portalKeysSession({ clipboard: true }) } });
    const { page, state, backend } = s;
    const typing = page.getByLabel('Typing at your cursor', { exact: true });
    await typing.getByText('The desktop asks you once whether kelo may borrow its clipboard and press Ctrl+V for you. Until then each take is copied.').waitFor();
    backend.handlers.request_accessibility = () => (state.acc = 'granted');
    await typing.getByRole('button', { name: 'Allow' }).click();
    await typing.getByText('The desktop lets kelo borrow its clipboard and press Ctrl+V for you.').waitFor();
    await typing.getByText('Allowed').waitFor();
    await s.close();
  });

  test('a taken stash shortcut shows None and says who holds it; only the newest resolution counts', async () => {
    const s = await openSettings('dictation', {
      state: { stash: () => ({ toggle: { kind: 'taken', accelerator: 'Cmd+Shift+Space', taken_by: 'Push to talk' },
        push_to_talk: { kind: 'bound', accelerator: 'Ctrl+Alt+Shift+Space' } }) },
    });
    const { page, backend } = s;
    const toggleStash = row(page, 'toggle_stash');
    await toggleStash.getByText('Unset because Super+Shift+Space is already the Push to talk shortcut.').waitFor();
    await toggleStash.getByText('None').waitFor();
    assert.deepEqual(await row(page, 'push_to_talk_stash').locator('kbd').allInnerTexts(), ['Ctrl', 'Alt', 'Shift', 'Space']);

    // Two changes in a row: the first one's resolution answers last and is dropped.
    let releaseFirst;
    const held = new Promise((r) => (releaseFirst = r));
    let turn = 0;
    backend.handlers.resolve_stash_hotkeys = async () => {
      turn += 1;
      const mine = turn;
      if (mine === 1) await held;
      return { toggle: { kind: 'bound', accelerator: mine === 1 ? 'Cmd+F1' : 'Cmd+F2' }, push_to_talk: { kind: 'cleared' } };
    };
    await page.getByRole('switch', { name: 'Live caption' }).click();
    await s.saved(1);
    await waitUntil(() => turn === 1, 'the first resolution');
    await page.getByRole('switch', { name: 'Record only' }).click();
    await s.saved(2);
    await waitUntil(() => turn === 2, 'the second resolution');
    await toggleStash.getByText('F2').waitFor();
    releaseFirst();
    await page.clock.runFor(100);
    assert.deepEqual(await toggleStash.locator('kbd').allInnerTexts(), ['Super', 'F2']);
    assert.equal(await row(page, 'push_to_talk_stash').getByText('None').count(), 1);
    await s.close();
  });

  test('a refused shortcut shows the message under its row and the stored chord', async () => {
    const s = await openSettings('dictation');
    const { page, state } = s;
    state.refuse = (doc) => (doc.hotkey_push_to_talk === 'Cmd+Shift+Space' ? '"Push to talk" uses Super+Shift+Space, already the "Toggle" shortcut' : null);
    const ptt = row(page, 'push_to_talk');
    await ptt.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('Meta');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Space');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Meta');
    await ptt.getByRole('alert').filter({ hasText: '"Push to talk" uses Super+Shift+Space, already the "Toggle" shortcut' }).waitFor();
    assert.deepEqual(await ptt.locator('kbd').allInnerTexts(), ['Ctrl', 'Alt', 'Space']);
    assert.equal(await row(page, 'toggle').getByRole('alert').count(), 0);
    // Clearing a stash shortcut is a save of its own slot; a success clears the message.
    await row(page, 'toggle_stash').getByRole('button', { name: 'Clear' }).click();
    assert.deepEqual(await s.saved(1), ['hotkey_toggle_stash']);
    assert.equal(state.settings.hotkey_toggle_stash, 'cleared');
    await waitUntil(async () => (await page.getByRole('alert').count()) === 0, 'the message gone');
    await s.close();
  });

  test('an unplugged named device stays selected as disconnected; choosing saves the name or the default', async () => {
    const s = await openSettings('dictation', { settings: { input_device: { named: 'Yeti <USB>' } } });
    const { page, state } = s;
    const select = page.locator('#dictation-device');
    await waitUntil(async () => (await select.locator('option').count()) === 4, 'the device list');
    assert.deepEqual(await select.locator('option').allInnerTexts(),
      ['Follow this computer', 'Yeti <USB> (disconnected)', 'USB Mic', 'Built-in Audio']);
    assert.equal(await select.inputValue(), 'Yeti <USB>');
    await select.selectOption('USB Mic');
    assert.deepEqual(await s.saved(1), ['input_device.named']);
    assert.deepEqual(state.settings.input_device, { named: 'USB Mic' });
    await waitUntil(async () => (await select.locator('option').count()) === 3, 'no disconnected entry');
    await select.selectOption('__system-default__');
    await s.saved(2);
    assert.equal(state.settings.input_device, 'system_default');
    await s.close();
  });

  test('devices are polled every 2 s while visible, on every navigation token, and not after the section goes', async () => {
    const s = await openSettings('dictation');
    const { page, backend, state } = s;
    const calls = () => backend.commands('list_microphones').length;
    await waitUntil(() => calls() >= 1, 'the first list');
    const start = calls();
    await page.clock.runFor(6000);
    await waitUntil(() => calls() === start + 3, 'three polls in six seconds');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    });
    await page.clock.runFor(6000);
    assert.equal(calls(), start + 3, 'no poll while hidden');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    });
    state.microphones = ['Headset'];
    await s.emit('navigate', { view: 'settings', section: 'dictation', focus: 'microphone' });
    await page.locator('#dictation-device option', { hasText: 'Headset' }).waitFor({ state: 'attached' });
    const afterToken = calls();
    await page.getByRole('button', { name: 'General' }).click();
    await page.getByRole('switch', { name: 'Launch at login' }).waitFor();
    await page.clock.runFor(10_000);
    assert.equal(calls(), afterToken, 'the timer ended with the section');
    await s.close();
  });

  test('stop after silence: off and on saves 1500; a value out of range is sent as typed and its refusal shown', async () => {
    const s = await openSettings('dictation', { settings: { auto_stop_silence_ms: 2500 } });
    const { page, state } = s;
    const field = page.getByRole('spinbutton', { name: 'Silence before a take stops, in milliseconds' });
    assert.equal(await field.inputValue(), '2500');
    const sw = page.getByRole('switch', { name: 'Stop after silence' });
    await sw.click();
    await s.saved(1);
    assert.equal(state.settings.auto_stop_silence_ms, null);
    await waitUntil(async () => (await field.count()) === 0, 'the field hidden');
    await sw.click();
    await s.saved(2);
    assert.equal(state.settings.auto_stop_silence_ms, 1500);
    state.refuse = (doc) => (doc.auto_stop_silence_ms < 200 ? 'auto_stop_silence_ms must be between 200 and 10000' : null);
    await field.fill('150');
    await field.blur();
    await page.locator('section', { hasText: 'Output' }).getByRole('alert')
      .filter({ hasText: 'auto_stop_silence_ms must be between 200 and 10000' }).waitFor();
    assert.equal(await field.inputValue(), '150', 'the typed text stays until the next reload');
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    assert.equal(state.saved.length, 2);
    await s.close();
  });

  test('a refused output switch returns to the stored state with the message', async () => {
    const s = await openSettings('dictation');
    const { page, state } = s;
    state.refuse = () => 'the hotkey manager did not respond';
    const sw = page.getByRole('switch', { name: 'Record only' });
    await sw.click();
    await page.getByRole('alert').filter({ hasText: 'the hotkey manager did not respond' }).waitFor();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await s.close();
  });

  test('the dictation section as a user sees it', async () => {
    const s = await openSettings('dictation', { settings: { auto_stop_silence_ms: 1500, input_device: { named: 'Yeti' } } });
    await s.page.locator('#dictation-device option', { hasText: 'Yeti (disconnected)' }).waitFor({ state: 'attached' });
    await matchScreenshot(s.page, 'settings-dictation');
    await s.close();
  });
});
