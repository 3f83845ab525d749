// The library slot (VaultState): where the library lives, whether storing
// is on, the open library (once opened, never closed here), a cached verdict
// on its folder and the progress of a library move. Dictation stores through
// it, and every library command and worker reaches the open library through
// it. When the library cannot be used, dictation keeps working and stores
// nothing.
//
// Every hand-out of the library is a lease the slot counts, so a library move
// can wait until the last holder has let go.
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "app/shell/state_ports.h"
#include "core/settings/library.h"
#include "core/settings/profile.h"
#include "core/settings/retention.h"
#include "core/util/error.h"
#include "core/util/file_lock.h"
#include "vault/vault.h"

namespace kelo::library {

using kelo::LocationStatus;

// The guard texts the library commands answer with.
inline constexpr std::string_view kVaultOff = "The Audio Vault isn't on — enable History in Settings.";
inline constexpr std::string_view kVaultMoved =
    "Moved. Relaunch kelo to start using it — nothing new is kept until you do.";
inline constexpr std::string_view kProfileGone = "That profile no longer exists — pick another.";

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
// What a retention pass that removed `items` logs.
std::string retention_summary(const std::vector<PurgeItem>& items);

// What a retention pass held back because the clock disagrees with the
// library: the preview of everything a confirmation removes now (what is
// held, and what the user kept of an earlier held plan), how many items were
// held anew, and how far the clock moved since the library last trusted it.
struct HeldRetention {
    RetentionPreview preview;
    std::size_t held = 0;
    std::int64_t moved_ms = 0;
    bool operator==(const HeldRetention&) const = default;
};

struct RetentionApply {
    struct Applied {
        std::vector<PurgeItem> items;
    };
    struct Changed {
        RetentionPreview preview;
    };
    std::variant<Applied, Changed> kind;
};

class VaultSlot final : public VaultAccess {
public:
    VaultSlot(std::filesystem::path folder, RetentionPolicy policy,
              LocationStatus first = LocationStatus::Ready);

    // Not enabled: storing stops (an open library stays open). Enabled, with
    // no move under way: opens the library when none is open, switches
    // storing on and runs one retention pass.
    void open(bool enabled);
    // Before the library opens, the cached verdict, a Ready folder checked
    // for an unmounted volume; once it is open, whether it can be written
    // now (library::writability), looked at anew on each call.
    LocationStatus location_status();
    // The cached verdict as it stands, without a new check.
    LocationStatus known_location() const;

    void mark_relocating();
    // Moving, when nothing was moving or moved; false (and no change) otherwise.
    bool begin_relocation();
    void clear_relocation();
    void mark_relocated(std::filesystem::path folder);

    // Storing is on and no move is under way or done.
    bool is_ready() const;
    // The user wants takes kept (storing was last asked on), whether or not
    // the library could be opened.
    bool storing_wanted() const { return wanted_.load(std::memory_order_acquire); }
    // The open library while no move is under way or done (storing may be
    // off: the stored recordings stay reachable).
    std::shared_ptr<vault::Vault> open_vault() const;
    // The open library, no readiness check.
    std::shared_ptr<vault::Vault> vault_arc() const;
    // The new folder once a move has completed.
    std::optional<std::filesystem::path> moved_to() const;
    // Hand-outs of the library still held.
    std::size_t leases() const;
    // Waits until no hand-out is held, at most `limit`; false when some still are.
    bool wait_for_leases(std::chrono::milliseconds limit) const;

    // The library port of the commands.
    Relocation relocation() const override;
    Result<std::shared_ptr<vault::Vault>> require_vault() const override;
    void with_library(const std::function<void(std::shared_ptr<vault::Vault>)>& open,
                      const std::function<void(const Closed&)>& closed) override;
    void set_retention(const RetentionPolicy& policy) override;
    void set_enabled(bool enabled) override { open(enabled); }

