// The bridge over the shell's script message handler.
import { beforeAll, describe, expect, test, vi } from 'vitest';

type Post = (m: { command: string; args: Record<string, unknown> }) => Promise<unknown>;
const post = vi.fn<Post>();
let bridge: typeof import('../../shared/bridge');

beforeAll(async () => {
  const g = globalThis as unknown as { window: unknown };
  g.window = Object.assign(globalThis, { webkit: { messageHandlers: { kelo: { postMessage: post } } } });
  bridge = await import('../../shared/bridge');
});

describe('invoke', () => {
  test('sends the name and one argument object, and answers the value the shell made of the JSON', async () => {
    post.mockResolvedValueOnce({ name: 'kelo', version: '0.1.1-alpha' });
    await expect(bridge.invoke('app_info')).resolves.toEqual({ name: 'kelo', version: '0.1.1-alpha' });
    expect(post).toHaveBeenLastCalledWith({ command: 'app_info', args: {} });
    post.mockResolvedValueOnce(null);
    await expect(bridge.invoke('stop_capture', { profileId: null })).resolves.toBeNull();
  });

  test('a string answer is used as it arrives, whatever it looks like', async () => {
    // The shell answers "granted" (JSON text "\"granted\"") as the string granted:
    // parsing it again would fail, and text that looks like JSON must stay text.
    for (const answer of ['granted', 'downloading', 'whisper-large-v3-turbo-q5_k_m', '', '{"a":1}', '42', 'null']) {
      post.mockResolvedValueOnce(answer);
      await expect(bridge.invoke('accessibility_status')).resolves.toBe(answer);
    }
    post.mockResolvedValueOnce(undefined);
    await expect(bridge.invoke('open_settings')).resolves.toBeNull();
  });

  test('reactive proxies travel as plain copies that the shell can clone', async () => {
    post.mockResolvedValueOnce(null);
    await bridge.invoke('save_settings', new Proxy({ settings: new Proxy({ theme: 'dark' }, {}) }, {}));
    const sent = post.mock.lastCall![0];
    expect(() => structuredClone(sent)).not.toThrow();
    expect(sent).toEqual({ command: 'save_settings', args: { settings: { theme: 'dark' } } });
  });

  test('rejects with the failure text, whatever form it came in', async () => {
    for (const reason of ['Command nope not found', new Error('Command nope not found'), { message: 'Command nope not found' }]) {
      post.mockRejectedValueOnce(reason);
      await expect(bridge.invoke('nope')).rejects.toThrow(/^Command nope not found$/);
    }
  });
});

describe('listen', () => {
  test('delivers named events to their handlers as the values the shell parsed, until unlisten', async () => {
    post.mockResolvedValue(null);
    const seen: unknown[] = [];
    const unlisten = await bridge.listen('pill-state', (p) => seen.push(p));
    expect(post).toHaveBeenLastCalledWith({ command: 'plugin:event|listen', args: { event: 'pill-state', handler: expect.any(Number) } });
    const deliver = (globalThis as unknown as { __keloEvent: (n: unknown, p: unknown) => void }).__keloEvent;
    deliver('pill-state', 'armed');
    deliver('pill-state', '{"looks":"like JSON"}');
    deliver('other', 'x');
    deliver(7, 'x');
    deliver('pill-state', { a: [1, 2] });
    deliver('pill-state', undefined);
    unlisten();
    unlisten();
    deliver('pill-state', 'idle');
    expect(seen).toEqual(['armed', '{"looks":"like JSON"}', { a: [1, 2] }, null]);
    expect(post.mock.calls.filter(([m]) => m.command === 'plugin:event|unlisten')).toHaveLength(1);
  });

  test('a failed subscription leaves no handler behind', async () => {
    post.mockRejectedValueOnce('Command plugin:event|listen not allowed by ACL');
    const seen: unknown[] = [];
    await expect(bridge.listen('navigate', (p) => seen.push(p))).rejects.toThrow('not allowed by ACL');
    (globalThis as unknown as { __keloEvent: (n: string, p: unknown) => void }).__keloEvent('navigate', {});
    expect(seen).toEqual([]);
  });
});
