// The library slot for dictations: where the library lives, whether storing
// is on, the open library (once opened, never closed here), a cached verdict
// on its folder and the progress of a library move. When the library cannot
// be used, dictation keeps working and stores nothing.
//
// Relocation: NotMoving -> Moving (a move starts) -> NotMoving (it failed or
// could not be saved) or Moved (it succeeded; nothing is stored until the
// next launch).
//
// Each field has its own lock; open() holds the vault lock while it checks
// the folder and opens the library (taking the location lock inside it), and
// never during the retention pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/settings/library.h"
#include "core/settings/retention.h"
#include "vault/vault.h"

namespace kelo::library {

enum class LocationStatus : std::uint8_t {
    Unmounted,
    NotEmpty,
    NotAbsolute,
    IsFile,
    CloudSynced,
    NetworkDrive,
    HoldsLibrary,
    NotWritable,
    Usable,
};

// The user's text for a problem; empty for Usable.
std::string_view status_text(LocationStatus status);

struct RelocationState {
    struct NotMoving {};
    struct Moving {};
    struct Moved {
        std::filesystem::path folder;
    };
    std::variant<NotMoving, Moving, Moved> kind;
};

struct RetentionTotals {
    std::uint64_t deleted = 0;
    std::uint64_t transcripts = 0;
    std::uint64_t audio = 0;
    bool operator==(const RetentionTotals&) const = default;
};
RetentionTotals totals(const std::vector<PurgeItem>& items);

struct RetentionApply {
    struct Applied {
        std::vector<PurgeItem> items;
    };
    struct Changed {
        RetentionPreview preview;
    };
    std::variant<Applied, Changed> kind;
};

class VaultSlot {
public:
    VaultSlot(std::filesystem::path folder, RetentionPolicy policy,
              LocationStatus first = LocationStatus::Usable);

    // Not enabled: storing stops (an open library stays open). Enabled, with
    // no move under way: opens the library when none is open, switches
    // storing on and runs one retention pass.
    void open(bool enabled);
    // The cached verdict; a Usable folder is checked for an unmounted volume.
    LocationStatus location_status();

    void mark_relocating();
    void clear_relocation();
    void mark_relocated(std::filesystem::path folder);

    // Storing is on and no move is under way or done.
    bool is_ready() const;
    // The open library while no move is under way.
    std::shared_ptr<vault::Vault> open_vault() const;
    // The open library, no readiness check.
    std::shared_ptr<vault::Vault> vault_arc() const;

    RetentionPolicy retention() const;
    void set_retention(RetentionPolicy policy);
    const std::filesystem::path& path() const { return path_; }

    // Purges the plan for `policy` now when its id is still `plan_id`;
    // otherwise answers the new preview and removes nothing.
    static std::expected<RetentionApply, std::string> apply_retention_plan(std::string_view plan_id,
                                                                           const RetentionPolicy& policy,
                                                                           vault::Vault& vault);

private:
    bool relocation_idle() const;

    const std::filesystem::path path_;
    mutable std::mutex vault_mu_;
    std::shared_ptr<vault::Vault> vault_;  // guarded by vault_mu_
    std::atomic<bool> enabled_{false};
    mutable std::mutex retention_mu_;
    RetentionPolicy retention_;  // guarded by retention_mu_
    std::mutex location_mu_;
    LocationStatus location_;  // guarded by location_mu_
    mutable std::mutex relocation_mu_;
    RelocationState relocation_;  // guarded by relocation_mu_
};

// One retention pass over `vault` with `policy`, logging its totals or failure.
void run_retention(vault::Vault& vault, const RetentionPolicy& policy);

}  // namespace kelo::library
