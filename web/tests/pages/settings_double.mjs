// The backend's settings-side commands for the settings page's tests: the
// whole document in its stored form, and the commands the sections call,
// answered from fields a test can change. Builds on makeBackend, whose
// save_settings checks every saved document.
import assert from 'node:assert/strict';
import { makeBackend } from './backend_double.mjs';
import { openPage, waitUntil } from './harness.mjs';

const textChain = () => [
  { artifacts: { enabled: true } },
  { filler: { enabled: true, words: ['um', 'uh'] } },
  { redundancy: { enabled: true } },
  { find_replace: { enabled: true, rules: [['voxel', 'kelo']] } },
  { vocabulary: { enabled: true, terms: ['Kubernetes'] } },
];
const audioChain = () => [
  { high_pass: { enabled: true, cutoff_hz: 80 } },
  { normalize: { enabled: true, target_dbfs: -20, noise_floor_dbfs: -50 } },
  { noise_gate: { enabled: false, threshold_dbfs: -50 } },
  { de_clip: { enabled: false } },
  { noise_suppress: { enabled: false } },
];

export function transcriptionProfile(fields = {}) {
  return { id: 'default', name: 'Default', audio_chain: audioChain(), model: 'base-en', prompt: null, text_chain: textChain(), hotkey: null, ...fields };
}

export function builtinCaptureProfiles() {
  return [
    { id: 'microphone', name: 'Microphone', sources: [{ source: 'microphone', label: null, device: null }], trigger: 'manual',
      policy: { transcribe_on_stop: true, processing_profile_id: null } },
    { id: 'microphone-system-audio', name: 'Microphone + system audio',
      sources: [{ source: 'microphone', label: null, device: null }, { source: 'system_output', label: null, device: null }],
      trigger: { detected: { clients: [], others: 'ignore', stop_after_ms: 30000 } },
      policy: { transcribe_on_stop: true, processing_profile_id: null } },
  ];
}

/** A whole settings document in the form settings.json stores it. */
export function fullSettings(fields = {}) {
  return {
    hotkey_toggle: 'Cmd+Shift+Space',
    hotkey_toggle_stash: 'follow_base',
    hotkey_push_to_talk: 'Ctrl+Alt+Space',
    hotkey_push_to_talk_stash: 'follow_base',
    default_mode: 'toggle',
    input_device: 'system_default',
    model: 'base-en',
    language: 'auto',
    filler: { enabled: true, words: ['um', 'uh'] },
    paste_at_cursor: true,
    capture_only: false,
    auto_stop_silence_ms: null,
    always_on_microphone: false,
    vault: {
      enabled: true,
      retention: {
        version: 2,
        transcripts: { dictations: 'forever', captures: 'forever' },
        audio: { dictations: { days: 30 }, captures: 'follow_item' },
        audio_coupled_to_text: { dictations: false, captures: false },
      },
      location: 'app_data',
    },
    captures: { profiles: builtinCaptureProfiles(), last_profile_id: null },
    launch_at_login: false,
    setup_finished: true,
    theme: 'system',
    interface_zoom: 100,
    live_transcription: false,
    profiles: [transcriptionProfile()],
    active_profile_id: 'default',
    ...fields,
  };
}

export function modelList() {
  return [
    { id: 'large-v3', display_name: 'Whisper Large v3', family: 'whisper', capabilities: { multilingual: true }, size_bytes: 1_600_000_000,
      installed: true, active: false, recommended: true, found_in: null, language_coverage: { probed: ['en', 'de', 'fr'] } },
    { id: 'base-en', display_name: 'Base English', family: 'whisper', capabilities: { multilingual: false }, size_bytes: 148_000_000,
      installed: true, active: true, recommended: false, found_in: null, language_coverage: { probed: ['en'] } },
    { id: 'parakeet-tdt', display_name: 'Parakeet TDT', family: 'parakeet', capabilities: { multilingual: true }, size_bytes: 75_000_000,
      installed: false, active: false, recommended: false, found_in: null, language_coverage: { claimed: 25 } },
    { id: 'sense', display_name: 'SenseVoice Small', family: 'sensevoice', capabilities: { multilingual: true }, size_bytes: 240_000_000,
      installed: false, active: false, recommended: false, found_in: '~/.cache/huggingface', language_coverage: { claimed: 99 } },
  ];
}

