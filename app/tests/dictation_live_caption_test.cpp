// The live caption: which part of the take is decoded, when a caption is
// sent, and how ending a take or switching the caption off silences it; the
// worker thread over a scripted transcriber.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dictation/live_caption.h"
#include "app/dictation/pill.h"
#include "support/window_fakes.h"

namespace kelo::dictation {
namespace {

// Answers from a script (then ""), keeps every window and flag it was given,
// and runs `during` inside the decode.
class ScriptedLiveTranscriber : public recorder::LiveTranscriber {
public:
    Expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                const recorder::CancelFlag& cancel) override {
        // Runs before `mu` is taken, so the callback may block or call back into the caption while
        // another thread uses `wait_calls`.
        if (during) during(cancel);
        std::lock_guard lock(mu);
        windows.emplace_back(samples.begin(), samples.end());
        flags.push_back(cancel);
        Expected<std::string, CoreError> answer = std::string();
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        // Counted under the lock after the window and flag are stored, so a waiter that sees n
        // calls also finds n windows. The answer has not been returned yet at that point, so a
        // test that needs the caption itself must wait for its event.
        ++calls;
        cv.notify_all();
        return answer;
    }
    void wait_calls(int n) {
        std::unique_lock lock(mu);
        // There is no timeout: a call that never comes hangs the test instead of failing it.
        cv.wait(lock, [&] { return calls >= n; });
    }

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Expected<std::string, CoreError>> answers;
    std::vector<std::vector<float>> windows;
    std::vector<recorder::CancelFlag> flags;
    int calls = 0;
    std::function<void(const recorder::CancelFlag&)> during;
};

// Each sample's value is its own index, so the ends of a window tell where in the take it was cut.
// A float holds integers exactly up to 16,777,216, far above the lengths used here.
std::vector<float> numbered(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

struct CaptionRig {
    explicit CaptionRig(bool enabled = true)
        : caption(std::make_shared<LiveCaption>(
              enabled, [events = events](std::string_view text) { (void)emit_partial(*events, text); })) {}

    std::vector<std::string> partials() const {
        std::vector<std::string> out;
        // The expectation inside the loop checks each caption's target window whenever a test
        // reads the texts.
        for (auto& e : events->named("pill-partial")) {
            EXPECT_EQ(e.window, "pill");
            out.push_back(e.payload.at("text").get<std::string>());
        }
        return out;
    }
    // Posts a snapshot and decodes it with the next scripted answer.
    bool decode(std::size_t samples, Expected<std::string, CoreError> answer) {
        // The answer is queued even when no decode follows. After a refused snapshot it stays at
        // the front of the script, and the next decode would get it. The result tells whether a
        // decode ran, not whether a caption was sent: a failed or blank decode still gives true.
        engine->answers.push_back(std::move(answer));
        caption->post_snapshot(numbered(samples));
        return caption->run_once(slot, false);
    }

    // The order of these members matters: the constructor's lambda copies `events` and `slot` is
    // built from `engine`, so both must be declared before their users.
    std::shared_ptr<testing::RecordingEventSink> events = std::make_shared<testing::RecordingEventSink>();
    std::shared_ptr<ScriptedLiveTranscriber> engine = std::make_shared<ScriptedLiveTranscriber>();
    LiveTranscriberSlot slot{engine};
    std::shared_ptr<LiveCaption> caption;
};

using Texts = std::vector<std::string>;

TEST(DictationLiveCaption, WindowStarts) {
    struct Case {
        std::size_t samples;
        std::size_t start;
    };
    // The start moves in steps of 80000 once at least 320000 samples remain after it. For 479999,
    // (479999 - 320000) / 80000 is 1 whole step, so the start is 80000; one more sample makes it 2
    // steps, 160000. Between steps the start stands still and the window grows.
    const Case cases[] = {
        {0, 0},          {1, 0},           {320000, 0},
        {320001, 0},     {399999, 0},      {400000, 80000},
        {479999, 80000}, {480000, 160000}, {9'600'000, 9'280'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(live_window_start(c.samples), c.start) << c.samples;
        if (c.samples >= kLiveWindowMin) {
            EXPECT_GE(c.samples - c.start, kLiveWindowMin);
            EXPECT_LT(c.samples - c.start, kLiveWindowMin + kLiveWindowStep);
        }
    }

    // The decode gets exactly the window's samples of the take.
    for (std::size_t samples : {std::size_t{16000}, std::size_t{400000}, std::size_t{480000}}) {
        CaptionRig rig;
        rig.caption->begin_take();
        ASSERT_TRUE(rig.decode(samples, std::string("x")));
        ASSERT_EQ(rig.engine->windows.size(), 1u);
        const auto& window = rig.engine->windows[0];
        // For 400000 samples the start is 80000, so the window holds 320000 samples, valued 80000
        // to 399999.
        const std::size_t start = live_window_start(samples);
        ASSERT_EQ(window.size(), samples - start);
        EXPECT_EQ(window.front(), static_cast<float>(start));
        EXPECT_EQ(window.back(), static_cast<float>(samples - 1));
    }
}

TEST(DictationLiveCaption, CaptionsAreTrimmedAndNeverSentTwice) {
    CaptionRig rig;
    rig.caption->begin_take();
    ASSERT_TRUE(rig.decode(8000, std::string(" hello ")));
    ASSERT_TRUE(rig.decode(16000, std::string("hello")));  // the same text again
    ASSERT_TRUE(rig.decode(24000, std::string("  \n")));   // nothing once trimmed
    // Neither a blank text nor a failed decode clears the caption: "hello" stays until a different
    // text replaces it.
    ASSERT_TRUE(rig.decode(32000, std::unexpected(CoreError::transcription("decode failed"))));
    ASSERT_TRUE(rig.decode(40000, std::string("hello there")));
    EXPECT_EQ(rig.partials(), (Texts{"hello", "hello there"}));

    // A snapshot is decoded once: without a new one there is nothing to do.
    EXPECT_FALSE(rig.caption->run_once(rig.slot, false));
    // Five decodes ran, one per posted snapshot, so the extra `run_once` never reached the engine.
    EXPECT_EQ(rig.engine->calls, 5);

    // Only the newest of several snapshots is decoded.
    rig.caption->post_snapshot(numbered(100));
    rig.caption->post_snapshot(numbered(200));
    EXPECT_TRUE(rig.caption->run_once(rig.slot, false));
    EXPECT_FALSE(rig.caption->run_once(rig.slot, false));
    EXPECT_EQ(rig.engine->windows.back().size(), 200u);
}

TEST(DictationLiveCaption, NothingIsStoredOutsideATakeOrWhileSwitchedOff) {
    // Two separate reasons to refuse a snapshot: the first rig has a take but is switched off, the
    // second is switched on but has no take.
    CaptionRig off(false);
    off.caption->begin_take();
    EXPECT_FALSE(off.decode(16000, std::string("hidden")));
    CaptionRig no_take;
    EXPECT_FALSE(no_take.decode(16000, std::string("hidden")));
    EXPECT_EQ(off.engine->calls + no_take.engine->calls, 0);
    EXPECT_TRUE(off.events->sent().empty());
    EXPECT_TRUE(no_take.events->sent().empty());
}

TEST(DictationLiveCaption, EndingTheTakeAbortsTheDecodeAndClearsTheCaptionOnce) {
    CaptionRig rig;
    rig.caption->begin_take();
    ASSERT_TRUE(rig.decode(16000, std::string("first words")));

    // The take ends while the next decode runs: the decode sees its flag set,
    // and its late text is not shown.
    bool flag_seen_set = false;
    // The callback calls `end_take` from inside `run_once` on the same thread, so `run_once` must
    // not hold a lock that `end_take` needs while it decodes.
    rig.engine->during = [&](const recorder::CancelFlag& flag) {
        rig.caption->end_take();
        flag_seen_set = flag->load();
    };
    ASSERT_TRUE(rig.decode(32000, std::string("first words and more")));
    EXPECT_TRUE(flag_seen_set);
    // The empty text is the clearing message from `end_take`. It comes while the decode still
    // runs, and nothing may follow it.
    EXPECT_EQ(rig.partials(), (Texts{"first words", ""}));

    // A new take gets a new flag; ending it with nothing shown sends nothing.
    rig.engine->during = nullptr;
    rig.caption->begin_take();
    ASSERT_TRUE(rig.decode(16000, std::string("second")));
    // Index 0 is the first take's flag and index 2 the second take's; index 1 belongs to the
    // aborted decode. Sharing one flag would leave the new take cancelled from its start.
    EXPECT_NE(rig.engine->flags[2], rig.engine->flags[0]);
    EXPECT_FALSE(rig.engine->flags[2]->load());
    rig.caption->end_take();
    rig.caption->end_take();
    rig.caption->begin_take();
    rig.caption->end_take();
    EXPECT_EQ(rig.partials(), (Texts{"first words", "", "second", ""}));
    EXPECT_TRUE(rig.engine->flags[2]->load());
}

TEST(DictationLiveCaption, SwitchingOffDropsTheCaption) {
    CaptionRig rig;
    rig.caption->begin_take();
    ASSERT_TRUE(rig.decode(16000, std::string("shown")));
    rig.caption->post_snapshot(numbered(32000));
    // True means a caption was showing. No empty text is sent from here, which is why the list at
    // the end holds no "" entry; the second call finds nothing showing and returns false.
    EXPECT_TRUE(rig.caption->set_enabled(false));  // the caller clears the pill
    EXPECT_FALSE(rig.caption->set_enabled(false));
    EXPECT_FALSE(rig.caption->run_once(rig.slot, false));  // the pending snapshot went too

    // A decode that finishes after the switch is dropped; switching on again
    // keeps the take going.
    rig.engine->during = [&](const recorder::CancelFlag&) { rig.caption->set_enabled(false); };
    EXPECT_FALSE(rig.caption->set_enabled(true));
    // The decode itself runs, so this is true, but its text is missing from the list below.
    ASSERT_TRUE(rig.decode(48000, std::string("late")));
    rig.engine->during = nullptr;
    EXPECT_FALSE(rig.caption->set_enabled(true));
    // No `begin_take` was called since the switch, so this decode works only because the take
    // outlived it.
    ASSERT_TRUE(rig.decode(64000, std::string("back")));
    EXPECT_EQ(rig.partials(), (Texts{"shown", "back"}));
}

TEST(DictationLiveCaption, AModelSwitchTakesEffectFromTheNextDecode) {
    CaptionRig rig;
    auto other = std::make_shared<ScriptedLiveTranscriber>();
    other->answers.push_back(std::string("from the new model"));
    rig.caption->begin_take();
    ASSERT_TRUE(rig.decode(16000, std::string("from the old model")));
    // The slot is read for each decode, so the caption needs no restart: each engine ends with one
    // call, and the take goes on across the change.
    rig.slot.set(other);
    rig.caption->post_snapshot(numbered(32000));
    ASSERT_TRUE(rig.caption->run_once(rig.slot, false));
    EXPECT_EQ(rig.engine->calls, 1);
    EXPECT_EQ(other->calls, 1);
    EXPECT_EQ(rig.partials(), (Texts{"from the old model", "from the new model"}));
}

TEST(DictationLiveCaption, ThePillStartsAndEndsTheCaptionsTake) {
    CaptionRig rig;
    PillParts parts;
    parts.events = rig.events;
    parts.windows = std::make_shared<testing::FakeWindowHost>();
    parts.ui = std::make_shared<QueuedUiDispatch>();
    parts.caption = rig.caption;
    Pill pill(parts);

    // The pill is the only one to start and end the take here. The UI queue is never drained, so
    // the caption must follow `set_state` directly.
    pill.set_state(recorder::SessionState::Recording);
    ASSERT_TRUE(rig.decode(16000, std::string("caption")));
    pill.set_state(recorder::SessionState::Transcribing);
    EXPECT_FALSE(rig.decode(32000, std::string("after the take")));
    EXPECT_EQ(rig.partials(), (Texts{"caption", ""}));
}

TEST(DictationLiveCaption, TheWorkerDecodesTheNewestSnapshotUntilStopped) {
    auto events = std::make_shared<testing::RecordingEventSink>();
    auto engine = std::make_shared<ScriptedLiveTranscriber>();
    auto caption = std::make_shared<LiveCaption>(
        true, [events](std::string_view text) { (void)emit_partial(*events, text); });
    auto slot = std::make_shared<LiveTranscriberSlot>(engine);
    engine->answers = {std::string("one"), std::string("one"), std::string("one two")};

    auto worker = LiveCaptionWorker::start({caption, slot});
    ASSERT_TRUE(worker.has_value()) << worker.error();
    caption->begin_take();
    caption->post_snapshot(numbered(8000));
    // Waiting here keeps the next snapshot from replacing this one before the worker has decoded
    // it.
    events->wait_for_count(1);
    caption->post_snapshot(numbered(16000));
    // The second answer repeats "one" and sends no event, so the test has to wait for the engine's
    // call instead.
    engine->wait_calls(2);
    caption->post_snapshot(numbered(24000));
    events->wait_for_count(2);

    // A decode in flight when the take ends is aborted and sends nothing.
    std::atomic<bool> decoding{false};
    // Set while the worker has no snapshot left, and before the next one is posted, because
    // `transcribe` reads `during` without the lock.
    engine->during = [&](const recorder::CancelFlag& flag) {
        decoding = true;
        decoding.notify_all();
        // Blocks until the flag turns true, so ending the take has to notify the flag's waiters as
        // well as set it.
        flag->wait(false);
    };
    caption->post_snapshot(numbered(32000));
    // Makes sure the decode has started. If the take ended sooner, the pending snapshot could be
    // dropped and the fourth call would never come.
    decoding.wait(false);
    caption->end_take();
    engine->wait_calls(4);
    // Joined before `calls` is read without the lock, and before `decoding`, which the callback
    // refers to, goes out of scope.
    worker->reset();  // stops and joins the worker

    std::vector<std::string> texts;
    for (auto& e : events->named("pill-partial")) texts.push_back(e.payload.at("text"));
    EXPECT_EQ(texts, (Texts{"one", "one two", ""}));
    EXPECT_EQ(engine->calls, 4);
}

}  // namespace
}  // namespace kelo::dictation
