// The update controls' state, one per section that shows them: a check that
// says what it found, and an install that ends only by a restart or a failure.
import { untrack } from 'svelte';
import { checkForUpdate, failureText, installUpdate, type UpdateInfo } from '../../shared/api';
import { isRecord } from '../../shared/payloads';
import { reveal } from './poll';

export class UpdateState {
  checking = $state(false);
  installing = $state(false);
  found: UpdateInfo | null = $state(null);
  status: string | null = $state(null);
  #alive = true;

  /** Asking a section to focus "updates" (again, each new token) shows the row and checks. Call while the section starts. */
  followFocus(focus: () => string | null, token: () => number, row: () => HTMLElement | undefined): void {
    $effect(() => {
      void token();
      if (focus() !== 'updates') return;
      untrack(() => {
        reveal(row());
        void this.check();
      });
    });
  }

  check = async (): Promise<void> => {
    if (this.checking) return;
    this.checking = true;
    this.status = 'Checking for updates…';
    try {
      const answer = await checkForUpdate();
      if (!this.#alive) return;
      this.found = isRecord(answer) && typeof answer.version === 'string' ? (answer as unknown as UpdateInfo) : null;
      this.status = this.found ? `Version ${this.found.version} is available.` : 'kelo is up to date.';
    } catch (error) {
      if (!this.#alive) return;
      this.status = `Could not check for updates: ${failureText(error)}`;
    } finally {
      this.checking = false;
    }
  };

  install = async (): Promise<void> => {
    if (this.installing) return;
    this.installing = true;
    this.status = 'Downloading and installing update…';
    try {
      await installUpdate();
    } catch (error) {
      if (!this.#alive) return;
      this.status = `Update failed: ${failureText(error)}`;
      this.installing = false;
    }
  };

  /** The section went away: late answers are dropped. */
  end(): void {
    this.#alive = false;
  }
}
