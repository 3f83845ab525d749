// The whisper run end to end on rigged models, whose decoder yields the same
// logits at every step, so that each path of the window loop is reached on
// purpose: windows and seek, silence, fallback, timestamps, language,
// prompts and abort.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"
#include "engine/models/whisper/run_setup.h"
#include "engine/models/whisper/tests/support/whisper_rig.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

using engine_test::WhisperRig;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
using T = engine_test::WhisperFixtureTokens;

constexpr int32_t kH = 8;  // the text token "h"
constexpr int32_t kE = 5;  // "e"

std::vector<float> tone(size_t n) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

// Two threads: the graphs are tiny, and ggml's spinning workers crawl on a
// busy machine.
struct Engine : engine_test::FamilyEngine {
    explicit Engine(const std::string& path) : FamilyEngine(path) { EXPECT_EQ(load_status, TRANSCRIBE_OK); }
    transcribe::whisper::WhisperSession& whisper() {
        return *static_cast<transcribe::whisper::WhisperSession*>(session);
    }

    transcribe_status run(const std::vector<float>& pcm, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_NONE,
                          const transcribe_whisper_run_ext* ext = nullptr, const char* language = nullptr) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = timestamps;
        p.ext = ext;
        p.language = language;
        return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    }
    std::string text() const { return transcribe_full_text(session); }
    std::vector<transcribe_segment> segments() const {
        std::vector<transcribe_segment> out(static_cast<size_t>(transcribe_n_segments(session)));
        for (size_t i = 0; i < out.size(); ++i) {
            transcribe_segment_init(&out[i]);
            EXPECT_EQ(transcribe_get_segment(session, static_cast<int32_t>(i), &out[i]), TRANSCRIBE_OK);
        }
        return out;
    }
};

transcribe_whisper_run_ext default_ext() {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    return ext;
}

// "h" then end-of-text (which the first step may not choose).
WhisperRig says_h() {
    WhisperRig rig;
    rig.at(kH) = 5.0f;
    rig.at(T::kEot) = 6.0f;
    return rig;
}

TEST(WhisperRun, OneWindowOrTwo) {
    TempDir dir;
    Engine e(says_h().write(dir, "h.gguf"));
    ASSERT_NE(e.session, nullptr);

    ASSERT_EQ(e.run(tone(480000)), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), "h");
    ASSERT_EQ(e.whisper().chunk_traces.size(), 1u);
    EXPECT_EQ(e.whisper().chunk_traces[0].start_ms, 0);
    EXPECT_EQ(e.whisper().chunk_traces[0].end_ms, 30000);
    const auto segs = e.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_STREQ(segs[0].text, "h");
    EXPECT_EQ(segs[0].t1_ms, 0) << "timestamps off: one segment with zero times";
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(e.whisper().mel.size(), 3000u * 80u);

    // One sample more takes the long form: the mel of the input as it is,
    // whose frames beyond the first window make a second, padded window.
    ASSERT_EQ(e.run(tone(480001)), TRANSCRIBE_OK);
    EXPECT_EQ(e.whisper().mel.size() / 80, 3000u) << "480001 samples still make 3000 frames";
    EXPECT_EQ(e.whisper().chunk_traces.size(), 1u);
    ASSERT_EQ(e.run(tone(480000 + 5 * 160)), TRANSCRIBE_OK);
    const size_t frames = e.whisper().mel.size() / 80;
    ASSERT_GT(frames, 3000u);
    const auto& traces = e.whisper().chunk_traces;
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].start_ms, 30000);
    EXPECT_EQ(traces[1].end_ms, static_cast<int64_t>(frames) * 10);
    EXPECT_EQ(e.text(), "hh");

    ASSERT_EQ(e.run(tone(1)), TRANSCRIBE_OK) << "a single sample is padded to a window";
    EXPECT_EQ(e.text(), "h");
    transcribe_timings t;
    transcribe_timings_init(&t);
    ASSERT_EQ(transcribe_get_timings(e.session, &t), TRANSCRIBE_OK);
    EXPECT_GT(t.encoder_ms, 0.0f);
    EXPECT_GT(t.decoder_ms, 0.0f);
}

