// Voxtral Realtime streaming: the extension's checks, a clip fed in pieces
// and flushed gives the offline run's tokens, and what the stream reports
// about received and final audio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/stream_lifecycle.h"
#include "support/realtime_engine.h"
#include "transcribe_voxtral_realtime.h"

namespace {

using engine_test::RealtimeEngine;
using transcribe_test::TempDir;
namespace vr = transcribe::voxtral_realtime;
// Drives the family's stream through its operation table: begin, feeds, flush and reset, with the
// settings in an extension record that the stream parameters point to. Flushed streams are
// compared with an offline run of the same clip. The other tests read the session's stream state
// directly to see what is buffered, how far the decoder got and what has been dropped. The rigged
// models make the decoder's output known beforehand, so its endings can be checked by exact
// counts.
const transcribe::ArchOps& ops = transcribe::families::voxtral_realtime;

// Size and tag are filled in correctly, so a test that wants a malformed record changes one of
// them afterwards.
transcribe_voxtral_realtime_stream_ext ext(int32_t delay, int32_t interval) {
    transcribe_voxtral_realtime_stream_ext e{};
    e.struct_size = sizeof e;
    e.tag = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG;
    e.delay_tokens = delay;
    e.process_interval_ms = interval;
    return e;
}

// Checks the record without beginning a stream, which lets one session serve all the cases in
// turn.
transcribe_status validate(RealtimeEngine& e, const transcribe_voxtral_realtime_stream_ext& x) {
    transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
    return ops.stream_validate(e.session, nullptr, &p);
}

TEST(RealtimeStream, ExtensionIsChecked) {
    TempDir dir;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    // The rows lie at the edges of what is accepted: delays 1, 15 and 30 pass where 0, 16 and -2
    // fail, and an interval of 0 passes where -2 fails. -1 is accepted in both fields. Each
    // refused row has a single bad field, so the status can be traced to it.
    const struct {
        int32_t delay, interval;
        transcribe_status status;
    } cases[] = {
        {16, -1, TRANSCRIBE_ERR_INVALID_ARG},
        {0, -1, TRANSCRIBE_ERR_INVALID_ARG},
        {30, -1, TRANSCRIBE_OK},
        {-1, -1, TRANSCRIBE_OK},
        {1, 0, TRANSCRIBE_OK},
        {15, 250, TRANSCRIBE_OK},
        {-1, -2, TRANSCRIBE_ERR_INVALID_ARG},
        {-2, 0, TRANSCRIBE_ERR_INVALID_ARG},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate(e, ext(c.delay, c.interval)), c.status) << c.delay << " " << c.interval;
    }
    auto small = ext(-1, -1);
    // The size is judged apart from the contents and has its own status, BAD_STRUCT instead of
    // INVALID_ARG.
    small.struct_size = 20;
    EXPECT_EQ(validate(e, small), TRANSCRIBE_ERR_BAD_STRUCT);
    auto other = ext(-1, -1);
    // The size is right here and the tag is not, so the record must be refused and not read as
    // this family's settings.
    other.tag = 0x54534B50u;
    EXPECT_EQ(validate(e, other), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.stream_validate(e.session, nullptr, nullptr), TRANSCRIBE_OK) << "no record: the defaults";
}

