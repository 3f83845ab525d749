// The shared states the commands take, as the registry knows them. Where the
// state's owner is part of the application already, its own type is looked
// up; the library slot and the login item are reached through the small
// ports below, which their owners implement and register (the library slot,
// library::VaultSlot, registers itself under both types).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/library.h"
#include "core/util/result.h"

namespace kelo::vault {
class Vault;
}

namespace kelo {

// The library folder's status when no library is open.
enum class LocationStatus {
    Ready,
    DriveNotConnected,
    HoldsOtherFiles,
    NotFullPath,
    IsFile,
    CloudSynced,
    NetworkDrive,
    HoldsAnotherLibrary,
    NoWritePermission,
    InUse,  // another kelo holds the library open
    // What a library in use can meet: its folder gone, its drive full or read-only.
    FolderMissing,
    DiskFull,
    ReadOnly,
};

// The answer for a folder that is not ready (empty for Ready).
std::string_view location_status_text(LocationStatus status);

enum class Relocation { None, Moving, Moved };

// The library slot (VaultState) as the settings commands and the dispatcher
// use it. Thread-safe.
class VaultAccess {
public:
    virtual ~VaultAccess() = default;

    virtual Relocation relocation() const = 0;
    // The open library, or the text that says why there is none ("The Audio
    // Vault isn't on — enable History in Settings.", or the moved text).
    virtual std::expected<std::shared_ptr<vault::Vault>, std::string> require_vault() const = 0;

    // What a command sees of a library that is not open: the folder it would
    // live in and that folder's status.
    struct Closed {
        std::filesystem::path folder;
        LocationStatus status = LocationStatus::Ready;
    };
    // Takes the slot's lock. With an open library the lock is released and
    // `open` runs with it; otherwise `closed` runs with the lock still held,
    // so nothing else opens the library meanwhile.
    virtual void with_library(const std::function<void(std::shared_ptr<vault::Vault>)>& open,
                              const std::function<void(const Closed&)>& closed) = 0;
    // Replaces the library's own copy of the retention policy.
    virtual void set_retention(const RetentionPolicy& policy) = 0;
    // Opens the library for dictations (when its folder is ready) or turns
    // it off; the library's location does not change.
    virtual void set_enabled(bool enabled) = 0;
};

// The launch-at-login item (LoginItemState).
class LoginItemAccess {
public:
    virtual ~LoginItemAccess() = default;
    // Writes or removes the login item; the failure's text for the page.
    virtual Result<void> set_enabled(bool enabled) = 0;
};

namespace commands {

// Desktop and pipeline services a few inline commands call. Each member is
// set by the part that owns it and registered as a shared state; an empty
// member answers that its owner is not part of this build.
struct InlineServices {
    // Brings up the main window at `view` with an optional section.
    std::function<void(std::string_view view, std::optional<std::string> section)> navigate_main;
    // Posts the dictation lane's auto-stop message (label "auto-stop").
    std::function<void()> stop_dictation;
};

}  // namespace commands

}  // namespace kelo
