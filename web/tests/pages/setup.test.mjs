// First-run setup against a stateful backend double: the commands it sends,
// the documents it saves, its edge cases and how each step looks.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, openPage, waitUntil } from './harness.mjs';
import { catalog, makeBackend, portalKeysSession } from './backend_double.mjs';

after(closeBrowser);

async function openSetup(initial = {}) {
  const double = makeBackend(initial);
  const s = await openPage('/', { handlers: double.handlers });
  await s.page.getByRole('heading', { name: 'Set up kelo', exact: true }).or(s.page.locator('.step-title')).first().waitFor();
  return { ...s, state: double.state };
}

const title = (page) => page.locator('.step-title').innerText();
// The step's title once it reads `want`: a step changes only after the page's
// own calls for it (a save, a check) have returned.
const expectTitle = async (page, want) => {
  await page.locator('.step-title', { hasText: want }).waitFor({ timeout: 10000 }).catch(() => {});
  assert.equal(await title(page), want);
};
const squash = (t) => t.replace(/\s+/g, '');
const railCurrent = async (page) => squash(await page.locator('.rail-step[aria-current="step"]').innerText());

describe('setup', () => {
  test('walks from welcome through the model step, choosing the preselected model', async () => {
    const s = await openSetup();
    const { page, backend } = s;
    await expectTitle(page, 'Set up kelo');
    await matchScreenshot(page, 'setup-welcome');
    await page.getByRole('button', { name: 'Get started' }).click();
    await expectTitle(page, 'Pick a speech model');
    await waitUntil(() => backend.commands('scan_for_models').length === 1, 'the scan');
    await page.getByRole('option', { selected: true }).waitFor();
    // Featured first by rank; the rest only after "Show all".
    assert.deepEqual(await page.locator('.card .name').allInnerTexts(), ['Base English', 'Large multilingual']);
    await page.getByRole('button', { name: 'Show all 4 models' }).click();
    assert.deepEqual(await page.locator('.card .name').allInnerTexts(), ['Base English', 'Large multilingual', 'Tiny', 'Found copy']);
    const cards = await page.locator('.card').allInnerTexts();
    assert.match(cards[0], /148 MB · English only/);
    assert.match(cards[1], /1\.6 GB · 99 languages/);
    assert.match(cards[2], /78 MB · German only/);
    assert.match(cards[3], /480 MB · 3 languages/);
    assert.match(await page.locator('.scan').innerText(), /Found 1 model you can reuse/);
    await page.getByRole('button', { name: 'Show fewer models' }).click();
    assert.match(await page.locator('.step-hint').innerText(), /^148 MB download\. It keeps going while you finish setup\.$/);
    await matchScreenshot(page, 'setup-model');
    await page.getByRole('button', { name: 'Download and continue' }).click();
    await expectTitle(page, 'Allow permissions');
    assert.deepEqual(backend.commands('choose_model').map((c) => c.args), [{ id: 'base-en' }]);
    assert.equal(await railCurrent(page), '2Permissions');
    await s.close();
  });

  test('a found or installed model changes the hint and the button', async () => {
    const s = await openSetup();
    const { page } = s;
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.getByRole('button', { name: 'Show all 4 models' }).click();
    await page.getByRole('option', { name: /Found copy/ }).click();
    assert.equal(await page.locator('.step-hint').innerText(), 'Copies from the Hugging Face cache in a few seconds. No download.');
    await page.getByRole('button', { name: 'Use it and continue' }).waitFor();
    await page.getByRole('option', { name: /Tiny/ }).click();
    assert.equal(await page.locator('.step-hint').innerText(), 'Installed. Nothing to download.');
    await page.getByRole('button', { name: 'Continue' }).click();
    await expectTitle(page, 'Allow permissions');
    await s.emit('settings-changed', null); // the backend's switch saved the settings
    assert.match(await page.locator('.model-card').innerText(), /Tiny\s+Installed/);
    await s.close();
  });

  test('a refused file and a failed choice are shown verbatim', async () => {
    const s = await openSetup();
    const { page, state } = s;
    const reason = 'That file is not an exact copy of a model in kelo\'s list, so kelo did not copy it. <i>x</i>';
    s.backend.handlers.pick_model_file = () => ({ kind: 'refused', reason });
    s.backend.handlers.choose_model = () => { throw 'model choice worker failed: disk full'; };
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.getByRole('button', { name: 'Choose a file…' }).click();
    assert.equal(await page.getByRole('alert').innerText(), reason);
    await page.getByRole('option', { selected: true }).waitFor();
    await page.getByRole('button', { name: 'Download and continue' }).click();
    await page.locator('.toast', { hasText: 'model choice worker failed: disk full' }).waitFor();
    await expectTitle(page, 'Pick a speech model');
    assert.equal(state.settings.model, 'base-en');
    await s.close();
  });

  test('where nothing can be downloaded the model step says so and leads to what works', async () => {
    const models = catalog().map((m) => ({ ...m, installed: false, downloadable: false,
      model_file: `/home/u/.local/share/com.fernwick.kelo/models/${m.id}/model.bin` }));
    const s = await openSetup({ state: { models } });
    const { page, backend, state } = s;
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.getByRole('option', { selected: true }).waitFor();
    assert.match(await page.locator('.lede').innerText(), /downloads none, so use a model file you have/);
    assert.equal(await page.locator('.step-hint').innerText(), 'This build of kelo cannot download it.');
    assert.match(await page.getByRole('option', { selected: true }).innerText(), /148 MB · English only · No download/);
    const note = page.getByRole('note');
    await note.getByText('Base English cannot be downloaded here').waitFor();
    const text = await note.innerText();
    assert.match(text, /Choose a file…/);
    assert.match(text, /Found in …/);
    assert.match(text, /\/home\/u\/\.local\/share\/com\.fernwick\.kelo\/models\/base-en\/model\.bin/);
    assert.match(text, /KELO_MODEL_PATH=\/path\/to\/model\.gguf/);
    assert.equal(await page.getByRole('button', { name: 'Download and continue' }).count(), 0);
    // A found copy is offered as today; the note goes with the unreachable choice.
    await page.getByRole('button', { name: 'Show all 4 models' }).click();
    await page.getByRole('option', { name: /Found copy/ }).click();
    await page.getByRole('button', { name: 'Use it and continue' }).waitFor();
    assert.equal(await page.getByRole('note').count(), 0);
    // The file put in place by hand: looking again finds it installed.
    await page.getByRole('option', { name: /Base English/ }).click();
    const scans = backend.commands('scan_for_models').length;
    state.models.find((m) => m.id === 'base-en').installed = true;
    await page.getByRole('button', { name: 'Look again' }).click();
    await waitUntil(() => backend.commands('scan_for_models').length === scans + 1, 'a second scan');
    await page.getByRole('button', { name: 'Continue', exact: true }).waitFor();
    state.models.find((m) => m.id === 'base-en').installed = false;
    await s.emit('model-changed', null);
    await page.getByRole('button', { name: 'Continue without a model' }).click();
    await expectTitle(page, 'Allow permissions');
    assert.equal(backend.commands('choose_model').length, 0, 'nothing is chosen that cannot arrive');
    // Trying it says how the model can still come, and offers no download.
    await s.emit('navigate', { view: 'setup', section: 'try', focus: null });
    await page.getByText("Base English isn't on this computer yet").waitFor();
    await page.getByText(/This build of kelo cannot download it\. Go back and choose its file/).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Download again' }).count(), 0);
    await s.close();
  });

  test('a busy button cannot be pressed again', async () => {
    const s = await openSetup();
    const { page, backend } = s;
    let answer;
    backend.handlers.choose_model = () => new Promise((resolve) => (answer = resolve));
    await s.emit('navigate', { view: 'setup', section: 'model', focus: null });
    await page.getByRole('option', { selected: true }).waitFor();
    const button = page.getByRole('button', { name: 'Download and continue' });
    await button.click();
    await waitUntil(() => answer !== undefined, 'the choice in flight');
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    assert.equal(await button.isDisabled(), true);
    await button.click({ force: true });
    assert.equal(backend.commands('choose_model').length, 1);
    answer('downloading');
    await page.getByText('Allow permissions').waitFor();
    await s.close();
  });

  test('a navigation to a step opens it with the rail marked', async () => {
    const s = await openSetup();
    const { page } = s;
    await s.emit('navigate', { view: 'setup', section: 'model', focus: null });
    assert.equal(await railCurrent(page), '1Speechmodel');
    assert.deepEqual((await page.locator('.rail-step:disabled').allInnerTexts()).map(squash), ['2Permissions', '3Shortcut', '4Tryit']);
    await s.emit('navigate', { view: 'setup', section: 'try', focus: null });
    assert.equal(await page.locator('.rail-step .marker[data-done="true"]').count(), 3);
    await s.emit('navigate', { view: 'setup', section: 'nonsense', focus: null });
    await expectTitle(page, 'Set up kelo');
    await s.close();
  });

  test('permissions: the microphone row follows the status, starts the meter, and the input is saved', async () => {
    const s = await openSetup({ settings: { input_device: { named: 'Old Mic' } } });
    const { page, backend, state } = s;
    await s.emit('navigate', { view: 'setup', section: 'perms', focus: null });
    const micRow = page.getByLabel('Microphone', { exact: true });
    await micRow.getByRole('button', { name: 'Allow' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    assert.equal(await page.locator('.step-hint').innerText(), 'Allow the microphone to continue.');
    await micRow.getByRole('button', { name: 'Allow' }).click();
    await micRow.getByText("Choose Allow in the desktop's prompt.").waitFor();
    // Granted in the desktop's settings while the window is elsewhere: the poll notices.
    state.mic = 'granted';
    await page.clock.runFor(1000);
    await micRow.getByText('Allowed').waitFor();
    await waitUntil(() => backend.commands('start_setup_meter').length === 1, 'the meter');
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), false);
    const options = await page.locator('#setup-input option').allInnerTexts();
    assert.deepEqual(options, ['Follow this computer', 'Old Mic (disconnected)', 'USB Mic', 'Built-in Audio']);
    await page.locator('#setup-input').selectOption('USB Mic');
    await waitUntil(() => backend.commands('start_setup_meter').length === 2, 'the meter restarted');
    assert.deepEqual(state.saved.at(-1).input_device, { named: 'USB Mic' });
    await s.emit('setup-meter', { samples: Array.from({ length: 101 }, () => 0.1) });
    await s.emit('setup-meter', { samples: 'odd' });
    await matchScreenshot(page, 'setup-perms');
    await page.getByRole('button', { name: 'Continue' }).click();
    await expectTitle(page, 'Choose your shortcut');
    await waitUntil(() => backend.commands('stop_setup_meter').length === 1, 'the meter stopped on leaving');
    await s.close();
  });

  test('permissions: denied, restricted and a meter that cannot start', async () => {
    const s = await openSetup({ state: { mic: 'restricted' } });
    const { page, state, backend } = s;
    backend.handlers.start_setup_meter = () => { throw 'meter worker failed: device busy'; };
    await s.emit('navigate', { view: 'setup', section: 'perms', focus: null });
    const micRow = page.getByLabel('Microphone', { exact: true });
    await micRow.getByText("A policy on this computer blocks the microphone for kelo, so the desktop's settings cannot turn it on.").waitFor();
    backend.handlers.open_privacy_pane = () => { throw 'no settings app'; };
    await micRow.getByRole('button', { name: 'Open desktop settings' }).click();
    await page.locator('.toast', { hasText: "Couldn't open the desktop's settings: no settings app" }).waitFor();
    assert.deepEqual(backend.commands('open_privacy_pane').map((c) => c.args), [{ pane: 'microphone' }]);
    state.mic = 'granted';
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.locator('.toast', { hasText: "Couldn't open the microphone: meter worker failed: device busy" }).waitFor();
    await page.clock.runFor(3000);
    assert.equal(backend.commands('start_setup_meter').length, 1, 'no retry until an input is picked');
    await s.close();
  });

  test('an error toast leaves the step buttons free, down to the smallest window', async () => {
    const s = await openSetup({ state: { mic: 'granted' } });
    const { page, backend } = s;
    await page.setViewportSize({ width: 640, height: 480 });
    backend.handlers.start_setup_meter = () => { throw 'meter worker failed: device busy'; };
    await s.emit('navigate', { view: 'setup', section: 'perms', focus: null });
    const toast = page.locator('.toast', { hasText: "Couldn't open the microphone: meter worker failed: device busy" });
    await toast.waitFor();
    const cont = page.getByRole('button', { name: 'Continue' });
    await cont.scrollIntoViewIfNeeded();
    const [a, b] = [await toast.boundingBox(), await cont.boundingBox()];
    const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
    assert.ok(apart, `the toast ${JSON.stringify(a)} covers Continue ${JSON.stringify(b)}`);
    await s.close();
  });

  test("permissions on a Wayland desktop whose portal types for kelo: asked through the desktop's dialog", async () => {
    const s = await openSetup({ state: { mic: 'granted', session: portalKeysSession() } });
    const { page, state, backend } = s;
    await s.emit('navigate', { view: 'setup', section: 'perms', focus: null });
    const acc = page.getByLabel('Typing at your cursor', { exact: true });
    await acc.getByText(/The desktop asks you once\./).waitFor();
    assert.equal(await acc.getByRole('button', { name: 'Check again' }).count(), 0);
    // Nothing asks the desktop before the user does.
    assert.equal(backend.commands('request_accessibility').length, 0);

    // The desktop's dialog opens: the row waits for the user's answer there.
    backend.handlers.request_accessibility = () => (state.acc = 'asking');
    await acc.getByRole('button', { name: 'Allow' }).click();
    await acc.getByText("Choose Allow in the desktop's prompt.").waitFor();
    await acc.getByText('Waiting…').waitFor();
    // Refused there: the row says so and offers to ask again, and the session's notes tell why.
    state.acc = 'denied';
    state.session = { ...state.session, notices: ['Typing at your cursor: the desktop refused Start (the user cancelled it).'] };
    await acc.getByText("The desktop didn't let kelo press keys, so kelo copies each dictation instead. Allow asks the desktop again.").waitFor();
    await page.getByText('Typing at your cursor: the desktop refused Start').waitFor();
    backend.handlers.request_accessibility = () => {
      state.session = { ...state.session, notices: [] };
      return (state.acc = 'granted');
    };
    await acc.getByRole('button', { name: 'Allow' }).click();
    await acc.getByText('Allowed').waitFor();
    await waitUntil(async () => (await page.getByText('Typing at your cursor: the desktop refused Start').count()) === 0,
      "the session's note of the refusal to go");
    assert.equal(backend.commands('request_accessibility').length, 2);
    await s.close();
  });

  test('permissions: typing at the cursor with pasting off, system audio and notifications', async () => {
    const s = await openSetup({ settings: { paste_at_cursor: false }, state: { mic: 'granted' } });
    const { page, state, backend } = s;
    await s.emit('navigate', { view: 'setup', section: 'perms', focus: null });
    const acc = page.getByLabel('Typing at your cursor', { exact: true });
    await acc.getByText('kelo will copy each dictation to the clipboard. You can turn on pasting later in Settings › Dictation.').waitFor();
    // Pasting back on, and the display takes no key presses: the row says why and keeps its choices.
    await acc.getByRole('button', { name: 'Allow instead' }).click();
    await acc.getByText(/^This session doesn't take key presses from kelo: .*XTEST/).waitFor();
    assert.equal(state.saved.at(-1).paste_at_cursor, true);
    const order = backend.calls.map((c) => c.command);
    assert.ok(order.indexOf('save_settings') < order.indexOf('request_accessibility'), 'pasting is on before checking');
    assert.equal(await acc.getByRole('button', { name: 'Copy instead' }).count(), 1);
    state.acc = 'granted';
    await acc.getByRole('button', { name: 'Check again' }).click();
    await acc.getByText('Allowed').waitFor();
    assert.equal(backend.commands('request_accessibility').length, 2);
    assert.equal(backend.commands('open_accessibility').length, 0, 'there are no settings to open for it');

    const sys = page.getByLabel('System audio', { exact: true });
    backend.handlers.ask_for_system_audio = () => { throw 'system audio worker failed: no portal'; };
    await sys.getByRole('button', { name: 'Allow' }).click();
    await sys.getByText("kelo couldn't ask: system audio worker failed: no portal").waitFor();

    const notif = page.getByLabel('Notifications', { exact: true });
    await notif.getByRole('button', { name: 'Later' }).click();
    await notif.getByText('No call alerts. You can turn them on later in Settings › Captures.').waitFor();
    state.notif = 'denied';
    await notif.getByRole('button', { name: 'Allow instead' }).click();
    await notif.getByText("Notifications are off for kelo. Turn them on in the desktop's settings › Notifications.").waitFor();
    state.notif = 'unbundled';
    await page.clock.runFor(1000);
    await notif.getByText("No notification service is running in this session, so kelo can't show notifications.").waitFor();
    await s.close();
  });

  test('shortcut step: recorded chords are saved at once, refusals show under their row, login is saved', async () => {
    const s = await openSetup({ state: { refuse: (doc) => (doc.hotkey_push_to_talk === 'Cmd+Shift+Space' ? 'Cmd+Shift+Space is already the Toggle shortcut' : null) } });
    const { page, state } = s;
    await s.emit('navigate', { view: 'setup', section: 'shortcut', focus: null });
    const toggle = page.getByRole('group', { name: 'Start and stop dictation' });
    await toggle.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyK');
    await page.keyboard.up('Control');
    await toggle.locator('kbd', { hasText: 'K' }).waitFor();
    assert.equal(state.saved.at(-1).hotkey_toggle, 'Ctrl+K');
    const hold = page.getByRole('group', { name: 'Hold to talk' });
    state.settings.hotkey_toggle = 'Ctrl+K';
    await hold.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('Meta');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Space');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Meta');
    await page.getByText('Cmd+Shift+Space is already the Toggle shortcut').waitFor();
    assert.equal(await hold.locator('kbd').allInnerTexts().then((k) => k.join(' ')), 'Ctrl Alt Space', 'the stored chord stays');
    await matchScreenshot(page, 'setup-shortcut');
    const saves = state.saved.length;
    await page.getByRole('button', { name: 'Continue' }).click();
    await expectTitle(page, 'Try it');
    assert.equal(state.saved.length, saves + 1);
    assert.equal(state.saved.at(-1).launch_at_login, true, 'the switch starts on whatever the settings say');
    await s.close();
  });

  test('shortcut step: the login switch is saved only when it differs from the settings', async () => {
    for (const [stored, saved] of [[false, []], [true, [false]]]) {
      const s = await openSetup({ settings: { launch_at_login: stored } });
      const { page, state } = s;
      await s.emit('navigate', { view: 'setup', section: 'shortcut', focus: null });
      await page.getByRole('switch', { name: 'Open kelo when you log in' }).click();
      await page.getByRole('button', { name: 'Continue' }).click();
      await expectTitle(page, 'Try it');
      assert.deepEqual(state.saved.map((d) => d.launch_at_login), saved, `stored ${stored}`);
      await s.close();
    }
  });

  test('try step: transfer, failure and download again, then a take and finishing', async () => {
    const s = await openSetup({ state: { acc: 'granted' } });
    const { page, state, backend } = s;
    await s.emit('navigate', { view: 'setup', section: 'model', focus: null });
    await page.getByRole('option', { selected: true }).waitFor();
    await page.getByRole('button', { name: 'Download and continue' }).click();
    await s.emit('navigate', { view: 'setup', section: 'try', focus: null });
    await s.listening('model-progress');
    await s.emit('model-progress', { id: 'base-en', phase: 'downloading', downloaded: 50_000_000, total: 148_000_000, error: null });
    await page.getByText('Base English is still downloading').waitFor();
    await page.getByText('Downloading, 50 of 148 MB. You can try it as soon as it finishes.').waitFor();
    await s.emit('model-progress', { id: 'base-en', phase: 'bogus-shape', downloaded: 'x' });
    state.models.find((m) => m.id === 'base-en').downloading = false;
    await s.emit('model-progress', { id: 'base-en', phase: 'error', downloaded: 0, total: 0, error: 'HTTP 503 from <host>' });
    await page.getByText("Base English isn't on this computer yet").waitFor();
    await page.getByText('HTTP 503 from <host> Download it again, or go back and pick another model.').waitFor();
    await page.locator('.toast', { hasText: "Couldn't get the model: HTTP 503 from <host>" }).waitFor();
    assert.match(await page.locator('.model-card').innerText(), /The download stopped\./);
    await page.getByRole('button', { name: 'Download again' }).click();
    assert.deepEqual(backend.commands('download_model').map((c) => c.args), [{ id: 'base-en' }]);

    Object.assign(state.models.find((m) => m.id === 'base-en'), { installed: true, downloading: false });
    await s.emit('model-changed', null);
    await page.getByText('Press Super+Shift+Space, say a sentence, then press it again.').waitFor();
    assert.equal(await page.locator('.step-hint').innerText(), 'You can skip this and try it later.');
    await s.emit('pill-state', 'recording');
    await page.getByText('Listening. Press the shortcut again to stop.').waitFor();
    await s.emit('main-live-meter', { kind: 'dictation', samples: Array.from({ length: 101 }, () => 0.2) });
    await s.emit('pill-state', 'transcribing');
    await page.getByText('Transcribing…').waitFor();
    await s.emit('dictation-result', { outcome: 'pasted', text: 'Hello from the test.' });
    await s.emit('pill-state', 'idle');
    await page.getByText('It works. In other apps, kelo pastes at your cursor.').waitFor();
    assert.equal(await page.getByLabel('Test dictation').inputValue(), 'Hello from the test.');
    assert.equal(await page.locator('.step-hint').innerText(), 'All set.');
    await s.emit('dictation-result', { outcome: 'silent', text: '' });
    await page.getByText("kelo didn't hear any speech. Try again, a little closer to the microphone.").waitFor();
    assert.equal(await page.getByLabel('Test dictation').inputValue(), 'Hello from the test.');
    await s.emit('dictation-result', { outcome: 'copied', text: 'Second take.' });
    await matchScreenshot(page, 'setup-try');

    backend.handlers.finish_setup = () => { throw 'kelo has no writable settings directory'; };
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await page.locator('.toast', { hasText: "Couldn't save that setup is finished: kelo has no writable settings directory" }).waitFor();
    backend.handlers.finish_setup = () => null;
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await page.getByText('kelo is ready').waitFor();
    await page.getByText('Press Super+Shift+Space in any app to dictate.', { exact: false }).waitFor();
    await matchScreenshot(page, 'setup-done');
    await page.getByRole('button', { name: 'Open kelo' }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await s.close();
  });
});