// A window the encoder refuses is refused before the output kept from the
// last window is touched: it stays where and as it was.
TEST(WhisperRun, RefusedWindowLeavesTheKeptEncoderOutput) {
    TempDir dir;
    Engine e(says_h().write(dir, "h.gguf"));
    ASSERT_EQ(e.run(tone(480000)), TRANSCRIBE_OK);
    transcribe::whisper::WhisperSession& s = e.whisper();
    const auto& m = *static_cast<const transcribe::whisper::WhisperModel*>(e.model);
    const ggml_tensor* kept = s.enc_out.tensor;
    ASSERT_NE(kept, nullptr);
    const int32_t d = s.enc_out.d, t = s.enc_out.t_enc;
    std::vector<float> before;
    ASSERT_TRUE(transcribe::read_tensor_f32(kept, before));
    const int32_t n_mels = m.hparams.num_mel_bins, max_src = m.hparams.max_source_positions;
    LogCapture log;
    for (const int32_t frames : {0, 2 * max_src - 1, 2 * max_src + 2}) {
        SCOPED_TRACE(frames);
        const std::vector<float> mel(static_cast<size_t>(frames * n_mels), 0.5f);
        int32_t t_enc = -1;
        EXPECT_NE(transcribe::whisper::encode_window(s, m, mel.data(), n_mels, frames, false, &t_enc),
                  TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("whisper encoder: "), 1) << log.joined();
        log.clear();
        EXPECT_EQ(s.enc_out.tensor, kept);
        EXPECT_EQ(s.enc_out.d, d);
        EXPECT_EQ(s.enc_out.t_enc, t);
        std::vector<float> after;
        ASSERT_TRUE(transcribe::read_tensor_f32(s.enc_out.tensor, after));
        EXPECT_EQ(after, before);
    }
}

TEST(WhisperRun, DeepestAcceptedModelFitsTheGraphs) {
    // As many blocks as the loader accepts: every graph of a run must hold them.
    WhisperRig rig = says_h();
    rig.config.enc_layers = rig.config.dec_layers = 128;
    rig.config.d_model = 16;
    rig.config.n_heads = 2;
    rig.config.ffn_dim = 32;
    TempDir dir;
    Engine e(rig.write(dir, "deep.gguf"));
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), "h");
}

TEST(WhisperRun, SilentWindowIsSkipped) {
    WhisperRig rig;
    rig.at(T::kNoSpeech) = 8.0f;  // "nobody speaks", and every other token equally unlikely
    rig.suppress_tokens = {1, 2, T::kNoSpeech};
    TempDir dir;
    Engine e(rig.write(dir, "silent.gguf"));
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_SEGMENT), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(e.segments().size(), 0u);
    ASSERT_EQ(e.whisper().chunk_traces.size(), 1u);
    const auto& trace = e.whisper().chunk_traces[0];
    EXPECT_EQ(trace.no_speech_skipped, 1);
    EXPECT_GT(trace.no_speech_prob, 0.9f);
    EXPECT_LT(trace.avg_logprob, -1.0f);
    EXPECT_EQ(trace.temperature_index, 0);

    // With the no-speech threshold out of reach the window is decoded.
    auto ext = default_ext();
    ext.no_speech_threshold = 1.0f;
    ext.temperature_inc = 0.0f;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.whisper().chunk_traces[0].no_speech_skipped, 0);
}

TEST(WhisperRun, RepetitionFallsBackThroughEveryTemperature) {
    WhisperRig rig;
    rig.at(kH) = 5.0f;  // "h" for ever: the attempt ends at the decoder context
    TempDir dir;
    Engine e(rig.write(dir, "repeat.gguf"));
    // A fixed seed: the attempts at temperatures above zero sample, and "h",
    // however likely, is not certain at each of 44 positions.
    auto seeded = default_ext();
    seeded.seed = 42;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &seeded), TRANSCRIBE_OK);
    ASSERT_EQ(e.whisper().chunk_traces.size(), 1u);
    const auto& trace = e.whisper().chunk_traces[0];
    EXPECT_EQ(trace.temperature_index, 5);
    EXPECT_EQ(trace.temperature, 1.0f);
    EXPECT_GT(trace.compression_ratio, 2.4f);
    EXPECT_EQ(trace.no_speech_skipped, 0);
    // 4 prefix tokens, then one token per position up to the 48-position context.
    EXPECT_EQ(e.text(), std::string(45, 'h')) << "the last attempt stands";

    auto ext = default_ext();
    ext.temperature_inc = 0.0f;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.whisper().chunk_traces[0].temperature_index, 0);
    ext.temperature_inc = 0.2f;
    ext.temperature = 1.2f;
    ext.seed = 42;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.whisper().chunk_traces[0].temperature, 1.2f) << "a schedule of one value";
}

// Timestamps 0.00, "h", 15.00 twice, then "h" for ever: the segment up to
// 15.00 s is complete and the window moves on to it.
WhisperRig half_window_segments() {
    WhisperRig rig;
    rig.at(kH) = 5.0f;
    rig.at(T::kEot) = 4.0f;
    rig.at(WhisperRig::ts(0.0)) = 3.0f;
    rig.at(WhisperRig::ts(15.0)) = 6.0f;
    return rig;
}

