/*
 * Runs the live caption as a one-place mailbox between the capture and a decoding thread.
 * post_snapshot overwrites the waiting snapshot, and the worker loop takes it, decodes it without
 * holding the lock and publishes the text if the take still runs. The take's shared flag links the
 * two sides: begin_take creates it, each job carries a copy, and end_take sets it. The caption
 * text last recorded decides whether a result is new and whether an empty text must be sent to
 * clear the pill.
 */
#include "app/dictation/live_caption.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/text/unicode.h"

namespace kelo::dictation {

std::size_t live_window_start(std::size_t take_samples) {
    // The comparison keeps the unsigned subtraction from wrapping on short takes. For 440000
    // samples (27.5 s), `over` is 120000, which rounds down to a start of 80000 and leaves a
    // window of 360000 samples (22.5 s).
    const std::size_t over = take_samples > kLiveWindowMin ? take_samples - kLiveWindowMin : 0;
    return over / kLiveWindowStep * kLiveWindowStep;
}

LiveCaption::LiveCaption(bool enabled, PartialSink emit_partial)
    : emit_partial_(std::move(emit_partial)), enabled_(enabled) {}

void LiveCaption::post_snapshot(std::span<const float> take) {
    // Copied before the lock, so the capture never waits on bookkeeping.
    Snapshot snapshot{take.size(), {}};
    snapshot.window.assign(take.begin() + static_cast<std::ptrdiff_t>(live_window_start(take.size())),
                           take.end());
    bool stored = false;
    {
        std::lock_guard lock(mu_);
        if (enabled_ && take_) {
            // Replaces a snapshot not yet decoded, so a slow decoder skips intermediate ones
            // instead of falling behind.
            pending_ = std::move(snapshot);
            stored = true;
        }
    }
    if (stored) wake_.notify_one();
}

void LiveCaption::begin_take() {
    bool cleared = false;
    {
        std::lock_guard lock(mu_);
        // A second call during a running take keeps its flag; a new one would cut the decode in
        // flight off from end_take.
        if (!take_) take_ = std::make_shared<std::atomic<bool>>(false);
        cleared = last_partial_.has_value();
        last_partial_.reset();
    }
    if (cleared && emit_partial_) emit_partial_("");
}

void LiveCaption::end_take() {
    bool cleared = false;
    {
        std::lock_guard lock(mu_);
        // Emptying `take_` makes a repeated end_take harmless and lets the next begin_take create
        // a fresh flag, while jobs of the old take keep the one set here.
        if (recorder::CancelFlag take = std::exchange(take_, nullptr)) {
            take->store(true, std::memory_order_release);
            take->notify_all();  // a decoder waiting on the flag wakes at once
        }
        pending_.reset();
        cleared = last_partial_.has_value();
        last_partial_.reset();
    }
    if (cleared && emit_partial_) emit_partial_("");
}

bool LiveCaption::set_enabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
    // The running take is left alone, so switching on again mid-take resumes with the next
    // snapshot. A decode in flight is not aborted; publish discards its text if the caption is
    // still off.
    if (on) return false;
    pending_.reset();
    const bool cleared = last_partial_.has_value();
    last_partial_.reset();
    return cleared;
}

void LiveCaption::stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock so that a worker between its check and its wait cannot miss the
        // wake-up. It is not reset, so a stopped caption stays stopped.
        stopping_ = true;
    }
    wake_.notify_all();
}

std::optional<LiveCaption::Job> LiveCaption::next_job(bool wait) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return std::nullopt;
        std::optional<Snapshot> snapshot = std::exchange(pending_, std::nullopt);
        // A snapshot whose take has ended is stale and dropped.
        if (snapshot && take_) return Job{std::move(*snapshot), take_};
        if (!wait) return std::nullopt;
        // After any wake-up, spurious ones included, the loop checks the stop flag and the mailbox
        // again.
        wake_.wait(lock);
    }
}

bool LiveCaption::run_once(LiveTranscriberSlot& transcribers, bool wait) {
    std::optional<Job> job = next_job(wait);
    if (!job) return false;
    const std::shared_ptr<recorder::LiveTranscriber> transcriber = transcribers.get();
    // The snapshot is used up but the answer is still true, because false would end
    // live_caption_loop. Without a loaded transcriber, captions start with a later snapshot.
    if (!transcriber || job->take->load(std::memory_order_acquire)) return true;
    const auto result = transcriber->transcribe(job->snapshot.window, job->take);
    publish(*job, result);
    return true;
}

void LiveCaption::publish(const Job& job, const Expected<std::string, CoreError>& result) {
    std::string shown;
    {
        std::lock_guard lock(mu_);
        // Decode errors, aborted decodes and a caption switched off meanwhile leave no trace.
        if (!enabled_ || job.take->load(std::memory_order_acquire) || !result) return;
        const std::string_view text = text::trim(*result);
        if (text.empty() || (last_partial_ && *last_partial_ == text)) return;
        last_partial_ = std::string(text);
        // Copied because another thread may reset `last_partial_` once the lock is released.
        shown = *last_partial_;
    }
    if (emit_partial_) emit_partial_(shown);
}

void live_caption_loop(LiveCaption& caption, LiveTranscriberSlot& transcribers) {
    while (caption.run_once(transcribers)) {
    }
}

Result<std::unique_ptr<LiveCaptionWorker>> LiveCaptionWorker::start(LiveCaptionState state) {
    // The thread holds its own shared pointers, so the caption and the slot live as long as the
    // loop does.
    auto thread = spawn_named_thread("kelo-streaming", [caption = state.caption, slot = state.transcriber] {
        live_caption_loop(*caption, *slot);
    });
    if (!thread) {
        return fail(thread.error().kind(), "spawn kelo-streaming worker thread", thread.error().detail());
    }
    return std::unique_ptr<LiveCaptionWorker>(new LiveCaptionWorker(std::move(state), std::move(*thread)));
}

LiveCaptionWorker::LiveCaptionWorker(LiveCaptionState state, NamedThread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

LiveCaptionWorker::~LiveCaptionWorker() {
    // Must precede the join: a worker waiting for a snapshot would otherwise not return.
    state_.caption->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kelo::dictation
