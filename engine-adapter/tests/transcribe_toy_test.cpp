// The wrapper and the adapter over the real engine with a real (toy) model
// family: decodes, truncation at the generation cap, cancellation, statuses.
// The toy family reads the first sample as its first token and counts up to
// its end token: 11.0 decodes as "w11 w12 w13 w14". Each decoding step is slow
// in the sanitised build, so the decodes here are kept short.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine-adapter/transcribe_engine.h"
#include "engine-adapter/wordloom.h"
#include "engine/testing/toy_family.h"

namespace kelo {
namespace {

using transcribe_test::TempDir;
using transcribe_test::ToyOptions;

// Each test registers the toy family for its own lifetime and writes its model files into a
// temporary directory. The registration is declared first, so it is in place before anything else
// in the fixture and goes last.
class ToyEngine : public ::testing::Test {
protected:
    // The counter gives every call a new name, toy1.gguf and then toy2.gguf, so a second model in
    // one test never overwrites the first.
    std::string model(const ToyOptions& options = {}) {
        return transcribe_test::write_toy_model(dir, "toy" + std::to_string(++n) + ".gguf", options);
    }
    // Only the first sample matters to the decoded text; the rest is silence that sets the length.
    // 8000 samples at 16 kHz are 500 ms, which is the segment end that WrapperCopiesTheRun
    // expects.
    static std::vector<float> audio(float first) {
        std::vector<float> samples(8000, 0.0f);
        samples[0] = first;
        return samples;
    }

    transcribe_test::ToyFamilyRegistration registration;
    TempDir dir;
    int n = 0;
};

// The text for audio(11.0f). Later starts give its tail: 12 gives "w12 w13 w14" and 13 gives "w13
// w14".
constexpr const char* kCounting = "w11 w12 w13 w14";

TEST_F(ToyEngine, WrapperCopiesTheRun) {
    auto m = wordloom::Model::load(model());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->arch(), "toy");
    auto s = wordloom::Session::create(*m);
    ASSERT_TRUE(s) << s.error().display();
    wordloom::RunOptions options;
    options.language = "de";
    const auto samples = audio(11.0f);
    auto r = s->run(samples, options);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, kCounting);
    // raw_text keeps the space in front of the first word and text drops it. Tokens and words
    // differ in the same way below: " w12" against "w14".
    EXPECT_EQ(r->raw_text, std::string(" ") + kCounting);
    EXPECT_EQ(r->language, "de");
    EXPECT_EQ(r->timestamp_kind, 2u);
    ASSERT_EQ(r->tokens.size(), 4u);
    EXPECT_EQ(r->tokens[1].id, 12);
    EXPECT_EQ(r->tokens[1].text, " w12");
    EXPECT_EQ(r->tokens[1].start_ms, 20);
    ASSERT_EQ(r->words.size(), 4u);
    EXPECT_EQ(r->words[3].text, "w14");
    ASSERT_FALSE(r->segments.empty());
    EXPECT_EQ(r->segments[0].text, kCounting);
    EXPECT_EQ(r->segments[0].end_ms, 500);

    // The same session runs again; the previous result is discarded.
    const auto later = audio(13.0f);
    // The second run starts at 13 and yields two words. Any rest of the first run's four would
    // show up in this text.
    auto again = s->run(later, wordloom::RunOptions{});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "w13 w14");
}

