#include "app/library/vault_slot.h"

#include <chrono>

#include "core/util/log.h"
#include "vault/paths.h"

namespace kelo::library {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::string_view status_text(LocationStatus status) {
    switch (status) {
        case LocationStatus::Unmounted:
            return "Unavailable — the drive holding it isn't connected. Reconnect it, or choose another folder. "
                   "A drive that is gone for good can leave its mount point behind, and that has to be removed "
                   "by hand. Nothing was read or written.";
        case LocationStatus::NotEmpty:
            return "Unavailable — that folder already holds other files. Pick an empty folder.";
        case LocationStatus::NotAbsolute:
            return "kelo needs the full path to a folder. Choose one from the folder picker.";
        case LocationStatus::IsFile:
            return "That is a file. Pick a folder for the library to live in.";
        case LocationStatus::CloudSynced:
            return "A folder that syncs to the cloud isn't safe for the library — the sync replaces files while "
                   "kelo is writing them. Pick a folder on this computer or on a drive plugged into it.";
        case LocationStatus::NetworkDrive:
            return "A network drive isn't safe for the library — file locking over a network can corrupt the "
                   "database. Pick a folder on this computer or on a drive plugged into it.";
        case LocationStatus::HoldsLibrary:
            return "That folder already holds a kelo library. Pick an empty folder, so the one already there is "
                   "left alone.";
        case LocationStatus::NotWritable:
            return "kelo isn't allowed to write in that folder. Grant it access, or pick a folder you own.";
        case LocationStatus::Usable:
            return {};
    }
    return {};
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

void VaultSlot::open(bool enabled) {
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
            if (const LocationStatus status = location_status(); status != LocationStatus::Usable) {
                log::error(kLog,
                           "the vault location {} is unavailable ({}); it stays closed and dictation keeps "
                           "working ephemerally",
                           path_.string(), status_text(status));
                return;
            }
            auto made = vault::Vault::open(path_ / "vault.sqlite3", path_);
            if (!made) {
                log::error(
                    kLog,
                    "could not open the audio vault ({}); it stays disabled and dictation keeps working "
                    "ephemerally",
                    made.error().display());
                return;
            }
            vault_ = std::move(*made);
        }
        opened = vault_;
    }
    enabled_.store(true, std::memory_order_release);
    run_retention(*opened, retention());
}

LocationStatus VaultSlot::location_status() {
    std::lock_guard lock(location_mu_);
    if (location_ == LocationStatus::Usable)
        location_ = vault::volume_mounted(path_) ? LocationStatus::Usable : LocationStatus::Unmounted;
    return location_;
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
    std::lock_guard lock(vault_mu_);
    return vault_;
}

RetentionPolicy VaultSlot::retention() const {
    std::lock_guard lock(retention_mu_);
    return retention_;
}

void VaultSlot::set_retention(RetentionPolicy policy) {
    std::lock_guard lock(retention_mu_);
    retention_ = std::move(policy);
}

std::expected<RetentionApply, std::string> VaultSlot::apply_retention_plan(std::string_view plan_id,
                                                                           const RetentionPolicy& policy,
                                                                           vault::Vault& vault) {
    const std::int64_t now = now_ms();
    auto guard = vault.lock();
    auto plan = vault.plan_retention(guard, policy, now);
    if (!plan) return std::unexpected(plan.error().display());
    RetentionPreview preview = retention::plan_summary(*plan);
    if (preview.plan_id != plan_id) return RetentionApply{RetentionApply::Changed{std::move(preview)}};
    if (auto purged = vault.purge(guard, *plan); !purged) return std::unexpected(purged.error().display());
    return RetentionApply{RetentionApply::Applied{std::move(*plan)}};
}

void run_retention(vault::Vault& vault, const RetentionPolicy& policy) {
    std::vector<PurgeItem> items;
    {
        auto guard = vault.lock();
        auto plan = vault.plan_retention(guard, policy, now_ms());
        if (!plan) {
            log::error(kLog, "retention pass failed: {}", plan.error().display());
            return;
        }
        if (auto purged = vault.purge(guard, *plan); !purged) {
            log::error(kLog, "retention pass failed: {}", purged.error().display());
            return;
        }
        items = std::move(*plan);
    }
    const RetentionTotals t = totals(items);
    log::info(kLog, "retention pass: {} deleted, {} transcripts dropped, {} audio files dropped", t.deleted,
              t.transcripts, t.audio);
}

}  // namespace kelo::library
