// The body of "kelo-audio-worker": serves one dictation take at a time from
// the command channel and owns the microphone stream between takes.
//
// Stream states inside the worker:
//   closed --Start--> recording --Stop--> warm --Start (same device)--> recording
//   warm --idle for the keep-warm window (unless always-on)--> closed
//   any --Shutdown or channel closed--> ended
// While recording, a stream that fails or goes digitally silent is rebuilt, at
// most three times per take. After that the stream is kept while it delivers
// frames, even exact zeros (a muted microphone); one that stops delivering, or
// reports an error and reads no signal, is released and the take keeps what it
// captured until it is stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "audio/capture/mic_capture.h"
#include "core/util/channel.h"

namespace kelo::audio {

struct ShutdownCommand {};
struct StartCommand {
    OneShot<Expected<void, CoreError>>::Sender reply;
    recorder::TakeSink sink;  // the take's 16 kHz samples as they are converted
};
struct StopCommand {
    OneShot<Expected<std::vector<float>, CoreError>>::Sender reply;
};
using WorkerCommand = std::variant<ShutdownCommand, StartCommand, StopCommand>;

// Everything the worker shares with MicCapture; it owns its copies, so a
// worker that was left behind never touches a dropped capture.
struct WorkerInputs {
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    CaptureControls controls;
    std::shared_ptr<LevelSink> level_sink;
    std::optional<AutoStopHook> auto_stop;
    LiveSampleSink live_sink;
    TransportClassifier classifier;
    std::uint32_t base_keep_warm_ms = 15000;
    std::shared_ptr<Clock> clock;
};

// Serves `commands` until Shutdown or the channel closes.
void capture_worker_loop(WorkerInputs inputs, Channel<WorkerCommand>& commands);

}  // namespace kelo::audio
