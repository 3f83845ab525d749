// A stand-in for the backend's library and capture commands: entries, tags,
// jobs, captures with their audio windows, and bulk actions, kept in a state
// a test can read and change. `withLibrary` adds them to a backend double;
// `openLibrary` opens the main page on one.
import { openPage } from './harness.mjs';
import { makeBackend } from './backend_double.mjs';

export const DAY = 86_400_000;
// 14:30 UTC on 10 March 2026, the pages' clock in the browser tests.
export const NOW = Date.UTC(2026, 2, 10, 14, 30);

export function entry(fields = {}) {
  return {
    id: 'd1',
    kind: 'dictation',
    title: null,
    created_at: NOW - 60_000,
    duration_ms: 4_000,
    is_starred: false,
    raw_transcript: 'hello there',
    cleaned_transcript: 'Hello there.',
    is_transcribed: true,
    model_used: 'base-en',
    version_profile_id: null,
    trigger: null,
    capture_profile_id: null,
    started_by_app: null,
    audio_present: true,
    ...fields,
  };
}

/** n dictations, one a minute back from now, each with a short distinct text. */
export function manyEntries(n, kind = 'dictation') {
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    out[i] = entry({ id: `e${i}`, kind, created_at: NOW - i * 3_600_000, cleaned_transcript: `Item ${i}`, raw_transcript: `item ${i}` });
  }
  return out;
}

/** A 16-bit mono WAV of `ms` milliseconds of a quiet tone at `rate`, as Base64. */
export function wavBase64(ms, rate = 8000) {
  const frames = Math.max(1, Math.round((ms * rate) / 1000));
  const buf = Buffer.alloc(44 + frames * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + frames * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) buf.writeInt16LE(Math.round(800 * Math.sin(i / 8)), 44 + i * 2);
  return buf.toString('base64');
}

const matches = (e, query) => {
  const words = query.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  const text = `${e.title ?? ''} ${e.cleaned_transcript}`.toLowerCase();
  return words.every((w) => text.includes(w));
};

