/*
 * Takes each stopped take off a queue, waits for its audio to be stored, runs the engine unless
 * the take was cancelled, and sends the text back on the command lane with the samples moved
 * along.
 */
#include "app/dictation/transcription_worker.h"

#include "core/util/log.h"

namespace kelo::dictation {

void transcription_loop(Receiver<TranscriptionRequest> requests, WeakSender<LaneMessage> lane) {
    while (auto request = requests.recv()) {
        Expected<std::string, CoreError> result = std::string();
        // A default-made future has no shared state to wait on, hence the valid() test. The wait's
        // outcome is dropped: after a timeout the engine runs all the same.
        if (request->audio_stored.valid()) (void)request->audio_stored.wait_for(kAudioStoredWait);
        request->stages.stored = std::chrono::steady_clock::now();
        // Read after the wait, so a cancel that arrives during it still skips the engine and
        // leaves the empty text as the result.
        if (!request->cancel->load(std::memory_order_acquire))
            result = request->transcriber->transcribe_take(request->speech, request->cancel);
        request->stages.transcribed = std::chrono::steady_clock::now();
        Transcribed answer{std::move(request->take_audio),
                           std::move(result),
                           request->stopped_at,
                           request->cancel,
                           request->stash,
                           std::move(request->recording_id),
                           request->stages};
        if (!lane.send(LaneMessage{std::move(answer)}))
            log::error("kelo_app_lib::hotkeys", "command lane is gone; transcribed take dropped");
    }
}

}  // namespace kelo::dictation
