// The main window's library state: the list of the library view with its
// search, tag filter, selection and picks, the counts, tags, models and
// transcription jobs, loaded from the backend and kept current by its events.
import {
  bulkSummary, callDetection, failureText, libraryCounts, listModels, listRecordings, listTags, listTranscriptionJobs,
  watchDictationResult, watchLibraryChanged, watchModelChanged, watchTranscriptionJob,
} from '../../shared/api';
import { isRecord } from '../../shared/payloads';
import { toasts } from '../../shared/toasts.svelte';
import type { LibraryView } from '../navigation';
import { batch } from './batch.svelte';
import { summaryOf, type BulkSummary } from './bulk';
import {
  countsOf, entriesOf, jobOf, modelsOf, pick, pickedInOrder, reselect, tagsOf, extend,
  type JobUpdate, type LibraryCounts, type LibraryEntry, type ModelRecord, type TagUsage,
} from './rows';

export const LIST_DELAY_MS = 120;
export const JOB_RELOAD_DELAY_MS = 250;
export const SUMMARY_DELAY_MS = 120;
// A take is stored while its result is shown: the list looks a little later.
export const RESULT_RELOAD_DELAY_MS = 250;

export function kindsOf(view: LibraryView): string[] {
  if (view === 'dictations') return ['dictation'];
  if (view === 'captures') return ['capture'];
  return [];
}

export class LibraryState {
  view: LibraryView = $state('captures');
  entries: LibraryEntry[] = $state.raw([]);
  loaded = $state(false);
  listError: string | null = $state(null);
  counts: LibraryCounts = $state({ dictations: 0, captures: 0, starred: 0 });
  viewTags: TagUsage[] = $state.raw([]);
  allTags: TagUsage[] = $state.raw([]);
  activeTagId: string | null = $state(null);
  models: ModelRecord[] = $state.raw([]);
  appNames: { id: string; name: string }[] = $state.raw([]);
  appNamesFetched = false;
  queryByView: Record<LibraryView, string> = $state({ captures: '', dictations: '', starred: '' });
  selectedByView: Record<LibraryView, string | null> = $state({ captures: null, dictations: null, starred: null });
  jobs: Map<string, JobUpdate> = $state.raw(new Map());
  selecting = $state(false);
  picked: Set<string> = $state.raw(new Set());
  anchor: string | null = $state(null);
  summary: BulkSummary | null = $state.raw(null);
  summaryCurrent = $state(false);
  detailRefresh = $state(0);

  readonly query = $derived(this.queryByView[this.view]);
  readonly selectedId = $derived(this.selectedByView[this.view]);
  readonly ids = $derived(this.entries.map((e) => e.id));
  readonly pickedIds = $derived(pickedInOrder(this.ids, this.picked));
  readonly activeTag = $derived(this.viewTags.find((t) => t.id === this.activeTagId) ?? null);

  #listTimer: ReturnType<typeof setTimeout> | null = null;
  #jobTimer: ReturnType<typeof setTimeout> | null = null;
  #summaryTimer: ReturnType<typeof setTimeout> | null = null;
  #resultTimer: ReturnType<typeof setTimeout> | null = null;
  #listSeq = 0;
  #tagSeq = 0;
  #summarySeq = 0;
  #stopped = false;

