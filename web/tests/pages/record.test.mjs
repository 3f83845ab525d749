// The record and stop controls: the running state from events alone, the
// profile menu, alerts, and start and stop failures.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, waitUntil } from './harness.mjs';
import { openLibrary } from './library_double.mjs';

after(closeBrowser);

const offers = {
  profiles: [
    { profile_id: 'mic', name: 'Microphone only', can_record: true, sources: [{ label: 'Microphone', unavailable: false }] },
    { profile_id: 'call', name: 'Calls', can_record: false,
      sources: [{ label: 'Microphone', unavailable: false }, { label: "This computer's audio", unavailable: true }] },
  ],
  default_profile_id: 'call',
};

async function openRecord(library = {}) {
  const s = await openLibrary({ library: { offers, ...library } });
  for (const e of ['capture-status', 'capture-offers', 'main-live-meter', 'pill-state', 'capture-alert', 'capture-alert-cleared']) {
    await s.listening(e);
  }
  return s;
}

describe('record controls', () => {
  test('an unavailable default disables Record; the menu lists the others and starts one', async () => {
    const s = await openRecord();
    const { page, backend } = s;
    await page.getByText('Calls', { exact: true }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Record', exact: true }).isDisabled(), true);
    await page.getByRole('button', { name: 'Choose a capture profile to record' }).click();
    const menu = page.getByRole('group', { name: 'Capture profiles' });
    assert.deepEqual(await menu.locator('.offer-sources').allInnerTexts(),
      ['Microphone', "Microphone · This computer's audio (unavailable)"]);
    assert.equal(await menu.getByRole('button', { name: /^Calls/ }).isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    await page.getByRole('button', { name: 'Choose a capture profile to record' }).click();
    backend.handlers.start_capture = () => { throw 'That capture profile no longer exists.'; };
    await menu.getByRole('button', { name: /^Microphone only/ }).click();
    assert.deepEqual(backend.commands('start_capture').at(-1).args, { profileId: 'mic' });
    await page.locator('.toast', { hasText: 'That capture profile no longer exists.' }).waitFor();
    await s.close();
  });

  test('a capture started elsewhere shows through capture-status alone; its end calls back once and reloads offers', async () => {
    const s = await openRecord();
    const { page, backend } = s;
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    const offerLoads = backend.commands('capture_offers').length;
    const listLoads = backend.commands('list_recordings').length;
    await s.emit('capture-status', { id: 'c9', elapsed_ms: 65_000, alert: null });
    await page.getByText('Recording', { exact: true }).waitFor();
    await page.getByText('1:05').waitFor();
    await page.getByRole('img', { name: 'Capture audio level' }).waitFor();
    await s.emit('capture-alert', 'Microphone went quiet');
    await s.emit('capture-alert', 'System audio stopped');
    await s.emit('capture-alert-cleared', 'Microphone went quiet');
    await page.getByRole('alert').filter({ hasText: 'System audio stopped' }).waitFor();
    await page.getByRole('button', { name: 'Stop recording' }).click();
    await page.locator('.toast', { hasText: 'Recording saved.' }).waitFor();
    assert.equal(backend.commands('stop_capture').length, 1);
    await s.emit('capture-status', { id: null, elapsed_ms: 0, alert: null });
    await s.emit('capture-status', { id: null, elapsed_ms: 0, alert: null });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await waitUntil(() => backend.commands('capture_offers').length === offerLoads + 1, 'the offers again');
    await waitUntil(() => backend.commands('list_recordings').length === listLoads + 1, 'the list again');
    assert.equal(await page.locator('.record-controls').getByRole('alert').count(), 0);
    await s.close();
  });

  test('a dictation shows its meter and stops with stop_dictation; its end resets the meter', async () => {
    const s = await openRecord({ capabilities: { system_output: false, microphone: false } });
    const { page, backend } = s;
    await page.clock.runFor(100);
    assert.equal(await page.getByRole('button', { name: 'Record', exact: true }).count(), 0, 'nothing can record');
    await s.emit('pill-state', 'recording');
    await s.emit('main-live-meter', { kind: 'dictation', samples: new Array(101).fill(0.2) });
    await page.getByText('Dictating').waitFor();
    await page.getByRole('button', { name: 'Stop dictation' }).click();
    await waitUntil(() => backend.commands('stop_dictation').length === 1, 'stop_dictation');
    await s.emit('pill-state', 'transcribing');
    assert.equal(await page.getByText('Dictating').count(), 0);
    await s.close();
  });
});
