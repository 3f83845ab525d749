// The wrapper against the scripted engine: statuses, results, options, locking.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine-adapter/wordloom.h"
#include "fake_engine.h"
#include "support/status_table.h"

namespace wordloom {
namespace {

using Kind = WrapperError::Kind;

// Every test also serves as a leak check. TearDown runs after the test body's locals are gone, so
// by then each Session and Model must have given its engine object back.
class WordloomFake : public ::testing::Test {
protected:
    void SetUp() override { fake_engine_reset(); }
    void TearDown() override {
        fake_engine_release_run();
        const FakeEngineSeen seen = fake_engine_seen();
        EXPECT_EQ(seen.sessions_alive, 0) << "a session was leaked";
        EXPECT_EQ(seen.models_alive, 0) << "a model was leaked";
    }
    // No file is made for this path. The wrapper passes it on to the fake engine, which answers
    // from its script, so the load succeeds unless load_status says otherwise.
    static Model load() {
        auto m = Model::load("/models/fake.bin");
        EXPECT_TRUE(m.has_value());
        return *std::move(m);
    }
    std::vector<float> audio = std::vector<float>(16000, 0.1f);
};

// Runs the whole shared table against one model. A new session for each row keeps a row from
// depending on what the failed run before it left behind.
TEST_F(WordloomFake, EveryRunStatusMapsToItsErrorText) {
    Model model = load();
    for (const auto& c : testing::run_status_cases()) {
        fake_engine_script()->run_status = c.status;
        auto session = Session::create(model);
        ASSERT_TRUE(session);
        auto r = session->run(audio, RunOptions{});
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().kind(), c.kind) << c.status;
        EXPECT_EQ(r.error().display(), c.shown);
        // Only aborted and truncated runs keep what was decoded.
        EXPECT_EQ(r.error().partial().has_value(), c.status == 13 || c.status == 18) << c.status;
    }
}

// The display text is the context, a colon and the engine's words with the number. With an empty
// or omitted context the colon goes as well. Status 0 is no error, so it has no kind of its own
// and reads as Other.
TEST_F(WordloomFake, StatusTextsAndContexts) {
    EXPECT_EQ(WrapperError::from_status(0, "").display(), "ok (status 0)");
    EXPECT_EQ(WrapperError::from_status(0, "").kind(), Kind::Other);
    // The kind is not said again in words: the engine's text says it.
    EXPECT_EQ(WrapperError::from_status(4, "load /m/model.bin").display(),
              "load /m/model.bin: gguf load error (status 4)");
    EXPECT_EQ(WrapperError::from_status(4).kind(), Kind::LoadFailed);
    // When the engine has no words for a status, the bare number takes their place, without the
    // brackets: "session init: status 8".
    fake_engine_script()->unknown_status_text = true;
    EXPECT_EQ(WrapperError::from_status(8, "session init").display(), "session init: status 8");
    EXPECT_EQ(WrapperError::from_status(8).display(), "status 8");
}

TEST_F(WordloomFake, LoadAndSessionFailures) {
    fake_engine_script()->load_status = 4;
    auto m = Model::load("/m/model.bin");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "gguf load error (status 4)");

    // Clears the scripted load failure; without this the next load would fail as well.
    fake_engine_reset();
    Model model = load();
    fake_engine_script()->session_status = 7;
    auto s = Session::create(model);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "out of memory (status 7)");

    // The explicit length of 6 keeps the NUL and the "b" in the string. Built from the literal
    // alone, the path would stop at "/m/a" and there would be nothing to refuse.
    auto nul = Model::load(std::string("/m/a\0b", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), Kind::InteriorNul);
}

