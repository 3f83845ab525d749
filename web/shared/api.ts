// The backend's commands and events as the pages use them: one wrapper per
// command (a direct call with the command's camelCase argument keys) and one
// per event.
import { invoke, listen, subscribe, type Unlisten } from './bridge';

export { invoke, listen, subscribe, failureText, startDragging, type Unlisten } from './bridge';

/** The settings document as stored (snake_case keys); the pages read a few fields. */
export type Settings = Record<string, unknown> & {
  model?: string;
  setup_finished?: boolean;
  paste_at_cursor?: boolean;
  launch_at_login?: boolean;
  hotkey_toggle?: string;
  hotkey_push_to_talk?: string;
  input_device?: 'system_default' | { named: string };
  theme?: string;
  active_profile_id?: string;
  profiles?: { id: string; model?: string; [key: string]: unknown }[];
};
export interface SettingsReply { settings: Settings; notice: string | null }
export interface AppInfo { name: string; version: string; state: string }
export type StashSlot =
  | { kind: 'bound'; accelerator: string }
  | { kind: 'taken'; accelerator: string; taken_by: string }
  | { kind: 'cleared' };
export interface StashResolution { toggle: StashSlot; push_to_talk: StashSlot }
export interface ModelBadge { kind: string; place?: string }
export interface ModelEntry {
  id: string;
  display_name: string;
  size_bytes: number;
  installed: boolean;
  active: boolean;
  downloading: boolean;
  found_in: string | null;
  featured_rank: number | null;
  shown_first: boolean;
  recommended?: boolean;
  badges: ModelBadge[];
  language_coverage: { probed: string[] } | { claimed: number } | null;
  /** Whether this build can fetch the model (absent: it can). */
  downloadable?: boolean;
  /** Where the model's file goes in kelo's models folder. */
  model_file?: string | null;
  [key: string]: unknown;
}
export type ModelArrival = 'ready' | 'importing' | 'downloading';
export type PickedModelFile = { kind: 'installed'; id: string } | { kind: 'refused'; reason: string } | { kind: 'cancelled' };
export interface NotificationStatus { status: string; last_submission_error: string | null }
export interface UpdateInfo { version: string; current_version?: string; date?: string; body?: string | null }
export interface ModelProgress { id: string; phase: string; downloaded: number; total: number; error: string | null }
export interface Navigation { view: string; section: string | null; focus: string | null }
export interface LiveMeter { kind: string; samples: number[] }
export interface DictationResult { outcome: string; text: string }
export interface PillConfig { stop: string; profile: string; queued_profile: string | null }

/** The identifiers of the two built-in capture profiles. */
export const BUILTIN_CAPTURE_PROFILE_IDS = ['microphone', 'microphone-system-audio'] as const;


export function appInfo(): Promise<AppInfo> {
  return invoke<AppInfo>('app_info');
}

export function getSettings(): Promise<SettingsReply> {
  return invoke<SettingsReply>('get_settings');
}

export function saveSettings(settings: Settings): Promise<unknown> {
  return invoke<unknown>('save_settings', { settings });
}

export function previewRetention(policy: unknown): Promise<unknown> {
  return invoke<unknown>('preview_retention', { policy });
}

export function saveRetentionPolicy(policy: unknown, planId: string): Promise<unknown> {
  return invoke<unknown>('save_retention_policy', { policy, planId });
}

export function heldRetention(): Promise<unknown> {
  return invoke<unknown>('held_retention');
}

export function confirmHeldRetention(planId: string): Promise<unknown> {
  return invoke<unknown>('confirm_held_retention', { planId });
}

export function keepHeldRetention(planId: string): Promise<unknown> {
  return invoke<unknown>('keep_held_retention', { planId });
}

export function unsavedTakes(): Promise<unknown> {
  return invoke<unknown>('unsaved_takes');
}

export function resolveStashHotkeys(settings: Settings): Promise<StashResolution> {
  return invoke<StashResolution>('resolve_stash_hotkeys', { settings });
}

export function defaultProfileTemplate(): Promise<unknown> {
  return invoke<unknown>('default_profile_template');
}

export function listMicrophones(): Promise<string[]> {
  return invoke<string[]>('list_microphones');
}

export function accessibilityStatus(): Promise<string> {
  return invoke<string>('accessibility_status');
}

