// Bulk actions: the bar's counts and tooltips, plans before destructive and
// long actions, reports, the transcription run panel.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, matchScreenshot, waitUntil } from './harness.mjs';
import { NOW, entry, openLibrary } from './library_double.mjs';

after(closeBrowser);

const three = () => [
  entry({ id: 'a', cleaned_transcript: 'First.' }),
  entry({ id: 'b', cleaned_transcript: 'Second.', is_starred: true, created_at: NOW - 120_000 }),
  entry({ id: 'c', cleaned_transcript: 'Third.', created_at: NOW - 180_000 }),
];

async function pickAll(s) {
  await s.page.locator('.row').first().waitFor();
  await s.page.getByRole('button', { name: 'Select', exact: true }).click();
  await s.page.getByRole('button', { name: 'Select all 3' }).click();
  await s.page.clock.runFor(200);
  await s.page.getByText('3 selected').waitFor();
}

const bar = (page) => page.getByRole('region', { name: 'Selection' });

describe('bulk bar', () => {
  test('three dictations of which one is starred: the star tooltip and the menu\'s Unstar', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: three() } });
    const { page, backend } = s;
    await pickAll(s);
    assert.deepEqual(backend.commands('bulk_summary').at(-1).args, { ids: ['a', 'b', 'c'] });
    const star = bar(page).getByRole('button', { name: 'Star', exact: true });
    await waitUntil(async () => (await star.getAttribute('title')) === 'Star 2 of 3. 1 item is already starred.', 'the tooltip');
    await matchScreenshot(page, 'library-bulk');
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    const items = await page.getByRole('menuitem').allInnerTexts();
    assert.match(items[0], /^Unstar\s*1 of 3$/);
    assert.match(items.at(-1), /^Delete\s*3 dictations$/);
    // Opened with the mouse, the focus stays on the trigger: Escape still closes it, and only it.
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    assert.equal(await page.locator('button.row[aria-checked="true"]').count(), 3, 'the pick is kept');
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    await page.getByRole('menuitem', { name: /^Unstar/ }).click();
    await page.locator('.toast', { hasText: 'Unstarred 1 item. 2 items aren\'t starred.' }).waitFor();
    await s.close();
  });

  test('a delete plan leaves out a capture still recording; a confirmed delete moves the selection', async () => {
    const entries = [entry({ id: 'a', kind: 'capture', title: 'A' }), entry({ id: 'b', kind: 'capture', title: 'B' }),
      entry({ id: 'c', kind: 'capture', title: 'C' })];
    const s = await openLibrary({ library: { entries, recording: ['c'] } });
    const { page, backend } = s;
    await pickAll(s);
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    await page.getByRole('menuitem', { name: /^Delete\s*2 of 3 captures/ }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Delete 2 captures?').waitFor();
    await dialog.getByText('Left out:').waitFor();
    await dialog.getByText('1 item is still being recorded. Stop the recording first.').waitFor();
    await dialog.getByRole('button', { name: 'Delete 2 items' }).click();
    await page.locator('.toast', { hasText: 'Deleted 2 items.' }).waitFor();
    assert.deepEqual(backend.commands('apply_bulk_action').at(-1).args, { ids: ['a', 'b'], action: { action: 'delete' } });
    await waitUntil(async () => (await page.locator('.row').count()) === 1, 'the reload');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('.row[aria-current="true"][data-id="c"]').waitFor();
    await s.close();
  });

  test('export with the picker cancelled ends quietly; transcribe with no eligible item says so', async () => {
    const entries = three().map((e) => ({ ...e, audio_present: false }));
    const s = await openLibrary({ view: 'Dictations', library: { entries } });
    const { page, backend } = s;
    await pickAll(s);
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    assert.equal(await page.getByRole('menuitem', { name: /^Transcribe/ }).isDisabled(), true);
    await page.keyboard.press('Escape');
    // The plan of a disabled item can still come back empty from the backend: it says there is nothing to do.
    backend.handlers.bulk_summary = () => ({ dictations: 3, captures: 0, star: { eligible: 2, excluded: [] }, unstar: { eligible: 1, excluded: [] },
      transcribe: { eligible: 3, excluded: [] }, retranscribe: { eligible: 0, excluded: [] }, export_audio: { eligible: 3, excluded: [] },
      delete_audio: { eligible: 0, excluded: [] }, delete: { eligible: 3, excluded: [] }, tags: [] });
    await page.locator('.row[data-id="a"]').click();
    await page.locator('.row[data-id="a"]').click();
    await page.clock.runFor(200);
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    await page.getByRole('menuitem', { name: /^Transcribe/ }).click();
    await page.getByRole('dialog').getByText('Nothing to transcribe').waitFor();
    await page.getByRole('dialog').getByText('None of the 3 items selected can take this action.').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    backend.handlers.plan_bulk_action = () => ({ eligible: ['a', 'b', 'c'], excluded: [], reasons: [], dictations: 3, captures: 0 });
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    await page.getByRole('menuitem', { name: /^Export audio/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Choose folder…' }).click();
    await waitUntil(() => backend.commands('export_bulk_audio').length === 1, 'the export');
    assert.equal(backend.commands('export_bulk_audio')[0].args.items[0].id, 'a');
    assert.match(backend.commands('export_bulk_audio')[0].args.items[0].name, /^2026-03-10 Dictation /);
    await page.clock.runFor(100);
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await page.locator('dialog[open]').count(), 0);
    await s.close();
  });

  test('a tag that some items carry reports success with the sentence; a second batch joins the panel', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: three().map((e) => ({ ...e, is_transcribed: false })),
      tags: [{ id: 't1', name: 'work' }], tagLinks: new Map([['a', new Set(['t1'])]]) } });
    const { page, backend } = s;
    await pickAll(s);
    await bar(page).getByRole('button', { name: 'Tags' }).click();
    await page.getByRole('option', { name: /work/ }).click();
    await page.locator('.toast', { hasText: 'Tagged work on 2 items. 1 item already has this tag.' }).waitFor();
    assert.equal(await page.locator('dialog[open]').count(), 0);
    await page.keyboard.press('Escape');
    for (const action of ['Transcribe', 'Transcribe']) {
      await page.clock.runFor(200);
      await bar(page).getByRole('button', { name: 'Actions' }).click();
      await page.getByRole('menuitem', { name: new RegExp(`^${action}`) }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Transcribe', exact: true }).click();
      await waitUntil(async () => (await page.locator('dialog[open]').count()) === 0, 'the chooser closes');
    }
    assert.equal(backend.commands('bulk_transcribe').length, 2);
    await page.getByRole('status', { name: 'Bulk transcription' }).getByText('Transcribing 6 items').waitFor();
    await s.close();
  });

  test('a plan answered after selection mode ended is dropped', async () => {
    const s = await openLibrary({ view: 'Dictations', library: { entries: three() } });
    const { page, backend } = s;
    await pickAll(s);
    let release;
    const held = new Promise((r) => (release = r));
    const plan = backend.handlers.plan_bulk_action;
    backend.handlers.plan_bulk_action = async (args) => { await held; return plan(args); };
    await bar(page).getByRole('button', { name: 'Actions' }).click();
    await page.getByRole('menuitem', { name: /^Delete\s*3 dictations/ }).click();
    await page.getByRole('button', { name: 'Done' }).click();
    release();
    await page.clock.runFor(100);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.locator('dialog[open]').count(), 0);
    await s.close();
  });
});