TEST(WhisperRun, TimestampsMoveTheWindowOn) {
    TempDir dir;
    Engine e(half_window_segments().write(dir, "ts.gguf"));
    auto ext = default_ext();
    ext.compression_ratio_threshold = 100.0f;
    ASSERT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    const auto segs = e.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 15000);
    EXPECT_STREQ(segs[0].text, "h");
    EXPECT_EQ(segs[1].t0_ms, 15000);
    EXPECT_EQ(segs[1].t1_ms, 30000);
    const auto& traces = e.whisper().chunk_traces;
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].start_ms, 15000);
    EXPECT_EQ(traces[1].end_ms, 30000);
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
    const std::string raw = transcribe_raw_text(e.session);
    EXPECT_EQ(raw, "<|0.00|>h<|15.00|><|15.00|><|0.00|>h<|15.00|><|15.00|>")
        << "the text after the last complete segment is left to the next window";
    EXPECT_EQ(e.text(), "hh");

    // The first timestamp of a window may not come later than the limit.
    ext.max_initial_timestamp = 0.0f;
    ASSERT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.segments().size(), 2u);
}

// With the engine's default timestamps, the greedy first attempt stands and
// says the one word, whatever the audio and however many times it is run.
TEST(WhisperRun, TimedWordIsOneSegmentAtTheFirstTemperature) {
    TempDir dir;
    Engine e(WhisperRig::timed_word(kH).write(dir, "word.gguf"));
    for (int32_t samples : {16000, 3 * 16000, 20 * 16000}) {
        ASSERT_EQ(e.run(tone(samples), TRANSCRIBE_TIMESTAMPS_DEFAULT, nullptr, "en"), TRANSCRIBE_OK);
        EXPECT_EQ(e.text(), "h");
        EXPECT_EQ(std::string(transcribe_raw_text(e.session)), "<|0.00|>h<|0.10|>");
        ASSERT_EQ(e.whisper().chunk_traces.size(), 1u);
        const auto& trace = e.whisper().chunk_traces[0];
        EXPECT_EQ(trace.temperature_index, 0) << samples;
        EXPECT_GT(trace.avg_logprob, -1.0f);
        EXPECT_EQ(trace.no_speech_skipped, 0);
        const auto segs = e.segments();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].t1_ms, 100);
    }
}

// A clip shorter than a window is padded to one, but the window loop covers
// only its audio: timestamps that run into the padding neither start another
// window nor place a segment after the clip's end.
TEST(WhisperRun, ShortClipEndsWithItsAudio) {
    WhisperRig rig = half_window_segments();
    rig.at(WhisperRig::ts(15.0)) = -10.0f;
    rig.at(WhisperRig::ts(29.9)) = 6.0f;  // every window stops at 29.9 s
    TempDir dir;
    Engine e(rig.write(dir, "short.gguf"));
    auto ext = default_ext();
    ext.compression_ratio_threshold = 100.0f;

    ASSERT_EQ(e.run(tone(3 * 16000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    const std::string raw = transcribe_raw_text(e.session);
    EXPECT_EQ(raw.rfind("<|0.00|>h<|29.90|><|29.90|>", 0), 0u) << raw;
    ASSERT_EQ(e.whisper().chunk_traces.size(), 1u) << "no window over the padding";
    EXPECT_EQ(e.whisper().chunk_traces[0].end_ms, 3000);
    const auto segs = e.segments();
    ASSERT_FALSE(segs.empty());
    for (const auto& seg : segs) {
        EXPECT_LE(seg.t0_ms, 3000);
        EXPECT_LE(seg.t1_ms, 3000);
    }
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 3000);

    // Without timestamps the single window spans the audio only.
    ASSERT_EQ(e.run(tone(3 * 16000 + 1), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    ASSERT_EQ(e.whisper().chunk_traces.size(), 1u);
    EXPECT_EQ(e.whisper().chunk_traces[0].end_ms, 3010) << "a partly filled last frame counts";

    // Long audio keeps its windows: 29.9 s, then the 10.1 s that remain.
    ASSERT_EQ(e.run(tone(40 * 16000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    const auto& traces = e.whisper().chunk_traces;
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].start_ms, 29900);
    EXPECT_EQ(traces[1].end_ms, 40000);
    const auto long_segs = e.segments();
    ASSERT_EQ(long_segs.size(), 2u);
    EXPECT_EQ(long_segs[0].t1_ms, 29900);
    EXPECT_EQ(long_segs[1].t0_ms, 29900);
    EXPECT_EQ(long_segs[1].t1_ms, 40000) << "the second window's 29.9 s run past the audio";
}

TEST(WhisperRun, LanguageDetectedOrNamed) {
    WhisperRig rig = says_h();
    rig.at(T::kDe) = 3.0f;
    rig.at(T::kEn) = 2.0f;
    TempDir dir;
    Engine e(rig.write(dir, "lang.gguf"));
    ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(e.session), "de");
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, nullptr, "en"), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(e.session), "en") << "the language used is reported";
    EXPECT_NE(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, nullptr, "fr"), TRANSCRIBE_OK);

    WhisperRig english = says_h();
    english.config.multilingual = false;
    Engine en(english.write(dir, "en.gguf"));
    LogCapture log;
    ASSERT_EQ(en.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, nullptr, "en"), TRANSCRIBE_OK);
    EXPECT_EQ(en.text(), "h");
    EXPECT_STREQ(transcribe_detected_language(en.session), "en");
    EXPECT_EQ(en.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, nullptr, "de"), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(
        log.has("whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"))
        << log.joined();
}