TEST(RealtimeStream, PiecesAndFlushGiveTheOfflineTokens) {
    TempDir dir;
    const std::string model = engine_test::write_realtime_fixture(dir, "m.gguf", {});
    const auto pcm = engine_test::realtime_test_audio(9600, 2);
    std::vector<int32_t> offline;
    std::string offline_text;
    {
        RealtimeEngine e(model);
        ASSERT_EQ(e.run(pcm, 0), TRANSCRIBE_OK);
        offline = e.rt().generated;
        offline_text = e.rt().full_text;
    }
    // An almost empty offline result would let the comparisons below pass without showing
    // anything.
    ASSERT_GT(offline.size(), 3u);
    // The interval may change when the stream does its work, but not the tokens it ends with.
    for (int32_t interval : {0, 150}) {
        RealtimeEngine e(model);
        auto x = ext(-1, interval);
        transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
        ASSERT_EQ(ops.stream_begin(e.session, nullptr, &p), TRANSCRIBE_OK);
        int32_t revision = 0;
        int64_t committed = 0;
        // Nine feeds, eight of 1100 samples and a last one of 800. The fixture's audio tokens take
        // 640 samples, so the feeds cut across token borders.
        for (size_t at = 0; at < pcm.size(); at += 1100) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(1100, pcm.size() - at));
            transcribe_stream_status st{};
            st.struct_size = sizeof st;
            ASSERT_EQ(ops.stream_feed(e.session, pcm.data() + at, n, &st), TRANSCRIBE_OK);
            // The expected time comes from the running total, so rounding does not add up: 1100
            // samples give 68 ms and 2200 give 137, not 136.
            EXPECT_EQ(st.received_ms, static_cast<int64_t>(at + static_cast<size_t>(n)) * 1000 / 16000)
                << "all audio received";
            EXPECT_GE(st.revision, revision);
            // Committed time may stand still but not go back, and it stays within what was
            // received; pending time is exactly the rest.
            EXPECT_GE(st.committed_ms, committed);
            EXPECT_LE(st.committed_ms, st.received_ms);
            EXPECT_EQ(st.pending_ms, st.received_ms - st.committed_ms);
            if (interval == 0 && st.text_changed) {
                EXPECT_GT(st.revision, revision) << "a changed text raises the revision";
            }
            revision = st.revision;
            committed = st.committed_ms;
        }
        transcribe_stream_status st{};
        st.struct_size = sizeof st;
        ASSERT_EQ(ops.stream_flush(e.session, &st), TRANSCRIBE_OK);
        // This has to be read before the reset below, which clears the stream's state.
        EXPECT_EQ(e.rt().stream.generated, offline) << interval;
        EXPECT_EQ(e.rt().full_text, offline_text);
        // 9600 samples are 600 ms. The silence the flush adds does not count as received or
        // committed audio.
        EXPECT_EQ(st.received_ms, 600);
        EXPECT_EQ(st.committed_ms, 600);
        EXPECT_EQ(st.pending_ms, 0);
        EXPECT_EQ(st.text_changed, 1);
        // The clip alone has 9600 samples, so a buffer this small shows that samples already used
        // were dropped.
        EXPECT_LE(e.rt().stream.pcm.size(), 4000u) << "the stream keeps only what the next pass needs";
        ops.stream_reset(e.session);
        EXPECT_EQ(e.rt().stream.enc.kv.k, nullptr);
        EXPECT_EQ(e.rt().stream.delay, -1);
    }
}

