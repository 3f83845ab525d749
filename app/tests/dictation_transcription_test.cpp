// The transcription worker: one engine run per request, answered on the lane,
// with cancelled takes skipped before the run or stopped during it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/dictation/transcription_worker.h"
#include "core/tests/support/recorder_doubles.h"

namespace kelo {
namespace {

using dictation::LaneMessage;
using dictation::Transcribed;
using dictation::TranscriptionRequest;

// Runs until its take is cancelled, as an engine run stopped by its abort callback does.
class AbortableEngine final : public recorder::Transcriber {
public:
    // The two fixed answers here only satisfy the interface. The tests look for "quick", which
    // transcribe_take alone returns, so the text "whole" would show that a request had gone down
    // the wrong path.
    Expected<std::string, CoreError> transcribe(std::span<const float>) override { return "whole"; }
    Expected<recorder::TranscribeOutcome, CoreError> transcribe_detailed(std::span<const float>) override {
        return recorder::TranscribeOutcome{"whole", false};
    }
    std::string model_id() const override { return "abortable"; }
    Expected<std::string, CoreError> transcribe_take(std::span<const float> samples,
                                                     const recorder::CancelFlag& cancel) override {
        {
            // The count changes under the mutex that wait_for_runs holds while it checks, so a run
            // starting at that moment cannot be missed.
            std::lock_guard lock(mu);
            ++runs;
        }
        started.notify_all();
        // The length of the speech picks the behaviour: {0.1f} has one sample and returns at once,
        // while 320 samples, or any other count, hold the run until the flag is set.
        if (samples.size() == 1) return "quick";
        while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::unexpected(CoreError::transcription("the take was cancelled"));
    }
    // Returns once at least n runs have begun, whether or not they have ended. A run that began
    // before the call counts too, because the predicate is checked before sleeping.
    void wait_for_runs(int n) {
        std::unique_lock lock(mu);
        started.wait(lock, [&] { return runs >= n; });
    }

    std::mutex mu;
    std::condition_variable started;
    int runs = 0;
};

// Builds a request whose speech and take_audio differ, so an answer that mixed them up would show.
// The cancel flag is shared: a test that copies the pointer before moving the request away can
// still stop the take, or compare the flag with the one in the answer.
TranscriptionRequest request(std::shared_ptr<recorder::Transcriber> engine, std::vector<float> speech,
                             bool cancelled = false, bool stash = false) {
    TranscriptionRequest r;
    r.speech = std::move(speech);
    r.take_audio = {0.5f, 0.25f};
    r.stopped_at = std::chrono::steady_clock::now();
    r.transcriber = std::move(engine);
    r.cancel = std::make_shared<std::atomic<bool>>(cancelled);
    r.stash = stash;
    return r;
}

// Runs the real loop on its own thread between two channels. The fixture keeps the request sender
// and the lane's strong sender; the thread gets the request receiver and only a weak lane sender,
// so a test can close either side by replacing a member with an empty one.
struct Loop {
    Loop() {
        auto [req_tx, req_rx] = dictation::make_channel<TranscriptionRequest>();
        auto [lane_tx, lane_rx] = dictation::make_channel<LaneMessage>();
        requests = std::move(req_tx);
        lane_sender = std::move(lane_tx);
        lane = std::move(lane_rx);
        // The lambda is mutable because captured values are const otherwise, and the receiver and
        // the weak sender have to be moved on into the loop.
        worker = std::thread([rx = std::move(req_rx), weak = lane_sender.weak()]() mutable {
            dictation::transcription_loop(std::move(rx), std::move(weak));
        });
    }
    ~Loop() {
        // Dropping the request sender is what ends the loop, so it must come before the join,
        // which would otherwise wait forever. The joinable check covers the test that has already
        // joined the thread itself.
        requests = {};
        if (worker.joinable()) worker.join();
    }
    Transcribed next() {
        auto m = lane.recv();
        EXPECT_TRUE(m && std::holds_alternative<Transcribed>(m->kind));
        return std::get<Transcribed>(std::move(m->kind));
    }

