// The page's one copy of the settings document: loaded from the backend,
// saved back whole, reloaded whenever the backend says it changed. Views show
// `current`, which is always a document the backend returned. Saves run one
// after the other, each replayed onto the document the previous one left, so
// that two quick edits both stay.
import { failureText, getSettings, onSettingsChanged, saveRetentionPolicy, saveSettings, type Settings } from '../../shared/api';
import { toasts } from '../../shared/toasts.svelte';
import { rebase } from './rebase';

export interface RetentionOutcome { kind: string; [key: string]: unknown }

/** Follows the document's theme: "light"/"dark" force a palette, "system" removes the attribute. */
export function applyTheme(theme: unknown, root: HTMLElement = document.documentElement): void {
  const wanted = theme === 'light' || theme === 'dark' ? theme : null;
  const now = root.getAttribute('data-theme');
  if (wanted === null) {
    if (now !== null) root.removeAttribute('data-theme');
  } else if (now !== wanted) {
    root.setAttribute('data-theme', wanted);
  }
}

export class SettingsStore {
  current: Settings | null = $state(null);
  loadError: string | null = $state(null);
  saveError: string | null = $state(null);
  #noticeShown = false;

  reload = async (): Promise<void> => {
    try {
      const reply = await getSettings();
      this.current = reply.settings;
      this.loadError = null;
      if (typeof document !== 'undefined') applyTheme(reply.settings?.theme);
      if (!this.#noticeShown) {
        this.#noticeShown = true;
        if (reply.notice !== null && reply.notice !== undefined) toasts.push(String(reply.notice), 'warning', 0);
      }
    } catch (error) {
      this.loadError = failureText(error);
    }
  };

  // The end of the last queued save (with its reload).
  #saving: Promise<unknown> = Promise.resolve();

  /** Runs `work` after every save queued before it has finished and reloaded. */
  #queue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.#saving.then(work);
    this.#saving = run.catch(() => {});
    return run;
  }

  save = (next: Settings): Promise<boolean> => {
    // The section built `next` from the document shown now; by the time this
    // save's turn comes an earlier save may have changed it.
    const base = this.current === null ? null : ($state.snapshot(this.current) as Settings);
    const edited = $state.snapshot(next) as Settings;
    return this.#queue(async () => {
      const latest = this.current === null ? null : ($state.snapshot(this.current) as Settings);
      const doc = base !== null && latest !== null ? (rebase(base, edited, latest) as Settings) : edited;
      try {
        await saveSettings(doc);
      } catch (error) {
        this.saveError = failureText(error);
        return false;
      }
      this.saveError = null;
      await this.reload();
      return true;
    });
  };

  saveRetention = (policy: unknown, planId: string): Promise<RetentionOutcome | null> =>
    this.#queue(async () => {
      let outcome: RetentionOutcome;
      try {
        outcome = (await saveRetentionPolicy(policy, planId)) as RetentionOutcome;
      } catch (error) {
        this.saveError = failureText(error);
        return null;
      }
      this.saveError = null;
      if (outcome?.kind !== 'changed') await this.reload();
      return outcome;
    });

  mirrorActiveModel = (id: string): void => {
    const doc = this.current;
    if (!doc) return;
    const profiles = Array.isArray(doc.profiles) ? doc.profiles : [];
    const active = profiles.find((p) => p && p.id === doc.active_profile_id);
    if (doc.model === id && (!active || active.model === undefined || active.model === id)) return;
    this.current = {
      ...doc,
      model: id,
      profiles: profiles.map((p) => (p && p.id === doc.active_profile_id ? { ...p, model: id } : p)),
    };
  };

  /** First load, then a reload on every "settings-changed"; answers the unsubscribe function. */
  start = (): (() => void) => {
    void this.reload();
    let stopped = false;
    let unlisten: (() => void) | null = null;
    onSettingsChanged(() => void this.reload())
      .then((u) => {
        if (stopped) u();
        else unlisten = u;
      })
      .catch(() => {});
    return () => {
      stopped = true;
      unlisten?.();
    };
  };
}

export const settingsStore = new SettingsStore();

/** A copy of the document with some fields replaced: edits always send the whole document. */
export function withFields(doc: Settings, fields: Partial<Settings>): Settings {
  return { ...($state.snapshot(doc) as Settings), ...fields };
}

/** A plain deep copy of the document, for edits of nested fields. */
export function cloneDoc(doc: Settings): Settings {
  return structuredClone($state.snapshot(doc)) as Settings;
}
