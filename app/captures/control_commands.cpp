/*
 * Answers what can be recorded here as compact JSON whose keys keep the order they are written in.
 * The capabilities are asked for anew on each call, while the qualities are a fixed list.
 */
#include "app/captures/control_commands.h"

#include <nlohmann/json.hpp>

#include "app/captures/capture_state.h"
#include "audio/capture/input_devices.h"
#include "core/json/json.h"
#include "core/settings/capture.h"

namespace kelo::captures {
namespace {

// An absent text becomes null instead of a missing key, so a page finds the same keys in each
// answer.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string capabilities_json(const capture_model::SourceCapabilities& system_audio, bool microphone) {
    nlohmann::ordered_json out;
    out["system_output"] = system_audio.system_output;
    out["microphone"] = microphone;
    out["exclude_self"] = system_audio.exclude_self;
    out["minimum_os"] = optional_text(system_audio.minimum_os);
    out["unavailable_reason"] = optional_text(system_audio.unavailable_reason);
    return json::dump_compact(out);
}

std::string capture_capabilities(const CaptureState* state, platform::AudioDeviceLayer* devices) {
    capture_model::SourceCapabilities system_audio;
    // Without a controller the default-constructed capabilities go out as they are.
    if (state) system_audio = state->sources().system_audio_capabilities();
    bool microphone = false;
    if (devices) microphone = audio::microphone_available(*devices);
    return capabilities_json(system_audio, microphone);
}

std::string archive_qualities_json() {
    nlohmann::ordered_json out;
    out["choices"] = nlohmann::ordered_json::array();
    // The list is written out by hand: a quality added to the enum is not offered until it is
    // added here.
    for (ArchiveQuality q : {ArchiveQuality::Voice, ArchiveQuality::HighFidelity, ArchiveQuality::Lossless})
        out["choices"].push_back(name_of(q));
    out["default"] = name_of(ArchiveQuality::Voice);
    return json::dump_compact(out);
}

}  // namespace kelo::captures
