// The sound server over PulseAudio (also PipeWire's pulse server), through
// the connection and loop the microphone layer uses. The default output is
// the server's default sink and its monitor source; playing streams are
// sink-inputs, recording streams source-outputs; a record stream of one
// playing stream is a monitor stream (pa_stream_set_monitor_stream) on the
// monitor of that stream's sink. Record streams are float32 at the rate and
// channel count asked for: the server converts.
//
// Every call waits for the server at most the connection's timeout; its
// failure names the libpulse call that failed.
#pragma once

#include <memory>

#include "platform/linux/pulse_connection.h"
#include "platform/sound_server.h"

namespace kelo::platform {

class PulseSoundServer final : public SoundServer {
public:
    explicit PulseSoundServer(std::shared_ptr<PulseConnection> connection);
    ~PulseSoundServer() override;

    Result<DefaultOutput> default_output() override;
    Result<std::vector<PlaybackStream>> playback_streams() override;
    Result<std::vector<CaptureStream>> capture_streams() override;
    Result<std::unique_ptr<RecordStream>> record(const RecordRequest& request, RecordDataCallback on_data,
                                                 RecordEndedCallback on_ended) override;

private:
    std::shared_ptr<PulseConnection> pulse_;
};

}  // namespace kelo::platform
