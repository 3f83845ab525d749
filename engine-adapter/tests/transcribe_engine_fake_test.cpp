// The adapter against the scripted engine: each port's answers, the whisper
// prompt, live cancellation and the engine's own close.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "core/util/log.h"
#include "engine-adapter/transcribe_engine.h"
#include "fake_engine.h"
#include "transcribe.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Gives each test a freshly reset fake engine and a small model file on disk. The fake's script
// and counters are reached through free functions and shared by the whole program, so without the
// reset one test's scripted failure would carry over into the next.
class TranscribeEngineFake : public ::testing::Test {
protected:
    void SetUp() override {
        fake_engine_reset();
        // The process id keeps programs running at the same time apart, and the test name keeps
        // the tests of one program apart.
        dir = fs::temp_directory_path() / ("kelo-adapter-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        model_path = (dir / "model.bin").string();
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before an engine looks for it.
        std::ofstream(model_path) << "GGUF";
    }
    void TearDown() override {
        fake_engine_release_run();
        fs::remove_all(dir);
    }
    // The model is loaded inside create, so load_status and arch must be scripted before this is
    // called. session_status and run_status may be changed later, between runs on the same engine.
    std::shared_ptr<TranscribeEngine> engine(std::optional<std::string> language = std::nullopt,
                                             std::optional<std::string> prompt = std::nullopt) {
        return TranscribeEngine::create("tiny-en", model_path, std::move(language), std::move(prompt));
    }

    fs::path dir;
    std::string model_path;
    // 51200 samples at 16 kHz are 3.2 seconds, the length that the log line checked in
    // TruncatedDecode must show. Changing the size means changing that text too.
    std::vector<float> audio = std::vector<float>(51200, 0.05f);
};

// Takes any expected-like result, whatever its value type. A success gives the text "(no error)",
// so a comparison with an expected message fails readably instead of reading an error that is not
// there.
std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error().display();
}

TEST_F(TranscribeEngineFake, DecodesThroughBothPorts) {
    auto e = engine("en");
    // transcribe has overloads with and without a cancel flag. Calling through the two interface
    // references proves that each port reaches the engine by itself, not only the concrete class.
    recorder::Transcriber& whole = *e;
    recorder::LiveTranscriber& live = *e;
    EXPECT_EQ(whole.model_id(), "tiny-en");
    EXPECT_EQ(whole.transcribe(audio).value_or("(error)"), "hello world");
    auto detailed = whole.transcribe_detailed(audio);
    ASSERT_TRUE(detailed);
    EXPECT_EQ(detailed->text, "hello world");
    EXPECT_FALSE(detailed->truncated);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(live.transcribe(audio, cancel).value_or("(error)"), "hello world");
    EXPECT_EQ(std::string(fake_engine_last_language()), "en");
    // One session made for the first run and kept for the next ones.
    EXPECT_EQ(fake_engine_seen().sessions_made, 1);
    EXPECT_EQ(fake_engine_seen().sessions_alive, 1);
}

