// The computer's output as a capture source: the system-audio module's
// source over a sound server, set up as a capture's request asks.
#pragma once

#include <memory>

#include "app/captures/capture_state.h"
#include "platform/sound_server.h"
#include "system-audio/clients.h"

namespace kelo::captures {

// A source of the computer's output set up as `request` asks; the default
// request records the whole output, mono.
std::unique_ptr<capture_model::TrackSource> output_source(
    std::shared_ptr<platform::SoundServer> server,
    std::shared_ptr<system_audio::clients::InstalledAppCache> apps, SystemAudioRequest request = {});

// Fills `sources`' system-audio members: the server's capabilities, and a
// source scoped, laid out and reporting to the sinks the request names.
void record_output_through(DeviceSources& sources, std::shared_ptr<platform::SoundServer> server,
                           std::shared_ptr<system_audio::clients::InstalledAppCache> apps);

}  // namespace kelo::captures
