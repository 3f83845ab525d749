// Settings exchanged with the interface.
#include "app/settings/settings_state.h"

#include "core/util/try.h"

namespace kelo {

// Changes the shared settings in memory and on disk, and builds the JSON exchanged with the
// interface. Each SettingsState method here holds mutex_ from the change through the file write,
// so disk and memory see changes in the same order, and readers wait while a write runs. Memory
// changes first and is not rolled back if the write fails. Callbacks run under that lock, which is
// not recursive, so they must not call back into the same state. The free functions work on copies
// or on sent arguments: from_json_value reads the record, and neither settings_to_save nor the
// shortcut reply stores it.
Result<void> SettingsState::replace_and_save(Settings next) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(next);
    if (!path_)
        return fail(ErrorKind::unavailable,
                    "kelo couldn't find its settings folder; changes won't be saved this session.");
    return settings::save_settings_file(*path_, settings_);
}

Result<void> SettingsState::update(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(mutex_);
    change(settings_);
    // With no file this answers success, so a caller cannot tell that the change lasts only for
    // this session; update_and_save reports it.
    if (!path_) return {};
    return settings::save_settings_file(*path_, settings_);
}

Result<void> SettingsState::update_and_save(const std::function<void(Settings&)>& change,
                                            std::string_view no_path) {
    std::lock_guard lock(mutex_);
    change(settings_);
    if (!path_) return fail(ErrorKind::unavailable, std::string(no_path));
    return settings::save_settings_file(*path_, settings_);
}

Result<void> SettingsState::update_if(const std::function<bool(Settings&)>& change) {
    std::lock_guard lock(mutex_);
    // False answers success without writing. It does not undo anything: whatever the callback
    // altered stays in memory until another save writes it.
    if (!change(settings_)) return {};
    if (!path_) return fail(ErrorKind::unavailable, "kelo has no writable settings directory");
    return settings::save_settings_file(*path_, settings_);
}

namespace settings {
namespace {

// The ordered JSON type keeps keys in the order they are added, so "kind" comes first in each
// object.
nlohmann::ordered_json resolution_json(const StashResolution& r) {
    nlohmann::ordered_json out;
    switch (r.kind) {
        case StashResolution::Kind::Cleared:
            out["kind"] = "cleared";
            break;
        case StashResolution::Kind::Bound:
            out["kind"] = "bound";
            out["accelerator"] = r.accelerator;
            break;
        case StashResolution::Kind::Taken:
            out["kind"] = "taken";
            out["accelerator"] = r.accelerator;
            out["taken_by"] = r.taken_by;
            break;
    }
    return out;
}

}  // namespace

Result<std::string> get_settings_reply(const SettingsState& state) {
    Settings copy = state.snapshot();
    // The lock is taken a second time here, but the notice never changes after construction, so it
    // still fits the snapshot above.
    const std::optional<std::string> notice = state.notice();
    // Chains are completed on the copy only; the shared record is not altered by a read.
    for (Profile& p : copy.profiles) p = p.with_complete_chains();
    KELO_TRY_ASSIGN(auto text, settings_json::to_compact_text(copy));
    // Dumping the notice as a JSON value adds the quotes and escapes, which the plain joining of
    // strings below relies on.
    const std::string notice_json = notice ? json::dump_compact(nlohmann::ordered_json(*notice)) : "null";
    return "{\"settings\":" + text + ",\"notice\":" + notice_json + "}";
}

Result<Settings> from_json_value(std::string_view command, std::string_view argument,
                                 const nlohmann::json& args) {
    auto invalid = [&](const std::string& inner) {
        return fail(ErrorKind::invalid_argument, "invalid args `" + std::string(argument) +
                                                     "` for command `" + std::string(command) +
                                                     "`: " + inner);
    };
    // Arguments that are not an object get the same missing-key answer as an object without the
    // key.
    if (!args.is_object() || !args.contains(std::string(argument)))
        return invalid("command " + std::string(command) + " missing required key " + std::string(argument));
    const json::Document doc = json::Document::from_value(args.at(std::string(argument)));
    json::Cursor c(doc);
    auto shadow = Settings::read_json(c);
    if (!shadow) return invalid(shadow.error().display());
    return Settings::from_shadow(std::move(*shadow));
}

Result<std::string> resolve_stash_hotkeys_reply(const nlohmann::json& args) {
    KELO_TRY_ASSIGN(auto settings, from_json_value("resolve_stash_hotkeys", "settings", args));
    return stash_hotkeys_json(settings);
}

std::string stash_hotkeys_json(const Settings& settings) {
    const auto [toggle, push] = settings.resolve_stash_hotkeys();
    nlohmann::ordered_json out;
    out["toggle"] = resolution_json(toggle);
    out["push_to_talk"] = resolution_json(push);
    return json::dump_compact(out);
}

Result<Settings> settings_to_save(const nlohmann::json& args) {
    KELO_TRY_ASSIGN(auto settings, from_json_value("save_settings", "settings", args));
    // The first profile with the active id, as validation reads the list in order.
    const Profile* active = nullptr;
    for (const Profile& p : settings.profiles)
        if (p.id == settings.active_profile_id) {
            active = &p;
            break;
        }
    // An active id that matches no profile falls back to the first: id "x" with profiles "a" and
    // "b" picks "a". With no profiles, the model stays as sent.
    if (!active && !settings.profiles.empty()) active = &settings.profiles.front();
    // Set before validation, so the check covers the model that is returned.
    if (active) settings.model = active->model;
    if (auto valid = settings.validate(); !valid)
        return fail(ErrorKind::invalid_argument, valid.error().display());
    return settings;
}

}  // namespace settings
}  // namespace kelo
