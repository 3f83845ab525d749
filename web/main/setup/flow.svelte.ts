// The state of the first-run setup that outlives a single step: the step,
// the model list with transfers and failures, the scan and the choice.
import {
  failureText, listModels, preselectedModel, scanForModels, type ModelArrival, type ModelEntry, type ModelProgress,
} from '../../shared/api';
import { toasts } from '../../shared/toasts.svelte';
import { isProgress, TRANSFER_PHASES, type Step } from './model_text';

export interface Chosen { id: string; how: ModelArrival; place: string | null }

export class SetupFlowState {
  step: Step = $state('welcome');
  models: ModelEntry[] = $state([]);
  progress: Record<string, ModelProgress> = $state({});
  failures: Record<string, string> = $state({});
  chosen: Chosen | null = $state(null);
  preselected: string | null = $state(null);
  scan: { state: 'running' | 'done' | 'failed'; error: string } = $state({ state: 'running', error: '' });
  #scanned = false;
  #userSelected = false;

  loadModels = async (): Promise<void> => {
    try {
      const list = await listModels();
      if (Array.isArray(list)) this.models = list.filter((m) => m && typeof m.id === 'string');
    } catch (error) {
      toasts.push(`Couldn't load the models: ${failureText(error)}`, 'error');
    }
  };

  select(id: string): void {
    this.#userSelected = true;
    this.preselected = id;
  }

  /** The first time the model step shows: scan this computer and ask for a preselection. */
  enterModelStep(): void {
    if (this.#scanned) return;
    this.#scanned = true;
    this.scan = { state: 'running', error: '' };
    scanForModels()
      .then(() => (this.scan = { state: 'done', error: '' }))
      .catch((error) => (this.scan = { state: 'failed', error: failureText(error) }))
      .finally(() => void this.loadModels());
    if (this.preselected === null) {
      preselectedModel()
        .then((id) => {
          if (typeof id === 'string' && !this.#userSelected && this.preselected === null) this.preselected = id;
        })
        .catch(() => {});
    }
  }

  /** Scans this computer again and reloads the list: a file put in place by hand shows up. */
  rescan = async (): Promise<void> => {
    this.scan = { state: 'running', error: '' };
    try {
      await scanForModels();
      this.scan = { state: 'done', error: '' };
    } catch (error) {
      this.scan = { state: 'failed', error: failureText(error) };
    }
    await this.loadModels();
  };

  onProgress(payload: unknown): void {
    if (!isProgress(payload)) return;
    const p: ModelProgress = { ...payload, downloaded: payload.downloaded ?? 0, total: payload.total ?? 0, error: payload.error ?? null };
    if (TRANSFER_PHASES.has(p.phase)) {
      this.progress = { ...this.progress, [p.id]: p };
      if (p.id in this.failures) {
        const { [p.id]: _, ...rest } = this.failures;
        this.failures = rest;
      }
      return;
    }
    const { [p.id]: _, ...rest } = this.progress;
    this.progress = rest;
    if (p.phase === 'error') {
      this.failures = { ...this.failures, [p.id]: p.error || 'The download failed.' };
      toasts.push(`Couldn't get the model: ${p.error || 'unknown error'}`, 'error');
    }
    void this.loadModels();
  }

  transferring(id: string | null | undefined): boolean {
    return !!id && id in this.progress;
  }
}