export function withLibrary(double, initial = {}) {
  const state = double.state;
  Object.assign(state, {
    entries: [],
    tags: [], // {id, name}
    tagLinks: new Map(), // recording id → Set of tag ids
    jobs: [],
    captures: new Map(), // id → CaptureDetail
    versions: new Map(), // id → versions
    apps: [],
    offers: { profiles: [], default_profile_id: null },
    capabilities: { system_output: true, microphone: true },
    status: { id: null, elapsed_ms: 0, alert: null },
    ...initial,
  });
  const usage = (tagId, pool) => pool.filter((e) => state.tagLinks.get(e.id)?.has(tagId)).length;
  const tagList = (pool) => state.tags
    .map((t) => ({ id: t.id, name: t.name, usage_count: usage(t.id, pool) }))
    .filter((t) => t.usage_count > 0)
    .sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
  const find = (id) => {
    const e = state.entries.find((x) => x.id === id);
    if (!e) throw 'That recording no longer exists.';
    return e;
  };
  Object.assign(double.handlers, {
    list_recordings: ({ query, starred, kinds, tagIds }) => state.entries.filter((e) =>
      (kinds.length === 0 || kinds.includes(e.kind)) && (!starred || e.is_starred)
      && tagIds.every((t) => state.tagLinks.get(e.id)?.has(t)) && (!query.trim() || matches(e, query))),
    library_counts: () => ({
      dictations: state.entries.filter((e) => e.kind === 'dictation').length,
      captures: state.entries.filter((e) => e.kind === 'capture').length,
      starred: state.entries.filter((e) => e.is_starred).length,
    }),
    list_tags: ({ kinds, starred }) => tagList(state.entries.filter((e) =>
      (kinds.length === 0 || kinds.includes(e.kind)) && (!starred || e.is_starred))),
    get_recording_tags: ({ id }) => tagList(state.entries).filter((t) => state.tagLinks.get(id)?.has(t.id)),
    add_recording_tag: ({ id, name }) => {
      const clean = name.trim().replace(/\s+/g, ' ');
      if (!clean) throw 'A tag needs a name.';
      let tag = state.tags.find((t) => t.name.toLowerCase() === clean.toLowerCase());
      if (!tag) state.tags.push((tag = { id: `t${state.tags.length + 1}`, name: clean }));
      if (!state.tagLinks.has(id)) state.tagLinks.set(id, new Set());
      state.tagLinks.get(id).add(tag.id);
      return null;
    },
    remove_recording_tag: ({ id, tagId }) => {
      state.tagLinks.get(id)?.delete(tagId);
      return null;
    },
    list_transcription_jobs: () => state.jobs,
    call_detection: () => ({ apps: state.apps, unavailable_reason: null }),
    set_recording_starred: ({ id, starred }) => {
      find(id).is_starred = starred;
      return null;
    },
    delete_recording: ({ id }) => {
      find(id);
      state.entries = state.entries.filter((e) => e.id !== id);
      return null;
    },
    delete_recording_audio: ({ id }) => {
      find(id).audio_present = false;
      return null;
    },
    get_recording_audio: ({ id }) => {
      const e = find(id);
      if (!e.audio_present) throw 'The audio for this recording is gone. Its transcript is what is left.';
      return { peaks: Array.from({ length: 60 }, (_, i) => Math.abs(Math.sin(i / 5))), wav_base64: wavBase64(Math.min(e.duration_ms, 3000)) };
    },
    list_recording_versions: ({ id }) => state.versions.get(id) ?? [],
    restore_version: ({ id, versionId }) => {
      const list = state.versions.get(id) ?? [];
      if (!list.some((v) => v.id === versionId)) throw 'That version no longer exists.';
      for (const v of list) v.is_current = v.id === versionId;
      return null;
    },
    copy_to_clipboard: () => null,
    retranscribe_recording: ({ id }) => {
      const list = state.versions.get(id) ?? [];
      list.push({ id: `v${list.length + 1}`, kind: 're-transcribe', created_at: NOW, model_used: 'base-en', profile_name: 'Default',
        raw_transcript: 'again', cleaned_transcript: 'Again.', is_current: true });
      state.versions.set(id, list);
      return null;
    },
    enqueue_transcription: () => null,
    capture_capabilities: () => state.capabilities,
    capture_status: () => state.status,
    capture_offers: () => state.offers,
    start_capture: () => null,
    stop_capture: () => null,
    stop_dictation: () => null,
    get_capture: ({ id }) => {
      const c = state.captures.get(id);
      if (!c) throw 'That recording no longer exists.';
      return c;
    },
    get_capture_audio: ({ id, trackId, startMs }) => {
      const c = state.captures.get(id);
      if (!c) throw 'That recording no longer exists.';
      const windowMs = state.windowMs ?? 300_000;
      const start = Math.min(Math.max(0, startMs), c.duration_ms);
      const len = Math.max(0, Math.min(windowMs, c.duration_ms - start));
      return { window_start_ms: start, window_ms: len, wav_base64: wavBase64(len, state.wavRate ?? 8000), track: trackId };
    },
    transcribe_capture: () => null,
    reclean_capture: () => null,
    copy_capture_transcript: () => null,
    export_capture_audio: () => true,
    export_capture_segments: () => true,
    set_capture_title: ({ id, title }) => {
      find(id).title = title === '' ? null : title;
      const c = state.captures.get(id);
      if (c) c.title = title;
      return null;
    },
    bulk_summary: ({ ids }) => {
      const picked = ids.map((id) => state.entries.find((e) => e.id === id)).filter(Boolean);
      const count = (ok, reason) => {
        const eligible = picked.filter(ok).length;
        const left = picked.length - eligible;
        return { eligible, excluded: left > 0 ? [{ reason, count: left }] : [] };
      };
      const tags = state.tags.map((t) => ({ id: t.id, name: t.name,
        carried: picked.filter((e) => state.tagLinks.get(e.id)?.has(t.id)).length })).filter((t) => t.carried > 0);
      return {
        dictations: picked.filter((e) => e.kind === 'dictation').length,
        captures: picked.filter((e) => e.kind === 'capture').length,
        star: count((e) => !e.is_starred, 'already_starred'),
        unstar: count((e) => e.is_starred, 'not_starred'),
        transcribe: count((e) => !e.is_transcribed && e.audio_present, 'already_transcribed'),
        retranscribe: count((e) => e.is_transcribed && e.audio_present, 'not_transcribed'),
        export_audio: count((e) => e.audio_present, 'audio_removed'),
        delete_audio: count((e) => e.audio_present, 'audio_removed'),
        delete: count((e) => !state.recording?.includes(e.id), 'still_recording'),
        tags,
      };
    },
    plan_bulk_action: ({ ids, action }) => {
      const rules = {
        transcribe: [(e) => !e.is_transcribed && e.audio_present, (e) => (e.audio_present ? 'already_transcribed' : 'audio_removed')],
        retranscribe: [(e) => e.is_transcribed && e.audio_present, (e) => (e.audio_present ? 'not_transcribed' : 'audio_removed')],
        export_audio: [(e) => e.audio_present, () => 'audio_removed'],
        delete_audio: [(e) => e.audio_present, () => 'audio_removed'],
        delete: [(e) => !state.recording?.includes(e.id), () => 'still_recording'],
      }[action.action];
      const picked = ids.map((id) => state.entries.find((e) => e.id === id)).filter(Boolean);
      const eligible = picked.filter(rules[0]);
      const reasons = new Map();
      for (const e of picked.filter((x) => !rules[0](x))) reasons.set(rules[1](e), (reasons.get(rules[1](e)) ?? 0) + 1);
      return {
        eligible: eligible.map((e) => e.id), excluded: [],
        reasons: [...reasons].map(([reason, count]) => ({ reason, count })),
        dictations: eligible.filter((e) => e.kind === 'dictation').length, captures: eligible.filter((e) => e.kind === 'capture').length,
      };
    },
    apply_bulk_action: ({ ids, action }) => {
      const outcomes = ids.map((id) => {
        const e = state.entries.find((x) => x.id === id);
        if (!e) return { id, outcome: { status: 'skipped', reason: 'missing' } };
        const links = state.tagLinks.get(id) ?? new Set();
        state.tagLinks.set(id, links);
        switch (action.action) {
          case 'star': if (e.is_starred) return { id, outcome: { status: 'skipped', reason: 'already_starred' } }; e.is_starred = true; break;
          case 'unstar': if (!e.is_starred) return { id, outcome: { status: 'skipped', reason: 'not_starred' } }; e.is_starred = false; break;
          case 'add_tag': {
            let tag = state.tags.find((t) => t.name.toLowerCase() === action.name.toLowerCase());
            if (!tag) state.tags.push((tag = { id: `t${state.tags.length + 1}`, name: action.name }));
            if (links.has(tag.id)) return { id, outcome: { status: 'skipped', reason: 'already_tagged' } };
            links.add(tag.id);
            break;
          }
          case 'remove_tag': if (!links.delete(action.tag_id)) return { id, outcome: { status: 'skipped', reason: 'not_tagged' } }; break;
          case 'delete_audio': e.audio_present = false; break;
          case 'delete': state.entries = state.entries.filter((x) => x.id !== id); break;
          default: throw 'transcription and export are not changes to the library\'s rows';
        }
        return { id, outcome: { status: 'done' } };
      });
      return { outcomes, done: outcomes.filter((o) => o.outcome.status === 'done').length };
    },
    bulk_transcribe: ({ ids }) => {
      state.nextJob = (state.nextJob ?? 0) + ids.length;
      return { report: { outcomes: ids.map((id) => ({ id, outcome: { status: 'done' } })), done: ids.length, skipped: 0, failed: 0 },
        job_ids: ids.map((_, i) => `job${state.nextJob - ids.length + i}`) };
    },
    transcription_batch: ({ jobIds }) => state.tally ?? { queued: jobIds.length, active: 0, succeeded: 0, failed: 0, canceled: 0, failures: [] },
    stop_transcription_batch: ({ jobIds }) => ({ queued: 0, active: 0, succeeded: 0, failed: 0, canceled: jobIds.length, failures: [] }),
    export_bulk_audio: () => null,
    delete_capture_audio: ({ id }) => {
      const c = state.captures.get(id);
      if (c) c.tracks = c.tracks.map((t) => ({ ...t, has_audio: false }));
      find(id).audio_present = false;
      return null;
    },
  });
  return double;
}