// Which layer serves each desktop service in this session: the session's
// own ("native"), the desktop portal once the user allows it, XWayland in
// its place, or none; with what the user is told.
export type DesktopLayer = 'native' | 'portal' | 'xwayland' | 'none';
export interface DesktopSession {
  kind: 'x11' | 'wayland';
  keystrokes: DesktopLayer;
  clipboard: DesktopLayer;
  shortcuts: DesktopLayer;
  notices: string[];
  shortcut_command: string | null;
  // Where the desktop's portal binds the chords: its keys for each, and
  // whether it has a dialog of its own for changing them.
  shortcut_triggers?: Record<string, string>;
  shortcut_dialog?: boolean;
}

export function desktopSession(): Promise<DesktopSession> {
  return invoke<DesktopSession>('desktop_session');
}

// Opens the desktop's own dialog for the keys of kelo's shortcuts.
export function openShortcutDialog(): Promise<null> {
  return invoke<null>('open_shortcut_dialog');
}

export function requestAccessibility(): Promise<string> {
  return invoke<string>('request_accessibility');
}

export function listModels(): Promise<ModelEntry[]> {
  return invoke<ModelEntry[]>('list_models');
}

export function downloadModel(id: string): Promise<unknown> {
  return invoke<unknown>('download_model', { id });
}

export function cancelDownload(id: string): Promise<unknown> {
  return invoke<unknown>('cancel_download', { id });
}

export function setActiveModel(id: string): Promise<unknown> {
  return invoke<unknown>('set_active_model', { id });
}

export function deleteModel(id: string): Promise<unknown> {
  return invoke<unknown>('delete_model', { id });
}

export function scanForModels(): Promise<{ id: string; place: string }[]> {
  return invoke<{ id: string; place: string }[]>('scan_for_models');
}

export function preselectedModel(): Promise<string | null> {
  return invoke<string | null>('preselected_model');
}

export function chooseModel(id: string): Promise<ModelArrival> {
  return invoke<ModelArrival>('choose_model', { id });
}

export function pickModelFile(): Promise<PickedModelFile> {
  return invoke<PickedModelFile>('pick_model_file');
}

export function microphoneAccess(): Promise<string> {
  return invoke<string>('microphone_access');
}

export function requestMicrophone(): Promise<string> {
  return invoke<string>('request_microphone');
}

export function openPrivacyPane(pane: string): Promise<unknown> {
  return invoke<unknown>('open_privacy_pane', { pane });
}

export function askForSystemAudio(): Promise<unknown> {
  return invoke<unknown>('ask_for_system_audio');
}

export function startSetupMeter(): Promise<unknown> {
  return invoke<unknown>('start_setup_meter');
}

export function stopSetupMeter(): Promise<unknown> {
  return invoke<unknown>('stop_setup_meter');
}

export function finishSetup(): Promise<unknown> {
  return invoke<unknown>('finish_setup');
}

export function runSetup(): Promise<unknown> {
  return invoke<unknown>('run_setup');
}

export function listRecordings(query: string, starred: boolean, kinds: string[] = [], tagIds: string[] = []): Promise<unknown> {
  return invoke<unknown>('list_recordings', { query, starred, kinds, tagIds });
}

export function libraryCounts(): Promise<unknown> {
  return invoke<unknown>('library_counts');
}

export function listTags(kinds: string[] = [], starred: boolean = false): Promise<unknown> {
  return invoke<unknown>('list_tags', { kinds, starred });
}

export function getRecordingTags(id: string): Promise<unknown> {
  return invoke<unknown>('get_recording_tags', { id });
}

export function addRecordingTag(id: string, name: string): Promise<unknown> {
  return invoke<unknown>('add_recording_tag', { id, name });
}

export function removeRecordingTag(id: string, tagId: string): Promise<unknown> {
  return invoke<unknown>('remove_recording_tag', { id, tagId });
}

export function getRecordingAudio(id: string): Promise<unknown> {
  return invoke<unknown>('get_recording_audio', { id });
}

export function setRecordingStarred(id: string, starred: boolean): Promise<unknown> {
  return invoke<unknown>('set_recording_starred', { id, starred });
}

export function deleteRecording(id: string): Promise<unknown> {
  return invoke<unknown>('delete_recording', { id });
}

export function copyToClipboard(text: string): Promise<unknown> {
  return invoke<unknown>('copy_to_clipboard', { text });
}

export function retranscribeRecording(id: string, profileId: string | null): Promise<unknown> {
  return invoke<unknown>('retranscribe_recording', { id, profileId });
}