TEST(WhisperRun, PromptRefusals) {
    TempDir dir;
    Engine e(says_h().write(dir, "prompt.gguf"));
    LogCapture log;
    auto ext = default_ext();

    ext.initial_prompt = "  hello  ";
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), "h");

    ext.initial_prompt = "say <|en|> now";
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 52)"))
        << log.joined();
    EXPECT_STREQ(transcribe_full_text(e.session), "") << "no result after a refusal";

    ext.initial_prompt = "bad \xff byte";
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG);

    ext.initial_prompt = nullptr;
    const int32_t with_prev[] = {T::kStartOfPrev, kH};
    ext.prompt_tokens = with_prev;
    ext.n_prompt_tokens = 2;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(
        log.has("whisper run: prompt_tokens must not include <|startofprev|> (id 57) at index 0; the library "
                "prepends it. See transcribe_whisper_run_ext docs."));

    // 60 prompt ids: the default keeps the last 48 / 2 - 1 = 23; keeping all
    // of them overflows the 48-position decoder.
    const std::vector<int32_t> long_prompt(60, kE);
    ext.prompt_tokens = long_prompt.data();
    ext.n_prompt_tokens = long_prompt.size();
    ext.max_prompt_tokens = 0;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    ext.max_prompt_tokens = 60;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("whisper run: prefix length 65 exceeds decoder context 48")) << log.joined();

    ext = default_ext();
    ext.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has(
        "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"));

    ext = default_ext();
    ext.struct_size = 40;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_BAD_STRUCT);
}

TEST(WhisperRun, ConditioningCarriesHistory) {
    TempDir dir;
    Engine e(half_window_segments().write(dir, "cond.gguf"));
    auto ext = default_ext();
    ext.compression_ratio_threshold = 100.0f;
    ext.condition_on_prev_tokens = 1;
    ext.max_prompt_tokens = 41;
    // The second window's prefix carries the first window's 3 kept tokens
    // after <|startofprev|>; the result is the same as without.
    ASSERT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.segments().size(), 2u);
    // Repeated before every window, a 41-token prompt fits the first window
    // (1 + 41 + 3 of 48 positions) but not the second, which adds the 3
    // history tokens.
    const std::vector<int32_t> prompt(41, kE);
    ext.prompt_tokens = prompt.data();
    ext.n_prompt_tokens = prompt.size();
    ext.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    LogCapture log;
    EXPECT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_ERR_INVALID_ARG);

    EXPECT_TRUE(log.has("whisper run: prefix length 48 exceeds decoder context 48")) << log.joined();
    EXPECT_STREQ(transcribe_full_text(e.session), "") << "a failed run leaves no result";
}

struct AbortAt {
    int polls = 0;
    int at = -1;  // abort on this poll (1-based); -1 never
    static bool poll(void* self) {
        auto* a = static_cast<AbortAt*>(self);
        a->polls += 1;
        return a->polls == a->at;
    }
};