// The wrapper does not check for empty audio itself. The run count of 1 shows that the call went
// through and that the refusal is the engine's answer.
TEST_F(WordloomFake, ZeroSamplesReachTheEngine) {
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    auto r = s->run({}, RunOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid argument (status 1)");
    EXPECT_EQ(fake_engine_seen().runs_started, 1);
}

// The engine takes C strings, which end at the first NUL, so "e\0n" would arrive as "e". The
// wrapper refuses such a string before starting a run, whether it is the language or a text inside
// an extension.
TEST_F(WordloomFake, InteriorNulNeverReachesTheEngine) {
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    RunOptions lang;
    lang.language = std::string("e\0n", 3);
    auto r = s->run(audio, lang);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InteriorNul);
    EXPECT_EQ(r.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 1");

    RunOptions prompt;
    // A NUL at the very end counts too: the length of 3 makes it part of the string, at position
    // 2.
    prompt.extension = WhisperOptions{.initial_prompt = std::string("ab\0", 3)};
    r = s->run(audio, prompt);
    ASSERT_FALSE(r);
    // message holds only the detail. The sentence about an interior NUL byte in front of it comes
    // from display.
    EXPECT_EQ(r.error().message(), "nul byte found in provided data at position: 2");
    EXPECT_EQ(fake_engine_seen().runs_started, 0);
}

TEST_F(WordloomFake, CollectsEveryRecord) {
    // The fake makes this many segments, words, tokens and speaker segments. Most checks read the
    // second record, whose values differ from the first, so a collector that copied the first one
    // twice would fail.
    fake_engine_script()->n_records = 2;
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    auto r = s->run(audio, RunOptions{});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, "hello world");
    EXPECT_EQ(r->raw_text, " hello world");
    EXPECT_EQ(r->language, "en");
    EXPECT_EQ(r->timestamp_kind, 2u);
    ASSERT_EQ(r->segments.size(), 2u);
    EXPECT_EQ(r->segments[1].start_ms, 1000);
    EXPECT_EQ(r->segments[1].end_ms, 1900);
    EXPECT_EQ(r->segments[1].first_word, 1);
    EXPECT_EQ(r->segments[1].speaker, 2);
    EXPECT_EQ(r->segments[1].text, "r1");
    ASSERT_EQ(r->words.size(), 2u);
    EXPECT_EQ(r->words[1].start_ms, 1010);
    EXPECT_EQ(r->words[1].segment, 1);
    EXPECT_EQ(r->words[1].text, "r1");
    ASSERT_EQ(r->tokens.size(), 2u);
    EXPECT_EQ(r->tokens[1].id, 101);
    EXPECT_FLOAT_EQ(r->tokens[1].score, 0.5f);
    EXPECT_EQ(r->tokens[1].word, 1);
    EXPECT_EQ(r->tokens[0].text, "r0");
    ASSERT_EQ(r->speaker_segments.size(), 2u);
    EXPECT_EQ(r->speaker_segments[0].end_ms, 950);
    EXPECT_EQ(r->speaker_segments[1].speaker, 2);
    EXPECT_FLOAT_EQ(r->speaker_segments[1].confidence, 0.75f);
    EXPECT_FLOAT_EQ(r->timings.model_load, 1.5f);
    EXPECT_FLOAT_EQ(r->timings.decoder, 4.5f);
}

// Odd engine output is made harmless and not reported as an error: an unknown timestamp kind such
// as 7 reads as 0, and a null text becomes an empty string.
TEST_F(WordloomFake, ResultEdgeValues) {
    FakeEngineScript* script = fake_engine_script();
    script->language = "";
    script->timestamp_kind = 7;
    script->full_text = nullptr;
    // The bytes C3 A9 are a valid "é" and stay. FF and FE can never occur in UTF-8, and each is
    // replaced by its own U+FFFD, which makes two in the result.
    script->raw_text = "caf\xC3\xA9 \xFF\xFE ok";  // invalid UTF-8 from the engine
    script->n_records = 0;
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    auto r = s->run(audio, RunOptions{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, std::nullopt);
    EXPECT_EQ(r->timestamp_kind, 0u);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->raw_text, "café \uFFFD\uFFFD ok");
    EXPECT_TRUE(r->segments.empty());
}

// A truncated run fails, but the error carries the full result decoded so far. The text mixes
// one-, three- and four-byte characters to show that it is copied unbroken.
TEST_F(WordloomFake, TruncatedRunKeepsItsPartialText) {
    fake_engine_script()->run_status = 18;
    fake_engine_script()->full_text = "so far 東京 🎉";
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    auto r = s->run(audio, RunOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Truncated);
    ASSERT_TRUE(r.error().partial());
    EXPECT_EQ(r.error().partial()->text, "so far 東京 🎉");
}

TEST_F(WordloomFake, OptionsReachTheRunRecord) {
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);

    // Runs with untouched options first, which pins the defaults: timestamps 1, -1 for the
    // realtime option, and null for the language and the extension.
    ASSERT_TRUE(s->run(audio, RunOptions{}));
    // This is a copy of the counters at one moment, so it has to be taken again after the next
    // run.
    FakeEngineSeen seen = fake_engine_seen();
    EXPECT_EQ(seen.last_n_samples, 16000);
    EXPECT_EQ(seen.last_timestamps, 1);
    EXPECT_EQ(seen.last_spec_tokens, -1);
    EXPECT_TRUE(seen.last_language_null);
    EXPECT_TRUE(seen.last_ext_null);

    RunOptions o;
    o.language = "de";
    o.task = 1;
    o.pnc = 2;
    o.itn = 1;
    o.diarize = 2;
    o.timestamps = 3;
    o.keep_special_tokens = true;
    // Reaches the engine as last_spec_tokens, the field that held -1 in the default run.
    o.realtime_option = 480;
    o.extension = WhisperOptions{.initial_prompt = "Kelo, Zoë", .temperature = 0.4f};
    ASSERT_TRUE(s->run(audio, o));
    seen = fake_engine_seen();
    EXPECT_EQ(std::string(fake_engine_last_language()), "de");
    EXPECT_EQ(seen.last_task, 1);
    EXPECT_EQ(seen.last_pnc, 2);
    EXPECT_EQ(seen.last_itn, 1);
    EXPECT_EQ(seen.last_diarize, 2);
    EXPECT_EQ(seen.last_timestamps, 3);
    EXPECT_TRUE(seen.last_keep_special_tokens);
    EXPECT_EQ(seen.last_spec_tokens, 480);
    // The letters are stored with the first one in the lowest byte: 0x57 is W, 0x48 is H, 0x52 is
    // R and 0x4E is N.
    EXPECT_EQ(seen.last_ext_tag, 0x4E524857u);  // "WHRN"
    EXPECT_EQ(std::string(fake_engine_last_initial_prompt()), "Kelo, Zoë");
    EXPECT_FLOAT_EQ(seen.last_whisper_temperature, 0.4f);
    EXPECT_EQ(seen.last_whisper_max_prompt_tokens, 223);  // absent: the family's default

    RunOptions no_prompt;
    // An extension with nothing set is still sent, with a null pointer for the prompt.
    no_prompt.extension = WhisperOptions{};
    ASSERT_TRUE(s->run(audio, no_prompt));
    EXPECT_TRUE(fake_engine_last_initial_prompt_null());

    RunOptions diarise;
    // The same option field takes the other extension type, and the tag is what tells the engine
    // which of the two it was given.
    diarise.extension = SortformerOptions{.preset = 3};
    ASSERT_TRUE(s->run(audio, diarise));
    EXPECT_EQ(fake_engine_seen().last_ext_tag, 0x54534653u);  // "SFST"
    EXPECT_EQ(fake_engine_seen().last_sortformer_preset, 3);
}

