#include "app/captures/sound_server_sources.h"

#include "system-audio/source.h"

namespace kelo::captures {

void record_output_through(DeviceSources& sources, std::shared_ptr<platform::SoundServer> server,
                           std::shared_ptr<system_audio::clients::InstalledAppCache> apps) {
    sources.system_capabilities = [server] { return system_audio::system_audio_capabilities(*server); };
    sources.make_system_audio = [server,
                                 apps](SystemAudioRequest r) -> std::unique_ptr<capture_model::TrackSource> {
        auto source = std::make_unique<system_audio::SystemAudioSource>(
            system_audio::SystemAudioConfig{server, apps, {}, {}, {}});
        source->set_scope(r.scope_app);
        source->set_channels(r.channels);
        source->set_signal_sink(std::move(r.sinks.silence));
        source->set_level_sink(std::move(r.sinks.levels));
        return source;
    };
}

}  // namespace kelo::captures
