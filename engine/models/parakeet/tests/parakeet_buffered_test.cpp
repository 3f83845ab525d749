// Buffered Parakeet streaming: the extension record against the model's
// menus, the window arithmetic feed by feed, any split of the feeds giving
// the same tokens, the windows' encoder against the PyTorch reference under
// the chunk mask, and the language prompt of a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/models/parakeet/buffered.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "support/parakeet_fixture.h"
#include "support/parakeet_streaming.h"
#include "transcribe.h"
#include "transcribe_parakeet.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using engine_test::Streamed;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Drives buffered streaming through the model's arch table on small models written to a temporary
// directory, then reads the session's window, mel, enc_out and decoded tokens to see what each
// call did. A stream is opened with stream_begin, fed samples and, where the test needs the tail,
// flushed; a new stream_begin on the same session starts over. The expected numbers follow from
// window parts given in encoder frames of 80 ms, and the encoder output itself is compared with a
// Python reference that gets the same mel frames and window sizes.
constexpr int64_t kSpf = 1280;  // samples per encoder frame: hop 160 x 8

// An RNN-T model trained for buffered streaming with the given menus.
ParakeetFixture buffered_fixture(std::vector<int32_t> left, std::vector<int32_t> chunk,
                                 std::vector<int32_t> right) {
    ParakeetFixture fx;
    fx.head = "rnnt";
    fx.style = "chunked_limited_with_rc";
    fx.chunk_left = std::move(left);
    fx.chunk_chunk = std::move(chunk);
    fx.chunk_right = std::move(right);
    fx.seed = 13;
    return fx;
}

// The parameters keep the address of the record and no copy of it, so the record must outlive
// them. It also means that later writes to the record show through the same parameters, which the
// table of rows below relies on.
transcribe_stream_params with_ext(const void* ext) {
    transcribe_stream_params sp{};
    sp.struct_size = sizeof sp;
    sp.ext = ext;
    return sp;
}

