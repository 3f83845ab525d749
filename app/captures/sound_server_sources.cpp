/*
 * Builds the system-audio module's source from a capture's request and plugs it into the
 * controller's device sources. record_output_through stores two closures, and the one that makes
 * sources calls output_source once per request. Scope, channels and sinks are set before the
 * source is returned, so they are in place before a caller can start it.
 */
#include "app/captures/sound_server_sources.h"

#include "system-audio/source.h"

namespace kelo::captures {

std::unique_ptr<capture_model::TrackSource> output_source(
    std::shared_ptr<platform::SoundServer> server,
    std::shared_ptr<system_audio::clients::InstalledAppCache> apps, SystemAudioRequest request) {
    auto source = std::make_unique<system_audio::SystemAudioSource>(
        system_audio::SystemAudioConfig{std::move(server), std::move(apps), {}, {}, {}});
    source->set_scope(request.scope_app);
    source->set_channels(request.channels);
    source->set_signal_sink(std::move(request.sinks.silence));
    source->set_level_sink(std::move(request.sinks.levels));
    source->set_failure_sink(std::move(request.sinks.failed));
    return source;
}

void record_output_through(DeviceSources& sources, std::shared_ptr<platform::SoundServer> server,
                           std::shared_ptr<system_audio::clients::InstalledAppCache> apps) {
    sources.system_capabilities = [server] { return system_audio::system_audio_capabilities(*server); };
    // Holds the server and the app cache by shared pointer, so both last as long as `sources`
    // keeps the closure.
    sources.make_system_audio = [server, apps](SystemAudioRequest r) {
        return output_source(server, apps, std::move(r));
    };
}

}  // namespace kelo::captures