  /** Loads what the page needs once and subscribes to jobs and models; answers the stop function. */
  start(): () => void {
    this.#stopped = false;
    void this.loadModels();
    void this.loadCounts();
    listTranscriptionJobs()
      .then((v) => {
        const map = new Map<string, JobUpdate>();
        if (Array.isArray(v)) for (const j of v.map(jobOf)) if (j) map.set(j.recording_id, j);
        this.jobs = map;
      })
      .catch(() => (this.jobs = new Map()));
    const stopJobs = watchTranscriptionJob((p) => this.onJob(p));
    const stopModels = watchModelChanged(() => void this.loadModels());
    const stopResults = watchDictationResult(() => this.onDictationResult());
    // A library that opens during the run (its drive is back) lists what it holds.
    const stopLibrary = watchLibraryChanged(() => {
      void this.loadCounts();
      void this.loadTags();
      this.scheduleList();
    });
    return () => {
      stopLibrary();
      this.#stopped = true;
      stopJobs();
      stopModels();
      stopResults();
      for (const t of [this.#listTimer, this.#jobTimer, this.#summaryTimer, this.#resultTimer]) if (t) clearTimeout(t);
    };
  }

  // --- changes from the page ---------------------------------------------------

  setView(view: LibraryView): void {
    const changed = view !== this.view;
    this.view = view;
    if (changed) {
      this.selecting = false;
      this.#clearPick();
    }
    this.scheduleList();
    void this.loadTags();
  }

  setQuery(text: string): void {
    if (text === this.queryByView[this.view]) return;
    this.queryByView = { ...this.queryByView, [this.view]: text };
    this.#clearPick();
    this.scheduleList();
  }

  setTag(id: string | null): void {
    if (id === this.activeTagId) return;
    this.activeTagId = id;
    this.#clearPick();
    this.scheduleList();
  }

  select(id: string | null): void {
    this.selectedByView = { ...this.selectedByView, [this.view]: id };
  }

  toggleSelecting(): void {
    this.selecting = !this.selecting;
    if (!this.selecting) this.#clearPick();
    else this.refreshSummary();
  }

  pickRow(id: string, shift: boolean): void {
    const next = pick(this.ids, { picked: this.picked, anchor: this.anchor }, id, shift);
    this.picked = next.picked;
    this.anchor = next.anchor;
    this.refreshSummary();
  }

  extendTo(from: string, to: string): void {
    const next = extend(this.ids, { picked: this.picked, anchor: this.anchor }, from, to);
    this.picked = next.picked;
    this.anchor = next.anchor;
    this.refreshSummary();
  }

  selectAll(): void {
    this.selecting = true;
    this.picked = new Set(this.ids);
    this.refreshSummary();
  }

  /** Escape in selection mode: clears the pick, or leaves selection when nothing is picked. */
  escape(): void {
    if (this.picked.size > 0) {
      this.picked = new Set();
      this.refreshSummary();
    } else {
      this.toggleSelecting();
    }
  }

  clearPick(): void {
    this.picked = new Set();
    this.refreshSummary();
  }

  #clearPick(): void {
    this.picked = new Set();
    this.anchor = null;
    this.refreshSummary();
  }

  // --- loads ---------------------------------------------------------------------

  /** A list load 120 ms from now; a newer change cancels the pending one. */
  scheduleList(): void {
    if (this.#listTimer) clearTimeout(this.#listTimer);
    this.#listTimer = setTimeout(() => {
      this.#listTimer = null;
      void this.loadList();
    }, LIST_DELAY_MS);
  }

