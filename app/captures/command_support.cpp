/*
 * Gives the capture commands their early refusals and their names for tracks. A command first
 * obtains the library and checks the page's id, and either failure is already a finished answer.
 * Labels are then built once per capture from its track list, and segments find theirs by track
 * id.
 */
#include "app/captures/command_support.h"

#include "app/captures/capture_state.h"

namespace kelo::captures {

Result<std::shared_ptr<vault::Vault>> open_library(const VaultAccess& access) {
    auto vault = access.require_vault();
    // A failed lookup and a successful one holding a null pointer get the same text, so callers
    // may dereference the returned pointer without checking it.
    if (!vault || !*vault) return fail(ErrorKind::unavailable, std::string(kVaultUnavailable));
    return *vault;
}

Result<void> require_uuid(std::string_view id, std::string_view gone) {
    if (!vault::is_uuid(id)) return fail(ErrorKind::not_found, std::string(gone));
    return {};
}

std::vector<capture_model::TrackLabel> capture_track_labels(const jobs::JobServices& services,
                                                            const std::vector<vault::AudioTrack>& tracks,
                                                            const std::optional<CaptureProfile>& profile) {
    std::vector<capture_model::TrackLabel> out;
    for (auto& [id, label] : jobs::track_labels(services, tracks, profile ? &*profile : nullptr))
        out.push_back({std::move(id), std::move(label)});
    return out;
}

std::string segment_label(const capture_model::CaptureSegment& segment,
                          const std::vector<capture_model::TrackLabel>& labels) {
    for (const auto& l : labels)
        if (l.track_id == segment.track_id) return l.label;
    return segment.source == CaptureSource::Microphone ? "Microphone" : "System audio";
}

}  // namespace kelo::captures