    RetentionPolicy retention() const;
    // The library's folder; it changes only while no library is open
    // (reopen_at).
    std::filesystem::path path() const;
    // Whether a library has been opened in this run.
    bool opened() const { return opened_.load(std::memory_order_acquire); }
    // A library that could not be opened (its drive unplugged, its folder
    // renamed away) opened at `folder`, where it is back; true when it is
    // open now. Nothing happens while one is open, storing is not wanted or
    // a move is under way or done.
    bool reopen_at(std::filesystem::path folder);

    // What the last retention pass held back for the user, if anything.
    std::optional<HeldRetention> held_retention() const;
    // A pass's outcome (none: nothing held). A held set not told before goes
    // to the teller, once, on the caller's thread.
    void note_retention(std::optional<HeldRetention> held) const;
    void set_retention_teller(std::function<void(const HeldRetention&)> tell);

    // Purges the plan for `policy` now when its id is still `plan_id`;
    // otherwise answers the new preview and removes nothing.
    static Result<RetentionApply> apply_retention_plan(std::string_view plan_id,
                                                       const RetentionPolicy& policy, vault::Vault& vault);

private:
    struct Leases {
        std::mutex mu;
        std::condition_variable released;
        std::size_t held = 0;  // guarded by mu
    };
    bool relocation_idle() const;
    // Takes the library's lock when it is not held yet; false when another
    // program holds it (the verdict becomes InUse) or `retry_later` when its
    // folder does not exist yet.
    bool claim_library(bool& retry_later);
    // A counted hand-out of `vault` (null stays null).
    std::shared_ptr<vault::Vault> lease(std::shared_ptr<vault::Vault> vault) const;

    mutable std::mutex path_mu_;
    std::filesystem::path path_;  // guarded by path_mu_; set while vault_ is null, under vault_mu_
    const std::shared_ptr<Leases> leases_ = std::make_shared<Leases>();
    mutable std::mutex vault_mu_;
    std::shared_ptr<vault::Vault> vault_;  // guarded by vault_mu_
    FileLock library_lock_;                // guarded by vault_mu_; held while vault_ is open
    std::atomic<bool> enabled_{false};
    std::atomic<bool> opened_{false};  // vault_ has been set
    std::atomic<bool> wanted_{false};
    mutable std::mutex retention_mu_;
    RetentionPolicy retention_;  // guarded by retention_mu_
    mutable std::mutex location_mu_;
    LocationStatus location_;  // guarded by location_mu_
    mutable std::mutex relocation_mu_;
    RelocationState relocation_;  // guarded by relocation_mu_
    mutable std::mutex held_mu_;
    mutable std::optional<HeldRetention> held_;         // guarded by held_mu_
    mutable std::string told_plan_;                     // guarded by held_mu_
    std::function<void(const HeldRetention&)> teller_;  // guarded by held_mu_
};

// One retention pass over `vault` with `policy`, logging its totals or
// failure. It removes nothing while the clock reads earlier than a
// recording's stamp or the last pass, and holds back what only a clock that
// jumped ahead since the last pass, or a stamp made by a clock that was
// behind, would remove: those wait for the user, and what is held is the
// answer (none when nothing is). What the user chose to keep of a held
// plan no pass removes.
std::optional<HeldRetention> run_retention(vault::Vault& vault, const RetentionPolicy& policy);
// The same at the wall-clock reading `now` (milliseconds since the epoch).
std::optional<HeldRetention> run_retention(vault::Vault& vault, const RetentionPolicy& policy,
                                           std::int64_t now);

// The open library, or unavailable with the guard's text: the moved text
// after a completed move, else the off text when no library is handed out.
Result<std::shared_ptr<vault::Vault>> require_vault(const VaultSlot& slot);

// A copy of the first profile whose id is `id` byte for byte, or not_found
// with kProfileGone.
Result<Profile> find_profile(const SettingsState& settings, std::string_view id);

// Registers `slot` as the library slot for the dictation side and as the
// commands' library port (one object under both types).
void register_vault_slot(const AppHandle& app, const std::shared_ptr<VaultSlot>& slot);

// The registered library slot, or null.
std::shared_ptr<VaultSlot> try_vault_state(const AppHandle& app);

}  // namespace kelo::library
