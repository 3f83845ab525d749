// The recorder over doubles of its ports: commands in each state, the
// voice-activity trim, the copy reasons, stash, and cancels that race the
// engine.
#include "core/recorder/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/dsp/audio_chain.h"
#include "core/dsp/speech_trim.h"
#include "core/util/log.h"
#include "support/recorder_doubles.h"

namespace kelo::recorder {
namespace {

using testing::CallLog;
using S = SessionState;

// Sample i holds the value i, so the speech shows where it was cut from.
std::vector<float> numbered(std::size_t n) {
    // The largest take built here is 100 * 512 = 51200 samples, far below 2^24, so each index is
    // exact as a float and the takes can be compared with ==.
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

// The range is half open: chunk_range(2, 6) gives chunks 2, 3, 4 and 5.
std::set<std::size_t> chunk_range(std::size_t from, std::size_t to) {
    std::set<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(i);
    return out;
}

// Works for the outcome types that keep their alternatives in a variant named `kind`; T is the
// nested alternative to look for.
template <class T, class V>
bool holds(const V& v) {
    return std::holds_alternative<T>(v.kind);
}

// The recorder and its doubles; the doubles stay reachable through the raw
// pointers while the recorder owns them.
struct Rig {
    // The raw pointers are taken before the ports are moved into the recorder, because the local
    // unique_ptrs are null afterwards. The injector, focus and clipboard share one log, which lets
    // a test check the order of calls across the three.
    Rig() {
        auto capture = std::make_unique<testing::ScriptedCapture>();
        auto vad = std::make_unique<testing::ScriptedVoiceActivity>();
        auto injector = std::make_unique<testing::RecordingInjector>(calls);
        auto focus = std::make_unique<testing::FakeFocus>(calls);
        auto clipboard = std::make_unique<testing::RecordingClipboard>(calls);
        mic = capture.get();
        detector = vad.get();
        paster = injector.get();
        front = focus.get();
        board = clipboard.get();
        // The engine is shared rather than owned by the recorder alone, so the test can script its
        // answer and read what it heard.
        engine = std::make_shared<testing::ScriptedTranscriber>();
        recorder = std::make_unique<Recorder>(RecorderPorts{std::move(capture), std::move(vad), engine,
                                                            std::move(injector), std::move(focus),
                                                            std::move(clipboard)});
    }

    // Records a take of `samples` whose chunks in `speech` are speech and
    // stops it with finish_recording.
    FinishedRecording take(std::vector<float> samples, std::set<std::size_t> speech, bool stash = false) {
        // The take is queued before the recording starts, and the stop hands it over. The session
        // must be idle on entry, since Toggle would otherwise not start a recording.
        mic->takes.push_back(std::move(samples));
        detector->speech = std::move(speech);
        EXPECT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
        // finish_recording ends before the engine runs, unlike a stopping command through
        // handle(). That leaves the session in Transcribing and lets the test choose when and with
        // what to call complete().
        auto finished = recorder->finish_recording(stash);
        // EXPECT is used because gtest's fatal checks need a function that returns void.
        EXPECT_TRUE(finished.has_value());
        return std::move(*finished);
    }

    // A take with speech, ready for the engine.
    FinishedRecording::ReadyToTranscribe ready_take(bool stash = false) {
        // Ten chunks with speech in 2 to 5: the 14-chunk margins reach past both ends, so the
        // whole processed take counts as speech. Calling this from idle leaves the session in
        // Transcribing.
        auto finished = take(numbered(10 * 512), chunk_range(2, 6), stash);
        EXPECT_TRUE(holds<FinishedRecording::ReadyToTranscribe>(finished));
        return std::get<FinishedRecording::ReadyToTranscribe>(std::move(finished.kind));
    }

    // Declared before the recorder, so it is destroyed after it and outlives the doubles that
    // write to it.
    CallLog calls;
    testing::ScriptedCapture* mic = nullptr;
    testing::ScriptedVoiceActivity* detector = nullptr;
    testing::RecordingInjector* paster = nullptr;
    testing::FakeFocus* front = nullptr;
    testing::RecordingClipboard* board = nullptr;
    std::shared_ptr<testing::ScriptedTranscriber> engine;
    std::unique_ptr<Recorder> recorder;
};

// Deriving from Rig lets a test body use the doubles by their bare names. Tests that need a clean
// recorder for each case build their own Rig inside the loop instead.
class RecorderTest : public ::testing::Test, protected Rig {};

TEST_F(RecorderTest, CommandsInEachStateStartStopCancelOrAreIgnored) {
    // The order must match the alternatives of CommandOutcome, because the variant index is cast
    // to this enum below. Reordering either one alone makes the table compare the wrong answers.
    enum class Answer { Started, Stopped, Cancelled, Ignored };
    struct Case {
        S from;
        DictationCommand command;
        Answer answer;
        S to;
    };
    // Five commands in each of three states. Delivering is left out because it lasts only while
    // complete() runs, so the next test reaches it from inside a paste. The Stopped rows end in
    // Idle because handle() runs the engine and the delivery before it returns.
    const Case cases[] = {
        {S::Idle, DictationCommand::Toggle{}, Answer::Started, S::Recording},
        {S::Idle, DictationCommand::ToggleStash{}, Answer::Started, S::Recording},
        {S::Idle, DictationCommand::PushToTalkPress{}, Answer::Started, S::Recording},
        {S::Idle, DictationCommand::PushToTalkRelease{false}, Answer::Ignored, S::Idle},
        {S::Idle, DictationCommand::Cancel{}, Answer::Ignored, S::Idle},
        {S::Recording, DictationCommand::Toggle{}, Answer::Stopped, S::Idle},
        {S::Recording, DictationCommand::ToggleStash{}, Answer::Stopped, S::Idle},
        {S::Recording, DictationCommand::PushToTalkPress{}, Answer::Ignored, S::Recording},
        {S::Recording, DictationCommand::PushToTalkRelease{true}, Answer::Stopped, S::Idle},
        {S::Recording, DictationCommand::Cancel{}, Answer::Cancelled, S::Idle},
        {S::Transcribing, DictationCommand::Toggle{}, Answer::Ignored, S::Transcribing},
        {S::Transcribing, DictationCommand::ToggleStash{}, Answer::Ignored, S::Transcribing},
        {S::Transcribing, DictationCommand::PushToTalkPress{}, Answer::Ignored, S::Transcribing},
        {S::Transcribing, DictationCommand::PushToTalkRelease{false}, Answer::Ignored, S::Transcribing},
        {S::Transcribing, DictationCommand::Cancel{}, Answer::Cancelled, S::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.from)) + " command " + std::to_string(c.command.kind.index()));
        // Each row gets its own recorder, since the row before may have left its session in any of
        // the listed end states.
        Rig fresh;
        if (c.from == S::Recording) {
            ASSERT_TRUE(fresh.recorder->handle(DictationCommand::Toggle{}).has_value());
        } else if (c.from == S::Transcribing) {
            // Starts and stops a take without completing it, which is what leaves the session in
            // Transcribing. The returned take is not needed here.
            fresh.ready_take();
        }
        ASSERT_EQ(fresh.recorder->state(), c.from);
        const auto outcome = fresh.recorder->handle(c.command);
        ASSERT_TRUE(outcome.has_value());
        const Answer got = static_cast<Answer>(outcome->kind.index());
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(fresh.recorder->state(), c.to);
    }
}

TEST_F(RecorderTest, CommandsWhileDeliveringAreIgnored) {
    const auto ready = ready_take();
    std::vector<Expected<CommandOutcome, CoreError>> answers;
    S seen = S::Idle;
    // The hook runs inside the paste call, while complete() is still on the stack, so these
    // commands re-enter the recorder in the middle of a delivery. The state is read first, before
    // a command could change it.
    paster->during_paste = [&] {
        seen = recorder->state();
        for (DictationCommand c :
             {DictationCommand{DictationCommand::Cancel{}}, DictationCommand{DictationCommand::Toggle{}},
              DictationCommand{DictationCommand::PushToTalkRelease{false}}})
            answers.push_back(recorder->handle(c));
    };
    recorder->complete(std::string("hello"), false, ready.cancel);
    EXPECT_EQ(seen, S::Delivering);
    // Also proves that the hook ran: with no answers, the loop below would pass without checking
    // anything.
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) EXPECT_EQ(a, (CommandOutcome{CommandOutcome::Ignored{}}));
    // The ignored Cancel must not stop the delivery from finishing, so the session ends idle as
    // after an ordinary paste.
    EXPECT_EQ(recorder->state(), S::Idle);
}

