// Tap streams over the scripted sound server: the test delivers each record
// stream's buffers itself on a virtual clock and reads what reached the ring.
#include "system-audio/tap_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/support/log_capture.h"
#include "platform/fake/fake_sound_server.h"

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;
using platform::FakeSoundServer;
using platform::SoundOp;

// Each test starts with one default output and two playback streams, 11 and 12, of the same app.
// Record streams are addressed by number, from 1 in the order they were opened, so a mixdown of 11
// and 12 hears stream 11 through record 1 and stream 12 through record 2.
class TapStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        server->set_default_output(platform::DefaultOutput{"speakers", "speakers.monitor"});
        for (std::uint32_t index : {11u, 12u}) {
            platform::PlaybackStream p;
            p.index = index;
            p.client.app_id = "org.example.Meet";
            server->put_playback(p);
        }
    }
    OpenedTap open(const TapScope& scope, bool mono = false) {
        auto opened = open_tap_stream(context, mono, scope);
        EXPECT_TRUE(opened) << opened.error().display();
        return std::move(*opened);
    }
    // Asks for 2^20 samples, more than the 384000 a stereo ring holds here, so one pop empties the
    // ring; the buffer is then cut to the count that pop returned.
    std::vector<float> drain(audio::SampleRing::Consumer& consumer) {
        std::vector<float> out(1 << 20);
        out.resize(consumer.pop(out));
        return out;
    }
    void deliver(std::uint64_t record, std::size_t samples, float value) {
        std::vector<float> s(samples, value);
        ASSERT_TRUE(server->deliver(record, s));
    }

    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Initialised from the two members above it, so it has to stay declared after them.
    TapContext context{server, clock};
    testing::LogCapture logs;
};

TEST_F(TapStreamTest, AWholeSystemTapRecordsTheDefaultOutputsMonitorAndCountsGapsAndStalls) {
    auto tap = open(TapScope::global());
    ASSERT_EQ(server->call_log().back(), "record speakers.monitor");
    EXPECT_EQ(server->records().back().request.channels, 2);
    EXPECT_EQ(tap.stream->monitor(), "speakers.monitor");
    EXPECT_EQ(tap.consumer.capacity(), 384000u);
    EXPECT_THAT(tap.stream->describe(), ::testing::HasSubstr("delivered not yet measured"));

    // The gaps sit on either side of the stall limit: 249 ms is only a gap, 250 ms is also a
    // stall, and its full length goes into stall_ns. Three callbacks make two gaps, because the 10
    // ms before the first is kept as first_callback_ns.
    clock->advance(10ms);
    deliver(1, 960, 0.0f);
    clock->advance(249ms);
    deliver(1, 960, 0.5f);
    const TapCounters& c = *tap.stream->counters();
    EXPECT_EQ(c.stalls.load(), 0u);
    clock->advance(250ms);
    deliver(1, 960, 0.0f);
    EXPECT_EQ(c.stalls.load(), 1u);
    EXPECT_EQ(c.stall_ns.load(), 250'000'000u);
    EXPECT_EQ(c.min_gap_ns.load(), 249'000'000u);
    EXPECT_EQ(c.max_gap_ns.load(), 250'000'000u);
    EXPECT_EQ(c.gap_count.load(), 2u);
    EXPECT_EQ(c.callbacks.load(), 3u);
    EXPECT_EQ(c.first_callback_ns.load(), 10'000'000u);
    EXPECT_TRUE(c.heard_sound.load());
    EXPECT_EQ(drain(tap.consumer).size(), 2880u);

    // A full ring keeps what it has and counts the rest as dropped.
    for (int i = 0; i < 200; ++i) deliver(1, 2000, 0.25f);
    // 400000 samples are offered to a ring emptied just before, so 384000 fit and 16000 are
    // dropped. The pushed counter still holds the 3 * 960 = 2880 samples from above.
    EXPECT_EQ(c.samples_pushed.load(), 2880u + 384000u);
    EXPECT_EQ(c.samples_dropped.load(), 400000u - 384000u);
    EXPECT_EQ(drain(tap.consumer).size(), 384000u);
}

TEST_F(TapStreamTest, AMixdownSumsItsStreamsOnceEveryLiveStreamDeliveredTheFrames) {
    auto tap = open(TapScope::mixdown({11, 12}), true);
    ASSERT_EQ(server->call_log(), (std::vector<std::string>{"default_output", "playback_streams",
                                                            "record  stream 11", "record  stream 12"}));
    deliver(1, 4, 0.25f);
    EXPECT_TRUE(drain(tap.consumer).empty());  // stream 12 holds the mix back
    // Two frames now exist in both streams and are summed, 0.25 + 0.5 = 0.75, not averaged. Two
    // frames of 0.25 from record 1 stay queued and come out once record 2 has ended. The values
    // are exact binary fractions, so the vectors can be compared with ==.
    deliver(2, 2, 0.5f);
    EXPECT_EQ(drain(tap.consumer), (std::vector<float>{0.75f, 0.75f}));
    // A stream the server ends stops holding the others back.
    ASSERT_TRUE(server->end(2));
    deliver(1, 1, 0.125f);
    EXPECT_EQ(drain(tap.consumer), (std::vector<float>{0.25f, 0.25f, 0.125f}));
    EXPECT_EQ(tap.stream->counters()->ended_streams.load(), 1u);
    EXPECT_THAT(tap.stream->describe(), ::testing::HasSubstr("1 record stream(s) ended by the server"));
}

