// The command table.
#include "app/shell/command_table.h"

#include <initializer_list>

namespace kelo::commands {
namespace {

using enum ParamType;
// Holds the fixed list of page commands and the lookups over it. Each row is built at compile
// time: cmd fills in the name, kind, owner and parameters, and off_main or in_order may wrap it to
// set a scheduling flag. A caller finds a row by name, reads its parameters in order, and uses
// is_state to tell values sent by the page from states looked up in the registry. Nothing here
// changes at run time, so threads can read the table without a lock.
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;

// Copies the parameters into the row's fixed array in the order given and counts them. For
// delete_recording, {kId, kVault} gives param_count 2, so parameters() shows those two and hides
// the three unused slots. A sixth parameter would index past kMaxParams, which stops the build
// because the table is a constant expression; save_settings and list_recordings already use all
// five.
constexpr CommandRow cmd(std::string_view name, Kind kind, Owner owner,
                         std::initializer_list<Param> params = {}) {
    CommandRow row{name, kind, owner, {}, 0, false, false};
    for (const Param& p : params) row.params[row.param_count++] = p;
    return row;
}

// Works on its own copy of the row, so it can wrap a cmd call inside the table. The kind stays
// Sync: only the flag tells the dispatcher to run the work away from the window's thread.
constexpr CommandRow off_main(CommandRow row) {
    row.off_main_thread = true;
    return row;
}

// Sets only the ordering flag and leaves kind and off_main_thread as they were. save_settings is
// the one row that carries it, and it is Async, so arrival order would not follow from its kind.
constexpr CommandRow in_order(CommandRow row) {
    row.in_arrival_order = true;
    return row;
}

// Parameters that several rows share. The key is what a handler passes to Args, so kState and
// kSettingsState name the same type under different keys and cannot be swapped without changing
// the handlers that read them. A key does not fix a type either: "state" is SettingsState here but
// DetectionState for call_detection. Args::state casts without checking, so a handler must ask for
// the type its row declares.
constexpr Param kState{"state", SettingsState};
constexpr Param kSettingsState{"settings", SettingsState};
constexpr Param kVault{"vault", VaultState};
constexpr Param kDownloads{"downloads", Downloads};
constexpr Param kId{"id", Text};
constexpr Param kName{"name", Text};
constexpr Param kProfileId{"profileId", Text};

using O = Owner;

// The row count must match kCommandCount: one row too many does not compile, while one too few
// leaves a blank row with an empty name at the end. Parameter order matters as well, since it is
// the order in which they are read. Names and keys are matched byte for byte, so renaming one here
// means renaming it in the pages and handlers too.
constexpr std::array<CommandRow, kCommandCount> kTable{{
    // Settings, profiles and previews.
    cmd("get_settings", S, O::Dispatcher, {kState}),
    in_order(cmd(
        "save_settings", A, O::Settings,
        {{"settings", SettingsDocument}, kState, {"capture", MicCapture}, kVault, {"loginItem", LoginItem}})),
    cmd("resolve_stash_hotkeys", S, O::Dispatcher, {{"settings", SettingsDocument}}),
    cmd("default_profile_template", S, O::Dispatcher, {kState}),
    cmd("preview_text_stages", S, O::Dispatcher, {{"items", TextStagePreviews}}),
    off_main(cmd("preview_retention", S, O::Dispatcher, {{"policy", RetentionPolicy}, kState, kVault})),
    cmd("save_retention_policy", A, O::Settings,
        {{"policy", RetentionPolicy}, {"planId", Text}, kState, kVault}),
    cmd("builtin_capture_profiles", S, O::Dispatcher),
    // Application, windows and dictation.
    cmd("app_info", S, O::Dispatcher),
    cmd("open_settings", S, O::Dispatcher, {{"section", OptText}}),
    cmd("run_setup", S, O::Setup),
    cmd("stop_dictation", S, O::Dispatcher),
    cmd("check_for_update", A, O::Updater),
    cmd("install_update", A, O::Updater),
    // Permissions and first-run setup.
    cmd("accessibility_status", S, O::Dispatcher),
    cmd("desktop_session", S, O::Dispatcher),
    cmd("open_shortcut_dialog", S, O::Dispatcher),
    cmd("request_accessibility", S, O::Dispatcher),
    cmd("open_accessibility", S, O::Dispatcher),
    // The sound server is asked each time: never on the window's thread.
    off_main(cmd("microphone_access", S, O::Setup)),
    off_main(cmd("request_microphone", S, O::Setup)),
    cmd("open_privacy_pane", S, O::Setup, {{"pane", PrivacyPane}}),
    cmd("ask_for_system_audio", A, O::Setup),
    cmd("start_setup_meter", A, O::Setup),
    cmd("stop_setup_meter", A, O::Setup),
    cmd("finish_setup", S, O::Setup, {kState}),
    cmd("list_microphones", S, O::Dispatcher),
    // Speech models.
    cmd("list_models", S, O::Models, {{"store", ModelProbes}, kDownloads}),
    cmd("preselected_model", S, O::Dispatcher),
    cmd("download_model", S, O::Dispatcher, {kId, kDownloads}),
    cmd("cancel_download", S, O::Dispatcher, {kId, kDownloads}),
    cmd("delete_model", A, O::Models, {kId}),
    cmd("set_active_model", A, O::Models, {kId}),
    cmd("choose_model", A, O::Setup, {kId}),
    cmd("pick_model_file", A, O::Models),
    cmd("scan_for_models", A, O::Setup),
    // Library.
    off_main(cmd("list_recordings", S, O::Library,
                 {{"query", Text}, {"starred", Bool}, {"kinds", Texts}, {"tagIds", Texts}, kVault})),
    off_main(cmd("list_tags", S, O::Library, {{"kinds", OptTexts}, {"starred", OptBool}, kVault})),
    off_main(cmd("library_counts", S, O::Library, {kVault})),
    off_main(cmd("vault_storage", S, O::Library, {kVault})),
    cmd("change_vault_location", A, O::Library, {kVault, kSettingsState}),
    off_main(cmd("held_retention", S, O::Library, {kVault})),
    off_main(cmd("confirm_held_retention", S, O::Library, {{"planId", Text}, kVault})),
    off_main(cmd("keep_held_retention", S, O::Library, {{"planId", Text}, kVault})),
    cmd("unsaved_takes", S, O::Library),
    cmd("get_recording_tags", S, O::Library, {kId, kVault}),
    cmd("add_recording_tag", S, O::Library, {kId, kName, kVault}),
    cmd("remove_recording_tag", S, O::Library, {kId, {"tagId", Text}, kVault}),
    cmd("set_recording_starred", S, O::Library, {kId, {"starred", Bool}, kVault}),
    cmd("delete_recording", S, O::Library, {kId, kVault}),
    cmd("delete_recording_audio", S, O::Library, {kId, kVault}),
    off_main(cmd("get_recording_audio", S, O::Dispatcher, {kId, kVault})),
    cmd("copy_to_clipboard", S, O::Library, {{"text", Text}}),
    cmd("reclean_recording", S, O::Library, {kId, kProfileId, kVault, kSettingsState}),
    cmd("retranscribe_recording", A, O::Library, {kId, kProfileId, kVault, kSettingsState}),
    cmd("list_recording_versions", S, O::Library, {kId, kVault}),
    cmd("restore_version", S, O::Library, {kId, {"versionId", Text}, kVault}),
    cmd("export_recording", A, O::Library, {kId, kName, kVault}),
    cmd("enqueue_transcription", S, O::Library, {kId, kProfileId, kVault, {"jobs", JobQueue}}),
    cmd("list_transcription_jobs", S, O::Library, {kVault}),
    // Bulk actions and transcription batches.
    cmd("bulk_summary", A, O::Library, {{"ids", Texts}, kVault}),
    cmd("plan_bulk_action", A, O::Library, {{"ids", Texts}, {"action", BulkAction}, kVault}),
    cmd("apply_bulk_action", A, O::Library, {{"ids", Texts}, {"action", BulkAction}, kVault}),
    cmd("bulk_transcribe", A, O::Library,
        {{"ids", Texts}, {"action", BulkAction}, kProfileId, kVault, kSettingsState}),
    cmd("transcription_batch", A, O::Library, {{"jobIds", Texts}, kVault}),
    cmd("stop_transcription_batch", A, O::Library, {{"jobIds", Texts}, kVault}),
    cmd("export_bulk_audio", A, O::Library, {{"items", ExportItems}, kVault}),
    // Captures and call detection.
    cmd("capture_capabilities", S, O::Captures),
    cmd("archive_qualities", S, O::Captures),
    cmd("capture_status", S, O::Captures, {{"captures", CaptureState}}),
    cmd("capture_offers", S, O::Captures),
    cmd("start_capture", A, O::Captures, {{"profileId", OptText}}),
    cmd("stop_capture", A, O::Captures),
    cmd("get_capture", A, O::Captures, {kId, kVault}),
    cmd("get_capture_audio", A, O::Captures, {kId, {"trackId", OptText}, {"startMs", U32}, kVault}),
    cmd("copy_capture_transcript", S, O::Captures, {kId, kVault}),
    cmd("export_capture_segments", A, O::Captures, {kId, kName, kVault}),
    cmd("export_capture_audio", A, O::Captures, {kId, kName, kVault}),
    cmd("set_capture_title", S, O::Captures, {kId, {"title", OptText}, kVault}),
    cmd("reclean_capture", S, O::Captures, {kId, kProfileId, kVault, kSettingsState}),
    cmd("delete_capture_audio", S, O::Captures, {kId, kVault}),
    cmd("transcribe_capture", S, O::Captures, {kId, {"profileId", OptText}, kVault}),
    cmd("call_detection", S, O::Detection, {{"state", DetectionState}}),
    cmd("notification_status", A, O::Detection),
    cmd("request_notifications", A, O::Detection),
    cmd("open_notifications_settings", A, O::Detection),
}};

}  // namespace

// Each phrase is the subject of the sentence unbuilt_answer builds, so it starts in lower case and
// has no full stop: check_for_update gives "kelo cannot run check_for_update yet: the updater is
// not part of this build." The views point at literals and stay valid for the whole run.
std::string_view owner_name(Owner owner) {
    switch (owner) {
        case Owner::Dispatcher:
            return "the command dispatcher";
        case Owner::Settings:
            return "the settings commands";
        case Owner::Updater:
            return "the updater";
        case Owner::Setup:
            return "the first-run setup";
        case Owner::Models:
            return "the speech-model manager";
        case Owner::Library:
            return "the library and its transcription jobs";
        case Owner::Captures:
            return "meeting capture";
        case Owner::Detection:
            return "call detection";
    }
    // Reached only by a value outside the enumerators; it still fits the sentence.
    return "this part of kelo";
}

// Relies on the order of ParamType: value arguments come first, and SettingsState starts the
// shared states. PrivacyPane, just before it, gives false, and LoginItem, the last, gives true. A
// new type must be added on its own side of that border.
bool is_state(ParamType type) {
    return type >= ParamType::SettingsState;
}

// The span views static storage, so it and the row pointers from find_command stay valid until the
// process ends.
std::span<const CommandRow> command_table() {
    return kTable;
}

// The length check spares the scan for names that cannot match. Its bounds come from the table:
// app_info has 8 bytes and open_notifications_settings has 27. A command with a shorter or longer
// name needs them widened, or it would be listed yet never found.
const CommandRow* find_command(std::string_view name) {
    // Names are 8 to 27 bytes; anything else cannot match.
    if (name.size() < 8 || name.size() > 27) return nullptr;
    // The first match wins, so names must be unique for each row to be reachable.
    for (const CommandRow& row : kTable)
        if (row.name.size() == name.size() && row.name == name) return &row;
    return nullptr;
}

}  // namespace kelo::commands