TEST_F(RecorderTest, MicrophoneFailures) {
    // The failure comes from starting the capture, so the error goes back to the caller and the
    // session must not move to Recording.
    mic->start_result = std::unexpected(CoreError::audio("input device not found: USB Mic"));
    const auto refused = recorder->handle(DictationCommand::Toggle{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "audio capture failed: input device not found: USB Mic");
    EXPECT_EQ(recorder->state(), S::Idle);

    // A cancel throws the take away, so a failing stop does not matter.
    mic->start_result = {};
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    // An error queued in place of a take is what the microphone's stop returns.
    mic->takes.push_back(std::unexpected(CoreError::audio("device lost")));
    EXPECT_EQ((recorder->handle(DictationCommand::Cancel{})), (CommandOutcome{CommandOutcome::Cancelled{}}));
    EXPECT_EQ(recorder->state(), S::Idle);

    // A failing stop at the end of a take is returned, and the session is idle again.
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    mic->takes.push_back(std::unexpected(CoreError::audio("device lost")));
    // Unlike the cancel above, this stop needs the audio, so the error reaches the caller. The
    // session must still go back to idle, or no new take could start.
    const auto stopped = recorder->handle(DictationCommand::Toggle{});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), CoreError::audio("device lost"));
    EXPECT_EQ(recorder->state(), S::Idle);
    // None of the failures in this test may lead to an engine run, as there is no audio to
    // transcribe.
    EXPECT_TRUE(engine->heard.empty());
}