// All three refusals come from the real engine and happen on one session, so a refused run leaves
// the session able to take the next call.
TEST_F(ToyEngine, WrapperStatusesFromTheEngine) {
    auto m = wordloom::Model::load(model());
    ASSERT_TRUE(m);
    auto s = wordloom::Session::create(*m);
    ASSERT_TRUE(s);
    auto empty = s->run({}, wordloom::RunOptions{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "invalid argument (status 1)");

    wordloom::RunOptions refused;
    refused.keep_special_tokens = true;
    // It is this granularity that the toy family refuses, as the status 12 text shows.
    refused.timestamps = 3;
    const auto samples = audio(3.0f);
    auto r = s->run(samples, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported timestamp granularity (status 12)");

    // A family that does not know the whisper extension refuses it.
    wordloom::RunOptions whisper;
    whisper.extension = wordloom::WhisperOptions{.initial_prompt = "Kelo"};
    r = s->run(samples, whisper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), wordloom::WrapperError::Kind::InvalidArgument);
}

TEST_F(ToyEngine, TranscribesThroughBothPorts) {
    // The toy family refuses a run that carries the whisper extension, as the test above shows.
    // The decodes below can succeed only if the adapter drops this prompt for a model that is not
    // whisper.
    auto engine = TranscribeEngine::create("toy", model(), std::nullopt, "a prompt for whisper only");
    ASSERT_TRUE(engine->model());
    const auto samples = audio(11.0f);
    EXPECT_EQ(engine->transcribe(samples).value_or("(error)"), kCounting);
    auto detailed = engine->transcribe_detailed(samples);
    ASSERT_TRUE(detailed);
    EXPECT_FALSE(detailed->truncated);
    EXPECT_EQ(detailed->text, kCounting);
    EXPECT_EQ(engine->transcribe(samples, std::make_shared<std::atomic<bool>>(false)).value_or("(error)"),
              kCounting);
}

// The cap of 2 new tokens ends the decode, since a cycling model has no end of its own.
// transcribe_detailed keeps what was decoded and marks it as truncated, while the other two calls
// turn the same outcome into an error.
TEST_F(ToyEngine, TruncatedDecodeKeepsItsPartialText) {
    ToyOptions capped;
    capped.cycle = true;  // never reaches its end token
    capped.max_new = 2;
    auto engine = TranscribeEngine::create("toy", model(capped), std::nullopt, std::nullopt);
    const auto samples = audio(3.0f);
    auto detailed = engine->transcribe_detailed(samples);
    ASSERT_TRUE(detailed) << detailed.error().display();
    EXPECT_TRUE(detailed->truncated);
    // Only the start is checked: the first sample is 3.0, so the text has to begin with "w3".
    EXPECT_EQ(detailed->text.rfind("w3", 0), 0u) << detailed->text;
    const char* cut_off =
        "transcription failed: inference failed: the decode was cut off before end-of-stream";
    EXPECT_EQ(engine->transcribe(samples).error().display(), cut_off);
    EXPECT_EQ(engine->transcribe(samples, std::make_shared<std::atomic<bool>>(false)).error().display(),
              cut_off);
}

// The cycling model never reaches its end token, so a decode that overlooked the flag could not
// come back with a complete text here.
TEST_F(ToyEngine, CancelledBeforeTheLiveRun) {
    ToyOptions endless;
    endless.cycle = true;
    auto engine = TranscribeEngine::create("toy", model(endless), std::nullopt, std::nullopt);
    const auto samples = audio(3.0f);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(engine->transcribe(samples, cancel).error().display(),
              "transcription failed: live preview cancelled: the take ended");
}

TEST_F(ToyEngine, CancelledDuringTheLiveRun) {
    ToyOptions endless;
    endless.cycle = true;
    // Caps far beyond what any machine decodes before the cancel, so only the cancel ends the run.
    endless.kv_cap = endless.max_new = 65536;
    auto engine = TranscribeEngine::create("toy", model(endless), std::nullopt, std::nullopt);
    ASSERT_TRUE(engine->model());
    const auto samples = audio(3.0f);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own copy of the shared pointer, so the flag stays alive for as long as
    // the thread may write to it.
    std::thread take_ends([cancel] {
        // The pause gives the decode time to get going. Should the flag still land before the run,
        // the message is the same, so a slow machine does not fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel->store(true, std::memory_order_release);
    });
    auto r = engine->transcribe(samples, cancel);
    // The join has to come before the ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable ends the program.
    take_ends.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "transcription failed: live preview cancelled: the take ended");
}

TEST_F(ToyEngine, ConcurrentCallersShareOneModel) {
    auto engine = TranscribeEngine::create("toy", model(), std::nullopt, std::nullopt);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so no lock is needed. The texts are read after the joins.
    std::vector<std::string> texts(3);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Each caller starts at a different number, so a result handed to the wrong thread
            // would show as the wrong text.
            const auto samples = audio(static_cast<float>(11 + t));
            texts[t] = engine->transcribe(samples).value_or("(error)");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(texts[0], kCounting);
    EXPECT_EQ(texts[1], "w12 w13 w14");
    EXPECT_EQ(texts[2], "w13 w14");
}

}  // namespace
}  // namespace kelo
