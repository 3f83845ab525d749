// Cache-aware Parakeet streaming: any split of the audio into feeds, then a
// flush, gives the same tokens as any other split and as the offline run; the
// chunk arithmetic, the extension record and the refusals of other models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/stream.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/stream_lifecycle.h"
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

// A cache-aware RNN-T model: chunks of 2 encoder frames, 4 frames of left
// context, causal convolution, features without utterance normalisation, and
// a first chunk of 1 + 8 mel frames, so that no chunk's last encoder frame
// reaches past its audio.
std::string streaming_model(const TempDir& dir, const std::string& name, const char* head = "rnnt",
                            const char* style = "chunked_limited") {
    // The first chunk, sampling_frames_first, holds fewer new mel frames than later ones, and the
    // att_context_size_choices menu is read as left, right pairs: 4 with 1 and 4 with 0.
    ParakeetFixture fx;
    fx.head = head;
    fx.style = style;
    fx.att_left = 4;
    fx.att_right = 1;
    // With the default kernel of 9 this is 8 frames of history, and no future ones, so a
    // convolution never waits for audio that has not been fed.
    fx.conv_left = fx.conv_kernel - 1;
    fx.conv_right = 0;
    fx.seed = 21;
    GgufFixture f;
    fx.fill(f);
    // Utterance normalisation needs figures over the whole recording, which a stream does not have
    // while it is being fed; with it on, streamed and offline features would differ.
    f.set_str("stt.frontend.normalize", "none");
    f.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
    return f.write(dir.file(name));
}

