// Streaming moonshine streams: a clip fed in chunks of random sizes ends with
// the offline encoding's cross keys and values and the offline run's text,
// the extension's checks, when frames become final, how often the transcript
// is decoded and how much of it is stable, flushing and resetting, and the
// times a stream reports.
#include "engine/models/moonshine_streaming/moonshine_streaming_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/stream_lifecycle.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "support/streaming_engine.h"
#include "transcribe_moonshine_streaming.h"

namespace {

using engine_test::StreamingEngine;
using engine_test::StreamingRig;
using transcribe_test::TempDir;
namespace ms = transcribe::moonshine_streaming;
// The tests call the family's record directly, so what they see is the family's own checks and
// state, without the public stream functions in between.
const transcribe::ArchOps& ops = transcribe::families::moonshine_streaming;

// At 16000 samples a second this is 4 ms, the unit behind the times and intervals expected below.
constexpr int32_t kS = 64;        // samples per encoder frame: 4 × frame_len 16
// Each right window of 2 looks one frame ahead, and the two layers add up.
constexpr int32_t kRightCtx = 2;  // windows (3, 2) and (2, 2)

// Fills in size and tag so that the record passes the shape checks; only the interval is left to
// the test.
transcribe_moonshine_streaming_stream_ext ext(int32_t interval_ms) {
    transcribe_moonshine_streaming_stream_ext e{};
    e.struct_size = sizeof e;
    e.tag = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG;
    e.decode_interval_ms = interval_ms;
    return e;
}

// The record and the parameters are locals that end with this function, so the family must have
// taken what it needs by the time stream_begin returns.
transcribe_status begin(StreamingEngine& e, int32_t interval_ms) {
    const auto x = ext(interval_ms);
    const transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
    return ops.stream_begin(e.session, nullptr, &p);
}

// Feeds n samples starting at from and returns the status. The range has to lie within pcm, as
// nothing here checks it. A refused feed is recorded as a failure but does not end the test.
transcribe_stream_status feed(StreamingEngine& e, const std::vector<float>& pcm, size_t from, size_t n) {
    transcribe_stream_status st{};
    st.struct_size = sizeof st;
    EXPECT_EQ(ops.stream_feed(e.session, pcm.data() + from, static_cast<int32_t>(n), &st), TRANSCRIBE_OK);
    return st;
}

// Ends the stream and expects success; a flush that should be refused has to call the record
// directly.
transcribe_stream_status flush(StreamingEngine& e) {
    transcribe_stream_status st{};
    st.struct_size = sizeof st;
    EXPECT_EQ(ops.stream_flush(e.session, &st), TRANSCRIBE_OK);
    return st;
}

// Feeds pcm in chunks of 1 … max_chunk samples drawn from seed.
void feed_in_chunks(StreamingEngine& e, const std::vector<float>& pcm, uint32_t seed, int32_t max_chunk) {
    // A fixed seed repeats the same sizes from run to run. The distribution's algorithm is left to
    // the standard library, so another library may cut the audio differently, and the tests must
    // hold for any cut.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> size(1, max_chunk);
    for (size_t at = 0; at < pcm.size();) {
        // The last chunk is shortened to what is left, so the loop ends exactly at the end of the
        // clip.
        const size_t n = std::min(pcm.size() - at, static_cast<size_t>(size(rng)));
        feed(e, pcm, at, n);
        at += n;
    }
}

std::string rig_path(const TempDir& dir) {
    return StreamingRig{}.write(dir, "rig.gguf");
}

// Per-frame cross keys and values must not depend on how the audio arrived:
// the final frames of a stream equal the offline encoding's.
TEST(StreamingStream, FinalFramesEqualTheOfflineEncoding) {
    TempDir dir;
    transcribe_test::GgufFixture f;
    engine_test::fill_streaming_fixture(f, engine_test::StreamingFixtureConfig{});
    const std::string path = f.write(dir.file("random.gguf"));
    // 40 encoder frames.
    const std::vector<float> audio = engine_test::sound(40 * kS, 21);

    StreamingEngine offline(path);
    ASSERT_NE(offline.session, nullptr);
    ms::MoonshineStreamingSession& o = offline.s();
    std::vector<float> frames, adapted;
    int32_t T = 0;
    // The reference: the whole clip goes through the encoder as one window, then through the
    // adapter from frame 0, and is then projected to keys and values per layer.
    ASSERT_EQ(
        ms::encode_window(o, offline.m(), audio.data(), static_cast<int32_t>(audio.size()), false, frames, T),
        TRANSCRIBE_OK);
    ASSERT_EQ(T, 40);
    ASSERT_EQ(ms::run_adapter(o, offline.m(), frames.data(), T, 0, false, adapted), TRANSCRIBE_OK);
    // This session never begins a stream, so the test itself provides the two empty lists, one per
    // layer, that the projection fills.
    o.stream.cross_k_host.assign(2, {});
    o.stream.cross_v_host.assign(2, {});
    ASSERT_EQ(ms::cross_kv_proj(o, offline.m(), adapted, T), TRANSCRIBE_OK);

    // The sizes cover different cases: up to 7 samples is less than one 16-sample step, up to 150
    // ends in the middle of a frame or two, and up to 700 can bring more than ten frames at once.
    for (const auto& [seed, max_chunk] : {std::pair{1u, 7}, {2u, 150}, {3u, 700}}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", chunks up to " + std::to_string(max_chunk));
        StreamingEngine e(path);
        ASSERT_NE(e.session, nullptr);
        // 1000 ms is longer than the whole clip of 160 ms, so no decode falls due while feeding
        // and the test is about encoding.
        ASSERT_EQ(begin(e, 1000), TRANSCRIBE_OK);
        feed_in_chunks(e, audio, seed, max_chunk);
        flush(e);
        const ms::StreamState& st = e.s().stream;
        // Feeding alone leaves the last two frames waiting for their look-ahead; the flush makes
        // them final and completes the 40.
        ASSERT_EQ(st.frames_final, 40);
        EXPECT_LT(st.pcm.size(), audio.size()) << "old samples are dropped as frames become final";
        for (size_t l = 0; l < 2; ++l) {
            // A small tolerance and not equality, because the stream computes the same frames in
            // windows of other sizes, where floating-point sums may round differently.
            EXPECT_LE(engine_test::max_abs_diff(st.cross_k_host[l], o.stream.cross_k_host[l]), 1e-4f) << l;
            EXPECT_LE(engine_test::max_abs_diff(st.cross_v_host[l], o.stream.cross_v_host[l]), 1e-4f) << l;
        }
    }
}