TEST_F(RecorderTest, CaptureOnlyStopHandsBackTheTakeUntouchedAndEndsIdle) {
    // 700 samples is one full chunk of 512 and a short one of 188, so rounding to whole chunks
    // would show as a changed length.
    mic->takes.push_back(numbered(700));
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    auto take = recorder->finish_capture_only();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(*take, numbered(700));  // no audio chain, no trim
    EXPECT_EQ(recorder->state(), S::Idle);
    EXPECT_EQ(detector->resets, 0);

    mic->takes.push_back(std::unexpected(CoreError::audio("input device not found: USB Mic")));
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    // A failing stop returns the microphone's error here too, and the session still has to end
    // idle.
    EXPECT_EQ(recorder->finish_capture_only().error(), CoreError::audio("input device not found: USB Mic"));
    EXPECT_EQ(recorder->state(), S::Idle);
}

TEST_F(RecorderTest, FinishOutsideRecordingChangesNothing) {
    // Finishing with nothing recording is an ordinary result, not an error, so the caller gets a
    // value that says NotRecording.
    const auto finished = recorder->finish_recording(false);
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(holds<FinishedRecording::NotRecording>(*finished));
    EXPECT_EQ(recorder->state(), S::Idle);
    // The microphone must not be stopped when no recording was started.
    EXPECT_EQ(mic->stops, 0);
}