TEST(ParakeetStream, FeedSplitsAgreeWithEachOtherAndWithTheOfflineRun) {
    // Declared before the engine, so it is destroyed after it, once the model read from this
    // directory has been freed.
    TempDir dir;
    ParakeetEngine e(streaming_model(dir, "s.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const std::vector<float> audio = engine_test::test_audio(10000, 3);
    // Two random splits with steps of at most 3000 samples: 10000 samples then take at least three
    // cuts, so at least four feeds each.
    const Streamed whole = engine_test::expect_splits_agree(e, audio, 5, 2, 3000);
    // Without a few tokens the comparisons below could pass on empty lists.
    ASSERT_GE(whole.ids.size(), 3u);

    // The offline run uses the same session and replaces its decoded list; whole holds copies, so
    // the streamed result survives.
    ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
    std::vector<int32_t> ids, frames;
    for (const auto& d : e.s().decoded) {
        ids.push_back(d.id);
        frames.push_back(d.frame);
    }
    EXPECT_EQ(whole.ids, ids);
    // Equal ids alone would miss a token placed on the wrong encoder frame, for instance after a
    // slip in the dropped frames at a chunk border.
    EXPECT_EQ(whole.frames, frames);
}

TEST(ParakeetStream, ChunkArithmeticAndEarlyFeeds) {
    TempDir dir;
    ParakeetEngine e(streaming_model(dir, "c.gguf"));
    const auto* ops = e.m().arch;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(ops->stream_begin(e.session, &rp, nullptr), TRANSCRIBE_OK);
    // A reference into the live session, so the later checks read its state after each call.
    const auto& s = e.s();
    // First chunk: 1 + 8 * 1 = 9 mel frames. Later ones: 8 * (1 + 1) = 16 new frames, and 9 cached
    // frames before them make an input of 25.
    EXPECT_EQ(s.first_chunk_frames, 9);
    EXPECT_EQ(s.chunk_frames, 16);
    EXPECT_EQ(s.input_frames, 25);
    // Three causal halvings (m / 2 + 1) turn 25 mel frames into 13, 7 and then 4 encoder frames;
    // the 9 cached ones alone give 5, 3 and 2. Dropping 2 leaves the chunk's own 2.
    EXPECT_EQ(s.drop, 2);

    // Less than a chunk and its lookahead: nothing encoded yet.
    const std::vector<float> audio = engine_test::test_audio(16000);
    transcribe_stream_status st{};
    ASSERT_EQ(ops->stream_feed(e.session, audio.data(), 1000, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.text_changed, 0);
    EXPECT_EQ(st.committed_ms, 0);
    // 1000 samples at 16 kHz last 62.5 ms, and the fraction is cut off.
    EXPECT_EQ(st.received_ms, 62);
    EXPECT_EQ(s.frames_consumed, 0);
    // A flush encodes what is left and settles everything.
    ASSERT_EQ(ops->stream_flush(e.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.pending_ms, 0);
    // After the flush, committed time has caught up with the received time reported above.
    EXPECT_EQ(st.committed_ms, 62);

    // A wider right context from the trained menu changes the chunks: 13 gives
    // 112 new frames, later chunks 112 plus 9 cached.
    ParakeetFixture wide;
    wide.head = "rnnt";
    wide.style = "chunked_limited";
    wide.att_left = 70;
    wide.att_right = 13;
    wide.conv_left = 8;
    wide.conv_right = 0;
    ParakeetEngine w(wide.write(dir, "wide.gguf"));
    // The table taken from the first model serves this one too, as both are of the same
    // architecture.
    ASSERT_EQ(ops->stream_begin(w.session, &rp, nullptr), TRANSCRIBE_OK);
    // This file has no sampling_frames_first key, so the first chunk is a full 8 * (13 + 1) = 112
    // frames and not 1 + 8 * 13 = 105.
    EXPECT_EQ(w.s().first_chunk_frames, 112);
    EXPECT_EQ(w.s().input_frames, 121);
    EXPECT_EQ(w.s().drop, 2);
}

TEST(ParakeetStream, ExtensionRecordPicksATrainedContext) {
    TempDir dir;
    ParakeetEngine e(streaming_model(dir, "x.gguf"));
    const auto* ops = e.m().arch;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_parakeet_stream_ext ext{};
    // The size and the tag identify the record; both are checked further down by spoiling one at a
    // time.
    ext.struct_size = sizeof ext;
    ext.tag = TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
    transcribe_stream_params sp{};
    sp.struct_size = sizeof sp;
    sp.ext = &ext;

    ext.att_context_right = 0;
    ASSERT_EQ(ops->stream_begin(e.session, &rp, &sp), TRANSCRIBE_OK);
    EXPECT_EQ(e.s().att_right, 0);
    // A right context of 0 leaves one encoder frame per chunk, 8 * (0 + 1) = 8 mel frames.
    EXPECT_EQ(e.s().chunk_frames, 8);

    LogCapture log;
    ext.att_context_right = -2;
    EXPECT_EQ(ops->stream_validate(e.session, &rp, &sp), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(
        log.has("parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an "
                "entry from the model's training menu",
                3));
    ext.att_context_right = 7;
    EXPECT_EQ(ops->stream_validate(e.session, &rp, &sp), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(
        log.has("parakeet: requested att_context_right=7 not in model's training menu; available: 1 0 ", 3));
    // Back to the valid model default, so that the short size is the only thing left to refuse.
    ext.att_context_right = -1;
    ext.struct_size = 20;
    EXPECT_EQ(ops->stream_validate(e.session, &rp, &sp), TRANSCRIBE_ERR_BAD_STRUCT);
    // The size passes again, which leaves the wrong tag as the cause; the status is therefore
    // INVALID_ARG and no longer BAD_STRUCT.
    ext.struct_size = 24;
    ext.tag = 0x53424B50u;  // "PKBS"
    EXPECT_EQ(ops->stream_validate(e.session, &rp, &sp), TRANSCRIBE_ERR_INVALID_ARG);

    // Acceptance depends on the mode and the tag together: changing either one of them turns the
    // answer to false.
    EXPECT_TRUE(ops->accepts_ext(e.model, transcribe::kExtModeStream, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG));
    EXPECT_FALSE(ops->accepts_ext(e.model, transcribe::kExtModeRun, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG));
    EXPECT_FALSE(ops->accepts_ext(e.model, transcribe::kExtModeStream, 0x53424B50u));
}

TEST(ParakeetStream, ModelsThatCannotStreamAreRefused) {
    TempDir dir;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // The defaults give a TDT head with the "regular" attention style, which has no chunks to
    // stream by.
    ParakeetFixture regular;
    ParakeetEngine r(regular.write(dir, "r.gguf"));
    const auto* ops = r.m().arch;
    EXPECT_EQ(ops->stream_begin(r.session, &rp, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(ops->accepts_ext(r.model, transcribe::kExtModeStream, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG));

    // A TDT head streams only as far as its first chunk.
    ParakeetEngine t(streaming_model(dir, "t.gguf", "tdt"));
    ASSERT_EQ(ops->stream_begin(t.session, &rp, nullptr), TRANSCRIBE_OK);
    const std::vector<float> audio = engine_test::test_audio(16000);
    LogCapture log;
    transcribe_stream_status st{};
    // The begin above succeeds, so the head is refused only here, when a second of audio fills a
    // chunk and decoding is due.
    EXPECT_EQ(ops->stream_feed(t.session, audio.data(), static_cast<int32_t>(audio.size()), &st),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(log.count_containing("streaming decode requires an RNN-T head"), 1);
}

bool stop(void*) {
    return true;
}

TEST(ParakeetStream, AbortRefusesTheFeed) {
    TempDir dir;
    ParakeetEngine e(streaming_model(dir, "a.gguf"));
    const auto* ops = e.m().arch;
    ASSERT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    // Installed after the begin, so the feed is the call that meets it.
    transcribe_set_abort_callback(e.session, &stop, nullptr);
    const std::vector<float> audio = engine_test::test_audio(8000);
    EXPECT_EQ(ops->stream_feed(e.session, audio.data(), 8000, nullptr), TRANSCRIBE_ERR_ABORTED);
    // The aborted feed leaves none of its samples in the session.
    EXPECT_TRUE(e.s().pcm.empty());
}

// Cache-aware and buffered streams alike: audio fed before a begin or after
// a flush is refused, not buffered for a stream nobody opened.
TEST(ParakeetStream, ClosedStreamsRefuseFeedsAndFlushes) {
    TempDir dir;
    ParakeetFixture buffered;
    buffered.head = "rnnt";
    // This style takes its left, chunk and right sizes from three separate menus, here with one
    // entry each.
    buffered.style = "chunked_limited_with_rc";
    buffered.chunk_left = {4};
    buffered.chunk_chunk = {2};
    buffered.chunk_right = {1};
    for (const std::string& path :
         {streaming_model(dir, "cache_aware.gguf"), buffered.write(dir, "buffered.gguf")}) {
        SCOPED_TRACE(path);
        ParakeetEngine e(path);
        ASSERT_NE(e.session, nullptr);
        const std::vector<float> audio = engine_test::test_audio(8000);
        // No begin has run on this freshly opened session.
        EXPECT_EQ(e.m().arch->stream_feed(e.session, audio.data(), 8000, nullptr),
                  TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(e.s().pcm.empty()) << "a refused feed leaves no audio behind";
        transcribe_test::expect_stream_lifecycle(*e.m().arch, e.session, nullptr, audio);
    }
}

}  // namespace
