// The setup's ways to get a speech model onto the computer without handling
// files: pick a file in the desktop's open dialog (installed when it is
// identified as a catalog model's file), and choose a catalog model that is then
// used, imported from a copy found on the disk, or downloaded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/models/models.h"
#include "core/util/result.h"
#include "platform/file_chooser.h"

namespace kelo::setup {

inline constexpr std::string_view kChooserTitle = "Choose a speech model file";

struct PickModelResult {
    enum class Kind { installed, refused, cancelled };
    Kind kind = Kind::cancelled;
    std::string id;      // installed
    std::string reason;  // refused: why, and how to use the file all the same
    bool operator==(const PickModelResult&) const = default;
};
// {"kind":"installed","id":...}, {"kind":"refused","reason":...} or {"kind":"cancelled"}.
std::string to_json(const PickModelResult& result);

enum class ChooseOutcome { ready, importing, downloading };
// "ready", "importing" or "downloading".
std::string_view outcome_word(ChooseOutcome outcome);

// pick_model_file's work. The file's status is read through links; a file
// whose size is no catalog size, or that is no regular file, is refused
// without a byte read; one of a catalog size is identified (hashed with
// `hash` for a pinned model, loaded with `probe` for one without a digest)
// and installed when it is that model's file (and not installed already),
// then probed. A refusal says why. Blocking: a worker thread.
Result<PickModelResult> pick_model_file_task(
    const models::ModelHost& host, platform::FileChooser& chooser,
    const found_models::Hasher& hash = found_models::hash_file,
    const models::ArchitectureProbe& probe = models::engine_architecture);

// choose_model's work. The choice is recorded before any transfer starts;
// an installed model is switched to (loaded) unless it is the chosen one
// already; otherwise a found copy is imported on a thread of its own, or
// the model downloaded. A second call while a transfer of the model runs
// starts nothing. `found` may be null (no scan state). Blocking.
Result<ChooseOutcome> choose_model_task(const models::ModelHost& host, const models::FoundModels* found,
                                        std::string_view id);

}  // namespace kelo::setup
