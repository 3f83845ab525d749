// The registry of model downloads and imports in progress, each with its
// cancel flag, and the events through which they report to the windows:
// "model-progress" with a ModelProgress, and "model-changed" whenever the
// model list may have changed.
//
// A registry entry is born in begin(), lives while its worker runs, and ends
// in remove(), the worker's last step before it emits "model-changed".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/models/model_host.h"

namespace kelo::models {

using DownloadCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Threads: any. `mutex_` guards `active_` and is held only for a look-up,
// insert or removal.
class Downloads {
public:
    // A new cancel flag (false) registered under `id`, or none when `id` is
    // already registered (the first flag is then left alone).
    std::optional<DownloadCancelFlag> begin(std::string_view id);
    void remove(std::string_view id);
    bool contains(std::string_view id) const;
    // Asks the worker of `id` to stop; false when none runs.
    bool cancel(std::string_view id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, DownloadCancelFlag> active_;
};

enum class ModelProgressPhase { downloading, verifying, importing, installed, error, cancelled };

std::string_view phase_name(ModelProgressPhase phase);

struct ModelProgress {
    std::string id;
    ModelProgressPhase phase = ModelProgressPhase::downloading;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;  // the error phase only
};

// Compact JSON, keys "id", "phase", "downloaded", "total" and, only when
// there is an error, "error".
std::string progress_json(const ModelProgress& progress);

// Sends "model-progress" to every window.
void emit_progress(const ModelHost& host, const ModelProgress& progress);
// Sends "model-changed" (payload null) to every window.
void emit_model_changed(const ModelHost& host);

}  // namespace kelo::models