/**
 * A script that answers list_recordings inside the page with n generated
 * dictations (the call still reaches the backend double, which records it):
 * a list of that size is too large to carry through the test binding quickly.
 */
export function inPageList(n) {
  return `(() => {
    const kelo = window.webkit.messageHandlers.kelo;
    const post = kelo.postMessage;
    const now = ${NOW};
    let answer = null;
    kelo.postMessage = (message) => {
      if (message.command !== 'list_recordings') return post(message);
      return post(message).then(() => {
        // Like the shell, each answer is a fresh value made from the JSON text.
        if (message.args.kinds.includes('capture')) return [];
        if (answer === null) {
          const parts = new Array(${n});
          for (let i = 0; i < parts.length; i++) {
            parts[i] = '{"id":"e' + i + '","kind":"dictation","title":null,"created_at":' + (now - i * 3600000)
              + ',"duration_ms":4000,"is_starred":false,"raw_transcript":"item ' + i + '","cleaned_transcript":"Item ' + i
              + '","is_transcribed":true,"model_used":"base-en","version_profile_id":null,"trigger":null,'
              + '"capture_profile_id":null,"started_by_app":null,"audio_present":true}';
          }
          answer = '[' + parts.join(',') + ']';
        }
        return JSON.parse(answer);
      });
    };
  })();`;
}

/** The main page on a library double, in the view named by `initial.view`. */
export async function openLibrary(initial = {}, options = {}) {
  const double = withLibrary(makeBackend({ settings: { setup_finished: true, ...initial.settings } }), initial.library);
  const s = await openPage('/', { handlers: double.handlers, ...options });
  // Timers move only when the test moves them: typing pauses are exact.
  await s.page.clock.pauseAt((await s.page.evaluate(() => Date.now())) + 1000);
  await s.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  if (initial.view) await s.page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: initial.view }).click();
  await s.page.clock.runFor(200);
  return { ...s, state: double.state };
}