// Takes share one session while their runs go well; a cancelled or failed
// run's session is not kept, and closing the engine frees the kept session
// before the model.
TEST_F(TranscribeEngineFake, TakesShareOneSessionUntilARunFailsOrTheEngineCloses) {
    // Trace of the session count: the two runs up front share session 1. The cancelled take uses
    // it up and the next transcribe makes session 2; the failed run uses that one up and session 3
    // is made. Session 3 is the one still kept when close is called.
    auto e = engine();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(e->transcribe_take(audio, cancel).value_or("(error)"), "hello world");
    EXPECT_EQ(e->transcribe(audio).value_or("(error)"), "hello world");
    EXPECT_EQ(fake_engine_seen().sessions_made, 1);
    EXPECT_EQ(fake_engine_seen().sessions_alive, 1);
    struct Failure {
        const char* what;
        bool cancelled;
    };
    for (const Failure f : {Failure{"a cancelled take", true}, Failure{"a failed run", false}}) {
        SCOPED_TRACE(f.what);
        // The counters run on through the loop, so each pass compares with the count at its own
        // start: exactly one new session per failure.
        const int32_t made = fake_engine_seen().sessions_made;
        if (f.cancelled) {
            // A blocked run cannot finish by itself, so the take is still decoding when the flag
            // is set and only the cancel can end it.
            fake_engine_script()->block_run = true;
            auto take = std::async(std::launch::async, [&] { return e->transcribe_take(audio, cancel); });
            ASSERT_TRUE(fake_engine_wait_runs_started(fake_engine_seen().runs_started + 1, 5000));
            cancel->store(true, std::memory_order_release);
            ASSERT_EQ(take.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_FALSE(take.get());
            // Must be switched off before the next transcribe, which nobody cancels and which
            // would otherwise block.
            fake_engine_script()->block_run = false;
        } else {
            fake_engine_script()->run_status = TRANSCRIBE_ERR_GGUF_LOAD;
            EXPECT_FALSE(e->transcribe_take(audio, cancel));
            fake_engine_script()->run_status = TRANSCRIBE_OK;
        }
        // Both passes use the same flag. Left set, it would make the second pass start with an
        // already cancelled take instead of testing a plain failed run.
        cancel->store(false, std::memory_order_release);
        EXPECT_EQ(fake_engine_seen().sessions_alive, 0) << "its session was kept";
        EXPECT_EQ(e->transcribe(audio).value_or("(error)"), "hello world");
        EXPECT_EQ(fake_engine_seen().sessions_made, made + 1);
    }
    e->close();
    EXPECT_EQ(fake_engine_seen().sessions_alive, 0);
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
    EXPECT_EQ(fake_engine_seen().models_freed_under_sessions, 0) << "the model went before the kept session";
}

// create still returns an engine when the file is absent. The load error comes back from each
// whole-take call, with the path and the way to put it right in the message.
TEST_F(TranscribeEngineFake, MissingModelFile) {
    const std::string missing = (dir / "absent" / "model.bin").string();
    auto e = TranscribeEngine::create("tiny-en", missing, std::nullopt, std::nullopt);
    const std::string expected = "transcription failed: model file not found at " + missing +
                                 " (put a GGUF model there or set KELO_MODEL_PATH)";
    EXPECT_EQ(error_of(e->transcribe(audio)), expected);
    EXPECT_EQ(error_of(e->transcribe_detailed(audio)), expected);
    // The live caption gets an empty text rather than an error.
    EXPECT_EQ(e->transcribe(audio, std::make_shared<std::atomic<bool>>(false)).value_or("(error)"), "");
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
}

// The error text is built in layers: the display prefix, then the adapter's "failed to load model
// at" with the path, then the wrapper's "gguf load error (status 4)". The failure happened in
// create, yet it is the later call that reports it.
TEST_F(TranscribeEngineFake, LoadErrorIsKeptByTheEngine) {
    fake_engine_script()->load_status = 4;
    auto e = engine();
    EXPECT_EQ(error_of(e->transcribe(audio)),
              "transcription failed: failed to load model at " + model_path + ": gguf load error (status 4)");
    EXPECT_FALSE(e->model());
}

// The model loads well here, and the two scripted statuses then fail the two later steps in turn.
// The words "create decoder session" and "inference failed" tell a reader of the message which
// step it was. Unlike a load error, a session failure also reaches the caller of the live port.
TEST_F(TranscribeEngineFake, FailuresOfARun) {
    auto e = engine();
    fake_engine_script()->session_status = 7;
    EXPECT_EQ(error_of(e->transcribe(audio)),
              "transcription failed: create decoder session: out of memory (status 7)");
    EXPECT_EQ(error_of(e->transcribe(audio, std::make_shared<std::atomic<bool>>(false))),
              "transcription failed: create decoder session: out of memory (status 7)");
    fake_engine_script()->session_status = 0;
    fake_engine_script()->run_status = 8;
    EXPECT_EQ(error_of(e->transcribe_detailed(audio)),
              "transcription failed: inference failed: backend error (status 8)");
    // run_status is still 8, yet status 1 comes back: the fake refuses zero samples before it
    // applies the scripted status.
    EXPECT_EQ(error_of(e->transcribe(std::span<const float>())),
              "transcription failed: inference failed: invalid argument (status 1)");
}

// One engine status has two outcomes. The plain and live calls return only text, so they report a
// cut-off decode as an error; transcribe_detailed can mark it, so it succeeds with the partial
// text and truncated set.
TEST_F(TranscribeEngineFake, TruncatedDecode) {
    const fs::path logs = dir / "logs";
    // Logging has to be set up before the decodes, whose warning and timing lines are read back at
    // the end of the test.
    log::init(logs);
    fake_engine_script()->run_status = 18;
    // This text is 20 bytes of UTF-8: 14 for the ASCII part with its space, and 3 for each of the
    // two kanji. That is the number the log check below looks for, so a new text here needs a new
    // number there.
    fake_engine_script()->full_text = "private words 東京";
    auto e = engine();
    const char* cut_off =
        "transcription failed: inference failed: the decode was cut off before end-of-stream";
    EXPECT_EQ(error_of(e->transcribe(audio)), cut_off);
    EXPECT_EQ(error_of(e->transcribe(audio, std::make_shared<std::atomic<bool>>(false))), cut_off);
    auto detailed = e->transcribe_detailed(audio);
    ASSERT_TRUE(detailed);
    EXPECT_EQ(detailed->text, "private words 東京");
    EXPECT_TRUE(detailed->truncated);

    log::init({});  // closes the log file
    std::ifstream file(logs / "kelo.log");
    std::stringstream text;
    text << file.rdbuf();
    const std::string logged = text.str();
    // The warning gives the partial text's length, never the dictated words.
    EXPECT_NE(logged.find("keeping the 20 characters it produced"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("private words"), std::string::npos) << logged;
    EXPECT_NE(logged.find("transcribe: final decode of 3.2 s audio took "), std::string::npos) << logged;
}

// The arch is scripted before each new engine because it belongs to the loaded model. The prompt
// travels in the whisper extension, and a family that does not know that extension refuses the
// run, as the toy engine test shows, so the adapter has to leave it out for other models.
TEST_F(TranscribeEngineFake, PromptGoesToWhisperModelsOnly) {
    fake_engine_script()->arch = "whisper";
    auto whisper = engine(std::nullopt, "Kelo, Zoë, 東京");
    ASSERT_TRUE(whisper->transcribe(audio));
    EXPECT_EQ(fake_engine_seen().last_ext_tag, 0x4E524857u);
    EXPECT_EQ(std::string(fake_engine_last_initial_prompt()), "Kelo, Zoë, 東京");
    // With no language given, the engine sees a null pointer and not an empty string.
    EXPECT_TRUE(fake_engine_seen().last_language_null);

    auto whisper_no_prompt = engine();
    ASSERT_TRUE(whisper_no_prompt->transcribe(audio));
    // A whisper model gets the extension even without a prompt; only the prompt pointer inside it
    // is null. For the other family below, the whole extension is null.
    EXPECT_FALSE(fake_engine_seen().last_ext_null);
    EXPECT_TRUE(fake_engine_last_initial_prompt_null());

    fake_engine_script()->arch = "parakeet";
    auto other = engine("fr", "Kelo");
    ASSERT_TRUE(other->transcribe(audio));
    EXPECT_TRUE(fake_engine_seen().last_ext_null);
    // Only the prompt depends on the family; the language is passed on to this model as well.
    EXPECT_EQ(std::string(fake_engine_last_language()), "fr");
}

// The run is still started when the flag is already set. Since the scripted run blocks, it can end
// only through the abort poll, and the count of one shows that no second poll was needed.
TEST_F(TranscribeEngineFake, CancelSetBeforeTheLiveRun) {
    fake_engine_script()->block_run = true;
    auto e = engine();
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(error_of(e->transcribe(audio, cancel)),
              "transcription failed: live preview cancelled: the take ended");
    EXPECT_EQ(fake_engine_seen().abort_polls, 1);  // stopped at the engine's first poll
}

TEST_F(TranscribeEngineFake, CancelSetDuringTheLiveRun) {
    fake_engine_script()->block_run = true;
    auto e = engine();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The lambda borrows e and cancel by reference. That holds because live is declared after
    // them: it is destroyed first, and the destructor of a future from std::async waits for its
    // thread.
    auto live = std::async(std::launch::async, [&] { return e->transcribe(audio, cancel); });
    // Without this wait the flag could be set before the run began, which would repeat the test
    // above instead of cancelling a run in progress.
    ASSERT_TRUE(fake_engine_wait_runs_started(1, 5000));
    EXPECT_EQ(live.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still decoding
    cancel->store(true, std::memory_order_release);
    ASSERT_EQ(live.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(error_of(live.get()), "transcription failed: live preview cancelled: the take ended");
}

// Whole takes go through the same blocked run and flag as the live port, but report a cancel with
// a message of their own, so a caller can tell which of the two was stopped.
TEST_F(TranscribeEngineFake, ACancelledWholeTakeStopsThroughTheAbortCallback) {
    fake_engine_script()->block_run = true;
    auto e = engine();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto take = std::async(std::launch::async, [&] { return e->transcribe_take(audio, cancel); });
    ASSERT_TRUE(fake_engine_wait_runs_started(1, 5000));
    cancel->store(true, std::memory_order_release);
    ASSERT_EQ(take.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(error_of(take.get()), "transcription failed: the take was cancelled");
}

// A flag that stays false must not change the result.
TEST_F(TranscribeEngineFake, AWholeTakeNobodyCancelsRunsLikeTranscribe) {
    auto e = engine();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(e->transcribe_take(audio, cancel).value_or("(error)"), "hello world");
}

// Two engines on the same path each load a model of their own, hence the count of 2, and closing
// one leaves the other working.
TEST_F(TranscribeEngineFake, CloseReleasesTheModel) {
    auto e = engine();
    auto second = engine();
    ASSERT_TRUE(e->model());
    EXPECT_EQ(fake_engine_seen().models_alive, 2);
    e->close();
    EXPECT_EQ(fake_engine_seen().models_alive, 1);
    // A closed engine answers with the shutdown message although the process is not shutting down.
    // The message alone therefore does not prove a shutdown; is_shutting_down, checked at the end,
    // does.
    EXPECT_EQ(error_of(e->transcribe(audio)), "transcription failed: kelo is shutting down");
    EXPECT_EQ(second->transcribe(audio).value_or("(error)"), "hello world");
    second.reset();  // dropping an engine closes it
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
    EXPECT_FALSE(TranscribeEngine::is_shutting_down());
}

// An engine can be made with a reason in place of a model. Whole takes return that reason as their
// error, while the live port gives an empty text, just as for an absent model file.
TEST_F(TranscribeEngineFake, UnavailableEngine) {
    auto e = TranscribeEngine::unavailable("base", "no model chosen");
    EXPECT_EQ(e->model_id(), "base");
    EXPECT_EQ(error_of(e->transcribe(audio)), "transcription failed: no model chosen");
    // The nullptr argument selects the live overload, and on this path the call accepts it.
    EXPECT_EQ(e->transcribe(audio, nullptr).value_or("(error)"), "");
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The directory name has no test name in it, so the tests of one process use the same path in
// turn. This works because they run one after another and each TearDown removes the directory.
class ProbeFileFake : public ::testing::Test {
protected:
    void SetUp() override {
        fake_engine_reset();
        dir = std::filesystem::temp_directory_path() / ("kelo-probe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        model_path = (dir / "model.bin").string();
        std::ofstream(model_path) << "GGUF";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string model_path;
};

// The probe succeeds with empty lists and every feature off, so callers must read such a record as
// "nothing known to be supported" and not as a failure. The model is loaded only for the probe and
// is freed before it returns.
TEST_F(ProbeFileFake, RefusedRecordReadsAsNothingSupportedAndTheModelIsReleased) {
    fake_engine_script()->arch = "moonshine";
    auto caps = TranscribeEngine::probe_file(model_path);
    ASSERT_TRUE(caps) << caps.error();
    // The family the file loaded as, which tells a model file apart when no
    // digest is known for it.
    EXPECT_EQ(caps->architecture, "moonshine");
    EXPECT_TRUE(caps->languages.empty());
    EXPECT_TRUE(caps->target_languages.empty());
    EXPECT_FALSE(caps->lang_detect || caps->translate || caps->streaming);
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
}

// A probe returns its load error directly, without the "transcription failed" prefix that the
// transcribe calls add. The kind separates a file that is not there from one the engine refuses.
TEST_F(ProbeFileFake, LoadFailuresAreTheResult) {
    const std::string missing = (dir / "absent.bin").string();
    const auto absent = TranscribeEngine::probe_file(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(absent.error().message(),
              "model file not found at " + missing + " (put a GGUF model there or set KELO_MODEL_PATH)");
    fake_engine_script()->load_status = TRANSCRIBE_ERR_GGUF_LOAD;
    const auto refused = TranscribeEngine::probe_file(model_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::corrupt);
    // A result of 0 from rfind with position 0 means the message starts with this text. The
    // engine's own words after the path are left unchecked.
    EXPECT_EQ(refused.error().message().rfind("failed to load model at " + model_path, 0), 0u);
}

}  // namespace
}  // namespace kelo