TEST(ParakeetBuffered, TheRecordPicksEachWindowPartFromItsMenu) {
    TempDir dir;
    // The right menu lists its largest entry last and the chunk menu lists it first, so a default
    // taken by position instead of by size would fail for one of them.
    ParakeetEngine e(buffered_fixture({70}, {13, 6}, {0, 1}).write(dir, "menu.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(e.m().caps.streaming, 1);
    const auto* ops = e.m().arch;

    // The inputs are in milliseconds, while l, c and r are the resolved encoder frames and are
    // compared for accepted rows only. The message is a part of the expected log line.
    struct Row {
        const char* name;
        int32_t left_ms, chunk_ms, right_ms;
        transcribe_status status;
        int32_t l, c, r;
        const char* message;
    };
    const char* invalid_tail =
        " is invalid. Use -1 on any field to select the model default; otherwise the value must be 0 or a "
        "positive exact multiple of the 80 ms encoder frame.";
    // A value is divided by 80 to give frames: 480 ms is 6 and 1040 ms is 13, but 520 ms would be
    // 6.5 and is refused before the menus are looked at. Menu errors print frames with the
    // defaults already filled in, so right 160 ms reads (70, 13, 2).
    const std::vector<Row> rows = {
        {"every default", -1, -1, -1, TRANSCRIBE_OK, 70, 13, 1, nullptr},
        {"a smaller chunk, no right context", -1, 480, 0, TRANSCRIBE_OK, 70, 6, 0, nullptr},
        {"all three named", 5600, 1040, 80, TRANSCRIBE_OK, 70, 13, 1, nullptr},
        {"chunk not a frame multiple", -1, 520, -1, TRANSCRIBE_ERR_INVALID_ARG, 0, 0, 0,
         "parakeet buffered: requested (L, C, R)_ms = (-1, 520, -1)"},
        {"negative left", -5, -1, -1, TRANSCRIBE_ERR_INVALID_ARG, 0, 0, 0,
         "parakeet buffered: requested (L, C, R)_ms = (-5, -1, -1)"},
        {"right beyond the menu", -1, -1, 160, TRANSCRIBE_ERR_INVALID_ARG, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (70, 13, 2) encoder frames not in model menu. Allowed "
         "L=70, C=13,6, R=0,1,"},
        {"chunk 0 off the menu", -1, 0, -1, TRANSCRIBE_ERR_INVALID_ARG, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (70, 0, 1) encoder frames not in model menu."},
        {"left off the menu, whatever the rest", 80, 480, 0, TRANSCRIBE_ERR_INVALID_ARG, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (1, 6, 0)"},
    };
    transcribe_parakeet_buffered_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
    const transcribe_stream_params sp = with_ext(&ext);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ext.left_ms = row.left_ms;
        ext.chunk_ms = row.chunk_ms;
        ext.right_ms = row.right_ms;
        LogCapture log;
        int32_t l = 0, c = 0, r = 0;
        EXPECT_EQ(transcribe::parakeet::resolve_buffered_window(e.m(), &sp, l, c, r), row.status);
        // Validation must reach the same verdict as the direct call above. Both log on refusal,
        // which is why each message is expected twice.
        EXPECT_EQ(ops->stream_validate(e.session, nullptr, &sp), row.status);
        if (row.status == TRANSCRIBE_OK) {
            EXPECT_EQ(l, row.l);
            EXPECT_EQ(c, row.c);
            EXPECT_EQ(r, row.r);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.count_containing(row.message), 2) << log.joined();
        }
        // Messages that print milliseconds come from the unit check and carry the advice on valid
        // values; menu errors print frames instead and are not tested for it.
        if (row.message != nullptr && std::string(row.message).find("_ms") != std::string::npos) {
            EXPECT_EQ(log.count_containing(invalid_tail), 2);
        }
    }

    // Without a record the stream takes the largest entry of each menu.
    ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    const auto& w = e.s().window;
    EXPECT_EQ(w.left_samples, 70 * kSpf);
    EXPECT_EQ(w.chunk_samples, 13 * kSpf);
    EXPECT_EQ(w.right_samples, 1 * kSpf);
    EXPECT_TRUE(e.s().buffered);

    // The record's own size and tag.
    ext.left_ms = ext.chunk_ms = ext.right_ms = -1;
    // The three window fields are back at their defaults, so the record's size is the one thing
    // left that can cause the refusal.
    ext.struct_size = 20;
    EXPECT_EQ(ops->stream_validate(e.session, nullptr, &sp), TRANSCRIBE_ERR_BAD_STRUCT);
    ext.struct_size = 24;
    EXPECT_EQ(ops->stream_validate(e.session, nullptr, &sp), TRANSCRIBE_ERR_BAD_STRUCT);
    // A record of another kind is an invalid argument, not a bad struct: it is turned down by its
    // tag, in line with accepts_ext below, which knows the buffered tag for streams but not for
    // runs.
    transcribe_parakeet_stream_ext pkst{};
    pkst.struct_size = 32;
    pkst.tag = TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
    const transcribe_stream_params other = with_ext(&pkst);
    EXPECT_EQ(ops->stream_validate(e.session, nullptr, &other), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(ops->accepts_ext(e.model, transcribe::kExtModeStream, TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG));
    EXPECT_FALSE(ops->accepts_ext(e.model, transcribe::kExtModeStream, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG));
    EXPECT_FALSE(ops->accepts_ext(e.model, transcribe::kExtModeRun, TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG));

    // A chunk of 0 frames that the menu lists is refused without a message.
    ParakeetEngine zero(buffered_fixture({2}, {2, 0}, {1}).write(dir, "zero.gguf"));
    ASSERT_EQ(zero.load_status, TRANSCRIBE_OK);
    // The size was left at 24 above; without restoring it the call would end in a bad struct error
    // and never reach the chunk of 0.
    ext.struct_size = sizeof ext;
    ext.chunk_ms = 0;
    LogCapture log;
    EXPECT_EQ(ops->stream_validate(zero.session, nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(ParakeetBuffered, WindowMaskFollowsTheChunkGrid) {
    // T 8, L 2, C 2, R 1, 7 valid frames.
    std::vector<float> mask;
    transcribe::parakeet::fill_chunked_rc_mask(mask, 8, 2, 2, 1, 7);
    // Row i may attend from two frames before its chunk to one frame after it, cut to the valid
    // frames. For row 4 the chunk is frames 4 and 5, so columns 2 to 6 are open; row 6 would reach
    // column 8 but stops at 6. Frame 7 is not valid, so its whole row is closed. An open entry is
    // 0 in the mask.
    const char* expected[] = {"xxx.....", "xxx.....", "xxxxx...", "xxxxx...",
                              "..xxxxx.", "..xxxxx.", "....xxx.", "........"};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(mask[static_cast<size_t>(8 * i + j)] == 0.0f, expected[i][j] == 'x') << i << "," << j;
    }
}

// One call and the state expected after it. The window count adds up over the stream, last_left
// and last_chunk describe the latest window in samples, carry is the right context kept for the
// next window, and start counts the samples taken in so far, carry included.
struct Feed {
    int64_t samples;  // 0: flush
    int32_t windows;
    int64_t last_left, last_chunk, carry, start, committed_ms;
};

TEST(ParakeetBuffered, WindowsGrowTheirLeftContextAndTheFlushPadsTheLast) {
    TempDir dir;
    ParakeetEngine e(buffered_fixture({4, 2}, {2, 1}, {1, 0}).write(dir, "win.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto* ops = e.m().arch;
    const std::vector<float> audio = engine_test::test_audio(40000, 2);
    const auto& s = e.s();
    // A reference, so the checks below see the window state as it stands after each call.
    const auto& w = s.window;

    // L 4, C 2, R 1 frames of 1280 samples. The first window waits for
    // C + R; each later one for C more; the left context grows by a chunk up
    // to L; the flush takes the rest (the carried right context and 1000 new
    // samples) as its chunk, trims the left context to the budget and pads R
    // of silence.
    const std::vector<Feed> feeds = {
        {3839, 0, 0, 0, 0, 0, 0},
        {1, 1, 0, 2560, 1280, 3840, 160},
        {2559, 1, 0, 2560, 1280, 3840, 160},
        {1, 2, 2560, 2560, 1280, 6400, 320},
        {5120, 4, 5120, 2560, 1280, 11520, 640},
        {1000, 4, 5120, 2560, 1280, 11520, 640},
        {0, 5, 6680, 3560, 0, 12520, 782},
    };
    ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    size_t at = 0;
    // Committed time is start less carry, at 16 samples per ms: (6400 - 1280) / 16 = 320. At the
    // flush the chunk is 1280 carried + 1000 new + 1280 of silence = 3560, and the budget of 8
    // frames, 10240 samples, leaves 6680 for the left context. The silence is not counted, so the
    // commit ends at 12520 / 16 = 782.
    for (size_t i = 0; i < feeds.size(); ++i) {
        const Feed& f = feeds[i];
        SCOPED_TRACE(i);
        transcribe_stream_status st{};
        if (f.samples > 0) {
            ASSERT_EQ(ops->stream_feed(e.session, audio.data() + at, static_cast<int32_t>(f.samples), &st),
                      TRANSCRIBE_OK);
            at += static_cast<size_t>(f.samples);
        } else {
            ASSERT_EQ(ops->stream_flush(e.session, &st), TRANSCRIBE_OK);
            EXPECT_EQ(st.pending_ms, 0);
        }
        EXPECT_EQ(w.index, f.windows);
        EXPECT_EQ(w.last_left, f.last_left);
        EXPECT_EQ(w.last_chunk, f.last_chunk);
        EXPECT_EQ(w.carry, f.carry);
        EXPECT_EQ(w.start, f.start);
        EXPECT_EQ(st.committed_ms, f.committed_ms);
        // The flush adds nothing to the received time, since its padding is not audio from the
        // caller.
        EXPECT_EQ(st.received_ms, static_cast<int64_t>(at) / 16);
    }
    // The final window spans L + C + 2R frames; its decoded frames follow the
    // earlier windows' without a gap and no token ends after the audio.
    EXPECT_EQ(s.mel.size() / 16, 10240u / 160 + 1);
    ASSERT_FALSE(s.decoded.empty());
    // Several tokens may share a frame, so equal frames are fine. A step backwards would mean that
    // a window had decoded its left context again or lost its place in the stream.
    for (size_t k = 1; k < s.decoded.size(); ++k) EXPECT_GE(s.decoded[k].frame, s.decoded[k - 1].frame);
    // The last window runs past the audio into the padding, so a token's end has to be held to the
    // 782 ms that were really received.
    for (const auto& t : s.tokens) EXPECT_LE(t.t1_ms, 782);

    // A stream ending on a window boundary still decodes its right context;
    // without a right context nothing is pending.
    struct Boundary {
        int32_t right_ms;
        int32_t windows_after_flush;
    };
    // With right context the feed is 5120 + 1280 = 6400 samples: two windows run, and the carried
    // 1280 samples still need a third at the flush. Without it 5120 samples fill two windows
    // exactly and the flush has nothing to do.
    for (const Boundary b : {Boundary{80, 3}, Boundary{0, 2}}) {
        SCOPED_TRACE(b.right_ms);
        transcribe_parakeet_buffered_ext ext{};
        ext.struct_size = sizeof ext;
        ext.tag = TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
        ext.left_ms = ext.chunk_ms = -1;
        ext.right_ms = b.right_ms;
        const transcribe_stream_params sp = with_ext(&ext);
        // The session has already run a whole stream, so the window count of 2 expected below also
        // shows that beginning again sets it back to 0.
        ASSERT_EQ(ops->stream_begin(e.session, nullptr, &sp), TRANSCRIBE_OK);
        const int64_t n = 2 * 2560 + w.right_samples;
        ASSERT_EQ(ops->stream_feed(e.session, audio.data(), static_cast<int32_t>(n), nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(w.index, 2);
        ASSERT_EQ(ops->stream_flush(e.session, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(w.index, b.windows_after_flush);
    }

    // A flush without audio runs no window and reports an empty result.
    ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    transcribe_stream_status st{};
    ASSERT_EQ(ops->stream_flush(e.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(w.index, 0);
    EXPECT_EQ(st.pending_ms, 0);
    EXPECT_EQ(st.text_changed, 0);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
}

TEST(ParakeetBuffered, FeedSplitsGiveTheSameTokensAndBeginClearsTheLastResult) {
    TempDir dir;
    ParakeetEngine e(buffered_fixture({4, 2}, {2, 1}, {1, 0}).write(dir, "split.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const std::vector<float> audio = engine_test::test_audio(20000, 3);
    const Streamed whole = engine_test::expect_splits_agree(e, audio, 9, 3, 4000);
    // Agreement between splits would prove little if the model decoded nothing, so a few tokens
    // are required.
    ASSERT_GE(whole.ids.size(), 3u);

    // A stream starts from an empty result, not the offline run's before it.
    ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
    // The offline run must leave a segment behind, or the empty result after stream_begin would
    // show nothing.
    ASSERT_GT(transcribe_n_segments(e.session), 0);
    ASSERT_EQ(e.m().arch->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    EXPECT_EQ(transcribe_n_segments(e.session), 0);
    EXPECT_TRUE(e.s().decoded.empty());
}

using transcribe_test::ScopedEnv;

// Works in two passes: every case first streams its audio and stores the last window's mel frames
// as the reference's input, then one Python run handles them all and the outputs are compared.
TEST(ParakeetBuffered, WindowEncoderMatchesTheReferenceUnderTheChunkMask) {
    struct WindowCase {
        const char* name;
        bool flush;     // the padded final window, else the third one
        bool no_flash;  // attention without flash: padded frames not compared
        float bound;
    };
    const std::vector<WindowCase> cases = {
        {"full window, flash", false, false, 5e-3f},
        {"final padded window, flash", true, false, 5e-3f},
        {"final padded window, plain attention", true, true, 2.5e-3f},
    };
    TempDir dir;
    const ParakeetFixture fx = buffered_fixture({4, 2}, {2, 1}, {1, 0});
    const std::string model = fx.write(dir, "ref.gguf");
    const std::vector<float> audio = engine_test::test_audio(12000, 4);
    std::vector<std::string> args;
    std::vector<std::vector<float>> outputs;
    std::vector<int32_t> valid;
    for (size_t i = 0; i < cases.size(); ++i) {
        const WindowCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Declared before the engine, so the setting is in force while the model loads and the
        // stream runs, and is undone only after the engine is gone.
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.no_flash ? "1" : nullptr);
        ParakeetEngine e(model);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        const auto* ops = e.m().arch;
        ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
        // 3840 + 2 x 2560 samples run three windows; 12000 run four and
        // leave 480 for the flush.
        const int32_t fed = c.flush ? 12000 : 8960;
        ASSERT_EQ(ops->stream_feed(e.session, audio.data(), fed, nullptr), TRANSCRIBE_OK);
        if (c.flush) {
            ASSERT_EQ(ops->stream_flush(e.session, nullptr), TRANSCRIBE_OK);
        }
        const auto& s = e.s();
        ASSERT_EQ(s.window.index, c.flush ? 5 : 3);
        // The third window is 5120 + 2560 + 1280 = 8960 samples, 7 encoder frames and 57 mel
        // frames. The flushed one is 7200 + 3040 + 0 = 10240 samples, 8 encoder frames and 65 mel
        // frames; its chunk is 1280 carried, 480 new and 1280 of padding.
        const int64_t width = s.window.last_left + s.window.last_chunk + s.window.carry;
        const int32_t n_valid = static_cast<int32_t>(width / kSpf);
        const int32_t n_frames = static_cast<int32_t>(s.mel.size()) / fx.n_mels;
        ASSERT_EQ(n_frames, width / 160 + 1);
        GgufFixture cf;
        cf.set_str("case", "parakeet_encoder")
            .set_str("model", model.c_str())
            .set_i32("prompt_id", 0)
            .set_i32("rc_left", 4)
            .set_i32("rc_chunk", 2)
            .set_i32("rc_right", 1)
            .set_i32("rc_valid", n_valid);
        cf.add_f32("mel", {n_frames, fx.n_mels}, s.mel);
        // Arguments go in pairs, input path then output path, so case i finds its result at args[2
        // * i + 1] in the second pass.
        args.push_back(cf.write(dir.file("wcase" + std::to_string(i) + ".gguf")));
        args.push_back(dir.file("wout" + std::to_string(i) + ".gguf"));
        // Copied, because the engine and its session end with this iteration.
        outputs.push_back(s.enc_out);
        valid.push_back(c.no_flash ? n_valid : -1);
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/conformer_ref.py", args), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * i + 1]);
        ASSERT_EQ(ref.count("out"), 1u);
        std::vector<float> want = ref["out"].data;
        std::vector<float> got = outputs[i];
        ASSERT_EQ(want.size(), got.size());
        if (valid[i] >= 0) {
            // 32 is the encoder width, so this keeps the valid frames, 8 * 32 = 256 values, and
            // drops the padded ones behind them. Cases marked -1 are compared in full.
            want.resize(static_cast<size_t>(valid[i]) * 32);
            got.resize(want.size());
        }
        EXPECT_LE(engine_test::max_abs_diff(want, got), cases[i].bound);
    }
}

TEST(ParakeetBuffered, WindowsTakeTheRunLanguagePrompt) {
    TempDir dir;
    ParakeetFixture fx = buffered_fixture({4, 2}, {2, 1}, {1, 0});
    fx.num_prompts = 3;
    ParakeetEngine e(fx.write(dir, "prompt.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto* ops = e.m().arch;
    // 6400 samples are enough for two windows, 3840 for the first and 2560 for the second, so the
    // output compared is that of a window with left context.
    const std::vector<float> audio = engine_test::test_audio(6400, 6);

    // Beginning the stream succeeds even for a language the model lacks; the error is expected
    // from the feed, where the first window needs its prompt.
    auto window_output = [&](const char* language, transcribe_status want) {
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.language = language;
        EXPECT_EQ(ops->stream_begin(e.session, &rp, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(ops->stream_feed(e.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
                  want);
        return e.s().enc_out;
    };
    const std::vector<float> none = window_output(nullptr, TRANSCRIBE_OK);
    const std::vector<float> english = window_output("en-US", TRANSCRIBE_OK);
    const std::vector<float> german = window_output("de-DE", TRANSCRIBE_OK);
    ASSERT_EQ(none.size(), english.size());
    // No language gives exactly the output of en-US, so that is this model's default prompt. The
    // German check after it shows that the prompt does reach the encoder; if it were ignored, this
    // equality would hold for no good reason.
    EXPECT_EQ(engine_test::max_abs_diff(none, english), 0.0f);
    EXPECT_GT(engine_test::max_abs_diff(english, german), 1e-3f);

    LogCapture log;
    window_output("fr-FR", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("parakeet buffered: language \"fr-FR\" not in prompt dictionary", 3)) << log.joined();
}

// Returning true asks the engine to abort.
bool stop(void*) {
    return true;
}

TEST(ParakeetBuffered, AbortStopsBeforeAWindow) {
    TempDir dir;
    ParakeetEngine e(buffered_fixture({4}, {2}, {1}).write(dir, "abort.gguf"));
    const auto* ops = e.m().arch;
    ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    const std::vector<float> audio = engine_test::test_audio(8000);
    // 3000 samples are short of the 3840 that the first window needs, so the feed runs no window
    // and the flush would be the first to do so.
    ASSERT_EQ(ops->stream_feed(e.session, audio.data(), 3000, nullptr), TRANSCRIBE_OK);
    transcribe_set_abort_callback(e.session, &stop, nullptr);
    EXPECT_EQ(ops->stream_flush(e.session, nullptr), TRANSCRIBE_ERR_ABORTED);
    // The abort is noticed before the window is run, so the count stays at 0.
    EXPECT_EQ(e.s().window.index, 0);
}

}  // namespace
