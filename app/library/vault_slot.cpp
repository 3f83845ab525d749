#include "app/library/vault_slot.h"

#include <chrono>
#include <set>
#include <utility>

#include "app/library/location.h"
#include "app/shell/core_failure.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/library_lock.h"
#include "vault/paths.h"
#include "vault/relocate.h"

namespace kelo::library {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::string retention_summary(const std::vector<PurgeItem>& items) {
    const RetentionTotals t = totals(items);
    return fmt::format(
        "vault retention purged {} recording(s), dropped {} transcript(s), and dropped the audio of {}",
        t.deleted, t.transcripts, t.audio);
}

RetentionTotals totals(const std::vector<PurgeItem>& items) {
    RetentionTotals t;
    for (const auto& item : items) {
        switch (item.kind) {
            case PurgeKind::Item:
                ++t.deleted;
                break;
            case PurgeKind::Transcripts:
                ++t.transcripts;
                break;
            case PurgeKind::Audio:
                ++t.audio;
                break;
        }
    }
    return t;
}

VaultSlot::VaultSlot(std::filesystem::path folder, RetentionPolicy policy, LocationStatus first)
    : path_(std::move(folder)), retention_(std::move(policy)), location_(first) {}

std::filesystem::path VaultSlot::path() const {
    std::lock_guard lock(path_mu_);
    return path_;
}

void VaultSlot::open(bool enabled) {
    wanted_.store(enabled, std::memory_order_release);
    if (!enabled) {
        enabled_.store(false, std::memory_order_release);
        return;
    }
    if (!relocation_idle()) return;
    std::shared_ptr<vault::Vault> opened;
    {
        std::lock_guard lock(vault_mu_);
        if (!vault_) {
            // Checked under the vault lock, so two openers never open it twice.
            if (const LocationStatus status = location_status(); status != LocationStatus::Ready) {
                log::error(kLog,
                           "the vault location {} is unavailable ({}); it stays closed and dictation keeps "
                           "working ephemerally",
                           path().string(), location_status_text(status));
                return;
            }
            // Another kelo on the same library (another data folder pointed
            // at it) keeps it: nothing here recovers or writes what it runs.
            bool lock_after_open = false;
            if (!claim_library(lock_after_open)) return;
            // A move a crash cut short is finished or undone first: the
            // library is never opened empty where it was half moved out.
            if (auto recovered = vault::relocate::recover_interrupted_move(path()); !recovered) {
                log::error(kLog, "the audio vault at {} stays closed: {}", path().string(),
                           recovered.error().display());
                return;
            }
            auto made = vault::Vault::open(path() / "vault.sqlite3", path());
            if (!made) {
                log::error(
                    kLog,
                    "could not open the audio vault ({}); it stays disabled and dictation keeps working "
                    "ephemerally",
                    made.error().display());
                return;
            }
            // A library this open created: its lock is taken now that its
            // folder exists.
            bool still_missing = false;
            if (lock_after_open && !claim_library(still_missing)) return;
            vault_ = std::move(*made);
            opened_.store(true, std::memory_order_release);
        }
        opened = vault_;
    }
    enabled_.store(true, std::memory_order_release);
    note_retention(run_retention(*opened, retention()));
}

bool VaultSlot::reopen_at(std::filesystem::path folder) {
    if (opened_.load(std::memory_order_acquire) || !storing_wanted() || !relocation_idle()) return false;
    {
        std::lock_guard lock(vault_mu_);
        if (vault_) return false;
        {
            std::lock_guard path_lock(path_mu_);
            path_ = std::move(folder);
        }
        std::lock_guard location_lock(location_mu_);
        location_ = LocationStatus::Ready;
    }
    open(true);
    return opened_.load(std::memory_order_acquire);
}

bool VaultSlot::claim_library(bool& retry_later) {
    retry_later = false;
    if (library_lock_.held()) return true;
    auto locked = vault::lock_library(path());
    if (locked) {
        library_lock_ = std::move(*locked);
        return true;
    }
    const Error& refused = locked.error();
    if (refused.is(ErrorKind::busy)) {
        {
            std::lock_guard lock(location_mu_);
            location_ = LocationStatus::InUse;
        }
        log::error(kLog,
                   "the audio vault at {} is in use by another kelo ({}); it stays closed here and dictation "
                   "keeps working ephemerally",
                   path().string(), refused.message());
        return false;
    }
    if (refused.is(ErrorKind::not_found)) {
        retry_later = true;
        return true;
    }
    log::warn(kLog, "could not lock the audio vault at {} ({}); opening it unlocked", path().string(),
              refused.message());
    return true;
}

LocationStatus VaultSlot::location_status() {
    std::lock_guard lock(location_mu_);
    // An open library is judged by whether it can be written now: a folder
    // renamed, a drive unplugged or filled since it opened is not Ready.
    if (opened_.load(std::memory_order_acquire)) return writability(path());
    if (location_ == LocationStatus::Ready)
        location_ = vault::volume_mounted(path()) ? LocationStatus::Ready : LocationStatus::DriveNotConnected;
    return location_;
}

LocationStatus VaultSlot::known_location() const {
    std::lock_guard lock(location_mu_);
    return location_;
}

bool VaultSlot::begin_relocation() {
    std::lock_guard lock(relocation_mu_);
    if (!std::holds_alternative<RelocationState::NotMoving>(relocation_.kind)) return false;
    relocation_.kind = RelocationState::Moving{};
    return true;
}

void VaultSlot::mark_relocating() {
    std::lock_guard lock(relocation_mu_);
    relocation_.kind = RelocationState::Moving{};
}

void VaultSlot::clear_relocation() {
    std::lock_guard lock(relocation_mu_);
    relocation_.kind = RelocationState::NotMoving{};
}

void VaultSlot::mark_relocated(std::filesystem::path folder) {
    const std::string shown = folder.string();
    {
        std::lock_guard lock(relocation_mu_);
        relocation_.kind = RelocationState::Moved{std::move(folder)};
    }
    log::info(kLog, "the library moved to {}; nothing is stored until kelo relaunches", shown);
}

bool VaultSlot::relocation_idle() const {
    std::lock_guard lock(relocation_mu_);
    return std::holds_alternative<RelocationState::NotMoving>(relocation_.kind);
}

bool VaultSlot::is_ready() const {
    return enabled_.load(std::memory_order_acquire) && relocation_idle();
}

std::shared_ptr<vault::Vault> VaultSlot::open_vault() const {
    if (!relocation_idle()) return nullptr;
    return vault_arc();
}

std::shared_ptr<vault::Vault> VaultSlot::vault_arc() const {
    std::shared_ptr<vault::Vault> held;
    {
        std::lock_guard lock(vault_mu_);
        held = vault_;
    }
    return lease(std::move(held));
}

std::shared_ptr<vault::Vault> VaultSlot::lease(std::shared_ptr<vault::Vault> vault) const {
    if (!vault) return nullptr;
    struct Lease {
        std::shared_ptr<vault::Vault> vault;
        std::shared_ptr<Leases> counter;
        ~Lease() {
            if (!counter) return;
            {
                std::lock_guard lock(counter->mu);
                --counter->held;
            }
            counter->released.notify_all();
        }
    };
    auto held = std::make_shared<Lease>();
    held->vault = std::move(vault);
    {
        std::lock_guard lock(leases_->mu);
        ++leases_->held;
    }
    held->counter = leases_;
    vault::Vault* raw = held->vault.get();
    return std::shared_ptr<vault::Vault>(std::move(held), raw);
}

std::size_t VaultSlot::leases() const {
    std::lock_guard lock(leases_->mu);
    return leases_->held;
}

bool VaultSlot::wait_for_leases(std::chrono::milliseconds limit) const {
    std::unique_lock lock(leases_->mu);
    return leases_->released.wait_for(lock, limit, [&] { return leases_->held == 0; });
}

std::optional<std::filesystem::path> VaultSlot::moved_to() const {
    std::lock_guard lock(relocation_mu_);
    if (const auto* moved = std::get_if<RelocationState::Moved>(&relocation_.kind)) return moved->folder;
    return std::nullopt;
}

Relocation VaultSlot::relocation() const {
    std::lock_guard lock(relocation_mu_);
    if (std::holds_alternative<RelocationState::Moving>(relocation_.kind)) return Relocation::Moving;
    if (std::holds_alternative<RelocationState::Moved>(relocation_.kind)) return Relocation::Moved;
    return Relocation::None;
}

Result<std::shared_ptr<vault::Vault>> VaultSlot::require_vault() const {
    return library::require_vault(*this);
}

void VaultSlot::with_library(const std::function<void(std::shared_ptr<vault::Vault>)>& open,
                             const std::function<void(const Closed&)>& closed) {
    std::unique_lock lock(vault_mu_);
    if (vault_) {
        auto held = lease(vault_);
        lock.unlock();
        open(std::move(held));
        return;
    }
    closed(Closed{path(), location_status()});
}

RetentionPolicy VaultSlot::retention() const {
    std::lock_guard lock(retention_mu_);
    return retention_;
}

void VaultSlot::set_retention(const RetentionPolicy& policy) {
    std::lock_guard lock(retention_mu_);
    retention_ = policy;
}

Result<RetentionApply> VaultSlot::apply_retention_plan(std::string_view plan_id,
                                                       const RetentionPolicy& policy, vault::Vault& vault) {
    const std::int64_t now = now_ms();
    auto guard = vault.lock();
    auto plan = vault.plan_retention(guard, policy, now);
    if (!plan) return fail(from_core(plan.error()));
    RetentionPreview preview = retention::plan_summary(*plan);
    if (preview.plan_id != plan_id) return RetentionApply{RetentionApply::Changed{std::move(preview)}};
    if (auto purged = vault.purge(guard, *plan); !purged) return fail(from_core(purged.error()));
    // The user confirmed this plan at this clock reading: what they kept of
    // an earlier one went with it or is theirs to keep by the policy.
    if (auto trusted = vault::Vault::trust_clock(guard, now); !trusted)
        log::error(kLog, "vault retention could not note the clock: {}", trusted.error().display());
    if (auto forgot = vault::Vault::forget_kept_from_retention(guard); !forgot)
        log::error(kLog, "vault retention could not clear what was kept: {}", forgot.error().display());
    return RetentionApply{RetentionApply::Applied{std::move(*plan)}};
}

std::optional<HeldRetention> run_retention(vault::Vault& vault, const RetentionPolicy& policy) {
    return run_retention(vault, policy, now_ms());
}

namespace {

// How far the clock may move between two passes before what it alone makes
// due waits for the user: a day between daily passes, and an hour's slack.
constexpr std::int64_t kTrustedStepMs = 25 * 3600 * 1000;
using vault::kStampSlackMs;

std::string day_span(std::int64_t ms) {
    return fmt::format("{:.1f} days", double(ms) / 86'400'000.0);
}

// What a pass at `now` may remove, and what it holds back.
struct TrustedPass {
    bool paused = false;         // the clock reads earlier than what the library has seen
    vault::RetentionPlan purge;  // due on a clock the library trusts
    vault::RetentionPlan rest;   // the rest of the plan: held back, or kept by the user
    std::size_t held = 0;        // held back now, not kept by the user before
    std::int64_t moved_ms = 0;   // how far the clock moved since the library last trusted it
};

// Splits the plan at `now`: what only a clock jump or a stamp from a clock
// that was behind makes due is held back, and what the user chose to keep of
// an earlier held plan is never removed by a pass.
Expected<TrustedPass, CoreError> trusted_pass(vault::Vault& vault, vault::Vault::Guard& guard,
                                              const RetentionPolicy& policy, std::int64_t now) {
    TrustedPass pass;
    KELO_TRY_ASSIGN(const auto facts, vault::Vault::clock_facts(guard));
    // A clock that reads earlier than what the library has seen: no pass.
    const bool stamp_ahead = facts.newest_stamp > now + kStampSlackMs;
    if (stamp_ahead || facts.trusted_at > now + kStampSlackMs) {
        log::warn(kLog, "vault retention paused: {} {}; nothing is removed until the clock is right",
                  stamp_ahead ? "a recording is stamped after the clock's time by"
                              : "the clock reads earlier than at the last retention pass by",
                  day_span(stamp_ahead ? facts.newest_stamp - now : facts.trusted_at - now));
        pass.paused = true;
        return pass;
    }
    KELO_TRY_ASSIGN(auto plan, vault.plan_retention(guard, policy, now));
    KELO_TRY_ASSIGN(const auto kept_rows, vault::Vault::kept_from_retention(guard));
    std::set<std::pair<std::string, PurgeKind>> kept_by_user;
    for (const auto& item : kept_rows) kept_by_user.emplace(item.id, item.kind);
    // With no pass on record the newest stamp is the latest time the library
    // knows the clock reached.
    const std::int64_t known = facts.trusted_at > 0 ? facts.trusted_at : facts.newest_stamp;
    pass.moved_ms = known > 0 ? now - known : 0;
    std::set<std::pair<std::string, PurgeKind>> due_then;
    const bool jumped = known > 0 && now > known + kTrustedStepMs;
    if (jumped) {
        KELO_TRY_ASSIGN(auto then, vault.plan_retention(guard, policy, known + kTrustedStepMs));
        for (auto& item : then) due_then.emplace(std::move(item.id), item.kind);
    }
    for (auto& item : plan) {
        const bool clock_only = jumped && !due_then.contains({item.id, item.kind});
        if (kept_by_user.contains({item.id, item.kind})) {
            pass.rest.push_back(std::move(item));
        } else if (clock_only || facts.stamped_behind.contains(item.id)) {
            ++pass.held;
            pass.rest.push_back(std::move(item));
        } else {
            pass.purge.push_back(std::move(item));
        }
    }
    if (pass.held > 0)
        log::warn(
            kLog,
            "vault retention held back {} item(s): the clock moved {} since the library last trusted it, or "
            "they were stamped by a clock that was behind; they stay until the user confirms them",
            pass.held, day_span(pass.moved_ms));
    return pass;
}

}  // namespace

std::optional<HeldRetention> run_retention(vault::Vault& vault, const RetentionPolicy& policy,
                                           std::int64_t now) {
    std::vector<PurgeItem> items;
    std::optional<HeldRetention> held;
    {
        auto guard = vault.lock();
        auto pass = trusted_pass(vault, guard, policy, now);
        if (!pass) {
            log::error(kLog, "vault retention failed: {}", pass.error().display());
            return std::nullopt;
        }
        if (pass->paused) return std::nullopt;
        if (auto purged = vault.purge(guard, pass->purge); !purged) {
            log::error(kLog, "vault retention failed: {}", purged.error().display());
            return std::nullopt;
        }
        // A pass that held something back leaves the last trusted reading
        // as it was, so the next pass holds it back too.
        if (pass->held == 0) {
            if (auto trusted = vault::Vault::trust_clock(guard, now); !trusted)
                log::error(kLog, "vault retention could not note the clock: {}", trusted.error().display());
        } else {
            held = HeldRetention{retention::plan_summary(pass->rest), pass->held, pass->moved_ms};
        }
        items = std::move(pass->purge);
    }
    if (!items.empty()) log::info(kLog, "{}", retention_summary(items));
    return held;
}

void VaultSlot::note_retention(std::optional<HeldRetention> held) const {
    std::function<void(const HeldRetention&)> tell;
    {
        std::lock_guard lock(held_mu_);
        held_ = held;
        // Once per held set: the same plan, held again, is not told twice.
        if (held && held->preview.plan_id != told_plan_) {
            told_plan_ = held->preview.plan_id;
            tell = teller_;
        }
    }
    if (tell) tell(*held);
}

std::optional<HeldRetention> VaultSlot::held_retention() const {
    std::lock_guard lock(held_mu_);
    return held_;
}

void VaultSlot::set_retention_teller(std::function<void(const HeldRetention&)> tell) {
    std::lock_guard lock(held_mu_);
    teller_ = std::move(tell);
}

Result<std::shared_ptr<vault::Vault>> require_vault(const VaultSlot& slot) {
    if (slot.moved_to()) return fail(ErrorKind::unavailable, std::string(kVaultMoved));
    if (auto vault = slot.open_vault()) return vault;
    return fail(ErrorKind::unavailable, std::string(kVaultOff));
}

Result<Profile> find_profile(const SettingsState& settings, std::string_view id) {
    Settings s = settings.snapshot();
    for (Profile& p : s.profiles)
        if (p.id == id) return std::move(p);
    return fail(ErrorKind::not_found, std::string(kProfileGone));
}

void register_vault_slot(const AppHandle& app, const std::shared_ptr<VaultSlot>& slot) {
    app->manage(slot);
    app->manage(std::static_pointer_cast<VaultAccess>(slot));
}

std::shared_ptr<VaultSlot> try_vault_state(const AppHandle& app) {
    return app->try_state<VaultSlot>();
}

}  // namespace kelo::library