TEST(StreamingStream, FlushGivesTheOfflineRunsText) {
    TempDir dir;
    const std::string path = rig_path(dir);
    // 20 silent frames followed by 10 of sound. The late sound must turn the whole answer from hi
    // to a run of a's.
    std::vector<float> mixed(30 * kS, 0.0f);
    const std::vector<float> noise = engine_test::sound(10 * kS);
    std::copy(noise.begin(), noise.end(), mixed.begin() + 20 * kS);
    const struct {
        const char* label;
        std::vector<float> pcm;
        std::string text;
    } cases[] = {
        {"silence", std::vector<float>(30 * kS, 0.0f), "hi"},
        {"sound", engine_test::sound(30 * kS), std::string(24, 'a')},
        {"silence, then sound", mixed, std::string(24, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StreamingEngine offline(path);
        const transcribe_status st = offline.run(c.pcm);
        // The sound clips end at the budget of 24 tokens, so a truncated result is as good as a
        // complete one here; the text is checked next.
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        EXPECT_EQ(offline.s().full_text, c.text);

        StreamingEngine e(path);
        // The default interval is 60 frames and the clips have 30, so the flush does the first
        // decode. That is why it must report changed text.
        ASSERT_EQ(begin(e, -1), TRANSCRIBE_OK);
        feed_in_chunks(e, c.pcm, 5, 300);
        const transcribe_stream_status done = flush(e);
        EXPECT_EQ(e.s().full_text, offline.s().full_text);
        EXPECT_EQ(e.s().raw_text, offline.s().raw_text);
        EXPECT_EQ(e.s().tokens.size(), offline.s().tokens.size());
        EXPECT_EQ(done.text_changed, 1);
        // After a flush nothing is waiting: the look-ahead is no longer held back, and all
        // received time counts as committed.
        EXPECT_EQ(done.pending_ms, 0);
        EXPECT_EQ(done.committed_ms, done.received_ms);
    }
}

TEST(StreamingStream, TheExtensionIsChecked) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    ASSERT_NE(e.session, nullptr);
    // The interval is converted to frames of 4 ms, rounded up and never below one: 6 ms is one and
    // a half frames and gives 2, and 0 gives 1. Of the negative values, -1 stands for the default
    // and the others are refused.
    const struct {
        int32_t interval_ms;
        transcribe_status status;
        int32_t decode_interval;  // frames, when begun
    } cases[] = {
        {-1, TRANSCRIBE_OK, 60},  // 240 ms of 4 ms frames
        {0, TRANSCRIBE_OK, 1},
        {100, TRANSCRIBE_OK, 25},
        {6, TRANSCRIBE_OK, 2},
        {-2, TRANSCRIBE_ERR_INVALID_ARG, 0},
        {-9, TRANSCRIBE_ERR_INVALID_ARG, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval_ms);
        const auto x = ext(c.interval_ms);
        const transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
        // The check and the start must agree on every record. Starting again and again on one
        // session is allowed, even though no earlier stream was flushed.
        EXPECT_EQ(ops.stream_validate(e.session, nullptr, &p), c.status);
        EXPECT_EQ(ops.stream_begin(e.session, nullptr, &p), c.status);
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_EQ(e.s().stream.decode_interval, c.decode_interval);
        }
    }
    ASSERT_EQ(ops.stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(e.s().stream.decode_interval, 60) << "no extension means 240 ms";

    auto small = ext(-1);
    // The two faults have different statuses: a record that declares too small a size is
    // malformed, while a complete record with another tag is an invalid argument.
    small.struct_size = 16;
    auto other = ext(-1);
    other.tag = 0x54535256u;
    for (const auto& [record, status] :
         {std::pair{&small, TRANSCRIBE_ERR_BAD_STRUCT}, {&other, TRANSCRIBE_ERR_INVALID_ARG}}) {
        const transcribe_stream_params p{sizeof(transcribe_stream_params), record};
        EXPECT_EQ(ops.stream_validate(e.session, nullptr, &p), status);
        EXPECT_EQ(ops.stream_begin(e.session, nullptr, &p), status);
    }
}

TEST(StreamingStream, FramesBecomeFinalOnlyWithTheirLookAhead) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    ASSERT_EQ(begin(e, 0), TRANSCRIBE_OK);
    // Exactly enough for one final frame: the frame itself and the two it looks ahead to.
    const std::vector<float> pcm((kRightCtx + 1) * kS, 0.0f);
    // One sample short, so the second look-ahead frame is incomplete and frame 0 has to wait. 191
    // samples are 11.94 ms, reported as 11.
    transcribe_stream_status st = feed(e, pcm, 0, pcm.size() - 1);
    EXPECT_EQ(st.committed_ms, 0);
    EXPECT_EQ(st.received_ms, 11);  // 191 samples
    EXPECT_EQ(st.pending_ms, st.received_ms);
    EXPECT_EQ(st.text_changed, 0);
    EXPECT_FALSE(e.s().result_valid) << "nothing final, nothing decoded";

    // The missing sample makes 192, or 12 ms. Frame 0 becomes final and commits 4 ms; the 8 ms
    // still pending are the two look-ahead frames.
    st = feed(e, pcm, pcm.size() - 1, 1);
    EXPECT_EQ(e.s().stream.frames_final, 1);
    EXPECT_EQ(st.committed_ms, 4);
    EXPECT_EQ(st.received_ms, 12);
    EXPECT_EQ(st.pending_ms, 8);
    EXPECT_EQ(st.text_changed, 1) << "an interval of 0 decodes at once";
    EXPECT_EQ(st.revision, 1);
    EXPECT_EQ(e.s().full_text, "hi");
}

