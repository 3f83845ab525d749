// The tray menu's model, its construction and its two renderers.
#include "app/tray/tray.h"

#include <algorithm>

#include "app/settings/settings.h"
#include "core/util/log.h"

namespace kelo::tray {
namespace {

using platform::TrayEntry;
using platform::TrayMenu;

// Keeps a model of the tray menu and edits it as the recording, profile and detected-audio states
// change. A renderer of the record state takes the rendering lock, reads the RecordState, stores
// the changed copy and calls draw_record_state, which edits the model through TrayState::update.
// The rendering lock is the outer one; the record, actions and menu locks are each taken and
// released inside it, one at a time. Entry ids tie drawing to picks: detected_capture_items writes
// a generation and application id into an id, and parse_generation_id splits them again.
constexpr std::string_view kTarget = "kelo_app_lib::tray";
// The block's first row in the root menu.
constexpr std::size_t kBlockRow = 2;

// Searches the root rows only, not the children of submenus. The iterator points into
// menu.entries, so an insert or erase there makes it invalid.
std::vector<TrayEntry>::iterator find_root(TrayMenu& menu, std::string_view id) {
    return std::find_if(menu.entries.begin(), menu.entries.end(),
                        [&](const TrayEntry& e) { return e.id == id; });
}

// Rows with an empty id, as separators have, are kept even if the list holds an empty string.
void remove_ids(TrayMenu& menu, const std::vector<std::string>& ids) {
    std::erase_if(menu.entries, [&](const TrayEntry& e) {
        return !e.id.empty() && std::find(ids.begin(), ids.end(), e.id) != ids.end();
    });
}

std::vector<std::string> ids_of(const std::vector<TrayEntry>& entries) {
    std::vector<std::string> ids;
    for (const TrayEntry& e : entries) ids.push_back(e.id);
    return ids;
}

// Draws `record` into the menu: the title, the record entry, the profiles
// submenu and the offer block. The block's rows are found by the ids drawn
// last time, so only what was inserted is ever removed. Called with the
// rendering lock held.
void draw_record_state(TrayState& tray, const RecordState& record) {
    const DetectedState& next = record.detected;
    const bool capture_runs = record.capture_title.has_value();
    // While a capture runs an offer could not be acted on: the block stays
    // empty and comes back, if still held, when the capture ends.
    const bool offer = !capture_runs && next.kind != DetectedState::Kind::None;
    // Nullopt means that no block was drawn last time. Reading this and storing the new ids at the
    // end are two separate steps, which is why the caller must hold the rendering lock throughout.
    const std::optional<std::vector<std::string>> before = tray.shown_actions();
    const std::vector<TrayEntry> actions = offer ? detected_capture_items(next) : std::vector<TrayEntry>{};

    // All edits go into one update, so the main thread receives a single finished model and never
    // one with the old actions gone and the new ones still to come.
    tray.update([&](TrayMenu& m) {
        // A running capture's title wins over the queued mark. Only an offer with the flag set
        // puts up the mark; a playing offer leaves the title empty.
        if (capture_runs)
            m.title = record.capture_title;
        else if (offer && next.flag)
            m.title = std::string(kQueuedMark);
        else
            m.title.reset();
        if (auto it = find_root(m, "record"); it != m.entries.end()) it->label = record_button_label(record);
        if (auto it = find_root(m, "record-with"); it != m.entries.end())
            it->enabled = record.chosen_profile_name.has_value() && !capture_runs;

        // The old actions go before the new ones come in, so a block that changes from a prompt to
        // a playing offer drops from two action rows to one. The status row stays and is reused.
        if (before) remove_ids(m, *before);
        auto status = find_root(m, "detected-status");
        if (offer) {
            if (status == m.entries.end()) {
                // In the initial menu index 2 lies just after "record-with". The bound keeps the
                // insert position valid if the menu has fewer rows.
                const std::size_t at = std::min(kBlockRow, m.entries.size());
                m.entries.insert(m.entries.begin() + static_cast<std::ptrdiff_t>(at),
                                 {TrayEntry::separator(), TrayEntry::item("detected-status", "", false)});
                // The insert may have moved the vector's storage, so the row has to be looked up
                // again.
                status = find_root(m, "detected-status");
            }
            status->label = next.app_name + " is playing audio";
            m.entries.insert(status + 1, actions.begin(), actions.end());
        } else if (status != m.entries.end()) {
            // The status row and the separator inserted just above it.
            const auto at = status - m.entries.begin();
            // Checks that the row above really is a separator before taking it away too. With the
            // status at row 3 and its separator at row 2, the erase covers rows 2 and 3; without a
            // separator it covers row 3 alone.
            const bool separator_above =
                at > 0 && m.entries[static_cast<std::size_t>(at - 1)].id.empty() &&
                m.entries[static_cast<std::size_t>(at - 1)].kind == TrayEntry::Kind::Separator;
            m.entries.erase(m.entries.begin() + (separator_above ? at - 1 : at), m.entries.begin() + at + 1);
        }
    });
    // Stored as nullopt rather than an empty list when the block is hidden, also while a capture
    // hides an offer that the record state still holds.
    tray.set_shown_actions(offer ? std::optional(ids_of(actions)) : std::nullopt);
}

}  // namespace

// A running capture comes first, so the label offers to stop even when a profile is chosen.
std::string record_button_label(const RecordState& state) {
    if (state.capture_title) return "Stop recording";
    if (state.chosen_profile_name) return "Start recording with " + *state.chosen_profile_name;
    return "Start recording";
}

// The ids "record", "record-with" and "profile" are the ones the renderers look up. They skip an
// entry they do not find, so an id renamed here would stop its redraws without an error. The first
// two rows also fix where kBlockRow puts the block.
TrayMenu initial_menu() {
    TrayMenu m;
    m.entries = {
        TrayEntry::item("record", "Start recording"),
        TrayEntry::submenu("record-with", "Other recording profiles"),
        TrayEntry::separator(),
        TrayEntry::submenu("profile", "Transcription profile"),
        TrayEntry::separator(),
        TrayEntry::item("open", "Open kelo"),
        TrayEntry::item("check-updates", "Check for Updates…"),
        TrayEntry::item("settings", "Settings…"),
        TrayEntry::item("logs", "Reveal log in the file manager"),
        TrayEntry::separator(),
        TrayEntry::item("quit", "Quit kelo"),
    };
    return m;
}

// Only fills the model; build_tray hands the first menu to the platform tray.
TrayState::TrayState(std::shared_ptr<platform::Tray> tray, std::shared_ptr<UiDispatch> ui)
    : tray_(std::move(tray)), ui_(std::move(ui)), menu_(initial_menu()) {}

// Runs `change` on a copy while menu_mu_ is held, so `change` must not call update() or menu() on
// the same object: the mutex is not recursive and would deadlock. An edit that leaves the model
// equal posts nothing.
void TrayState::update(const std::function<void(TrayMenu&)>& change) {
    std::lock_guard lock(menu_mu_);
    TrayMenu next = menu_;
    change(next);
    if (next == menu_) return;
    menu_ = next;
    // Posted under the lock, so the main thread shows the models in order.
    ui_->post([tray = tray_, shown = std::move(next)] {
        // Runs later on its own copy of the menu and its own share of the tray, so it needs
        // neither the TrayState nor its lock. A failure is only logged, and the model keeps the
        // change.
        if (auto r = tray->set_menu(shown); !r)
            log::debug(kTarget, "the tray menu was not updated: {}", r.error());
    });
}

TrayMenu TrayState::menu() const {
    std::lock_guard lock(menu_mu_);
    return menu_;
}

RecordState TrayState::record_state() const {
    std::lock_guard lock(record_mu_);
    return record_;
}

// Replaces the whole state. A caller that reads, changes and writes back must hold the rendering
// lock across all three, or a change made in between is lost.
void TrayState::set_record_state(RecordState state) {
    std::lock_guard lock(record_mu_);
    record_ = std::move(state);
}

std::optional<std::vector<std::string>> TrayState::shown_actions() const {
    std::lock_guard lock(actions_mu_);
    return actions_;
}

void TrayState::set_shown_actions(std::optional<std::vector<std::string>> ids) {
    std::lock_guard lock(actions_mu_);
    actions_ = std::move(ids);
}

Result<std::shared_ptr<TrayState>> build_tray(const AppHandle& app, std::shared_ptr<platform::Tray> tray,
                                              std::shared_ptr<UiDispatch> ui) {
    auto state = std::make_shared<TrayState>(tray, std::move(ui));
    // The callback holds the registry weakly, so the tray does not keep the application's states
    // alive, and a pick after they are gone does nothing. The shared pointers returned by
    // try_state live until on_menu_event returns.
    KELO_TRY(tray->show(icon_svg(), "kelo", [weak = std::weak_ptr<AppStates>(app)](const std::string& id) {
        if (auto a = weak.lock())
            on_menu_event(a->try_state<TrayState>().get(), a->try_state<TrayActions>().get(),
                          a->try_state<SettingsState>().get(), id);
    }));
    KELO_TRY(tray->set_menu(state->menu()));
    // When a TrayState is already registered, the caller gets that one instead of the new one.
    if (!app->manage(state)) return app->try_state<TrayState>();
    return state;
}

void refresh_capture_entries(TrayState* tray, std::optional<std::string> title) {
    if (!tray) return;
    std::lock_guard whole(tray->rendering_lock());
    RecordState record = tray->record_state();
    record.capture_title = std::move(title);
    tray->set_record_state(record);
    draw_record_state(*tray, record);
}

void set_chosen_profile(TrayState* tray, std::optional<std::string> name) {
    if (!tray) return;
    std::lock_guard whole(tray->rendering_lock());
    RecordState record = tray->record_state();
    // Nothing is redrawn for the same name, unlike refresh_capture_entries, which draws on each
    // call and leaves it to update() to drop an unchanged menu.
    if (record.chosen_profile_name == name) return;
    record.chosen_profile_name = std::move(name);
    tray->set_record_state(record);
    draw_record_state(*tray, record);
}

void render_profile_entries(TrayState* tray, const SettingsState* settings, const TrayActions* actions) {
    if (!settings) return;
    const Settings s = settings->snapshot();
    std::string active_id;
    for (const Profile& p : s.profiles)
        if (p.id == s.active_profile_id) {
            active_id = p.id;
            break;
        }
    // When the stored active id matches no profile, the first profile is shown as checked.
    if (active_id.empty() && !s.profiles.empty()) active_id = s.profiles.front().id;

    std::optional<std::string> queued;
    if (actions && actions->queued_profile) queued = actions->queued_profile();

    if (!tray) return;
    std::vector<TrayEntry> entries;
    for (const Profile& p : s.profiles) {
        const std::string label = queued == p.id ? std::string(kQueuedMark) + " " + p.name : p.name;
        entries.push_back(TrayEntry::check(std::string(kProfilePrefix) + p.id, label, p.id == active_id));
    }
    tray->update([&](TrayMenu& m) {
        // Replaces the children as a whole, so deleted profiles vanish and the order follows the
        // settings.
        if (auto it = find_root(m, "profile"); it != m.entries.end()) it->children = entries;
    });
}

// With the flag set, generation 7 and application "player" give the ids
// "accept-detected-capture:7:player" and "decline-detected-capture:7:player". Without it there is
// a single "record-playing-capture:player", which carries no generation.
std::vector<TrayEntry> detected_capture_items(const DetectedState& offer) {
    const std::string label = "Record " + offer.app_name + " with " + offer.profile_name;
    if (!offer.flag) return {TrayEntry::item(std::string(kRecordPlayingPrefix) + offer.app_id, label)};
    const std::string rest = std::to_string(offer.generation) + ":" + offer.app_id;
    return {TrayEntry::item(std::string(kAcceptPrefix) + rest, label),
            TrayEntry::item(std::string(kDeclinePrefix) + rest, "Not now")};
}

void render_detected_audio(TrayState* tray, const DetectedAudioInput& input) {
    if (input.prompt_pending) return;  // the prompt form belongs to the prompt handling
    if (!tray) return;
    std::lock_guard whole(tray->rendering_lock());

    const RecordState shown = tray->record_state();
    const auto& playing = input.playing;
    // Compares only the kind and the application id, before the name lookups below are made.
    if (playing && shown.detected.kind == DetectedState::Kind::Playing &&
        shown.detected.app_id == playing->first)
        return;
    if (!playing && shown.detected.kind == DetectedState::Kind::None) return;

    DetectedState next;
    // The two lookups run with the rendering lock held, so they must not call a renderer that
    // takes it. Without a name the id is shown. When nothing plays, `next` stays at kind None,
    // which hides the block.
    if (playing) {
        next.kind = DetectedState::Kind::Playing;
        next.app_id = playing->first;
        next.app_name = input.app_name ? input.app_name(playing->first) : playing->first;
        auto profile =
            input.capture_profile_name ? input.capture_profile_name(playing->second) : std::nullopt;
        next.profile_name = profile.value_or(playing->second);
    }

    RecordState record = tray->record_state();
    if (record.detected == next) return;
    record.detected = next;
    tray->set_record_state(record);

    draw_record_state(*tray, record);
}

void show_prompt(TrayState* tray, DetectedState prompt) {
    if (!tray) return;
    std::lock_guard whole(tray->rendering_lock());
    RecordState record = tray->record_state();
    // The comparison covers all fields, so the same application with a new generation is drawn
    // again and its entries get new ids.
    if (record.detected == prompt) return;
    record.detected = std::move(prompt);
    tray->set_record_state(record);
    draw_record_state(*tray, record);
}

std::optional<std::pair<std::uint64_t, std::string>> parse_generation_id(std::string_view rest) {
    // Splits at the first colon, so an application id may hold colons itself: "7:a:b" gives 7 and
    // "a:b".
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(0, colon);
    const std::string_view app_id = rest.substr(colon + 1);
    // One leading "+" is accepted, so "+7:player" reads as 7, while "+:player" fails as empty.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty() || app_id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : number) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // 5 still fits and gives UINT64_MAX; a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::pair{value, std::string(app_id)};
}

}  // namespace kelo::tray
