// The settings store: loads, saves whole documents, keeps `current` when a
// save fails, shows the load notice once, and follows the theme.
import { beforeEach, describe, expect, test, vi } from 'vitest';

const api = vi.hoisted(() => ({
  getSettings: vi.fn(),
  saveSettings: vi.fn(),
  saveRetentionPolicy: vi.fn(),
  onSettingsChanged: vi.fn(),
}));
vi.mock('../../shared/api', async () => {
  const bridge = await vi.importActual<typeof import('../../shared/bridge')>('../../shared/bridge');
  return { ...api, failureText: bridge.failureText };
});

import { toasts } from '../../shared/toasts.svelte';
import { applyTheme, SettingsStore, withFields } from '../../main/settings/store.svelte';

class FakeRoot {
  attrs = new Map<string, string>();
  writes = 0;
  getAttribute(n: string) { return this.attrs.get(n) ?? null; }
  setAttribute(n: string, v: string) { this.writes++; this.attrs.set(n, v); }
  removeAttribute(n: string) { this.writes++; this.attrs.delete(n); }
}

let stored: Record<string, unknown>;
beforeEach(() => {
  vi.clearAllMocks();
  for (const t of toasts.items) toasts.dismiss(t.id);
  stored = { theme: 'system', paste_at_cursor: true, hotkey_toggle: 'Cmd+Shift+Space' };
  api.getSettings.mockImplementation(async () => ({ settings: structuredClone(stored), notice: null }));
  api.saveSettings.mockImplementation(async (doc: Record<string, unknown>) => {
    if (doc.hotkey_toggle === '') throw 'toggle hotkey must not be empty';
    stored = { ...doc, normalised: true };
    return null;
  });
});

describe('SettingsStore', () => {
  test('a save sends the whole document, then shows what the backend stored', async () => {
    const store = new SettingsStore();
    await store.reload();
    const next = withFields(store.current!, { paste_at_cursor: false });
    expect(await store.save(next)).toBe(true);
    expect(api.saveSettings).toHaveBeenCalledWith({ theme: 'system', paste_at_cursor: false, hotkey_toggle: 'Cmd+Shift+Space' });
    expect(store.current).toEqual({ ...next, normalised: true });
    expect(store.saveError).toBeNull();
  });

  test('a refused save keeps current and holds the message verbatim until a good save', async () => {
    const store = new SettingsStore();
    await store.reload();
    const before = store.current;
    expect(await store.save(withFields(store.current!, { hotkey_toggle: '' }))).toBe(false);
    expect(store.current).toBe(before);
    expect(store.saveError).toBe('toggle hotkey must not be empty');
    expect(await store.save(withFields(store.current!, { hotkey_toggle: 'F5' }))).toBe(true);
    expect(store.saveError).toBeNull();
  });

  test('a failed load keeps the last document and reports the failure text', async () => {
    const store = new SettingsStore();
    await store.reload();
    api.getSettings.mockRejectedValueOnce(new Error('kelo is shutting down'));
    await store.reload();
    expect(store.loadError).toBe('kelo is shutting down');
    expect(store.current).toEqual(stored);
    await store.reload();
    expect(store.loadError).toBeNull();
  });

  test('the load notice shows once, as a lasting warning', async () => {
    vi.useFakeTimers();
    api.getSettings.mockImplementation(async () => ({ settings: stored, notice: 'Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.' }));
    const store = new SettingsStore();
    await store.reload();
    await store.reload();
    await store.save(withFields(store.current!, {}));
    vi.advanceTimersByTime(60_000);
    expect(toasts.items.map((t) => [t.message, t.tone])).toEqual([
      ['Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.', 'warning'],
    ]);
    vi.useRealTimers();
  });

  test('start loads and reloads on every settings-changed', async () => {
    let changed: () => void = () => {};
    const unlisten = vi.fn();
    api.onSettingsChanged.mockImplementation(async (h: () => void) => { changed = h; return unlisten; });
    const store = new SettingsStore();
    const stop = store.start();
    await vi.waitFor(() => expect(store.current).not.toBeNull());
    stored = { ...stored, theme: 'dark' };
    changed();
    await vi.waitFor(() => expect(store.current?.theme).toBe('dark'));
    stop();
    expect(unlisten).toHaveBeenCalled();
  });

  test('a retention save reloads unless the outcome is "changed"', async () => {
    const store = new SettingsStore();
    api.saveRetentionPolicy.mockResolvedValueOnce({ kind: 'changed' });
    expect(await store.saveRetention({ days: 1 }, 'p1')).toEqual({ kind: 'changed' });
    expect(api.getSettings).not.toHaveBeenCalled();
    api.saveRetentionPolicy.mockResolvedValueOnce({ kind: 'unchanged' });
    await store.saveRetention({ days: 1 }, 'p2');
    expect(api.getSettings).toHaveBeenCalledTimes(1);
    api.saveRetentionPolicy.mockRejectedValueOnce('Retention changed without an exact preview plan.');
    expect(await store.saveRetention({}, 'p3')).toBeNull();
    expect(store.saveError).toBe('Retention changed without an exact preview plan.');
  });

  test('mirroring a model switch changes the local copy and its active profile only', async () => {
    stored = { model: 'a', active_profile_id: 'p2', profiles: [{ id: 'p1', model: 'a' }, { id: 'p2', model: 'a' }] };
    const store = new SettingsStore();
    await store.reload();
    const before = store.current;
    store.mirrorActiveModel('a');
    expect(store.current).toBe(before);
    store.mirrorActiveModel('b');
    expect(store.current).toEqual({ model: 'b', active_profile_id: 'p2', profiles: [{ id: 'p1', model: 'a' }, { id: 'p2', model: 'b' }] });
    expect(api.saveSettings).not.toHaveBeenCalled();
  });
});

describe('theme', () => {
  test('light and dark force the attribute, system removes it, and nothing is rewritten needlessly', () => {
    const root = new FakeRoot();
    const el = root as unknown as HTMLElement;
    applyTheme('dark', el);
    expect(root.getAttribute('data-theme')).toBe('dark');
    applyTheme('dark', el);
    expect(root.writes).toBe(1);
    applyTheme('light', el);
    expect(root.getAttribute('data-theme')).toBe('light');
    applyTheme('system', el);
    expect(root.getAttribute('data-theme')).toBeNull();
    applyTheme('system', el);
    applyTheme(undefined, el);
    expect(root.writes).toBe(3);
  });
});