export function makeSettingsBackend({ settings = {}, state = {} } = {}) {
  const double = makeBackend({ settings: fullSettings(settings), state: { models: modelList(), ...state } });
  const s = double.state;
  Object.assign(s, {
    retentionCalls: [],
    preview: (policy) => ({ plan_id: `plan-${JSON.stringify(policy).length}`, items: 0, transcripts: 0, audio: 0 }),
    retentionAnswers: [], // answers of save_retention_policy in turn; when empty the policy is applied
    storage: { path: '~/.local/share/kelo', bytes: 1_234_000_000, notice: null },
    move: { kind: 'cancelled' },
    apps: [
      { id: 'us.zoom.Zoom', name: 'Zoom', using_audio: true },
      { id: 'com.slack.Slack', name: 'Slack', using_audio: false },
      { id: 'org.mozilla.firefox', name: 'Firefox', using_audio: false },
    ],
    template: transcriptionProfile({ id: 'template', name: 'Template' }),
    stash: null, // (doc) => resolution; null derives "bound" from the stored forms
    capabilities: { system_output: true, microphone: true, exclude_self: false, minimum_os: null, unavailable_reason: null },
    ...state,
  });
  Object.assign(double.handlers, {
    resolve_stash_hotkeys: ({ settings: doc }) => s.stash?.(doc) ?? {
      toggle: stashOf(doc.hotkey_toggle_stash, doc.hotkey_toggle),
      push_to_talk: stashOf(doc.hotkey_push_to_talk_stash, doc.hotkey_push_to_talk),
    },
    preview_retention: ({ policy }) => s.preview(policy),
    save_retention_policy: ({ policy, planId }) => {
      s.retentionCalls.push({ policy, planId });
      const next = s.retentionAnswers.shift();
      if (typeof next === 'string') throw next;
      if (next && next.kind === 'changed') return next;
      s.settings.vault.retention = structuredClone(policy);
      return next ?? { kind: 'applied' };
    },
    vault_storage: () => s.storage,
    change_vault_location: () => s.move,
    default_profile_template: () => s.template,
    call_detection: () => ({ apps: s.apps, unavailable_reason: null }),
    archive_qualities: () => ({ choices: ['voice', 'high_fidelity', 'lossless'], default: 'voice' }),
    builtin_capture_profiles: () => builtinCaptureProfiles(),
    set_active_model: ({ id }) => {
      for (const m of s.models) m.active = m.id === id;
      return null;
    },
    delete_model: ({ id }) => {
      const m = s.models.find((x) => x.id === id);
      if (m) m.installed = false;
      return null;
    },
    cancel_download: () => null,
    run_setup: () => null,
    capture_capabilities: () => s.capabilities,
  });
  return double;
}

function stashOf(stored, base) {
  if (stored === 'cleared') return { kind: 'cleared' };
  if (stored && typeof stored === 'object') return { kind: 'bound', accelerator: stored.custom };
  const parts = base.split('+');
  const extra = parts.includes('Alt') ? 'Shift' : 'Alt';
  return { kind: 'bound', accelerator: [...parts.slice(0, -1), extra, parts.at(-1)].join('+') };
}

/** Holds every save_settings answer until the returned function is called. */
export function holdSaves(backend) {
  let release;
  const gate = new Promise((r) => (release = r));
  const save = backend.handlers.save_settings;
  backend.handlers.save_settings = async (args) => {
    await gate;
    return save(args);
  };
  return release;
}

/** Opens the main window at a settings section; close() also checks that every save was a whole-document edit. */
export async function openSettings(section, initial = {}, options = {}) {
  const double = makeSettingsBackend(initial);
  const s = await openPage('/', { handlers: double.handlers, ...options });
  await s.listening('navigate');
  await s.emit('navigate', { view: 'settings', section, focus: initial.focus ?? null });
  await s.page.locator(`.pane[data-section="${section}"] .settings-section`).waitFor();
  const close = s.close;
  return {
    ...s,
    state: double.state,
    pane: s.page.locator('.pane'),
    /** Waits for the next accepted save and answers the paths it changed. */
    async saved(count) {
      await waitUntil(() => double.state.saved.length >= count, `save number ${count}`);
      return double.state.changes[count - 1];
    },
    async close() {
      assert.deepEqual(double.state.violations, [], 'every save was a whole document with the stored retention');
      await close();
    },
  };
}