// Each thread makes its own sessions, so only the shared model links the runs. Four threads with
// five runs each give 20 successes, and a peak of one run at a time shows that the wrapper makes
// runs on one model wait for each other.
TEST_F(WordloomFake, RunsOnOneModelNeverOverlap) {
    Model model = load();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // The threads only count their successes in an atomic; the checks are made on the test's
        // own thread after the joins.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto s = Session::create(model);
                if (s && s->run(audio, RunOptions{})) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(fake_engine_seen().max_concurrent_runs, 1);
}

TEST_F(WordloomFake, AbortFlagStopsARunAndKeepsThePartial) {
    // Holds the run until the flag stops it, so the run cannot finish first and hide an abort that
    // does not work.
    fake_engine_script()->block_run = true;
    fake_engine_script()->full_text = "partial";
    Model model = load();
    auto s = Session::create(model);
    ASSERT_TRUE(s);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    s->set_abort_flag(flag);
    // run blocks this thread, so the flag has to be set from another one, and only once the run
    // has started.
    std::thread stopper([&] {
        ASSERT_TRUE(fake_engine_wait_runs_started(1, 5000));
        flag->store(true, std::memory_order_release);
    });
    auto r = s->run(audio, RunOptions{});
    // Joined before the ASSERT below, because returning from the test with a joinable thread would
    // end the program.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Aborted);
    ASSERT_TRUE(r.error().partial());
    EXPECT_EQ(r.error().partial()->text, "partial");
}

// A session keeps its model alive. The Model handle goes at the end of the inner block, yet the
// run after it works, and the model is freed only once the last session is gone.
TEST_F(WordloomFake, ModelOutlivesItsSessions) {
    std::optional<Session> s;
    {
        Model model = load();
        auto created = Session::create(model);
        ASSERT_TRUE(created);
        // Moves the session out of the block. The moved-from one is destroyed at the closing brace
        // and must not free the engine session that s now owns.
        s.emplace(std::move(*created));
    }
    EXPECT_EQ(fake_engine_seen().models_alive, 1);  // the session still holds it
    ASSERT_TRUE(s->run(audio, RunOptions{}));
    s.reset();
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
}

// The base version is the leading run of digits and dots, less a dot at its end, so a suffix such
// as "-rc1" is ignored and "v0.2.3" has no base at all. A result of nullopt means the versions
// fit; otherwise the text says what is wrong.
TEST(WordloomVersion, BaseVersionsMustMatch) {
    EXPECT_EQ(base_version("0.2.3-dev"), "0.2.3");
    EXPECT_EQ(base_version("0.2.3."), "0.2.3");
    EXPECT_EQ(base_version("v0.2.3"), "");
    EXPECT_EQ(version_mismatch("0.2.3"), std::nullopt);
    EXPECT_EQ(version_mismatch("0.2.3-rc1"), std::nullopt);
    EXPECT_EQ(version_mismatch("0.3.0"),
              "loaded transcribe library is 0.3.0, but these bindings were generated for 0.2.3 "
              "(base versions must match pre-1.0)");
    // Bases are compared whole and not as a prefix, so 0.2.30 does not pass for 0.2.3. A version
    // without a base is a mismatch as well.
    EXPECT_TRUE(version_mismatch("0.2.30"));
    EXPECT_TRUE(version_mismatch(""));
}

// A null pointer means "carry on", so a call without a flag asks for no stop. The flag is read
// afresh on each call, which is why setting it between two calls changes the answer.
TEST(WordloomAbortCallback, ReadsTheFlag) {
    EXPECT_FALSE(abort_callback(nullptr));
    std::atomic<bool> flag{false};
    EXPECT_FALSE(abort_callback(&flag));
    flag = true;
    EXPECT_TRUE(abort_callback(&flag));
}

}  // namespace
}  // namespace wordloom