// The speech handed to the engine, for takes scripted chunk by chunk; the
// audio chain is off so the processed take is the captured one.
TEST_F(RecorderTest, SpeechIsTheRunsWidenedByFourteenChunksAndMerged) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;  // kept sample ranges, in order
    // `kept` holds half-open sample ranges, in order; the expected speech is those ranges joined
    // together.
    struct Case {
        const char* name;
        std::size_t samples;
        std::set<std::size_t> speech;
        Ranges kept;  // empty: the take is Silent
    };
    // Takes the first set by value, so the insert changes a copy and not the caller's set.
    auto join = [](std::set<std::size_t> a, const std::set<std::size_t>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // A run of chunks [a, b) is kept as [a - 14, b + 14), clamped to the take. Chunks [20, 22)
    // give [6, 36), or samples 3072 to 18432. In the touching case the first range ends at 23 + 14
    // = 37 and the second begins at 51 - 14 = 37, so they join into [6, 68). In the distant case
    // the second begins at 60 - 14 = 46, so chunks 37 to 45 are cut out. A run needs at least two
    // chunks to count.
    const Case cases[] = {
        {"a two-chunk run is kept with 14 chunks each side",
         60 * 512,
         chunk_range(20, 22),
         {{6 * 512, 36 * 512}}},
        {"margins stop at the take's ends", 20 * 512 + 7, chunk_range(3, 18), {{0, 20 * 512 + 7}}},
        {"a run open at the last, short chunk",
         40 * 512 + 100,
         chunk_range(30, 41),
         {{16 * 512, 40 * 512 + 100}}},
        {"overlapping ranges merge without repeating",
         80 * 512,
         join(chunk_range(20, 23), chunk_range(40, 43)),
         {{6 * 512, 57 * 512}}},
        {"touching ranges merge",
         80 * 512,
         join(chunk_range(20, 23), chunk_range(51, 54)),
         {{6 * 512, 68 * 512}}},
        {"distant ranges stay apart",
         100 * 512,
         join(chunk_range(20, 23), chunk_range(60, 63)),
         {{6 * 512, 37 * 512}, {46 * 512, 77 * 512}}},
        {"single-chunk runs are dropped", 60 * 512, {5, 7, 30, 59}, {}},
        {"single-chunk runs beside a kept run",
         100 * 512,
         join({5, 80}, chunk_range(40, 42)),
         {{26 * 512, 56 * 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        fresh.recorder->audio_chain.clear();
        const auto finished = fresh.take(numbered(c.samples), c.speech);
        EXPECT_EQ(fresh.detector->resets, 1);
        // Rounds up, because a short remainder is a chunk of its own. For 20 * 512 + 7 = 10247
        // samples this gives 21 chunks, and the last one must have 7 samples: the tail is passed
        // on short, neither padded nor dropped.
        const std::size_t chunks = (c.samples + 511) / 512;
        ASSERT_EQ(fresh.detector->chunk_sizes.size(), chunks);
        EXPECT_EQ(fresh.detector->chunk_sizes.back(), c.samples - (chunks - 1) * 512);

        // With no run long enough, the take ends at once without an engine run. The captured
        // samples are still returned, so the caller has the audio of a silent take.
        if (c.kept.empty()) {
            ASSERT_TRUE(holds<FinishedRecording::Finished>(finished));
            const auto& done = std::get<FinishedRecording::Finished>(finished.kind).outcome;
            EXPECT_EQ(done.samples, numbered(c.samples));
            EXPECT_EQ(done.transcript, (DeliveryOutcome{DeliveryOutcome::Silent{}}));
            EXPECT_EQ(fresh.recorder->state(), S::Idle);
            continue;
        }
        ASSERT_TRUE(holds<FinishedRecording::ReadyToTranscribe>(finished));
        const auto& ready = std::get<FinishedRecording::ReadyToTranscribe>(finished.kind);
        // Sample values equal their positions, so a cut that is one sample off, repeated or out of
        // order changes this vector.
        std::vector<float> want;
        for (auto [from, to] : c.kept)
            for (std::size_t i = from; i < to; ++i) want.push_back(static_cast<float>(i));
        EXPECT_EQ(ready.speech, want);
        // Only the speech is trimmed; the audio of the take itself stays complete.
        EXPECT_EQ(ready.take_audio, numbered(c.samples));
        EXPECT_EQ(fresh.recorder->state(), S::Transcribing);
    }
}

TEST_F(RecorderTest, SpeechComesFromTheProcessedTake) {
    // A plain repeating signal with values from 0 to just under 0.2, so the default audio chain
    // has something to change.
    std::vector<float> samples(30 * 512);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * static_cast<float>((i * 37) % 11) / 11.0f;
    const auto processed = dsp::apply_audio_chain(samples, recorder->audio_chain);
    // Guards the test itself: if the chain left the samples alone, the checks below could not tell
    // processed audio from captured audio.
    ASSERT_NE(processed, samples);

    // A detector error on the first chunk sends the whole processed take.
    detector->fail_at = 0;
    // With no speech scripted, a working detector would make this take Silent. Getting a take that
    // is ready for the engine therefore shows the fallback: a failing detector must not cost the
    // user the dictation.
    const auto finished = take(samples, {});
    ASSERT_TRUE(holds<FinishedRecording::ReadyToTranscribe>(finished));
    const auto& ready = std::get<FinishedRecording::ReadyToTranscribe>(finished.kind);
    EXPECT_EQ(ready.speech, processed);
    EXPECT_EQ(ready.take_audio, samples);
    // After the error the detector is not asked about the remaining 29 chunks.
    EXPECT_EQ(detector->chunk_sizes.size(), 1u);
}

TEST_F(RecorderTest, ATakeIsTrimmedAsItRecordsUnlessItsChainNeedsTheWholeTake) {
    // Three kinds of chain: one whose stages can work on blocks as they arrive, one to switch to
    // in the middle of a take, and one with a stage that depends on the level of the whole take.
    const std::vector<AudioStage> streaming = {AudioStage::HighPass{true, 80.0f}, AudioStage::DeClip{true}};
    const std::vector<AudioStage> other = {AudioStage::NoiseGate{true, -30.0f}};
    const std::vector<AudioStage> normalizing = {AudioStage::HighPass{true, 80.0f},
                                                 AudioStage::Normalize{true, -20.0f, -50.0f}};
    enum class Feed { Whole, Part };
    struct Case {
        const char* name;
        std::vector<AudioStage> at_start;
        std::optional<std::vector<AudioStage>> during;  // the chain set while recording
        Feed feed;
        int resets;  // 1: judged as it arrived; 2: judged again over the whole take
    };
    // The last two rows expect a second pass, since the first one judged audio that no longer
    // matches: either it went through the old chain, or it covered only part of the take. A count
    // of 1 does not say when the pass ran; the check inside the loop does that for the streaming
    // chain.
    const Case cases[] = {
        {"a chain that streams", streaming, std::nullopt, Feed::Whole, 1},
        {"a chain that normalizes", normalizing, std::nullopt, Feed::Whole, 1},
        {"a chain changed during the take", streaming, other, Feed::Whole, 2},
        {"a capture that fed part of the take", streaming, std::nullopt, Feed::Part, 2},
    };
    // 20580 samples make 40 full chunks and a short one of 100, so the last chunk can only be
    // judged once the take has ended.
    std::vector<float> samples(40 * 512 + 100);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    const std::set<std::size_t> speech = chunk_range(10, 30);
    for (const auto& c : cases) {
        Rig rig;
        // Turns off the double's own feeding, so the loop below decides how much audio arrives and
        // in which blocks.
        rig.mic->feeds_sink = false;
        rig.detector->speech = speech;
        // Set before the recording starts, because the chain in place at that moment decides how
        // arriving audio is handled.
        rig.recorder->audio_chain = c.at_start;
        ASSERT_TRUE(rig.recorder->handle(DictationCommand::Toggle{}).has_value()) << c.name;
        // Changed after the start and before the stop, so the work already done on the arriving
        // audio must be thrown away.
        if (c.during) rig.recorder->audio_chain = *c.during;
        const std::size_t fed = c.feed == Feed::Whole ? samples.size() : samples.size() / 2;
        // Blocks of 300 do not line up with chunks of 512, so chunks have to be put together
        // across calls. The min() shortens the last block to what is left.
        for (std::size_t at = 0; at < fed; at += 300) {
            // The recorder may not have installed a sink, and calling an empty std::function would
            // throw.
            if (!rig.mic->sink) break;
            rig.mic->sink(std::span<const float>(samples).subspan(at, std::min<std::size_t>(300, fed - at)));
        }
        // Only full chunks can be judged while recording: 20580 / 512 gives 40 for the whole feed,
        // and 10290 / 512 gives 20 for the half.
        if (c.at_start == streaming) {
            // The detector heard the chunks while the take was recorded.
            EXPECT_EQ(rig.detector->chunk_sizes.size(), fed / 512) << c.name;
        }
        // The stop hands over the whole take even when the sink got only half of it, which is how
        // the recorder can tell that its running result is incomplete.
        rig.mic->takes.push_back(samples);
        auto finished = rig.recorder->finish_recording(false);
        ASSERT_TRUE(finished.has_value()) << c.name;
        ASSERT_TRUE(holds<FinishedRecording::ReadyToTranscribe>(*finished)) << c.name;

        // A separate detector with the same script computes the expected speech, so the counters
        // of the rig's own detector stay untouched.
        testing::ScriptedVoiceActivity reference;
        reference.speech = speech;
        // The plain route over the whole take, with the chain as it stands at the stop. Trimming
        // during the recording is a shortcut and must give exactly the same samples.
        const auto want =
            dsp::trim_to_speech(dsp::apply_audio_chain(samples, rig.recorder->audio_chain), reference);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(std::get<FinishedRecording::ReadyToTranscribe>(finished->kind).speech, *want) << c.name;
        EXPECT_EQ(rig.detector->resets, c.resets) << c.name;
        // The count is 41 in each row, even after a second pass, so it covers the last pass alone.
        EXPECT_EQ(rig.detector->chunk_sizes.size(), (samples.size() + 511) / 512) << c.name;
    }
}

TEST_F(RecorderTest, AnEmptyTakeIsSilent) {
    const auto finished = take({}, {});
    ASSERT_TRUE(holds<FinishedRecording::Finished>(finished));
    const auto& done = std::get<FinishedRecording::Finished>(finished.kind).outcome;
    EXPECT_TRUE(done.samples.empty());
    EXPECT_EQ(done.transcript, (DeliveryOutcome{DeliveryOutcome::Silent{}}));
    // With no samples there is nothing to judge, so the detector is not even reset.
    EXPECT_EQ(detector->resets, 0);
    EXPECT_EQ(recorder->state(), S::Idle);
}

TEST_F(RecorderTest, CopyReasonsAreCheckedInOrderAfterReadingEveryProbeOnce) {
    struct Case {
        bool paste_at_cursor, frontmost, lacks_access, secure_input;
        std::optional<CopyReason> reason;  // none: pasted
    };
    // Rows with several conditions set fix the order of the reasons: paste switched off, then own
    // window in front, then missing permission, then secure input. The fifth row, for example, has
    // both of the last two and must report PermissionDenied.
    const Case cases[] = {
        {true, false, false, false, std::nullopt},
        {false, true, true, true, CopyReason::PasteDisabled},
        {false, false, false, false, CopyReason::PasteDisabled},
        {true, true, true, true, CopyReason::SelfFrontmost},
        {true, false, true, true, CopyReason::PermissionDenied},
        {true, false, true, false, CopyReason::PermissionDenied},
        {true, false, false, true, CopyReason::SecureInput},
    };
    for (const Case& c : cases) {
        Rig fresh;
        // Settings and probe answers are in place before the take begins, so the result does not
        // depend on when the recorder reads them.
        fresh.recorder->paste_at_cursor = c.paste_at_cursor;
        fresh.front->frontmost = c.frontmost;
        fresh.paster->lacks_access = c.lacks_access;
        fresh.paster->secure_input = c.secure_input;
        const auto ready = fresh.ready_take();
        // The spaces around the answer check that the text is trimmed before it is delivered.
        const Completion done = fresh.recorder->complete(std::string(" hello world "), false, ready.cancel);

        const Transcript t{"hello world", "hello world"};
        // All three probes are expected in each row, even where the first condition already
        // decides the case, and before the text is pasted or written. The exact comparison also
        // catches a probe that is read twice.
        CallLog want = {"lacks_post_event_access", "own_app_frontmost", "secure_input_active"};
        if (c.reason) {
            EXPECT_EQ(done, (Completion{DeliveryOutcome::Copied{t, *c.reason}}));
            want.push_back("write_text hello world");
        } else {
            EXPECT_EQ(done, (Completion{DeliveryOutcome::Pasted{t}}));
            want.push_back("paste hello world");
        }
        EXPECT_EQ(fresh.calls, want);
        EXPECT_EQ(fresh.recorder->state(), S::Idle);
        // The transcript is remembered for copies as well as for pastes.
        EXPECT_EQ(fresh.recorder->last_transcript(), "hello world");
    }
}

// A take is timed from when the microphone handed it over, and its delivery
// from when the text left: the paste's keystroke where the injector knows it
// (not the end of paste(), which holds the clipboard a while longer), else
// the end of the delivery call.
TEST_F(RecorderTest, ATakeIsTimedFromItsCaptureToTheMomentItsTextLeft) {
    using Clock = std::chrono::steady_clock;
    // Seven seconds in the past, well before complete() is called, so this time cannot be confused
    // with one read from the clock during the call.
    const Clock::time_point keystroke = Clock::now() - std::chrono::seconds(7);
    struct Case {
        const char* what;
        bool stash, paste_at_cursor;
        std::optional<Clock::time_point> keystroke;
        bool at_keystroke;
    };
    // The copy and stash rows also have a keystroke time set, and must ignore it because no paste
    // took place.
    const Case cases[] = {
        {"a paste whose keystroke time is known", false, true, keystroke, true},
        {"a paste whose keystroke time is not known", false, true, std::nullopt, false},
        {"a copy", false, false, keystroke, false},
        {"a stash", true, true, keystroke, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig fresh;
        fresh.recorder->paste_at_cursor = c.paste_at_cursor;
        fresh.paster->keystroke_at = c.keystroke;
        // Clock readings on both sides bracket the stop, so the capture time is checked without
        // knowing its exact value.
        const auto before_stop = Clock::now();
        const auto ready = fresh.ready_take(c.stash);
        const auto after_stop = Clock::now();
        EXPECT_GE(ready.captured_at, before_stop);
        EXPECT_LE(ready.captured_at, after_stop);

        const auto before = Clock::now();
        // Makes sure the take was really delivered; a TakeCancelled answer would make the delivery
        // time meaningless.
        ASSERT_TRUE(std::holds_alternative<DeliveryOutcome>(
            fresh.recorder->complete(std::string("hello"), c.stash, ready.cancel)));
        const auto after = Clock::now();
        if (c.at_keystroke) {
            EXPECT_EQ(fresh.recorder->last_delivered_at(), keystroke);
        } else {
            // With no usable keystroke time, the moment has to fall within the complete() call.
            EXPECT_GE(fresh.recorder->last_delivered_at(), before);
            EXPECT_LE(fresh.recorder->last_delivered_at(), after);
        }
    }
}

TEST_F(RecorderTest, AStashIsPutOnTheClipboardAndNeverPasted) {
    // The paste setting makes no difference to a stash, so both values must give the same outcome
    // and the same calls.
    for (bool paste_at_cursor : {true, false}) {
        Rig fresh;
        fresh.recorder->paste_at_cursor = paste_at_cursor;
        const auto ready = fresh.ready_take(/*stash=*/true);
        const Completion done = fresh.recorder->complete(std::string("note to self"), true, ready.cancel);
        EXPECT_EQ(done, (Completion{DeliveryOutcome::Stashed{{"note to self", "note to self"}}}));
        // The probes are still read for a stash, but their answers do not decide anything; the
        // write is the only delivery call.
        EXPECT_EQ(fresh.calls, (CallLog{"lacks_post_event_access", "own_app_frontmost", "secure_input_active",
                                        "write_text note to self"}));
        EXPECT_EQ(fresh.board->held, "note to self");
    }

    // A clipboard that refuses the stash fails the take, but the text is kept.
    board->write_result = std::unexpected(CoreError::clipboard("write clipboard text: no owner"));
    const auto ready = ready_take(true);
    const Completion done = recorder->complete(std::string("note"), true, ready.cancel);
    // The outcome carries the transcript next to the message, so the caller still has the text
    // when the clipboard did not take it.
    EXPECT_EQ(done,
              (Completion{DeliveryOutcome::Failed{"clipboard access failed: write clipboard text: no owner",
                                                  Transcript{"note", "note"}}}));
    // The last transcript is kept although the delivery failed, which leaves the user a way to get
    // the words back.
    EXPECT_EQ(recorder->last_transcript(), "note");
    EXPECT_EQ(recorder->state(), S::Idle);
}

TEST_F(RecorderTest, FailedDeliveryAndEngineErrors) {
    // The probes allow the paste and the keystroke itself fails, so this is a failed delivery and
    // not a copy with a reason.
    paster->paste_result = std::unexpected(CoreError::injection("could not create a key event"));
    auto ready = ready_take();
    EXPECT_EQ(recorder->complete(std::string("first"), false, ready.cancel),
              (Completion{DeliveryOutcome::Failed{"text injection failed: could not create a key event",
                                                  Transcript{"first", "first"}}}));
    EXPECT_EQ(recorder->last_transcript(), "first");
    EXPECT_EQ(recorder->state(), S::Idle);

    // Drops the calls of the first delivery, so the empty check below speaks only of the engine
    // error.
    calls.clear();
    ready = ready_take();
    // An engine error comes in through complete() like an answer does. There is no text, so the
    // outcome has a message but no transcript, and neither a probe nor a delivery call is made.
    EXPECT_EQ(recorder->complete(std::unexpected(CoreError::transcription("kelo is shutting down")), false,
                                 ready.cancel),
              (Completion{DeliveryOutcome::Failed{"transcription failed: kelo is shutting down"}}));
    EXPECT_TRUE(calls.empty());
    // A take without text must not overwrite the transcript of the take before it.
    EXPECT_EQ(recorder->last_transcript(), "first");
    EXPECT_EQ(recorder->state(), S::Idle);
}

TEST_F(RecorderTest, TextThatCleansToNothingIsSilentAndKeepsTheLastTranscript) {
    // Added to the default chain rather than replacing it, because the "um, uh" case relies on the
    // filler stage that is already there.
    recorder->text_chain.push_back(TextStage::Artifacts{true});
    // Four ways to end with nothing: only white space, including the ideographic space U+3000, a
    // stock phrase, a bracketed sound tag, and only fillers.
    const char* answers[] = {" \t\n\u3000", "Thanks for watching!", "[Music]", "um, uh"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // Can be called again on the same recorder because each silent completion returns the
        // session to idle.
        const auto ready = ready_take();
        EXPECT_EQ(recorder->complete(std::string(answer), false, ready.cancel),
                  (Completion{DeliveryOutcome::Silent{}}));
        EXPECT_EQ(recorder->state(), S::Idle);
        EXPECT_FALSE(recorder->last_transcript().has_value());
    }
    // An empty text stops before the probes, so neither the clipboard nor the window in front is
    // touched.
    EXPECT_TRUE(calls.empty());
}

TEST_F(RecorderTest, RawAndCleanedTranscripts) {
    struct Case {
        std::vector<TextStage> chain;
        const char* answer;
        Transcript want;
    };
    const Case cases[] = {
        // The default chain drops fillers and the commas they leave behind.
        {{TextStage::Filler{true, FillerSettings::default_words()}},
         "\u2003 Um, so  the  plan ,  works . \n",
         {"Um, so  the  plan ,  works .", "so the plan works."}},
        // The clean-up runs after the chain, on whatever the chain made.
        {{TextStage::FindReplace{true, {{"gonna", "going to ,"}}}},
         "I'm  gonna  go .",
         {"I'm  gonna  go .", "I'm going to, go."}},
        {{}, "  plain text  ", {"plain text", "plain text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Replaces the chain on a recorder that has already been used, so each completion has to
        // work with the chain as it is now.
        recorder->text_chain = c.chain;
        const auto ready = ready_take();
        EXPECT_EQ(recorder->complete(std::string(c.answer), false, ready.cancel),
                  (Completion{DeliveryOutcome::Pasted{c.want}}));
        EXPECT_EQ(recorder->last_transcript(), c.want.cleaned_transcript);
    }
}

TEST_F(RecorderTest, ALateCompleteOfACancelledTakeChangesNothing) {
    // The returned cancel flag is shared with the recorder and names this take in the later
    // complete() calls.
    const auto first = ready_take();
    EXPECT_EQ((recorder->handle(DictationCommand::Cancel{})), (CommandOutcome{CommandOutcome::Cancelled{}}));
    // The cancel sets the shared flag, which is how an engine run that is still going can learn
    // that its take is gone.
    EXPECT_TRUE(first.cancel->load());
    EXPECT_EQ(recorder->state(), S::Idle);

    // A new take is recording when the first take's engine run ends.
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    // The stale answer is refused without touching the session: the new recording goes on, and
    // nothing is delivered or remembered.
    EXPECT_EQ(recorder->complete(std::string("stale"), false, first.cancel), (Completion{TakeCancelled{}}));
    EXPECT_EQ(recorder->state(), S::Recording);

    // ... and again while the new take is being transcribed.
    mic->takes.push_back(numbered(10 * 512));
    // The stop is written out here because take() would send another Toggle, which would end the
    // recording already running.
    detector->speech = chunk_range(2, 6);
    auto finished = recorder->finish_recording(false);
    ASSERT_TRUE(finished.has_value());
    const auto second = std::get<FinishedRecording::ReadyToTranscribe>(std::move(finished->kind));
    // The harder case: the session is in Transcribing, just as a valid completion needs, so the
    // state alone cannot tell the two takes apart. The flag passed in has to.
    EXPECT_EQ(recorder->complete(std::string("stale"), false, first.cancel), (Completion{TakeCancelled{}}));
    EXPECT_EQ(recorder->state(), S::Transcribing);
    // Refusing the old take must not cancel the new one.
    EXPECT_FALSE(second.cancel->load());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(recorder->last_transcript().has_value());

    // The new take's own flag still belongs to the recorder: a cancel reaches it.
    EXPECT_EQ((recorder->handle(DictationCommand::Cancel{})), (CommandOutcome{CommandOutcome::Cancelled{}}));
    EXPECT_TRUE(second.cancel->load());
}

TEST_F(RecorderTest, ACompleteAnswersOnlyOnce) {
    const auto ready = ready_take();
    EXPECT_EQ(recorder->complete(std::string("once"), false, ready.cancel),
              (Completion{DeliveryOutcome::Pasted{{"once", "once"}}}));
    // Nobody cancelled this take, so its flag was not set by a cancel; the recorder must also
    // refuse a take that it has already finished. Otherwise the text could be pasted twice.
    EXPECT_EQ(recorder->complete(std::string("twice"), false, ready.cancel), (Completion{TakeCancelled{}}));
    EXPECT_EQ(recorder->state(), S::Idle);
    EXPECT_EQ(recorder->last_transcript(), "once");
}

TEST_F(RecorderTest, StopAndTranscribeRunsTheWholeTake) {
    engine->answer = std::string(" dictated words ");
    mic->takes.push_back(numbered(10 * 512));
    detector->speech = chunk_range(2, 6);
    // Without the audio chain, the samples the engine hears can be compared directly with the
    // captured ones.
    recorder->audio_chain.clear();
    ASSERT_TRUE(recorder->handle(DictationCommand::PushToTalkPress{}).has_value());
    // Releasing the key runs the trim, the engine and the delivery within this one call, so the
    // outcome already holds the final result.
    const auto outcome = recorder->handle(DictationCommand::PushToTalkRelease{false});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome,
              (CommandOutcome{CommandOutcome::Stopped{StopOutcome{
                  numbered(10 * 512), DeliveryOutcome::Pasted{{"dictated words", "dictated words"}}}}}));
    ASSERT_EQ(engine->heard.size(), 1u);
    // Speech in chunks 2 to 5, widened by 14 on each side, covers all ten chunks, so the engine
    // hears the whole take.
    EXPECT_EQ(engine->heard[0], numbered(10 * 512));

    // A take with no speech never reaches the engine.
    mic->takes.push_back(numbered(10 * 512));
    detector->speech = {};
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    EXPECT_EQ((recorder->handle(DictationCommand::Toggle{})),
              (CommandOutcome{
                  CommandOutcome::Stopped{StopOutcome{numbered(10 * 512), DeliveryOutcome::Silent{}}}}));
    // The count is still that of the first take, so the silent one was settled without the engine.
    EXPECT_EQ(engine->heard.size(), 1u);
}

TEST_F(RecorderTest, DictatedTextNeverReachesTheLog) {
    // The most detailed level is switched on, so that a leak in a message normally filtered out
    // would also be caught.
    log::set_level(log::Level::trace);
    ::testing::internal::CaptureStderr();
    engine->answer = std::string("my bank pin is forty two");
    mic->takes.push_back(numbered(10 * 512));
    detector->speech = chunk_range(2, 6);
    ASSERT_TRUE(recorder->handle(DictationCommand::Toggle{}).has_value());
    const auto outcome = recorder->handle(DictationCommand::Toggle{});
    // The capture ends and the level is restored before the first ASSERT, since a fatal failure
    // returns from the test at once and would leave both in place for later tests.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    log::set_level(log::Level::info);
    ASSERT_TRUE(outcome.has_value());
    // Shows that the outcome really was logged; with an empty log the next check would pass
    // without proving anything. The dictated sentence is 24 bytes long.
    EXPECT_NE(logged.find("Pasted(Transcript { raw_transcript: <24 bytes>"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("forty"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kelo::recorder
