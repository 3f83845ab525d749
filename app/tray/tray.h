// The tray menu: built once at start-up, then changed by the renderers of
// the dictation-profile entries and of the detected-audio block (and by the
// capture code, with the same operations). The menu is kept as a model in
// TrayState; every change hands a copy of the whole model to the platform
// tray on the main thread, so workers never touch the desktop's menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/app_states.h"
#include "core/util/ui_dispatch.h"
#include "platform/tray.h"

namespace kelo {
class SettingsState;
}

namespace kelo::tray {

inline constexpr std::string_view kProfilePrefix = "dictation-profile:";
inline constexpr std::string_view kRecordProfilePrefix = "record-profile:";
inline constexpr std::string_view kRecordPlayingPrefix = "record-playing-capture:";
inline constexpr std::string_view kAcceptPrefix = "accept-detected-capture:";
inline constexpr std::string_view kDeclinePrefix = "decline-detected-capture:";
// Marks the profile a switch is queued for.
inline constexpr std::string_view kQueuedMark = "◌";

// The windows' icon, a 36 x 36 RGBA PNG, and the tray's, a 16 x 16 symbolic SVG.
std::span<const std::uint8_t> icon_png();
std::string_view icon_svg();

// What the detected-audio block shows: nothing, a prompt (flag on) or a
// playing offer (flag off).
struct DetectedState {
    enum class Kind : std::uint8_t { None, Prompt, Playing };
    Kind kind = Kind::None;
    std::string app_id;
    std::string app_name;
    std::string profile_name;
    std::uint64_t generation = 0;
    bool flag = false;
    bool operator==(const DetectedState&) const = default;
};

// The recording entries' state (lock B).
struct RecordState {
    std::optional<std::string> capture_title;  // present while a capture runs
    std::optional<std::string> chosen_profile_name;
    DetectedState detected;
};

// "Start recording", "Stop recording" or "Start recording with <profile>".
std::string record_button_label(const RecordState& state);

// The fixed menu as built at start-up (the block hidden).
platform::TrayMenu initial_menu();

// Registered once at start-up. Thread-safe: renderers run on workers.
class TrayState {
public:
    TrayState(std::shared_ptr<platform::Tray> tray, std::shared_ptr<UiDispatch> ui);

    // Applies `change` to the model; when the model changed, the new one is
    // handed to the tray on the main thread (in the order of the changes).
    void update(const std::function<void(platform::TrayMenu&)>& change);
    platform::TrayMenu menu() const;

    // Lock B: the record state, held only to read or replace it.
    RecordState record_state() const;
    void set_record_state(RecordState state);

    // Lock C serialises whole detected-audio renderings.
    std::mutex& rendering_lock() { return render_mu_; }
    // Lock A: the ids of the block's action entries while it is shown.
    std::optional<std::vector<std::string>> shown_actions() const;
    void set_shown_actions(std::optional<std::vector<std::string>> ids);

private:
    std::shared_ptr<platform::Tray> tray_;
    std::shared_ptr<UiDispatch> ui_;
    mutable std::mutex menu_mu_;
    platform::TrayMenu menu_;  // guarded by menu_mu_
    mutable std::mutex actions_mu_;
    std::optional<std::vector<std::string>> actions_;  // guarded by actions_mu_ (lock A)
    mutable std::mutex record_mu_;
    RecordState record_;    // guarded by record_mu_ (lock B)
    std::mutex render_mu_;  // lock C
};

// What the tray asks of other parts of the application. Registered as a
// shared state by the start-up composition; an empty member skips its work
// with a log line.
struct TrayActions {
    // windows::navigate_main (view, section, focus).
    std::function<void(std::string_view view, std::optional<std::string> section,
                       std::optional<std::string> focus)>
        navigate_main;
    // Asks the window shell to exit with status 0.
    std::function<void()> quit;
    // The id of the profile a queued switch waits for.
    std::function<std::optional<std::string>()> queued_profile;
    // hotkeys::request_profile_switch: whether the switch goes ahead now.
    std::function<bool(const std::string& profile_id)> request_profile_switch;
    // Worker bodies, each run on its own named thread.
    std::function<void(const std::string& profile_id)> switch_profile_from_tray;  // kelo-tray-profile-switch
    std::function<void()> toggle_capture;                                         // kelo-capture-toggle
    std::function<void(const std::string& capture_profile_id)> record_with_profile;  // kelo-capture-record
    std::function<void(const std::string& app_id)> record_playing_app;  // kelo-call-record-playing
    // detection::answer_prompt.
    std::function<void(const std::string& app_id, std::uint64_t generation, bool accepted)> answer_prompt;
    // Shows a file in the file manager.
    std::shared_ptr<platform::FileReveal> reveal;
};

// The tray's part of the composition: builds the menu, shows the icon,
// registers TrayState and routes each pick to on_menu_event with the tray's
// state, actions and settings as the registry holds them at the pick (the
// settings come later at start-up than the tray); main thread. The tray's
// failure when the icon cannot be shown.
Result<std::shared_ptr<TrayState>> build_tray(const AppHandle& app, std::shared_ptr<platform::Tray> tray,
                                              std::shared_ptr<UiDispatch> ui);

// The renderers below do nothing when `tray` is null (no tray was built).

// Redraws the capture entries with `title` as the capture's title (none: no
// capture runs): the tray title, the record entry's label, whether "Other
// recording profiles" can be opened, and the offer block as the record state
// holds it.
void refresh_capture_entries(TrayState* tray, std::optional<std::string> title);

// The default capture profile's name for the record entry (none: no
// profile), redrawn when it changed.
void set_chosen_profile(TrayState* tray, std::optional<std::string> name);

// Rebuilds the "profile" submenu from `settings` (null: nothing to show):
// one check entry per profile, the active one checked, the one a switch is
// queued for (asked of `actions`, when given) marked.
void render_profile_entries(TrayState* tray, const SettingsState* settings, const TrayActions* actions);

// What call detection knows for one rendering of the detected-audio block.
struct DetectedAudioInput {
    bool prompt_pending = false;
    // The first playing application a capture profile claims: (application
    // id, capture profile id).
    std::optional<std::pair<std::string, std::string>> playing;
    // The application's display name; the id itself when it is not known.
    std::function<std::string(const std::string& app_id)> app_name;
    // The capture profile's name, or none when no profile has that id.
    std::function<std::optional<std::string>(const std::string& profile_id)> capture_profile_name;
};

// Shows, replaces or hides the detected-audio block (rows 2 to 5 of the
// root menu); does nothing while a prompt is pending or when the block
// already shows the same state.
void render_detected_audio(TrayState* tray, const DetectedAudioInput& input);

// Shows a prompt (kind Prompt) in the detected-audio block, replacing what
// it showed.
void show_prompt(TrayState* tray, DetectedState prompt);

// The block's action entries: one for a playing offer, two for a prompt.
std::vector<platform::TrayEntry> detected_capture_items(const DetectedState& offer);

// "<generation>:<application id>" of an accept or decline id.
std::optional<std::pair<std::uint64_t, std::string>> parse_generation_id(std::string_view rest);

// The handler of menu picks; main thread. Slow work goes to named threads.
// `actions` null: no entry acts; `tray` null: the detected-audio entries do
// nothing; `settings` redraws the profile entries when a switch cannot start.
void on_menu_event(TrayState* tray, const TrayActions* actions, const SettingsState* settings,
                   std::string_view id);

}  // namespace kelo::tray
