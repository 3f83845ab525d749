// The worker "kelo-transcription": runs the engine on each stopped take, one
// at a time, so the dictation worker stays free for commands (a cancel above
// all) while the engine works. It answers each request with a Transcribed
// message on the command lane and does nothing else.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/dictation/channels.h"
#include "app/dictation/lane.h"
#include "core/recorder/transcriber.h"

namespace kelo::dictation {

struct TranscriptionRequest {
    std::vector<float> speech;      // what the engine hears: chained and trimmed
    std::vector<float> take_audio;  // the take as captured, handed back unread
    Instant stopped_at;
    // The transcriber at the stop: a model switch meanwhile does not change it.
    std::shared_ptr<recorder::Transcriber> transcriber;
    recorder::CancelFlag cancel;
    bool stash = false;
    // The id the take's audio is stored under before the engine hears it,
    // and the sign that it is stored (or cannot be); none: nothing to wait for.
    std::string recording_id;
    std::shared_future<void> audio_stored;
    TakeStages stages;  // filled up to `speech` by the dictation worker
};

// How long the engine waits for a take's audio to reach the library.
inline constexpr std::chrono::seconds kAudioStoredWait{5};

// Returns once every request sender is gone. The lane sender is weak, so
// that the lane closes when the dictation worker's other feeders are gone
// and a late answer is then dropped. A take cancelled before its run
// answers an empty text without calling the engine; one cancelled during its
// run is stopped through the engine's abort, so the next take does not wait
// for it. The engine starts on a take once its audio is stored (at most
// kAudioStoredWait later), so a crash in the engine leaves the take behind.
void transcription_loop(Receiver<TranscriptionRequest> requests, WeakSender<LaneMessage> lane);

}  // namespace kelo::dictation
