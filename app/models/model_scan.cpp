/*
 * Runs a scan for model copies and publishes its result for other threads to read. One scan takes
 * the remembered digests out of the shared state, works on them without the data lock, then puts
 * them back together with the new list and announces the change. Readers see the previous list
 * until that moment. found_in wraps the state as the lookup function the model list calls.
 */
#include "app/models/model_scan.h"

#include <algorithm>
#include <chrono>

#include "app/models/downloads.h"
#include "core/util/log.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::setup";

}  // namespace

std::vector<found_models::FoundModel> FoundModels::found() const {
    std::lock_guard lock(data_mutex_);
    return found_;
}

std::optional<found_models::FoundModel> FoundModels::find(std::string_view id) const {
    std::lock_guard lock(data_mutex_);
    for (const auto& f : found_)
        if (f.id == id) return f;
    return std::nullopt;
}

Result<std::vector<std::pair<std::string, std::string>>> scan_found_models(
    const ModelHost& host, FoundModels& state,
    const std::function<found_models::ScanPlaces(const std::filesystem::path&)>& places) {
    if (!host.data_dir) return fail(ErrorKind::not_found, "resolve app data dir", "unknown path");
    auto data = host.data_dir();
    if (!data) return fail(std::move(data).error().within("resolve app data dir"));

    // Taken before the data lock and kept to the end, so a second scan waits and then starts with
    // the digests this one stored.
    std::lock_guard scan_lock(state.scan_mutex_);
    found_models::DigestMap digests;
    {
        std::lock_guard lock(state.data_mutex_);
        // Moving the digests out lets the scan update them while readers use the data lock freely.
        digests = std::exchange(state.digests_, {});
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = found_models::scan(places(*data), host.models(), digests, state.hasher_, state.probe_);
    if (log::enabled(log::Level::info)) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::string roots;
        for (const auto& r : result.roots) {
            if (!roots.empty()) roots += ", ";
            roots += r.label + " (" + r.path.string() + ")";
        }
        log::info(kTarget, "model scan: {} catalog file(s) in {} ms, looking in {}", result.found.size(),
                  std::max<std::int64_t>(ms.count(), 0), roots);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // The pairs must be copied here, because the list is moved into the state just below.
    for (const auto& f : result.found) pairs.emplace_back(f.id, f.place);
    {
        std::lock_guard lock(state.data_mutex_);
        state.found_ = std::move(result.found);
        state.digests_ = std::move(digests);
    }
    // Sent after the data lock is released and the list replaced, so a listener that calls find
    // gets the new copies without deadlocking.
    emit_model_changed(host);
    return pairs;
}

std::function<std::optional<std::string>(std::string_view)> found_in(
    std::shared_ptr<const FoundModels> state) {
    // The function shares ownership of the state, so it stays usable after the caller drops its
    // own pointer.
    return [state = std::move(state)](std::string_view id) -> std::optional<std::string> {
        if (auto f = state->find(id)) return f->place;
        return std::nullopt;
    };
}

}  // namespace kelo::models
