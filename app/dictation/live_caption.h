// The live caption: while a take is recorded, the worker "kelo-streaming"
// decodes the newest snapshot of the growing take with the loaded model's
// LiveTranscriber and shows the text in the pill ("pill-partial"). It plays
// no part in the delivered text, which always comes from the full decode.
//
// Take states: no take -> take running (begin_take) -> no take (end_take).
// Each take has its own cancel flag; ending the take sets it, which aborts the
// decode in flight and keeps any late result out of the next take.
//
// Threads: the capture's worker calls post_snapshot, the pill's state changes
// call begin_take and end_take, the settings save calls set_enabled, and
// kelo-streaming runs the loop. `mu_` guards every field and is held only for
// bookkeeping, never during a decode or while an event is sent. The
// transcriber slot has its own mutex; the two are never held together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/recorder/transcriber.h"
#include "core/util/result.h"
#include "core/util/thread.h"

namespace kelo::dictation {

// The decode window: a take shorter than 25 s is decoded whole; after that
// the window starts on a multiple of 5 s and spans 20 s to under 25 s, so its
// start stays put between moves.
inline constexpr std::size_t kLiveWindowStep = 80000;  // 5 s at 16 kHz
inline constexpr std::size_t kLiveWindowMin = 320000;  // 20 s

// The first sample of the window for a take of `take_samples` samples.
std::size_t live_window_start(std::size_t take_samples);

// Sends "pill-partial" with a caption, or an empty text to clear it.
using PartialSink = std::function<void(std::string_view text)>;

// The current model's LiveTranscriber; the model loader replaces it.
class LiveTranscriberSlot {
public:
    explicit LiveTranscriberSlot(std::shared_ptr<recorder::LiveTranscriber> t = {})
        : current_(std::move(t)) {}
    std::shared_ptr<recorder::LiveTranscriber> get() const {
        std::lock_guard lock(mu_);
        return current_;
    }
    void set(std::shared_ptr<recorder::LiveTranscriber> t) {
        std::lock_guard lock(mu_);
        current_ = std::move(t);
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<recorder::LiveTranscriber> current_;
};

class LiveCaption {
public:
    LiveCaption(bool enabled, PartialSink emit_partial);

    // The capture's live tap: `take` is the whole take so far at 16 kHz. Only
    // the newest snapshot waits; only its decode window is copied, so the
    // cost of a snapshot does not grow with the take.
    void post_snapshot(std::span<const float> take);
    void begin_take();
    void end_take();
    // Follows the setting; true when switching off removed a shown caption
    // (the caller then clears the pill).
    bool set_enabled(bool on);

    // One turn of the worker: takes the newest snapshot of a running take,
    // decodes it and publishes the text. Waits for a snapshot when `wait`;
    // false when there was none (without waiting) or stop() was called.
    bool run_once(LiveTranscriberSlot& transcribers, bool wait = true);
    // Makes a waiting or later run_once return false.
    void stop();

private:
    struct Snapshot {
        std::size_t take_samples = 0;  // the length of the take it was cut from
        std::vector<float> window;     // samples live_window_start(take_samples) .. take_samples - 1
    };
    struct Job {
        Snapshot snapshot;
        recorder::CancelFlag take;
    };

    std::optional<Job> next_job(bool wait);
    // Keeps and sends the decoded text unless the take ended, the caption
    // was switched off, or the text is empty or unchanged.
    void publish(const Job& job, const Expected<std::string, CoreError>& result);

    const PartialSink emit_partial_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::optional<std::string> last_partial_;  // guarded by mu_
    std::optional<Snapshot> pending_;          // guarded by mu_
    recorder::CancelFlag take_;                // guarded by mu_; none between takes
    bool enabled_;                             // guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
};

// The caption and the transcriber slot, as the application shares them.
struct LiveCaptionState {
    std::shared_ptr<LiveCaption> caption;
    std::shared_ptr<LiveTranscriberSlot> transcriber;
};

// The body of kelo-streaming: runs until `caption.stop()`.
void live_caption_loop(LiveCaption& caption, LiveTranscriberSlot& transcribers);

// Owns the thread "kelo-streaming". Destruction stops the loop and waits for
// it; a decode in flight finishes first (the engine answers at once once it
// is shut down).
class LiveCaptionWorker {
public:
    // Fails with "spawn kelo-streaming worker thread: <reason>".
    static Result<std::unique_ptr<LiveCaptionWorker>> start(LiveCaptionState state);
    ~LiveCaptionWorker();

private:
    LiveCaptionWorker(LiveCaptionState state, NamedThread thread);

    LiveCaptionState state_;
    NamedThread thread_;
};

}  // namespace kelo::dictation
