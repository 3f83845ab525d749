/*
 * Tracks running downloads by id and turns their progress into window events. The map and the
 * caller of begin share one atomic flag, so a cancel reaches the holder without the registry's
 * lock, and the flag stays valid after remove for as long as someone holds it.
 */
#include "app/models/downloads.h"

#include <nlohmann/json.hpp>

namespace kelo::models {

std::optional<DownloadCancelFlag> Downloads::begin(std::string_view id) {
    std::lock_guard lock(mutex_);
    // The new entry holds a null pointer until the next lines fill it; the lock hides that state
    // from cancel, which dereferences without a check.
    auto [it, inserted] = active_.try_emplace(std::string(id));
    if (!inserted) return std::nullopt;
    it->second = std::make_shared<std::atomic<bool>>(false);
    return it->second;
}

void Downloads::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    active_.erase(std::string(id));
}

bool Downloads::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return active_.contains(std::string(id));
}

bool Downloads::cancel(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = active_.find(std::string(id));
    if (it == active_.end()) return false;
    it->second->store(true, std::memory_order_release);
    return true;
}

std::string_view phase_name(ModelProgressPhase phase) {
    switch (phase) {
        case ModelProgressPhase::downloading:
            return "downloading";
        case ModelProgressPhase::verifying:
            return "verifying";
        case ModelProgressPhase::importing:
            return "importing";
        case ModelProgressPhase::installed:
            return "installed";
        case ModelProgressPhase::error:
            return "error";
        case ModelProgressPhase::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators.
    return "error";
}

std::string progress_json(const ModelProgress& progress) {
    nlohmann::ordered_json j;
    j["id"] = progress.id;
    j["phase"] = phase_name(progress.phase);
    j["downloaded"] = progress.downloaded;
    j["total"] = progress.total;
    if (progress.error) j["error"] = *progress.error;
    // With the replace handler, bytes that are not UTF-8 in the id or error text become U+FFFD;
    // the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_progress(const ModelHost& host, const ModelProgress& progress) {
    host.emit("model-progress", progress_json(progress));
}

void emit_model_changed(const ModelHost& host) {
    host.emit("model-changed");
}

}  // namespace kelo::models
