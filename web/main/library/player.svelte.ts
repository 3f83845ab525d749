// One audio player per detail pane: decodes a WAV file given as Base64 with
// the page's audio API, plays, pauses and seeks it, and reports its time once
// per animation frame while playing. The last load wins.

export interface PlayerHost {
  createContext(): AudioContext;
  frame(tick: () => void): number;
  cancelFrame(handle: number): void;
}

const browserHost: PlayerHost = {
  createContext: () => new AudioContext(),
  frame: (tick) => requestAnimationFrame(tick),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
};

/** Standard Base64 text as bytes. */
export function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export class AudioPlayer {
  playing = $state(false);
  time = $state(0);
  duration = $state(0);
  readonly ended = $derived(this.duration > 0 && !this.playing && this.time >= this.duration);

  onEnded: () => void;
  #host: PlayerHost;
  #context: AudioContext | null = null;
  #buffer: AudioBuffer | null = null;
  #source: AudioBufferSourceNode | null = null;
  #startBase = 0;
  #frameRequest = 0;
  #loadSeq = 0;
  #disposed = false;

  constructor(onEnded: () => void = () => {}, host: PlayerHost = browserHost) {
    this.onEnded = onEnded;
    this.#host = host;
  }

  /** True when the buffer is ready; false when superseded or disposed. A decoding error of the current load is thrown. */
  async load(wavBase64: string): Promise<boolean> {
    this.unload();
    const seq = this.#loadSeq;
    if (this.#disposed) return false;
    if (!this.#context) {
      this.#context = this.#host.createContext();
      this.#context.suspend().catch(() => {});
    }
    let buffer: AudioBuffer;
    try {
      buffer = await this.#context.decodeAudioData(base64Bytes(wavBase64).buffer);
    } catch (error) {
      if (seq !== this.#loadSeq) return false;
      throw error;
    }
    if (seq !== this.#loadSeq) return false;
    this.#buffer = buffer;
    this.duration = buffer.duration;
    return true;
  }

  #position(): number {
    if (!this.#context) return this.time;
    return Math.min(this.duration, Math.max(0, this.#context.currentTime - this.#startBase));
  }

  #startAt(offset: number): void {
    const ctx = this.#context!;
    const source = ctx.createBufferSource();
    source.buffer = this.#buffer;
    source.connect(ctx.destination);
    source.onended = () => {
      if (this.#source !== source) return;
      this.#source = null;
      this.#stop();
      this.time = this.duration;
      this.onEnded();
    };
    this.#source = source;
    source.start(0, offset);
    this.#startBase = ctx.currentTime - offset;
    this.time = offset;
  }

  play(): void {
    if (!this.#context || !this.#buffer || this.playing) return;
    const offset = this.time >= this.duration ? 0 : this.time;
    this.#startAt(offset);
    this.playing = true;
    this.#context.resume().catch(() => {});
    const tick = () => {
      if (!this.playing) return;
      this.time = this.#position();
      this.#frameRequest = this.#host.frame(tick);
    };
    this.#frameRequest = this.#host.frame(tick);
  }

  pause(): void {
    if (!this.playing) return;
    this.time = this.#position();
    this.#stop();
  }

  seek(seconds: number): void {
    if (!this.#context || !this.#buffer) return;
    const s = Math.min(this.duration, Math.max(0, Number.isFinite(seconds) ? seconds : 0));
    if (this.playing) {
      this.#dropSource();
      this.#startAt(s);
    } else {
      this.time = s;
    }
  }

  unload(): void {
    this.#loadSeq += 1;
    this.#stop();
    this.#buffer = null;
    this.time = 0;
    this.duration = 0;
  }

  dispose(): void {
    this.unload();
    this.#disposed = true;
    this.#context?.close().catch(() => {});
    this.#context = null;
  }

  #dropSource(): void {
    const source = this.#source;
    this.#source = null;
    if (!source) return;
    source.onended = null;
    try {
      source.stop();
    } catch {
      // never started or already stopped
    }
    source.disconnect();
  }

  #stop(): void {
    this.#dropSource();
    if (this.#frameRequest) this.#host.cancelFrame(this.#frameRequest);
    this.#frameRequest = 0;
    this.playing = false;
    this.#context?.suspend().catch(() => {});
  }
}
