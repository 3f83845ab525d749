// The shortcut editor's key scripts, on the setup's shortcut step.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, openPage, waitUntil } from './harness.mjs';
import { makeBackend } from './backend_double.mjs';

after(closeBrowser);

const RULE = 'Use one or more of Super, Ctrl, Alt and Shift plus exactly one key.';

async function openField() {
  const double = makeBackend();
  const s = await openPage('/', { handlers: double.handlers });
  await s.page.locator('.setup').waitFor();
  await s.emit('navigate', { view: 'setup', section: 'shortcut', focus: null });
  const field = s.page.getByRole('group', { name: 'Start and stop dictation' });
  await field.getByRole('button', { name: 'Change' }).click();
  await field.getByText('Press a shortcut…').waitFor();
  return { ...s, state: double.state, field };
}

const capturing = async (field) => (await field.getAttribute('data-capturing')) === 'true';

describe('shortcut field', () => {
  test('a held modifier shows the rule; adding a key records at its key-down', async () => {
    const { page, state, field, close } = await openField();
    await page.keyboard.down('Meta');
    assert.equal(await field.getByRole('status').innerText(), RULE);
    assert.equal(await capturing(field), true);
    await page.keyboard.down('Shift');
    await page.keyboard.down('Space');
    assert.equal(await capturing(field), false);
    await waitUntil(() => state.saved.at(-1)?.hotkey_toggle === 'Cmd+Shift+Space', 'the chord saved');
    await page.keyboard.up('Space');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Meta');
    assert.equal(state.saved.length, 1);
    await close();
  });

  test('a supported key alone records at its release; modifiers added before the release count', async () => {
    const { page, state, field, close } = await openField();
    await page.keyboard.press('F5');
    await waitUntil(() => state.saved.at(-1)?.hotkey_toggle === 'F5', 'F5 saved');
    await field.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('KeyA');
    assert.equal(await capturing(field), true);
    await page.keyboard.down('Alt');
    await page.keyboard.up('KeyA');
    await page.keyboard.up('Alt');
    await waitUntil(() => state.saved.at(-1)?.hotkey_toggle === 'Alt+A', 'Alt+A saved');
    await close();
  });

  test('two keys, keypad keys and Home record nothing', async () => {
    const { page, state, field, close } = await openField();
    await page.keyboard.down('KeyA');
    await page.keyboard.down('KeyB');
    assert.equal(await field.getByRole('status').innerText(), RULE);
    await page.keyboard.up('KeyB');
    await page.keyboard.up('KeyA');
    for (const key of ['Numpad1', 'Home']) {
      await page.keyboard.down(key);
      assert.equal(await field.getByRole('status').innerText(), RULE);
      await page.keyboard.up(key);
    }
    assert.equal(await capturing(field), true);
    assert.equal(state.saved.length, 0);
    await close();
  });

  test('Escape and Cancel end recording without a save and stay on the page', async () => {
    const { page, state, field, close } = await openField();
    await page.keyboard.press('Escape');
    assert.equal(await capturing(field), false);
    assert.equal(await page.locator('.step-title').innerText(), 'Choose your shortcut');
    await field.getByRole('button', { name: 'Change' }).click();
    await field.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await capturing(field), false);
    // The listeners went away with recording: keys reach the page again.
    await page.keyboard.press('F6');
    assert.equal(state.saved.length, 0);
    await close();
  });
});