TEST(WhisperRun, AbortKeepsCompletedWindows) {
    TempDir dir;
    Engine e(half_window_segments().write(dir, "abort.gguf"));
    auto ext = default_ext();
    ext.compression_ratio_threshold = 100.0f;
    AbortAt counter;
    transcribe_set_abort_callback(e.session, &AbortAt::poll, &counter);
    ASSERT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_OK);
    // One poll before anything, then two identical windows.
    ASSERT_EQ((counter.polls - 1) % 2, 0);
    const int per_window = (counter.polls - 1) / 2;

    AbortAt mid_second{0, 1 + per_window + 3};
    transcribe_set_abort_callback(e.session, &AbortAt::poll, &mid_second);
    EXPECT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_ERR_ABORTED);
    const auto segs = e.segments();
    ASSERT_EQ(segs.size(), 1u) << "the first window's segment";
    EXPECT_EQ(segs[0].t1_ms, 15000);
    EXPECT_STREQ(transcribe_full_text(e.session), "h");
    EXPECT_EQ(e.whisper().chunk_traces.size(), 1u);

    AbortAt first{0, 1};
    transcribe_set_abort_callback(e.session, &AbortAt::poll, &first);
    EXPECT_EQ(e.run(tone(480000), TRANSCRIBE_TIMESTAMPS_SEGMENT, &ext), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(transcribe_n_segments(e.session), 0);
}

TEST(WhisperRun, WordTimestampsAreRefused) {
    TempDir dir;
    Engine e(says_h().write(dir, "words.gguf"));
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_WORD), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_DEFAULT), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

TEST(WhisperRun, PromptIdsOutsideTheVocabularyAreRefused) {
    TempDir dir;
    Engine e(says_h().write(dir, "prompt_ids.gguf"));
    LogCapture log;
    auto ext = default_ext();
    const int32_t cases[][2] = {{kH, WhisperRig::kVocab}, {kH, -1}, {-7, kE}, {kE, 1 << 30}};
    for (const auto& ids : cases) {
        ext.prompt_tokens = ids;
        ext.n_prompt_tokens = 2;
        EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_INVALID_ARG)
            << ids[0] << ", " << ids[1];
        EXPECT_STREQ(transcribe_full_text(e.session), "");
    }
    EXPECT_TRUE(log.has("whisper run: prompt_tokens id -1 at index 1 is outside the vocabulary of " +
                        std::to_string(WhisperRig::kVocab) + " tokens"))
        << log.joined();
    // An id the kept tail leaves out is never read.
    const int32_t cut[] = {-7, kE};
    ext.prompt_tokens = cut;
    ext.max_prompt_tokens = 1;
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), "h");
}

TEST(WhisperRun, TokenizerIdsBeyondTheVocabularyNeverReachTheDecoder) {
    // The file's tokenizer lists two tokens more than the model has
    // embeddings for: "X", and <|startofprev|> (its id key removed).
    std::vector<std::string> tokens;
    for (int32_t i = 0; i < WhisperRig::kVocab; ++i) tokens.push_back(engine_test::rig_piece(i));
    tokens[T::kStartOfPrev] = "<|unused|>";
    tokens.push_back("X");
    tokens.push_back("<|startofprev|>");
    TempDir dir;
    transcribe_test::GgufFixture f;
    says_h().fill(f);
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.remove("stt.whisper.prev_sot_token_id");
    // Within the tokenizer's list (a file naming an id beyond it is refused
    // at load) but beyond the model's embeddings.
    f.set_u32("tokenizer.ggml.eos_token_id", WhisperRig::kVocab + 1);
    Engine e(f.write(dir.file("long_tokenizer.gguf")));
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    auto ext = default_ext();
    ext.initial_prompt = "X";
    EXPECT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has("whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                "unavailable"))
        << log.joined();

    // With the prompt token back in range, the text's own ids are checked.
    f.set_u32("stt.whisper.prev_sot_token_id", T::kStartOfPrev);
    Engine e2(f.write(dir.file("long_tokenizer2.gguf")));
    ASSERT_NE(e2.session, nullptr);
    EXPECT_EQ(e2.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("whisper run: initial_prompt token id " + std::to_string(WhisperRig::kVocab) +
                        " is outside the vocabulary of " + std::to_string(WhisperRig::kVocab) + " tokens"))
        << log.joined();
    EXPECT_EQ(e2.run(tone(16000)), TRANSCRIBE_OK) << "a run without a prompt is unaffected";
}

TEST(WhisperRun, SameSeedSameSample) {
    WhisperRig rig;
    for (int32_t id = 3; id < 20; ++id) rig.at(id) = 1.0f + 0.1f * static_cast<float>(id % 4);
    TempDir dir;
    Engine e(rig.write(dir, "sample.gguf"));
    auto ext = default_ext();
    ext.temperature = 1.0f;
    ext.seed = 42;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    const std::string first = e.text();
    EXPECT_GT(first.size(), 10u);
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_EQ(e.text(), first);
    ext.seed = 43;
    ASSERT_EQ(e.run(tone(16000), TRANSCRIBE_TIMESTAMPS_NONE, &ext), TRANSCRIBE_OK);
    EXPECT_NE(e.text(), first);
}

}  // namespace