TEST(StreamingStream, StableTokensNeedThreeAgreeingDecodes) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    for (const auto& [label, pcm, tokens] : {std::tuple{"silence", std::vector<float>(8 * kS, 0.0f), 2},
                                             {"sound", engine_test::sound(8 * kS), 24}}) {
        SCOPED_TRACE(label);
        // The second clip begins on the session the first one flushed, so this also shows that a
        // finished session can be used again.
        ASSERT_EQ(begin(e, 0), TRANSCRIBE_OK);
        // Set by hand so that the count starts from 0 whatever the pass before left behind.
        e.s().stable_tokens = 0;
        // Three frames make one final, which brings the first decode.
        feed(e, pcm, 0, (kRightCtx + 1) * kS);
        // Tokens count as stable once three decodes in a row agree on them, so the first two
        // report none and the third reports the whole transcript.
        const int32_t expected[] = {0, 0, tokens, tokens};
        int32_t previous = 0;
        for (int32_t decode = 0; decode < 4; ++decode) {
            // Each further frame makes exactly one more final and so causes one decode. The offset
            // continues where the last feed ended: for decode 1 that is frame 3.
            if (decode > 0) feed(e, pcm, static_cast<size_t>((kRightCtx + decode) * kS), kS);
            EXPECT_EQ(e.s().stream.frames_decoded, decode + 1);
            EXPECT_EQ(e.s().stable_tokens, expected[decode]) << "after decode " << decode + 1;
            // Text once reported as stable may not be withdrawn, so the count must not fall.
            EXPECT_GE(e.s().stable_tokens, previous);
            previous = e.s().stable_tokens;
        }
        // At the end there is no later decode to disagree, so all tokens and the one segment
        // become stable and the kept decodes are dropped.
        flush(e);
        EXPECT_EQ(e.s().stable_tokens, static_cast<int32_t>(e.s().tokens.size()));
        EXPECT_EQ(e.s().stable_segments, 1);
        EXPECT_TRUE(e.s().stream.history.empty());
    }
}