    dictation::Sender<TranscriptionRequest> requests;
    dictation::Sender<LaneMessage> lane_sender;
    dictation::Receiver<LaneMessage> lane;
    std::thread worker;
};

TEST(DictationTranscription, ARequestIsAnsweredWithItsOwnTranscribersText) {
    Loop loop;
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    engine->answer = std::string("hello there");
    // Stash is set to true because it defaults to false: a worker that forgot to copy it would
    // fail the last check on the answer.
    auto r = request(engine, {0.1f, 0.2f, 0.3f}, false, true);
    // Both values are copied out now because the request is moved into the channel two lines
    // below.
    const auto stopped_at = r.stopped_at;
    const auto cancel = r.cancel;
    ASSERT_TRUE(loop.requests.send(std::move(r)));
    Transcribed done = loop.next();
    EXPECT_EQ(done.result.value_or("(error)"), "hello there");
    EXPECT_EQ(done.take_audio, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(done.stopped_at, stopped_at);
    // This compares the pointers, so the answer must carry the very flag of the request and not a
    // new one with the same value.
    EXPECT_EQ(done.cancel, cancel);
    EXPECT_TRUE(done.stash);
    ASSERT_EQ(engine->heard.size(), 1u);
    EXPECT_EQ(engine->heard[0], (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

// The engine's stage runs between the two times the worker notes: the
// audio stored (the engine may start) and its answer; the stages before it
// travel with the take unchanged.
TEST(DictationTranscription, TheEnginesStageIsTimedAroundItsRun) {
    Loop loop;
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    std::chrono::steady_clock::time_point ran;
    // The sleeps on both sides of the noted time keep it 20 ms away from the start and the end of
    // the run, so the strict comparisons below do not hang on the clock's resolution.
    engine->during = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto r = request(engine, {0.1f});
    r.stages.captured = r.stopped_at + std::chrono::milliseconds(1);
    r.stages.speech = r.stopped_at + std::chrono::milliseconds(2);
    const dictation::TakeStages sent = r.stages;
    ASSERT_TRUE(loop.requests.send(std::move(r)));
    const Transcribed done = loop.next();
    EXPECT_EQ(done.stages.captured, sent.captured);
    EXPECT_EQ(done.stages.speech, sent.speech);
    EXPECT_LT(done.stages.stored, ran);
    EXPECT_GT(done.stages.transcribed, ran);
}

TEST(DictationTranscription, StageTimesCountEachStageFromTheEndOfTheOneBefore) {
    using std::chrono::milliseconds;
    const dictation::Instant stop = std::chrono::steady_clock::now();
    const dictation::TakeStages stages{.captured = stop + milliseconds(4),
                                       .speech = stop + milliseconds(10),
                                       .stored = stop + milliseconds(30),
                                       .transcribed = stop + milliseconds(330)};
    struct Case {
        const char* what;
        dictation::TakeStages stages;
        milliseconds received, delivered;
        const char* line;
    };
    // A stage that ends early counts as 0, and the next one is counted from that early stamp:
    // stored at 5 ms lies before speech at 10 ms, so storing is 0 and the engine gets 330 - 5 =
    // 325. The parts then add up to 350, while the total stays delivery minus stop, 345.
    dictation::TakeStages early = stages;
    early.stored = stop + milliseconds(5);  // stamped on another thread, before the trim's end
    const Case cases[] = {
        {"every stage in order", stages, milliseconds(331), milliseconds(345),
         "345 ms from stop to delivery (capture stop 4, chain and voice trim 6, storing the audio 20, engine "
         "300, back to the worker 1, text chain and delivery 14 ms)"},
        {"a stage that ends before the one before it", early, milliseconds(331), milliseconds(345),
         "345 ms from stop to delivery (capture stop 4, chain and voice trim 6, storing the audio 0, engine "
         "325, back to the worker 1, text chain and delivery 14 ms)"},
        {"a delivery stamped before the answer came back", stages, milliseconds(331), milliseconds(320),
         "320 ms from stop to delivery (capture stop 4, chain and voice trim 6, storing the audio 20, engine "
         "300, back to the worker 1, text chain and delivery 0 ms)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dictation::stage_times(stop, c.stages, stop + c.received, stop + c.delivered), c.line)
            << c.what;
}

TEST(DictationTranscription, ATakeCancelledBeforeItsRunNeverReachesTheEngine) {
    Loop loop;
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    engine->answer = std::string("never");
    ASSERT_TRUE(loop.requests.send(request(engine, {0.1f}, true)));
    Transcribed done = loop.next();
    // A skipped take is answered with an empty text and not with an error: value_or would turn an
    // error into "(error)".
    EXPECT_EQ(done.result.value_or("(error)"), "");
    EXPECT_TRUE(done.cancel->load());
    EXPECT_TRUE(engine->heard.empty());
}

TEST(DictationTranscription, AnEngineErrorGoesBackUnchanged) {
    Loop loop;
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    engine->answer = std::unexpected(CoreError::transcription("kelo is shutting down"));
    ASSERT_TRUE(loop.requests.send(request(engine, {0.1f})));
    Transcribed done = loop.next();
    ASSERT_FALSE(done.result.has_value());
    EXPECT_EQ(done.result.error(), CoreError::transcription("kelo is shutting down"));
}

TEST(DictationTranscription, ACancelDuringTheRunStopsItSoTheNextTakeRuns) {
    Loop loop;
    auto engine = std::make_shared<AbortableEngine>();
    auto first = request(engine, std::vector<float>(320, 0.1f));
    auto cancel = first.cancel;
    ASSERT_TRUE(loop.requests.send(std::move(first)));
    ASSERT_TRUE(loop.requests.send(request(engine, {0.1f})));
    // The cancel has to wait until the first run has begun. Set earlier, the flag could be seen
    // before the run, and the request would be skipped instead of stopped.
    engine->wait_for_runs(1);
    cancel->store(true);
    Transcribed stopped = loop.next();
    EXPECT_TRUE(stopped.cancel->load());
    Transcribed next = loop.next();
    EXPECT_EQ(next.result.value_or("(error)"), "quick");
    EXPECT_FALSE(next.cancel->load());
}

TEST(DictationTranscription, AClosedLaneDropsEachAnswerAndTheWorkerGoesOn) {
    Loop loop;
    loop.lane = {};  // the dictation worker has ended
    auto engine = std::make_shared<testing::ScriptedTranscriber>();
    engine->answer = std::string("lost");
    ASSERT_TRUE(loop.requests.send(request(engine, {0.1f})));
    ASSERT_TRUE(loop.requests.send(request(engine, {0.2f})));
    // With the last request sender gone the loop works off what is queued and returns. Joining
    // before the check also means that the worker no longer writes to the engine's record while
    // the test reads it.
    loop.requests = {};
    loop.worker.join();  // ends once the requests are gone, each one run
    EXPECT_EQ(engine->heard.size(), 2u);
}

TEST(DictationTranscription, TheWorkersLaneSenderDoesNotKeepTheLaneOpen) {
    Loop loop;
    // This was the only strong sender. The worker is still alive and waiting for requests, so if
    // it held a strong one too, recv would block here instead of returning empty.
    loop.lane_sender = {};
    EXPECT_FALSE(loop.lane.recv().has_value());
}

}  // namespace
}  // namespace kelo