  async loadList(): Promise<void> {
    // The sidebar's counts change with what the list shows (a new take, a
    // finished capture): they are read again with every list.
    void this.loadCounts();
    const seq = ++this.#listSeq;
    const view = this.view;
    try {
      const answer = await listRecordings(this.queryByView[view], view === 'starred', kindsOf(view),
        this.activeTagId ? [this.activeTagId] : []);
      if (seq !== this.#listSeq || this.#stopped) return;
      const entries = entriesOf(answer);
      this.entries = entries;
      this.listError = null;
      const present = new Set(entries.map((e) => e.id));
      if ([...this.picked].some((id) => !present.has(id))) {
        this.picked = new Set([...this.picked].filter((id) => present.has(id)));
        this.refreshSummary();
      }
      let selected = this.selectedByView[view];
      if (selected !== null && !present.has(selected)) selected = null;
      if (selected === null && entries.length > 0) selected = entries[0].id;
      if (selected !== this.selectedByView[view]) this.selectedByView = { ...this.selectedByView, [view]: selected };
      if (!this.appNamesFetched && entries.some((e) => e.started_by_app)) {
        this.appNamesFetched = true;
        callDetection()
          .then((v) => {
            if (isRecord(v) && Array.isArray(v.apps)) {
              this.appNames = v.apps.filter(isRecord).filter((a) => typeof a.id === 'string' && typeof a.name === 'string')
                .map((a) => ({ id: a.id as string, name: a.name as string }));
            }
          })
          .catch(() => {});
      }
    } catch (error) {
      if (seq !== this.#listSeq || this.#stopped) return;
      this.listError = failureText(error);
    }
    this.loaded = true;
  }

  async loadTags(): Promise<void> {
    const seq = ++this.#tagSeq;
    const view = this.view;
    try {
      const [mine, all] = await Promise.all([listTags(kindsOf(view), view === 'starred'), listTags()]);
      if (seq !== this.#tagSeq) return;
      this.viewTags = tagsOf(mine);
      this.allTags = tagsOf(all);
    } catch {
      if (seq !== this.#tagSeq) return;
      this.viewTags = [];
      this.allTags = [];
    }
    if (this.activeTagId !== null && !this.viewTags.some((t) => t.id === this.activeTagId)) this.setTag(null);
  }

  async loadCounts(): Promise<void> {
    try {
      this.counts = countsOf(await libraryCounts());
    } catch {
      this.counts = { dictations: 0, captures: 0, starred: 0 };
    }
  }

  async loadModels(): Promise<void> {
    try {
      this.models = modelsOf(await listModels());
    } catch {
      this.models = [];
    }
  }

  /** After a detail pane changed its item: list, tags and counts at once. */
  refresh(): void {
    void this.loadList();
    void this.loadTags();
  }

  /** After a detail pane deleted its item: the reload selects the first entry. */
  deleted(): void {
    this.select(null);
    this.refresh();
  }

  /** After a bulk action: the selection moves past removed ids, removed ids leave the pick. */
  applied(changed: readonly string[], removed: readonly string[]): void {
    const gone = new Set(removed);
    if (gone.size > 0) {
      const next = reselect(this.ids, this.selectedId, gone);
      if (next !== this.selectedId) this.select(next);
      this.picked = new Set([...this.picked].filter((id) => !gone.has(id)));
    }
    if (this.selectedId !== null && changed.includes(this.selectedId)) this.detailRefresh += 1;
    this.refresh();
    this.refreshSummary();
  }

  /** After a capture finished. */
  captureFinished(): void {
    void this.loadList();
    this.refreshSummary(true);
  }

  /** A take ended: its new entry shows without a change of view (list, tags and counts). */
  onDictationResult(): void {
    if (this.#resultTimer) clearTimeout(this.#resultTimer);
    this.#resultTimer = setTimeout(() => {
      this.#resultTimer = null;
      if (this.#stopped) return;
      this.refresh();
      void this.loadCounts();
    }, RESULT_RELOAD_DELAY_MS);
  }

  // --- jobs ------------------------------------------------------------------------

  onJob(payload: unknown): void {
    const job = jobOf(payload);
    if (!job) return;
    const before = this.jobs.get(job.recording_id);
    const map = new Map(this.jobs);
    const owned = batch.owns(job.id);
    if (job.state === 'done') {
      map.delete(job.recording_id);
      if (!owned) toasts.push('Transcription complete.', 'success');
      if (this.#jobTimer) clearTimeout(this.#jobTimer);
      this.#jobTimer = setTimeout(() => {
        this.#jobTimer = null;
        void this.loadList();
        void this.loadTags();
      }, JOB_RELOAD_DELAY_MS);
    } else if (job.state === 'canceled') {
      if (before?.id === job.id) map.delete(job.recording_id);
    } else {
      map.set(job.recording_id, job);
    }
    this.jobs = map;
    batch.observe(job);
    if (owned && (job.state === 'done' || job.state === 'failed') && job.recording_id === this.selectedId) {
      this.detailRefresh += 1;
    }
    if (this.selecting && before?.state !== job.state) this.refreshSummary(true);
  }

  // --- the bulk summary -------------------------------------------------------------

  /** Facts about the pick, 120 ms after its last change; only the newest answer counts. */
  refreshSummary(keepCurrent = false): void {
    if (this.#summaryTimer) clearTimeout(this.#summaryTimer);
    this.#summaryTimer = null;
    const seq = ++this.#summarySeq;
    if (!keepCurrent) this.summaryCurrent = false;
    if (!this.selecting || this.picked.size === 0) {
      this.summary = null;
      this.summaryCurrent = false;
      return;
    }
    this.#summaryTimer = setTimeout(() => {
      this.#summaryTimer = null;
      bulkSummary(this.pickedIds)
        .then((v) => {
          if (seq !== this.#summarySeq) return;
          this.summary = summaryOf(v);
          this.summaryCurrent = this.summary !== null;
        })
        .catch(() => {
          if (seq !== this.#summarySeq) return;
          this.summary = null;
          this.summaryCurrent = false;
        });
    }, SUMMARY_DELAY_MS);
  }
}

export const library = new LibraryState();
