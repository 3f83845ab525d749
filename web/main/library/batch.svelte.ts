// The running bulk transcription: its jobs, their tally and the names of
// their items, followed through the job events; one for the page.
import { failureText, stopTranscriptionBatch, transcriptionBatch } from '../../shared/api';
import { toasts } from '../../shared/toasts.svelte';
import { finishedToast, tallyOf, type BatchTally } from './bulk';
import type { JobUpdate } from './rows';

export const BATCH_REFRESH_MS = 150;

export class TranscriptionBatch {
  jobIds: string[] = $state([]);
  verb: 'Transcribing' | 'Re-transcribing' = $state('Transcribing');
  tally: BatchTally | null = $state(null);
  names: Map<string, string> = $state.raw(new Map());
  stopping = $state(false);
  readonly active = $derived(this.jobIds.length > 0);
  readonly finished = $derived(this.tally !== null && this.tally.queued + this.tally.active === 0);

  #owned = new Set<string>();
  #lastState = new Map<string, string>();
  #timer: ReturnType<typeof setTimeout> | null = null;
  #seq = 0;

  start(jobIds: readonly string[], verb: 'Transcribing' | 'Re-transcribing', names: Map<string, string>): void {
    if (jobIds.length === 0) return;
    if (this.active && !this.finished) {
      this.jobIds = [...this.jobIds, ...jobIds.filter((id) => !this.jobIds.includes(id))];
      this.names = new Map([...this.names, ...names]);
      if (verb !== this.verb) this.verb = 'Transcribing';
    } else {
      this.jobIds = [...jobIds];
      this.names = new Map(names);
      this.verb = verb;
      this.tally = null;
      this.#owned.clear();
      this.#lastState.clear();
    }
    for (const id of jobIds) this.#owned.add(id);
    void this.refresh();
  }

  owns(jobId: string): boolean {
    return this.#owned.has(jobId);
  }

  observe(job: JobUpdate): void {
    if (!this.#owned.has(job.id) || this.#lastState.get(job.id) === job.state) return;
    this.#lastState.set(job.id, job.state);
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.refresh();
    }, BATCH_REFRESH_MS);
  }

  async refresh(): Promise<void> {
    if (!this.active) return;
    const seq = ++this.#seq;
    try {
      const t = tallyOf(await transcriptionBatch(this.jobIds));
      if (seq === this.#seq && t) this.#apply(t);
    } catch {
      // the next event asks again
    }
  }

  async stop(): Promise<void> {
    if (!this.active || this.stopping) return;
    this.stopping = true;
    const seq = ++this.#seq;
    try {
      const t = tallyOf(await stopTranscriptionBatch(this.jobIds));
      if (seq === this.#seq && t) this.#apply(t);
    } catch (error) {
      toasts.push(failureText(error), 'error');
    }
    this.stopping = false;
  }

  dismiss(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    this.#seq += 1;
    this.jobIds = [];
    this.tally = null;
    this.names = new Map();
    this.stopping = false;
    this.#owned.clear();
    this.#lastState.clear();
  }

  #apply(t: BatchTally): void {
    const wasFinished = this.finished;
    this.tally = t;
    if (!wasFinished && this.finished) {
      const { message, tone } = finishedToast(this.verb, t);
      toasts.push(message, tone);
    }
  }
}

export const batch = new TranscriptionBatch();
