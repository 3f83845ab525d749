#include "app/captures/command_support.h"

#include "app/captures/capture_state.h"
#include "app/jobs/jobs.h"

namespace kelo::captures {

std::expected<std::shared_ptr<vault::Vault>, std::string> open_library(const VaultAccess& access) {
    auto vault = access.require_vault();
    if (!vault || !*vault) return std::unexpected(std::string(kVaultUnavailable));
    return *vault;
}

std::expected<void, std::string> require_uuid(std::string_view id, std::string_view gone) {
    if (!vault::is_uuid(id)) return std::unexpected(std::string(gone));
    return {};
}

std::vector<capture_model::TrackLabel> capture_track_labels(const AppHandle& app,
                                                            const std::vector<vault::AudioTrack>& tracks,
                                                            const std::optional<CaptureProfile>& profile) {
    std::vector<capture_model::TrackLabel> out;
    for (auto& [id, label] :
         jobs::track_labels(jobs::job_services(app), tracks, profile ? &*profile : nullptr))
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
