// The pill page: what each state word shows, the event payloads it reads and
// those it ignores, and how each state looks.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, openPage } from './harness.mjs';

after(closeBrowser);

const PILL_EVENTS = ['pill-state', 'pill-amplitude', 'pill-config', 'pill-partial'];

async function openPill() {
  const s = await openPage('/pill.html', { window: 'pill', viewport: { width: 400, height: 176 }, colorScheme: 'light' });
  for (const e of PILL_EVENTS) await s.listening(e);
  return s;
}

const wave = (level) => ({ amplitude: level, samples: Array.from({ length: 101 }, (_, i) => level * (0.5 + 0.5 * Math.sin(i / 6))) });

/** The height in pixels of the tallest bar drawn on the level canvas. */
async function tallestBar(page) {
  return page.evaluate(() => {
    const c = document.querySelector('canvas');
    if (!c) return -1;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let rows = 0;
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) if (d[(y * c.width + x) * 4 + 3] > 128) { rows++; break; }
    }
    return rows;
  });
}

const footer = (page) => page.locator('.footer').innerText();
const isShown = (page) => page.locator('.stack').evaluate((el) => el.classList.contains('active'));

describe('pill', () => {
  test('starts hidden, forces the dark palette and calls no command', async () => {
    const s = await openPill();
    const { page, backend } = s;
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.equal(await isShown(page), false);
    assert.deepEqual(backend.calls, []);
    await s.close();
  });

  test('each state word shows its label, visual and hints', async () => {
    const s = await openPill();
    const { page } = s;
    const rows = [
      { state: 'armed', label: 'Armed', visual: '[aria-label="Waiting for microphone audio"]', hints: ['Stop', 'Super+Shift+Space', 'Cancel', 'Esc'], not: ['Paste'] },
      { state: 'recording', label: 'Recording', visual: 'canvas', hints: ['Stop', 'Cancel'], not: ['Paste'] },
      { state: 'transcribing', label: 'Transcribing', visual: '[aria-label="Transcribing"]', hints: ['Cancel'], not: ['Stop', 'Paste'] },
      { state: 'delivering', label: 'Transcribing', visual: '[aria-label="Transcribing"]', hints: ['Cancel'], not: ['Stop'] },
      { state: 'loading', label: 'Loading model', visual: '[aria-label="Loading the model"]', hints: [], not: ['Stop', 'Cancel', 'Paste'] },
      { state: 'copied', label: 'Copied', visual: '[aria-label="Copied"]', hints: ['Paste'], not: ['Stop', 'Cancel'] },
      { state: 'no-model', label: 'No model', visual: 'text=No speech model yet. Pick one in kelo.', hints: [], not: ['Cancel'] },
      { state: 'model-downloading', label: 'No model', visual: 'text=The speech model is still downloading.', hints: [], not: ['Cancel'] },
    ];
    for (const r of rows) {
      await s.emit('pill-state', r.state);
      assert.equal(await isShown(page), true, r.state);
      const text = await footer(page);
      assert.ok(text.startsWith(r.label), `${r.state}: ${text}`);
      assert.equal(await page.locator('.visual').locator(r.visual).count(), 1, `${r.state} visual`);
      for (const h of r.hints) assert.ok(text.includes(h), `${r.state} shows ${h}: ${text}`);
      for (const h of r.not) assert.ok(!text.includes(h), `${r.state} hides ${h}: ${text}`);
    }
    for (const word of ['idle', 'something-new', '']) {
      await s.emit('pill-state', 'recording');
      await s.emit('pill-state', word);
      assert.equal(await isShown(page), false, `"${word}" fades the card out`);
    }
    await s.close();
  });

  test('config sets the stop chord and the profile line; a queued profile replaces it', async () => {
    const s = await openPill();
    const { page } = s;
    await s.emit('pill-state', 'armed');
    assert.ok(!(await page.locator('.profile').count()), 'no profile line without a name');
    assert.equal(await page.locator('.hints .sep').count(), 1, 'only the separator after Stop');
    await s.emit('pill-config', { stop: 'Ctrl+Alt+d', profile: 'Work', queued_profile: null });
    assert.equal(await page.locator('.profile').innerText(), 'Work');
    assert.ok((await footer(page)).includes('Ctrl+Alt+D'));
    await s.emit('pill-config', { stop: 'Ctrl+Alt+d', profile: 'Work', queued_profile: 'Meeting' });
    for (const state of ['armed', 'recording', 'transcribing', 'copied']) {
      await s.emit('pill-state', state);
      assert.equal(await page.locator('.profile').innerText(), 'Next: Meeting', state);
    }
    for (const state of ['loading', 'no-model']) {
      await s.emit('pill-state', state);
      assert.equal(await page.locator('.profile').count(), 0, state);
    }
    await s.close();
  });

  test('the caption shows only while recording, and a state change clears it', async () => {
    const s = await openPill();
    const { page } = s;
    await s.emit('pill-state', 'recording');
    await s.emit('pill-partial', { text: 'hello there' });
    assert.equal(await page.locator('.caption').innerText(), 'hello there');
    await s.emit('pill-state', 'transcribing');
    await s.emit('pill-partial', { text: 'late words' });
    assert.equal(await page.locator('.caption').count(), 0, 'stored but not shown while transcribing');
    await s.emit('pill-state', 'recording');
    assert.equal(await page.locator('.caption').count(), 0, 'the change of state cleared it');
    await s.emit('pill-partial', { text: '<b>not markup</b>' });
    assert.equal(await page.locator('.caption').innerText(), '<b>not markup</b>');
    assert.equal(await page.locator('.caption b').count(), 0);
    await s.close();
  });

  test('levels follow the amplitude and armed starts flat again', async () => {
    const s = await openPill();
    const { page } = s;
    await s.emit('pill-state', 'recording');
    await s.emit('pill-amplitude', wave(0.2));
    await page.clock.runFor(500);
    const tall = await tallestBar(page);
    assert.ok(tall >= 20, `bars rose: ${tall}`);
    await s.emit('pill-state', 'armed');
    await s.emit('pill-state', 'recording');
    await page.clock.runFor(500);
    assert.ok((await tallestBar(page)) <= 2, 'flat after armed');
    await s.close();
  });

  test('odd payloads are ignored', async () => {
    const s = await openPill();
    const { page } = s;
    await s.emit('pill-state', 'recording');
    await s.emit('pill-config', { stop: 'Cmd+K', profile: 'Home', queued_profile: null });
    await s.emit('pill-amplitude', wave(0.2));
    await page.clock.runFor(300);
    const before = await tallestBar(page);
    await s.emit('pill-state', 42);
    await s.emit('pill-state', null);
    await s.emit('pill-amplitude', { samples: 'loud' });
    await s.emit('pill-amplitude', { samples: [1, 'x'] });
    await s.emit('pill-amplitude', null);
    await s.emit('pill-config', null);
    await s.emit('pill-config', { stop: 7, profile: ['x'], queued_profile: 3 });
    await s.emit('pill-partial', { text: 12 });
    await s.emitRaw('pill-state', '{not json');
    await s.emitRaw(42, '"armed"');
    await page.clock.runFor(300);
    const text = await footer(page);
    assert.ok(text.startsWith('Recording'), text);
    assert.ok(text.includes('Home') && text.includes('Super+K'), text);
    assert.ok(Math.abs((await tallestBar(page)) - before) <= 2);
    await s.close();
  });

  test('states match their screenshots', async () => {
    const s = await openPill();
    const { page } = s;
    await s.emit('pill-config', { stop: 'Cmd+Shift+Space', profile: 'Default', queued_profile: null });
    // Each screenshot is taken once the footer shows the state it is named for.
    const shots = [
      ['armed', 'Armed', async () => s.emit('pill-state', 'armed')],
      ['recording', 'Recording', async () => { await s.emit('pill-state', 'recording'); await s.emit('pill-amplitude', wave(0.15)); }],
      ['caption', 'Recording', async () => s.emit('pill-partial', { text: 'The quick brown fox jumps over the lazy dog, and then it keeps going for a while longer.' })],
      ['transcribing', 'Transcribing', async () => s.emit('pill-state', 'transcribing')],
      ['copied', 'Copied', async () => s.emit('pill-state', 'copied')],
      ['loading', 'Loading model', async () => s.emit('pill-state', 'loading')],
      ['no-model', 'No model', async () => s.emit('pill-state', 'no-model')],
    ];
    for (const [name, label, act] of shots) {
      await act();
      await page.clock.runFor(1000);
      const text = await footer(page);
      assert.ok(text.startsWith(label), `pill-${name}.png would show ${JSON.stringify(text)}`);
      await matchScreenshot(page, `pill-${name}`);
    }
    await s.close();
  });
});