TEST_F(TapStreamTest, AStreamSilentForATenthOfASecondNoLongerHoldsTheMix) {
    auto tap = open(TapScope::mixdown({11, 12}), true);
    deliver(2, 1, 0.5f);
    // At 99 ms stream 12 still counts as live, so only its one frame is mixed, 0.25 + 0.5, and two
    // frames of record 1 wait. One millisecond later it has been silent for 100 ms, and those two
    // come out with the new one.
    clock->advance(99ms);
    deliver(1, 3, 0.25f);
    EXPECT_EQ(drain(tap.consumer), (std::vector<float>{0.75f}));
    clock->advance(1ms);
    deliver(1, 1, 0.25f);
    EXPECT_EQ(drain(tap.consumer), (std::vector<float>{0.25f, 0.25f, 0.25f}));
}

TEST_F(TapStreamTest, OpeningFailuresNameTheirCauseAndLeaveNoStreamOpen) {
    server->set_default_output(std::nullopt);
    EXPECT_EQ(open_tap_stream(context, false, TapScope::global()).error(),
              SystemAudioError::unsupported_os("no default sink"));
    server->set_default_output(platform::DefaultOutput{"speakers", "speakers.monitor"});

    // A mixdown fails only when none of its streams opens.
    server->fail_next(SoundOp::record,
                      Error(ErrorKind::permission_denied, "pa_stream_connect_record", "Access denied"), 2);
    // This one call uses up both scripted failures, one for each stream, so neither opens.
    auto denied = open_tap_stream(context, false, TapScope::mixdown({11, 12}));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "sound server call `pa_stream_connect_record` failed: Access denied");
    EXPECT_TRUE(server->open_records().empty());
    // One failure only, so stream 11 is refused and stream 12 still opens. The block below ends
    // the partial tap's life before open_records() is checked again, since a living tap keeps its
    // record stream open.
    server->fail_next(SoundOp::record,
                      Error(ErrorKind::not_found, "pa_stream_connect_record", "No such entity"), 1);
    {
        auto partial = open_tap_stream(context, false, TapScope::mixdown({11, 12}));
        ASSERT_TRUE(partial) << partial.error().display();
        ASSERT_EQ(server->open_records().size(), 1u);
        EXPECT_EQ(server->records().back().request.playback_stream, 12u);
    }
    EXPECT_TRUE(server->open_records().empty());

    server->set_record_format(platform::InputConfig{44100, 2, platform::SampleFormat::F32});
    auto refused = open_tap_stream(context, false, TapScope::mixdown({11, 12}));
    EXPECT_EQ(refused.error().kind(), SystemAudioError::Kind::UnusableFormat);
    EXPECT_EQ(refused.error().detail(),
              "a record stream delivers 44100 Hz, 2 ch where 48000 Hz, 2 ch were asked for");
    // Rate and channels match the request this time, so the sample format alone causes the
    // refusal.
    server->set_record_format(platform::InputConfig{48000, 2, platform::SampleFormat::I16});
    EXPECT_EQ(open_tap_stream(context, false, TapScope::global()).error().detail(),
              "stream format is not 32-bit float (I16)");
    EXPECT_TRUE(server->open_records().empty());
}

TEST_F(TapStreamTest, StopEndsTheStreamsOnceAndReleasingAStoppedStreamDoesNotStopAgain) {
    auto tap = open(TapScope::mixdown({11, 12}));
    EXPECT_EQ(server->open_records().size(), 2u);
    clock->advance(1500ms);
    ASSERT_TRUE(tap.stream->stop());
    ASSERT_TRUE(tap.stream->stop());
    EXPECT_TRUE(server->open_records().empty());
    EXPECT_EQ(tap.stream->active_duration(), 1500ms);
    EXPECT_FALSE(server->deliver(1, std::vector<float>{1.0f}));
    tap.stream.reset();
    // Two stops and a release have happened by now; a single teardown line shows that the last two
    // did not tear down again.
    std::size_t teardowns = 0;
    for (auto& m : logs.messages()) teardowns += m.starts_with("kelo-system-audio: tearing down tap");
    EXPECT_EQ(teardowns, 1u);
}

TEST(TapRingTest, FourSecondsCountedAtFortyEightKilohertzAndNeverBelowTheFloor) {
    EXPECT_EQ(tap_ring_capacity({48000, 2}), 384000u);
    // The rate is counted as at least 48000 Hz: 16000 Hz mono gets 4 * 48000 = 192000 samples
    // rather than 64000, and a rate of 0 gets the same instead of an empty ring. 96000 Hz stereo
    // lies above that, at 4 * 96000 * 2 = 768000.
    EXPECT_EQ(tap_ring_capacity({16000, 1}), 192000u);
    EXPECT_EQ(tap_ring_capacity({0, 1}), 192000u);
    EXPECT_EQ(tap_ring_capacity({96000, 2}), 768000u);
}

}  // namespace
}  // namespace kelo::system_audio
