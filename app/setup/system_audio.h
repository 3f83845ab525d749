// What asking for system audio needs of the system-audio capture: a way to
// open a stream of everything the computer plays (leaving out kelo's own
// sound) and to stop it again. The system-audio module registers one as a
// shared state; without it the command answers that system audio is not
// part of this build.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/capture/track_source.h"
#include "core/util/clock.h"
#include "core/util/result.h"

namespace kelo::setup {

// A running stream of the computer's output.
class SystemAudioStream {
public:
    // Releasing a running stream stops it; a failure is only logged.
    virtual ~SystemAudioStream() = default;
    virtual Result<void> stop() = 0;
};

struct SystemAudioOpener {
    // The stream, or the system-audio layer's error text.
    std::function<Result<std::unique_ptr<SystemAudioStream>>()> open;
};

// An opener over a capture source of the computer's output (the
// system-audio module's): each open makes a source with `make`, starts it
// into a writer that keeps nothing, and the stream's stop is the source's.
// A failed start answers the source's error text.
SystemAudioOpener track_source_opener(std::function<std::unique_ptr<capture_model::TrackSource>()> make);

// ask_for_system_audio's work: opens a stream, keeps it for two seconds of
// `clock`'s time, and stops it. The opener's or the stop's error text; a
// stream that was opened is always released.
Result<void> ask_for_system_audio(const SystemAudioOpener& opener, Clock& clock);

}  // namespace kelo::setup
