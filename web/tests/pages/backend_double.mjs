// A stateful stand-in for the backend's commands, enough for the main page:
// it keeps the settings document, records every saved document and answers
// the setup flow's questions from fields a test can change.
export function settingsDocument(fields = {}) {
  return {
    setup_finished: false,
    model: 'base-en',
    theme: 'system',
    paste_at_cursor: true,
    launch_at_login: false,
    hotkey_toggle: 'Cmd+Shift+Space',
    hotkey_push_to_talk: 'Ctrl+Alt+Space',
    hotkey_toggle_stash: 'follow_base',
    hotkey_push_to_talk_stash: 'follow_base',
    input_device: 'system_default',
    active_profile_id: 'default',
    profiles: [{ id: 'default', name: 'Default', model: 'base-en' }],
    ...fields,
  };
}

// The desktop_session answer of an X11 session (fields override it).
export function desktopSession(fields = {}) {
  return { kind: 'x11', keystrokes: 'native', clipboard: 'native', shortcuts: 'native', notices: [],
    shortcut_command: null, ...fields };
}

// A Wayland session whose compositor lets kelo type only through the desktop
// portal, not allowed yet (the permission rows offer it: no notice says so
// again); with `clipboard`, the portal lends its clipboard too (a compositor
// without clipboard control).
export function portalKeysSession({ clipboard = false } = {}) {
  return desktopSession({ kind: 'wayland', keystrokes: 'portal', clipboard: clipboard ? 'portal' : 'native' });
}

export function catalog() {
  return [
    { id: 'large', display_name: 'Large multilingual', size_bytes: 1_620_000_000, installed: false, active: false, downloading: false,
      found_in: null, featured_rank: 2, shown_first: true, badges: [], language_coverage: { claimed: 99 } },
    { id: 'base-en', display_name: 'Base English', size_bytes: 148_000_000, installed: false, active: false, downloading: false,
      found_in: null, featured_rank: 1, shown_first: true, badges: [{ kind: 'recommended' }], language_coverage: { claimed: 1 } },
    { id: 'tiny', display_name: 'Tiny', size_bytes: 78_000_000, installed: true, active: false, downloading: false,
      found_in: null, featured_rank: null, shown_first: false, badges: [{ kind: 'installed' }], language_coverage: { probed: ['de'] } },
    { id: 'found', display_name: 'Found copy', size_bytes: 480_000_000, installed: false, active: false, downloading: false,
      found_in: 'the Hugging Face cache', featured_rank: null, shown_first: false,
      badges: [{ kind: 'found', place: 'the Hugging Face cache' }], language_coverage: { probed: ['en', 'de', 'fr'] } },
  ];
}

export function makeBackend(initial = {}) {
  const state = {
    settings: settingsDocument(initial.settings),
    notice: null,
    saved: [],
    changes: [], // per accepted save: the paths where it differs from the stored document
    violations: [], // saves the backend would not take as a whole-document edit
    models: catalog(),
    mic: 'not_determined',
    acc: 'denied',
    notif: 'not_requested',
    microphones: ['USB Mic', 'Built-in Audio'],
    refuse: null, // (doc) => failure text or null
    update: null,
    // What desktop_session answers: an X11 session that allows everything.
    session: desktopSession(),
    ...initial.state,
  };
  const handlers = {
    get_settings: () => ({ settings: structuredClone(state.settings), notice: state.notice }),
    save_settings: ({ settings }) => {
      const problem = checkWholeSave(state.settings, settings);
      if (problem) {
        state.violations.push(problem);
        throw problem;
      }
      const refusal = state.refuse?.(settings);
      if (refusal) throw refusal;
      state.changes.push(changedPaths(state.settings, settings));
      state.settings = structuredClone(settings);
      state.saved.push(structuredClone(settings));
      return null;
    },
    list_models: () => state.models,
    scan_for_models: () => [],
    preselected_model: () => 'base-en',
    choose_model: ({ id }) => {
      state.settings.model = id;
      const m = state.models.find((x) => x.id === id);
      if (m?.installed) return 'ready';
      if (m?.found_in) return 'importing';
      if (m) m.downloading = true;
      return 'downloading';
    },
    pick_model_file: () => ({ kind: 'cancelled' }),
    download_model: () => null,
    microphone_access: () => state.mic,
    request_microphone: () => state.mic,
    desktop_session: () => structuredClone(state.session),
    accessibility_status: () => state.acc,
    request_accessibility: () => state.acc,
    notification_status: () => ({ status: state.notif, last_submission_error: null }),
    request_notifications: () => ({ status: state.notif, last_submission_error: null }),
    list_microphones: () => state.microphones,
    start_setup_meter: () => null,
    stop_setup_meter: () => null,
    ask_for_system_audio: () => null,
    open_privacy_pane: () => null,
    open_notifications_settings: () => null,
    finish_setup: () => {
      state.settings.setup_finished = true;
      return null;
    },
    check_for_update: () => state.update,
    install_update: () => { throw 'Failed to download and install update: <b>connection reset</b>'; },
    open_settings: () => null,
    app_info: () => ({ name: 'kelo', version: '0.1.1-alpha', state: 'idle' }),
  };
  return { state, handlers };
}

/** The paths ("a.b.0.c") where two JSON values differ; a whole value that is added or removed counts once. */
export function changedPaths(before, after, prefix = '') {
  const isObject = (v) => typeof v === 'object' && v !== null;
  if (!isObject(before) || !isObject(after) || Array.isArray(before) !== Array.isArray(after)) {
    return JSON.stringify(before) === JSON.stringify(after) ? [] : [prefix || '.'];
  }
  const keys = [...new Set([...Object.keys(before), ...Object.keys(after)])];
  return keys.flatMap((k) => {
    const path = prefix ? `${prefix}.${k}` : k;
    if (!(k in before) || !(k in after)) return [path];
    return changedPaths(before[k], after[k], path);
  });
}

/**
 * What the backend refuses of a page's save: a document that lacks a field
 * of the stored one (a partial document), or one whose retention differs
 * (retention changes only through its preview and plan).
 */
export function checkWholeSave(stored, next) {
  if (typeof next !== 'object' || next === null || Array.isArray(next)) return 'not a settings document';
  const missing = Object.keys(stored).filter((k) => !(k in next));
  if (missing.length) return `a partial document: ${missing.join(', ')} missing`;
  if (JSON.stringify(stored.vault?.retention) !== JSON.stringify(next.vault?.retention)) {
    return 'Retention changed without an exact preview plan. Reopen Library settings and apply it there.';
  }
  return null;
}