export function listRecordingVersions(id: string): Promise<unknown> {
  return invoke<unknown>('list_recording_versions', { id });
}

export function restoreVersion(id: string, versionId: string): Promise<unknown> {
  return invoke<unknown>('restore_version', { id, versionId });
}

export function enqueueTranscription(id: string, profileId: string | null): Promise<unknown> {
  return invoke<unknown>('enqueue_transcription', { id, profileId });
}

export function listTranscriptionJobs(): Promise<unknown> {
  return invoke<unknown>('list_transcription_jobs');
}

export function bulkSummary(ids: string[]): Promise<unknown> {
  return invoke<unknown>('bulk_summary', { ids });
}

export function planBulkAction(ids: string[], action: unknown): Promise<unknown> {
  return invoke<unknown>('plan_bulk_action', { ids, action });
}

export function applyBulkAction(ids: string[], action: unknown): Promise<unknown> {
  return invoke<unknown>('apply_bulk_action', { ids, action });
}

export function bulkTranscribe(ids: string[], action: unknown, profileId: string | null): Promise<unknown> {
  return invoke<unknown>('bulk_transcribe', { ids, action, profileId });
}

export function transcriptionBatch(jobIds: string[]): Promise<unknown> {
  return invoke<unknown>('transcription_batch', { jobIds });
}

export function stopTranscriptionBatch(jobIds: string[]): Promise<unknown> {
  return invoke<unknown>('stop_transcription_batch', { jobIds });
}

export function exportBulkAudio(items: { id: string; name: string }[]): Promise<unknown> {
  return invoke<unknown>('export_bulk_audio', { items });
}

export function captureCapabilities(): Promise<unknown> {
  return invoke<unknown>('capture_capabilities');
}

export function callDetection(): Promise<unknown> {
  return invoke<unknown>('call_detection');
}

export function notificationStatus(): Promise<NotificationStatus> {
  return invoke<NotificationStatus>('notification_status');
}

export function requestNotifications(): Promise<NotificationStatus> {
  return invoke<NotificationStatus>('request_notifications');
}

export function openNotificationsSettings(): Promise<unknown> {
  return invoke<unknown>('open_notifications_settings');
}

export function captureStatus(): Promise<unknown> {
  return invoke<unknown>('capture_status');
}

export function captureOffers(): Promise<unknown> {
  return invoke<unknown>('capture_offers');
}

export function startCapture(profileId: string | null = null): Promise<unknown> {
  return invoke<unknown>('start_capture', { profileId });
}

export function stopCapture(): Promise<unknown> {
  return invoke<unknown>('stop_capture');
}

export function getCapture(id: string): Promise<unknown> {
  return invoke<unknown>('get_capture', { id });
}

export function getCaptureAudio(id: string, trackId: string | null, startMs: number): Promise<unknown> {
  return invoke<unknown>('get_capture_audio', { id, trackId, startMs });
}

export function transcribeCapture(id: string, profileId: string | null): Promise<unknown> {
  return invoke<unknown>('transcribe_capture', { id, profileId });
}

export function copyCaptureTranscript(id: string): Promise<unknown> {
  return invoke<unknown>('copy_capture_transcript', { id });
}

export function exportCaptureSegments(id: string, name: string): Promise<unknown> {
  return invoke<unknown>('export_capture_segments', { id, name });
}

export function setCaptureTitle(id: string, title: string): Promise<unknown> {
  return invoke<unknown>('set_capture_title', { id, title });
}

export function exportCaptureAudio(id: string, name: string): Promise<unknown> {
  return invoke<unknown>('export_capture_audio', { id, name });
}

export function recleanCapture(id: string, profileId: string | null): Promise<unknown> {
  return invoke<unknown>('reclean_capture', { id, profileId });
}

export function deleteRecordingAudio(id: string): Promise<unknown> {
  return invoke<unknown>('delete_recording_audio', { id });
}

export function deleteCaptureAudio(id: string): Promise<unknown> {
  return invoke<unknown>('delete_capture_audio', { id });
}

export function stopDictation(): Promise<unknown> {
  return invoke<unknown>('stop_dictation');
}

export function openSettings(): Promise<unknown> {
  return invoke<unknown>('open_settings', { section: null });
}

export function builtinCaptureProfiles(): Promise<unknown> {
  return invoke<unknown>('builtin_capture_profiles');
}

