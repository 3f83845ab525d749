// The found-models state: the copies the last scan located and every digest
// (and engine verdict) any scan of this process computed, and the scan that
// refreshes them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/found_models.h"
#include "app/models/model_host.h"
#include "core/util/result.h"

namespace kelo::models {

// Threads: any. `scan_mutex_` is held for the whole of one scan, so scans
// run one after another and guards nothing else; `data_mutex_` guards
// `found_` and `digests_` and is never held while files are read.
class FoundModels {
public:
    explicit FoundModels(found_models::Hasher hasher = found_models::hash_file,
                         ArchitectureProbe probe = engine_architecture)
        : hasher_(std::move(hasher)), probe_(std::move(probe)) {}

    // The copies of the last completed scan, in discovery order.
    std::vector<found_models::FoundModel> found() const;
    // The first copy of `id` the last scan found.
    std::optional<found_models::FoundModel> find(std::string_view id) const;

private:
    friend Result<std::vector<std::pair<std::string, std::string>>> scan_found_models(
        const ModelHost& host, FoundModels& state,
        const std::function<found_models::ScanPlaces(const std::filesystem::path&)>& places);

    std::mutex scan_mutex_;
    mutable std::mutex data_mutex_;
    std::vector<found_models::FoundModel> found_;
    found_models::DigestMap digests_;
    const found_models::Hasher hasher_;
    const ArchitectureProbe probe_;
};

// Runs one whole scan: the (id, place) pairs of the copies found, in
// discovery order, after replacing the state's list and emitting
// "model-changed"; "resolve app data dir: <reason>" (and nothing changed)
// when the data folder is unknown. Blocking: call it on a worker thread.
Result<std::vector<std::pair<std::string, std::string>>> scan_found_models(
    const ModelHost& host, FoundModels& state,
    const std::function<found_models::ScanPlaces(const std::filesystem::path&)>& places =
        found_models::places_from_environment);

// ModelHost::found_in over a found-models state.
std::function<std::optional<std::string>(std::string_view)> found_in(
    std::shared_ptr<const FoundModels> state);

}  // namespace kelo::models
