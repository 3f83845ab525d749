// The settings as the application holds them (SettingsState), and the
// settings exchanged with the web interface: the get_settings reply, reading
// a record sent as a JSON value, and the stash-shortcut resolution reply.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/settings/settings_file.h"
#include "core/settings/settings.h"
#include "core/util/result.h"

namespace kelo {

// Shared by every thread that reads or changes settings; `mutex_` guards all
// members. The notice is set by loading only and kept for the whole run.
class SettingsState {
public:
    explicit SettingsState(settings::LoadResult loaded)
        : settings_(std::move(loaded.settings)),
          path_(std::move(loaded.path)),
          notice_(std::move(loaded.notice)) {}

    Settings snapshot() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::optional<std::string> notice() const {
        std::lock_guard lock(mutex_);
        return notice_;
    }

    // Whether changes can be written to settings.json.
    bool has_file() const {
        std::lock_guard lock(mutex_);
        return path_.has_value();
    }

    // The settings file, when changes can be written.
    std::optional<std::filesystem::path> file_path() const {
        std::lock_guard lock(mutex_);
        return path_;
    }

    // The settings' model id (the active model).
    std::string active_model() const {
        std::lock_guard lock(mutex_);
        return settings_.model;
    }

    // Applies `change` under the lock and, when the state knows its file,
    // saves the result before the lock is released. A failed save keeps the
    // change in memory and returns the save's error text.
    Result<void> update(const std::function<void(Settings&)>& change);
    // The same, except that without a settings file the change stays in
    // memory and `no_path` is the answer.
    Result<void> update_and_save(const std::function<void(Settings&)>& change, std::string_view no_path);

    // Like update, but saves only when `change` returns true (it changed
    // something); without a settings path that save fails with "kelo has no
    // writable settings directory", the change staying in memory.
    Result<void> update_if(const std::function<bool(Settings&)>& change);

    // Keeps `next` and writes it whole to settings.json while holding the
    // lock, so two saves never interleave. Without a settings path nothing
    // can be written and the record is still kept for this session.
    Result<void> replace_and_save(Settings next);

private:
    mutable std::mutex mutex_;
    Settings settings_;
    std::optional<std::filesystem::path> path_;
    std::optional<std::string> notice_;
};

namespace settings {

// The get_settings reply: {"settings": <record with complete chains>,
// "notice": <text or null>}, compact.
Result<std::string> get_settings_reply(const SettingsState& state);

// Reads the argument `argument` of `command` into a normalised record, or
// the invalid-args text for the interface.
Result<Settings> from_json_value(std::string_view command, std::string_view argument,
                                 const nlohmann::json& args);

// The resolve_stash_hotkeys reply for the record sent in `args`.
Result<std::string> resolve_stash_hotkeys_reply(const nlohmann::json& args);
// The same reply for a record already read: {"toggle": ..., "push_to_talk": ...},
// each {"kind": "cleared"}, {"kind": "bound", "accelerator"} or
// {"kind": "taken", "accelerator", "taken_by"}, compact.
std::string stash_hotkeys_json(const Settings& settings);

// What save_settings keeps: the record sent, with the active profile's model
// as `model`, once it passes validation ("invalid settings: ..." otherwise).
Result<Settings> settings_to_save(const nlohmann::json& args);

}  // namespace settings
}  // namespace kelo