TEST(StreamingStream, FlushingAndResetting) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    {
        SCOPED_TRACE("a stream that was never fed");
        ASSERT_EQ(begin(e, -1), TRANSCRIBE_OK);
        const transcribe_stream_status st = flush(e);
        // No audio means no text, but closing the stream still raises the revision to 1.
        EXPECT_EQ(st.text_changed, 0);
        EXPECT_EQ(st.revision, 1);
        EXPECT_EQ(st.committed_ms, st.received_ms);
        EXPECT_EQ(st.pending_ms, 0);
    }
    const std::vector<float> silence(10 * kS, 0.0f);
    ASSERT_EQ(begin(e, -1), TRANSCRIBE_OK);
    // Ten frames are fewer than the default interval of 60, so the text appears only with the
    // flush.
    feed(e, silence, 0, silence.size());
    const transcribe_stream_status first = flush(e);
    EXPECT_EQ(first.text_changed, 1);
    EXPECT_EQ(e.s().full_text, "hi");
    {
        SCOPED_TRACE("a second flush is refused and decodes nothing");
        // The decoder's time would grow with any further decode; an unchanged value proves that
        // the refused flush did none.
        const int64_t decoded_us = e.s().decoder_us;
        EXPECT_EQ(ops.stream_flush(e.session, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(e.s().revision, first.revision);
        EXPECT_EQ(e.s().decoder_us, decoded_us);
        EXPECT_EQ(e.s().full_text, "hi");
    }
    {
        SCOPED_TRACE("reset keeps the result and the received time");
        // Drops the frames and their keys but leaves the layer lists in place, so the first layer
        // can still be indexed below. The transcript belongs to the session and stays.
        ops.stream_reset(e.session);
        EXPECT_EQ(e.s().full_text, "hi");
        EXPECT_TRUE(e.s().result_valid);
        EXPECT_EQ(e.s().stream.frames_final, 0);
        EXPECT_TRUE(e.s().stream.cross_k_host[0].empty());
        EXPECT_EQ(ops.stream_feed(e.session, silence.data(), 160, nullptr), TRANSCRIBE_ERR_INVALID_ARG)
            << "a reset does not reopen a flushed stream";
        ASSERT_EQ(begin(e, -1), TRANSCRIBE_OK);
        const transcribe_stream_status st = feed(e, silence, 0, 160);
        // Received time runs on across streams of one session: 640 samples gave 40 ms, and these
        // 160 add 10, which makes 50.
        EXPECT_EQ(st.received_ms, first.received_ms + 10);
    }
}

TEST(StreamingStream, ClosedStreamsRefuseFeedsAndFlushes) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    // Both records live until the end of the test because the shared check takes a pointer to
    // them.
    const auto x = ext(0);
    const transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
    transcribe_test::expect_stream_lifecycle(ops, e.session, &p, std::vector<float>(12 * kS, 0.0f));
}