TEST(RealtimeStream, ShortFeedsOnlyBuffer) {
    TempDir dir;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", {}));
    ASSERT_EQ(ops.stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    // 4000 samples are 250 ms. They count as received on arrival, although no mel frame has been
    // made from them yet.
    const auto pcm = engine_test::realtime_test_audio(4000, 1);
    transcribe_stream_status st{};
    st.struct_size = sizeof st;
    ASSERT_EQ(ops.stream_feed(e.session, pcm.data(), 4000, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.text_changed, 0);
    EXPECT_EQ(e.rt().stream.mel_done, 0) << "less than a second waits";
    EXPECT_EQ(st.received_ms, 250);
    // The flush pads the clip with the silence a run adds, which completes
    // the prompt: the decoder starts.
    ASSERT_EQ(ops.stream_flush(e.session, &st), TRANSCRIBE_OK);
    EXPECT_GT(e.rt().stream.tokens_produced, 0);
    EXPECT_TRUE(e.rt().stream.primed);
}

TEST(RealtimeStream, ThePositionCapIsReportedOncePerSession) {
    TempDir dir;
    engine_test::RealtimeFixtureConfig c;
    // 48 positions lie between the prompt's 36 and the clip's 61 audio tokens, so a stream starts
    // decoding and then meets the cap.
    c.max_positions = 48;
    c.rigged = true;
    c.rig_token = 3;  // "a": the decoder never ends on its own
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", c));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::realtime_test_audio(9600, 5);
    transcribe_test::LogCapture log;
    // Offline the clip's 61 positions do not fit at all.
    EXPECT_EQ(e.run(pcm, 0), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // The 62 positions are 15 audio tokens of clip, 46 of silence and one more.
    EXPECT_TRUE(
        log.has("voxtral_realtime run: clip needs 62 positions > model max 48 (dec_max_position, ~2.9 h). "
                "See transcribe_capabilities.max_audio_ms.",
                3));
    const std::string warning =
        "voxtral_realtime: output truncated at the 48-token context cap before end-of-stream; transcript may be "
        "incomplete.";
    // Both rounds use one session and one log capture, so a warning repeated by the second stream
    // would show in the count at the end.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ops.stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(ops.stream_feed(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
                  TRANSCRIBE_OK);
        ASSERT_EQ(ops.stream_flush(e.session, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(e.rt().stream.next_pos, 48);
        // The prompt's last position gives the first token and positions 36 to 47 give twelve
        // more, 13 in all.
        EXPECT_EQ(e.rt().full_text, std::string(48 - 36 + 1, 'a'));
    }
    EXPECT_EQ(log.count_containing(warning), 1) << log.joined();
}

TEST(RealtimeStream, ClosedStreamsRefuseFeedsAndFlushes) {
    TempDir dir;
    engine_test::RealtimeFixtureConfig c;
    c.rigged = true;
    c.rig_token = engine_test::RealtimeTokens::kEos;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", c));
    ASSERT_NE(e.session, nullptr);
    const auto x = ext(-1, 0);
    // The parameters only point at x, so x has to outlive their use in the lifecycle checks.
    const transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
    transcribe_test::expect_stream_lifecycle(ops, e.session, &p, engine_test::realtime_test_audio(8000, 2));
}

// Once the decoder has ended, by its end token or at the position cap, the
// audio tokens the encoder goes on making are dropped: a long stream keeps
// none of them.
TEST(RealtimeStream, AnEndedDecoderKeepsNoAudioTokens) {
    struct Case {
        const char* what;
        int32_t rig_token;
        int32_t max_positions;
    };
    // The first decoder ends at once with plenty of positions left. The second would go on with
    // its letter and is stopped by the cap alone.
    const Case cases[] = {
        {"end token", engine_test::RealtimeTokens::kEos, 8192},
        {"position cap", 3, 48},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        engine_test::RealtimeFixtureConfig c;
        c.rigged = true;
        c.rig_token = k.rig_token;
        c.max_positions = k.max_positions;
        RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", c));
        ASSERT_NE(e.session, nullptr);
        const auto x = ext(-1, 0);
        const transcribe_stream_params p{sizeof(transcribe_stream_params), &x};
        ASSERT_EQ(ops.stream_begin(e.session, nullptr, &p), TRANSCRIBE_OK);
        const auto pcm = engine_test::realtime_test_audio(16000, 4);
        // A reference to the live state, so each look after a feed sees the current queue.
        const vr::StreamState& st = e.rt().stream;
        size_t most = 0;
        for (int second = 0; second < 8; ++second) {
            ASSERT_EQ(ops.stream_feed(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
                      TRANSCRIBE_OK);
            // The first four seconds are left out, since audio tokens may still be waiting for the
            // prompt to fill or the decoder to reach its end.
            if (second >= 4) most = std::max(most, st.queue.size());
        }
        EXPECT_TRUE(st.ended || st.next_pos >= k.max_positions);
        // The bound of 96 is twice the cap of 48, so the encoder must have worked well past the
        // point where the decoder stopped.
        EXPECT_GT(st.tokens_produced, 8 * 12) << "the encoder went on";
        EXPECT_EQ(most, 0u) << "audio tokens kept after the decoder ended";
        // Dropped tokens still count as passed: with an empty queue, the index of its first token
        // equals the number produced.
        EXPECT_EQ(st.queue_first, st.tokens_produced);
    }
}

}  // namespace