export function archiveQualities(): Promise<unknown> {
  return invoke<unknown>('archive_qualities');
}

export function vaultStorage(): Promise<unknown> {
  return invoke<unknown>('vault_storage');
}

export function changeVaultLocation(): Promise<unknown> {
  return invoke<unknown>('change_vault_location');
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>('check_for_update');
}

export function installUpdate(): Promise<unknown> {
  return invoke<unknown>('install_update');
}


// Events. Each wrapper subscribes and hands the payload on as the backend sent
// it; the caller checks its shape (an odd payload is ignored there). The
// `watch…` forms are for components: they answer a stop function at once.
export const EVENT_NAMES = ['settings-changed', 'setup-meter', 'dictation-result', 'model-progress', 'model-changed', 'transcription-job', 'capture-status', 'capture-offers', 'capture-alert', 'capture-alert-cleared', 'pill-state', 'pill-amplitude', 'main-live-meter', 'pill-config', 'pill-partial', 'navigate', 'library-changed'] as const;


export function onSettingsChanged(handler: () => void): Promise<Unlisten> {
  return listen('settings-changed', () => handler());
}

export function watchSettingsChanged(handler: () => void): Unlisten {
  return subscribe('settings-changed', () => handler());
}

export function onSetupMeter(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('setup-meter', handler);
}

export function watchSetupMeter(handler: (payload: unknown) => void): Unlisten {
  return subscribe('setup-meter', handler);
}

export function onDictationResult(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('dictation-result', handler);
}

export function watchDictationResult(handler: (payload: unknown) => void): Unlisten {
  return subscribe('dictation-result', handler);
}

export function onModelProgress(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('model-progress', handler);
}

export function watchModelProgress(handler: (payload: unknown) => void): Unlisten {
  return subscribe('model-progress', handler);
}

export function onModelChanged(handler: () => void): Promise<Unlisten> {
  return listen('model-changed', () => handler());
}

export function watchModelChanged(handler: () => void): Unlisten {
  return subscribe('model-changed', () => handler());
}

/** The library opened (again) under the pages: lists and its storage row are read anew. */
export function watchLibraryChanged(handler: () => void): Unlisten {
  return subscribe('library-changed', () => handler());
}

export function onTranscriptionJob(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('transcription-job', handler);
}

export function watchTranscriptionJob(handler: (payload: unknown) => void): Unlisten {
  return subscribe('transcription-job', handler);
}

export function onCaptureStatus(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('capture-status', handler);
}

export function watchCaptureStatus(handler: (payload: unknown) => void): Unlisten {
  return subscribe('capture-status', handler);
}

export function onCaptureOffers(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('capture-offers', handler);
}

export function watchCaptureOffers(handler: (payload: unknown) => void): Unlisten {
  return subscribe('capture-offers', handler);
}

export function onCaptureAlert(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('capture-alert', handler);
}

export function watchCaptureAlert(handler: (payload: unknown) => void): Unlisten {
  return subscribe('capture-alert', handler);
}

export function onCaptureAlertCleared(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('capture-alert-cleared', handler);
}

export function watchCaptureAlertCleared(handler: (payload: unknown) => void): Unlisten {
  return subscribe('capture-alert-cleared', handler);
}

export function onPillState(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('pill-state', handler);
}

export function watchPillState(handler: (payload: unknown) => void): Unlisten {
  return subscribe('pill-state', handler);
}

export function onPillAmplitude(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('pill-amplitude', handler);
}

export function watchPillAmplitude(handler: (payload: unknown) => void): Unlisten {
  return subscribe('pill-amplitude', handler);
}

export function onMainLiveMeter(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('main-live-meter', handler);
}

export function watchMainLiveMeter(handler: (payload: unknown) => void): Unlisten {
  return subscribe('main-live-meter', handler);
}

export function onPillConfig(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('pill-config', handler);
}

export function watchPillConfig(handler: (payload: unknown) => void): Unlisten {
  return subscribe('pill-config', handler);
}

export function onPillPartial(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('pill-partial', handler);
}

export function watchPillPartial(handler: (payload: unknown) => void): Unlisten {
  return subscribe('pill-partial', handler);
}

export function onNavigate(handler: (payload: unknown) => void): Promise<Unlisten> {
  return listen('navigate', handler);
}

export function watchNavigate(handler: (payload: unknown) => void): Unlisten {
  return subscribe('navigate', handler);
}
