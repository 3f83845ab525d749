// The waveform's level scale, geometry and seek keys, and the audio player's
// states over a stand-in audio context.
import { describe, expect, test } from 'vitest';
import { AudioPlayer, base64Bytes, type PlayerHost } from '../../main/library/player.svelte';
import { barLevel, colourOf, playheadX, seekFraction, seekKey, waveBarHeight, waveBars } from '../../main/library/waveform';

describe('bar levels', () => {
  test.each([
    [1.0, 40, 36],
    [2.0, 40, 36],
    [0.004, 40, 2],
    [0.001, 40, 2],
    [0, 40, 2],
    [-0.5, 40, 2],
    [Number.NaN, 40, 2],
  ])('peak %d at height %d → %d px', (peak, height, px) => expect(waveBarHeight(peak, height)).toBeCloseTo(px, 9));
  test.each([
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [1, 1],
    [10 ** (-24 / 20), 0.5],
    [10 ** (-60 / 20), 0],
  ])('peak %d → level %d', (peak, level) => expect(barLevel(peak)).toBeCloseTo(level, 9));
});

test('bars take their colour from where their middle lies against the playhead', () => {
  const bars = waveBars([1, 1, 1, 1], 40, 20, 0.5);
  expect(bars.map((b) => [b.x, b.width, b.played])).toEqual([[0, 9, true], [10, 9, true], [20, 9, false], [30, 9, false]]);
  expect(waveBars([1, 1], 1, 20, 1).every((b) => b.width === 1)).toBe(true);
  expect(waveBars([], 100, 20, 0)).toEqual([]);
});

test('the playhead stays inside the canvas', () => {
  expect(playheadX(0, 100)).toBe(0);
  expect(playheadX(0.5, 100)).toBe(49.25);
  expect(playheadX(1, 100)).toBe(98.5);
});

describe('seeking', () => {
  test.each([
    ['ArrowRight', 0.98, 1],
    ['ArrowRight', 0.5, 0.55],
    ['ArrowLeft', 0.02, 0],
    ['ArrowLeft', 0.5, 0.45],
    ['ArrowUp', 0.5, null],
  ])('%s at %d → %s', (key, progress, to) => {
    const got = seekKey(key, progress);
    if (to === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(to, 9);
  });
  test('clicks are clamped to the element', () => {
    expect(seekFraction(150, 100, 200)).toBe(0.25);
    expect(seekFraction(50, 100, 200)).toBe(0);
    expect(seekFraction(400, 100, 200)).toBe(1);
    expect(seekFraction(100, 100, 0)).toBe(0);
  });
});

test('colours fall back when the property is empty', () => {
  expect(colourOf(' 240 8% 32% ', 'x')).toBe('hsl(240 8% 32%)');
  expect(colourOf('', 'hsl(240 7% 85%)')).toBe('hsl(240 7% 85%)');
});

test('Base64 decodes to the bytes', () => {
  expect([...base64Bytes('UklGRg==')]).toEqual([82, 73, 70, 70]);
});

// --- the player over a stand-in context --------------------------------------
class FakeSource {
  buffer: unknown = null;
  onended: (() => void) | null = null;
  started: number | null = null;
  stopped = false;
  connect() {}
  disconnect() {}
  start(_when: number, offset: number) { this.started = offset; }
  stop() { this.stopped = true; }
}

class FakeContext {
  currentTime = 0;
  sources: FakeSource[] = [];
  state = 'running';
  decodes: { resolve: (b: unknown) => void; reject: (e: unknown) => void }[] = [];
  destination = {};
  suspend() { this.state = 'suspended'; return Promise.resolve(); }
  resume() { this.state = 'running'; return Promise.resolve(); }
  close() { this.state = 'closed'; return Promise.resolve(); }
  createBufferSource() { const s = new FakeSource(); this.sources.push(s); return s; }
  decodeAudioData() { return new Promise((resolve, reject) => this.decodes.push({ resolve, reject })); }
}

function fixture() {
  const ctx = new FakeContext();
  const frames: (() => void)[] = [];
  let ends = 0;
  const host: PlayerHost = {
    createContext: () => ctx as unknown as AudioContext,
    frame: (tick) => frames.push(tick),
    cancelFrame: () => {},
  };
  const player = new AudioPlayer(() => ends++, host);
  const last = () => ctx.sources[ctx.sources.length - 1];
  const loaded = async (duration: number) => {
    const p = player.load('UklGRg==');
    await Promise.resolve();
    ctx.decodes[ctx.decodes.length - 1].resolve({ duration });
    return p;
  };
  return { ctx, player, frames, last, loaded, ends: () => ends };
}

describe('player', () => {
  test('the context is suspended when created; play resumes it and ticks follow the context clock', async () => {
    const f = fixture();
    expect(await f.loaded(10)).toBe(true);
    expect(f.ctx.state).toBe('suspended');
    expect(f.player.duration).toBe(10);
    f.player.play();
    expect(f.ctx.state).toBe('running');
    f.ctx.currentTime = 2.5;
    f.frames.shift()!();
    expect(f.player.time).toBe(2.5);
    f.player.pause();
    expect(f.player.playing).toBe(false);
    expect(f.last().stopped).toBe(true);
    expect(f.ctx.state).toBe('suspended');
  });

  test('play after the end starts again at 0, and the end calls onEnded once', async () => {
    const f = fixture();
    await f.loaded(4);
    f.player.play();
    f.ctx.currentTime = 4;
    f.last().onended!();
    expect(f.ends()).toBe(1);
    expect(f.player.time).toBe(4);
    expect(f.player.ended).toBe(true);
    f.player.play();
    expect(f.last().started).toBe(0);
  });

  test('seek while paused moves only the time; seek while playing restarts the source there', async () => {
    const f = fixture();
    await f.loaded(10);
    f.player.seek(3);
    expect(f.player.time).toBe(3);
    expect(f.player.playing).toBe(false);
    expect(f.ctx.sources).toHaveLength(0);
    f.player.play();
    expect(f.last().started).toBe(3);
    const first = f.last();
    f.player.seek(99);
    expect(first.stopped).toBe(true);
    expect(f.last().started).toBe(10);
    first.onended?.();
    expect(f.ends()).toBe(0);
  });

  test('a load started before a newer one answers false and leaves the newer buffer', async () => {
    const f = fixture();
    const older = f.player.load('UklGRg==');
    const newer = f.player.load('UklGRg==');
    await Promise.resolve();
    f.ctx.decodes[1].resolve({ duration: 7 });
    expect(await newer).toBe(true);
    f.ctx.decodes[0].resolve({ duration: 3 });
    expect(await older).toBe(false);
    expect(f.player.duration).toBe(7);
  });

  test('a decoding error of the current load reaches the caller; a superseded one does not', async () => {
    const f = fixture();
    const older = f.player.load('UklGRg==');
    const current = f.player.load('UklGRg==');
    await Promise.resolve();
    f.ctx.decodes[0].reject(new Error('stale'));
    expect(await older).toBe(false);
    f.ctx.decodes[1].reject(new Error('Unable to decode audio data'));
    await expect(current).rejects.toThrow('Unable to decode audio data');
  });

  test('after dispose no load succeeds and the context is closed', async () => {
    const f = fixture();
    await f.loaded(2);
    f.player.dispose();
    expect(f.ctx.state).toBe('closed');
    expect(await f.player.load('UklGRg==')).toBe(false);
    expect(f.player.duration).toBe(0);
  });
});