// The cross cache grows by doubling and keeps its frames: a long stream
// uploads each frame's keys and values once, the cache holds exactly the
// host's keys of every final frame at each layer's offset, and the flush
// gives the offline run's text.
TEST(StreamingStream, TheCrossCacheGrowsInPlace) {
    TempDir dir;
    StreamingRig rig;
    // The clip has 200 frames and each needs a positional embedding, so the cap is raised to hold
    // them.
    rig.config.max_positions = 512;
    const std::string path = rig.write(dir, "long.gguf");
    const std::vector<float> pcm = engine_test::sound(200 * kS);
    StreamingEngine offline(path);
    const transcribe_status ran = offline.run(pcm);
    ASSERT_TRUE(ran == TRANSCRIBE_OK || ran == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << ran;

    StreamingEngine e(path);
    // An interval of 0 decodes after every feed that makes frames final, so the cache is brought
    // up to date at each step.
    ASSERT_EQ(begin(e, 0), TRANSCRIBE_OK);
    // The capacities in the order they appeared, with a new entry only when the value changes.
    std::vector<int32_t> capacities;
    for (size_t at = 0; at < pcm.size(); at += 5 * kS) {
        feed(e, pcm, at, std::min<size_t>(5 * kS, pcm.size() - at));
        const ms::StreamState& st = e.s().stream;
        const int32_t T = st.frames_final;
        // Without final frames there is nothing to compare, and the width below is found by
        // dividing by T.
        if (T == 0) continue;
        ASSERT_EQ(st.frames_in_cache, T);
        const auto& kv = e.s().kv;
        ASSERT_GE(kv.t_enc, T);
        if (capacities.empty() || capacities.back() != kv.t_enc) capacities.push_back(kv.t_enc);
        // The host list holds T frames back to back, so its length divided by T is the width of
        // one frame.
        const size_t d = st.cross_k_host[0].size() / static_cast<size_t>(T);
        const size_t layers = st.cross_k_host.size();
        const size_t es = ggml_element_size(kv.k_cross);
        std::vector<uint8_t> raw(es * d * static_cast<size_t>(T));
        for (size_t l = 0; l < layers; ++l) {
            // A layer starts after the full capacity of those before it, not after their filled
            // part: at a capacity of 64 layer 1 begins 64 * d elements in, even if only 3 frames
            // are filled. The offsets therefore move when the cache grows, and old frames must be
            // moved with them.
            ggml_backend_tensor_get(kv.k_cross, raw.data(), es * l * static_cast<size_t>(kv.t_enc) * d,
                                    raw.size());
            std::vector<float> cached(d * static_cast<size_t>(T));
            for (size_t i = 0; i < cached.size(); ++i) {
                cached[i] = kv.k_cross->type == GGML_TYPE_F16
                                ? ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(raw.data())[i])
                                : reinterpret_cast<const float*>(raw.data())[i];
            }
            std::vector<float> host(st.cross_k_host[l]);
            if (kv.k_cross->type == GGML_TYPE_F16) {
                // The cache may hold half precision. Sending the host's values through the same
                // rounding lets the comparison demand a difference of exactly 0.
                for (float& v : host) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
            EXPECT_EQ(engine_test::max_abs_diff(cached, host), 0.0f)
                << "layer " << l << " after " << T << " frames";
        }
    }
    // The last two frames become final only here, so the text cannot be compared earlier.
    flush(e);
    EXPECT_EQ(e.s().full_text, offline.s().full_text);
    // 200 frames in steps of 5: a cache sized for each decode would change
    // some forty times; doubling from 64 changes it at most three times.
    EXPECT_LE(capacities.size(), 3u);
}

}  // namespace
