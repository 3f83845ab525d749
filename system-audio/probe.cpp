/*
 * Answers who uses audio now by passing the server and the cached application list to the client
 * functions. The probe itself only shapes the result of a sample: requested ids come first in the
 * caller's order, other users of audio after them.
 */
#include "system-audio/probe.h"

#include <algorithm>

namespace kelo::system_audio {

SoundServerAppAudioProbe::SoundServerAppAudioProbe(std::shared_ptr<platform::SoundServer> server,
                                                   std::shared_ptr<clients::InstalledAppCache> apps)
    : server_(std::move(server)), apps_(std::move(apps)) {}

Expected<std::vector<clients::AppEntry>, CoreError> SoundServerAppAudioProbe::list_applications() {
    return clients::list_applications(*server_, *apps_);
}

std::optional<std::string> SoundServerAppAudioProbe::unavailable_reason() {
    auto output = server_->default_output();
    if (output) return std::nullopt;
    return "detecting application audio needs a running PulseAudio or PipeWire sound server with an output — " +
           output.error().detail();
}

Expected<std::vector<AppActivity>, CoreError> SoundServerAppAudioProbe::sample(
    std::span<const std::string> ids) {
    std::vector<AppActivity> out;
    // Rows start with both flags off, so a requested application that is silent still gets one.
    for (auto& id : ids) out.push_back({id, false, false});
    const auto apps = apps_->any();
    auto map = clients::audio_process_activity(*server_, ids, apps);
    if (!map) return std::unexpected(map.error());
    for (auto& [key, flags] : *map) {
        auto it = std::find_if(out.begin(), out.end(), [&](const AppActivity& a) { return a.id == key; });
        if (it != out.end()) {
            it->active = flags.input;
            it->output = flags.output;
        } else {
            // The activity map has unique keys in sorted order, so ids that were not requested
            // follow in that order: a request for "b" while "a" and "b" play gives b, then a.
            out.push_back({key, flags.input, flags.output});
        }
    }
    return out;
}

}  // namespace kelo::system_audio
