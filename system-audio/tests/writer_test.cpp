// The system-audio writer run on the test's thread: a scripted clock moves
// only in the writer's 8 ms sleeps, and at each sleep the script delivers
// samples into the tap's ring (or not) and finally stops the writer.
#include "system-audio/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "core/tests/support/log_capture.h"

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;

// Time stands still except in sleep_for(), and the script runs inside that call on the writer's
// own thread. The writer sleeps only after finding the ring empty, so a script can push samples,
// send a swap or clear the running flag at an exact point of the loop without a second thread.
class ScriptClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    std::int64_t unix_millis() const override { return 0; }
    void sleep_for(Duration d) override {
        now_ += d;
        ++sleeps;
        if (on_sleep) on_sleep(ms());
    }
    std::int64_t ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
    }

    std::function<void(std::int64_t ms)> on_sleep;
    std::size_t sleeps = 0;

private:
    TimePoint now_{};
};

// Outlives the MemoryWriter that fills it: run_writer() takes the track writer over and has
// destroyed it by the time a test looks at the result.
struct Written {
    std::vector<float> samples;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> format;
    int finishes = 0;
};

class MemoryWriter final : public capture_model::TrackWriter {
public:
    explicit MemoryWriter(std::shared_ptr<Written> w) : w_(std::move(w)) {}
    Expected<void, CoreError> set_format(std::uint32_t rate, std::uint16_t channels) override {
        w_->format = {rate, channels};
        return {};
    }
    Expected<void, CoreError> write(std::span<const float> s) override {
        w_->samples.insert(w_->samples.end(), s.begin(), s.end());
        return {};
    }
    Expected<std::uint32_t, CoreError> finish() override {
        ++w_->finishes;
        return static_cast<std::uint32_t>(w_->samples.size() / channels * 1000 / rate);
    }
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;

private:
    std::shared_ptr<Written> w_;
};

// The flags, the swap channel and the written track are held by shared pointers, so tests can read
// them after run_writer() has consumed its inputs. The clock is not reset between two runs in one
// test, which is why scripts there measure from their own start.
class WriterTest : public ::testing::Test {
protected:
    // Runs the writer until the script clears the running flag.
    Expected<WriterStats, CoreError> run(std::uint16_t source_channels, std::uint16_t track_channels,
                                         std::uint32_t rate = 48000) {
        auto writer = std::make_unique<MemoryWriter>(written);
        writer->rate = rate;
        writer->channels = track_channels;
        WriterInputs in;
        in.swaps = swaps;
        // The ring's read end leaves the fixture here, so a second run in the same test needs
        // fresh_ring() first, and the running flag set back to true.
        in.consumer = std::move(consumer_);
        in.source_channels = source_channels;
        in.writer = std::move(writer);
        in.running = running;
        in.heard_audio = heard;
        in.rate_diverged = diverged;
        in.declared_rate = rate;
        in.track_channels = track_channels;
        in.signal_sink = [this](bool audible) { signals.emplace_back(clock->ms(), audible); };
        in.level_sink = [this](const std::array<float, kLevelCount>& l) { levels.push_back(l); };
        in.mapping = *capture_model::ChannelMap::plan(source_channels, track_channels);
        in.clock = clock;
        return run_writer(std::move(in));
    }
    void SetUp() override { fresh_ring(); }
    void fresh_ring() {
        auto [producer, consumer] = audio::SampleRing::create(1 << 20);
        producer_ = std::move(producer);
        consumer_ = std::move(consumer);
    }
    // Insists that the whole span fits, so a full ring cannot quietly shorten the scripted input.
    void push(std::span<const float> s) { ASSERT_EQ(producer_.push(s), s.size()); }
    void push_frames(std::size_t frames, std::uint16_t channels, float value) {
        std::vector<float> s(frames * channels, value);
        push(s);
    }
    // Tells written silence from delivered sound by value alone, which works only while a test
    // pushes non-zero samples.
    std::size_t zeros() const {
        return static_cast<std::size_t>(std::count(written->samples.begin(), written->samples.end(), 0.0f));
    }

    std::shared_ptr<ScriptClock> clock = std::make_shared<ScriptClock>();
    std::shared_ptr<Written> written = std::make_shared<Written>();
    std::shared_ptr<SwapChannel> swaps = std::make_shared<SwapChannel>();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> diverged = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::pair<std::int64_t, bool>> signals;
    std::vector<std::array<float, kLevelCount>> levels;
    audio::SampleRing::Producer producer_;
    audio::SampleRing::Consumer consumer_;
    testing::LogCapture logs;
};

// A stall of 200 ms between blocks writes no silence; one of 1 s writes
// silence for its whole length, counted as one stall with one line.
TEST_F(WriterTest, StallsHoldTheTimelineFromAQuarterSecond) {
    struct Row {
        std::int64_t gap_ms;
        std::uint32_t stalls;
    };
    // Both gaps are multiples of the 8 ms sleep, 25 and 125 of them, so the == in the script is
    // met once in each row. A length such as 250 would never push the second block.
    for (const Row row : {Row{200, 0}, Row{1000, 1}}) {
        written = std::make_shared<Written>();
        running->store(true);
        fresh_ring();
        auto logs_before = logs.messages().size();
        push_frames(480, 1, 0.25f);
        const std::int64_t start = clock->ms();
        clock->on_sleep = [&, start](std::int64_t now) {
            if (now - start == row.gap_ms) push_frames(480, 1, 0.25f);
            // Two more sleeps let the writer read the second block before it stops; at 16 ms they
            // are too short to add silence of their own.
            if (now - start >= row.gap_ms + 16) running->store(false);
        };
        auto stats = run(1, 1);
        ASSERT_TRUE(stats) << stats.error().display();
        EXPECT_EQ(stats->stalls, row.stalls);
        // The mono track takes 48 frames a millisecond, so the 1000 ms gap should give 48000
        // zeros.
        const std::size_t silence = row.stalls ? static_cast<std::size_t>(row.gap_ms) * 48 : 0;
        // The stall pass that ends the gap comes before the block is read.
        EXPECT_NEAR(static_cast<double>(zeros()), static_cast<double>(silence), row.stalls ? 8 * 48 : 0);
        EXPECT_EQ(written->samples.size() - zeros(), 960u);
        EXPECT_EQ(stats->silence_ms, zeros() * 1000 / 48000);
        // Stall passes fall at 248 and 256 ms, and the first one at or past 250 logs, so the line
        // reads 0.26 s; only its first digits are matched.
        std::size_t lines = 0;
        auto messages = logs.messages();
        for (std::size_t i = logs_before; i < messages.size(); ++i)
            lines += messages[i].starts_with("kelo-system-audio: the tap has delivered nothing for 0.2") &&
                     messages[i].ends_with("writing silence so the rest of the track keeps its place");
        EXPECT_EQ(lines, row.stalls) << row.gap_ms;
    }
}

// Rates: 44.1 kHz into a 48 kHz track is flagged once, after five one-second
// windows; 4 % slow never is.
TEST_F(WriterTest, ADeliveredRateOffByMoreThanFivePercentForFiveSecondsIsFlaggedOnce) {
    struct Row {
        double hz;
        bool flagged;
    };
    // The tolerance is 5 % of 48000, or 2400 Hz: 44100 is 3900 off and 46080 only 1920.
    for (const Row row : {Row{44100, true}, Row{46080, false}}) {
        *diverged = false;
        running->store(true);
        fresh_ring();
        std::uint64_t delivered = 0;
        std::optional<std::int64_t> flagged_at;
        clock->on_sleep = [&, start = clock->ms()](std::int64_t now) {
            const auto t = now - start;
            // Derived from the whole time elapsed, not added up sleep by sleep, so rounding cannot
            // build up: 8 ms at 44100 Hz is 352.8 samples, and the missing 0.8 is made up by later
            // pushes.
            const auto due = static_cast<std::uint64_t>(static_cast<double>(t) * row.hz / 1000.0);
            push_frames(due - delivered, 1, 0.1f);
            delivered = due;
            // The script runs before the pass that follows its sleep, so a flag set in one pass is
            // seen 8 ms later. The windows also start with the first block and not at 0, hence the
            // 100 ms margin below.
            if (!flagged_at && diverged->load()) flagged_at = t;
            if (t >= 8000) running->store(false);
        };
        ASSERT_TRUE(run(1, 1));
        EXPECT_EQ(diverged->load(), row.flagged) << row.hz;
        if (row.flagged) {
            ASSERT_TRUE(flagged_at);
            EXPECT_GE(*flagged_at, 5000);
            EXPECT_LT(*flagged_at, 5100);
        }
    }
    std::size_t warnings = 0;
    for (auto& m : logs.messages())
        warnings += m.starts_with(
            "kelo-system-audio: the tap has delivered 44100 Hz for 5 s while the track is being "
            "written as 48000 Hz");
    EXPECT_EQ(warnings, 1u);
}

TEST_F(WriterTest, ATapThatNeverDeliversWritesNothingAndIsReportedSilentAtFortyFiveSeconds) {
    clock->on_sleep = [&](std::int64_t now) {
        if (now >= 46000) running->store(false);
    };
    auto stats = run(2, 2);
    ASSERT_TRUE(stats);
    // Silence is filled in only after a first block, so the track stays empty, yet it is finished
    // all the same.
    EXPECT_TRUE(written->samples.empty());
    EXPECT_EQ(written->finishes, 1);
    EXPECT_EQ(stats->stalls, 0u);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_FALSE(signals[0].second);
    EXPECT_GE(signals[0].first, 45000);
    EXPECT_LT(signals[0].first, 45016);
    // With no blocks at all, each sleep is followed by one stall pass, which feeds the meter once.
    EXPECT_EQ(levels.size(), clock->sleeps);  // zeros every 8 ms
    EXPECT_EQ(levels.back(), (std::array<float, kLevelCount>{}));
    EXPECT_FALSE(heard->load());
}

TEST_F(WriterTest, AfterSoundTwentySecondsOfSilentBlocksAreReportedAndSoundBackOnce) {
    clock->on_sleep = [&](std::int64_t now) {
        // 384 samples are 8 ms at 48000 Hz, so the tap keeps its rate and the silence is delivered
        // rather than a stall. The last loud block before it comes at 992 ms; 20000 ms later is
        // 20992, within the 16 ms allowed around 21000.
        push_frames(384, 1, now < 1000 || now > 22000 ? 0.5f : 0.0f);
        if (now >= 23000) running->store(false);
    };
    ASSERT_TRUE(run(1, 1));
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_FALSE(signals[0].second);
    EXPECT_NEAR(static_cast<double>(signals[0].first), 21000, 16);
    EXPECT_TRUE(signals[1].second);
    EXPECT_TRUE(heard->load());
}

TEST_F(WriterTest, ChannelLayoutsAndAFrameSplitAcrossReads) {
    // Mono into stereo: every sample twice.
    clock->on_sleep = [&](std::int64_t) { running->store(false); };
    const std::vector<float> mono{0.1f, -0.2f};
    push(mono);
    ASSERT_TRUE(run(1, 2));
    EXPECT_EQ(written->samples, (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f}));

    // Stereo into mono: (left + right) / 2, and a frame split by the ring
    // read waits for its second half.
    written = std::make_shared<Written>();
    running->store(true);
    fresh_ring();
    // One and a half stereo frames. (0.5 + 0.25) / 2 = 0.375 is written at once, while 1.0 is kept
    // back until 0.0 arrives at 8 ms and makes (1.0 + 0.0) / 2 = 0.5.
    const std::vector<float> head{0.5f, 0.25f, 1.0f};
    push(head);
    clock->on_sleep = [&, start = clock->ms()](std::int64_t now) {
        if (now - start == 8) {
            const std::vector<float> tail{0.0f};
            push(tail);
        }
        if (now - start >= 16) running->store(false);
    };
    ASSERT_TRUE(run(2, 1));
    EXPECT_EQ(written->samples, (std::vector<float>{0.375f, 0.5f}));
}

TEST_F(WriterTest, AReplacementRingIsReadOnceTheOldOneIsEmptyAndABadLayoutLeavesSilence) {
    auto [good_producer, good_consumer] = audio::SampleRing::create(64);
    const std::vector<float> fresh{0.75f, 0.75f};
    ASSERT_EQ(good_producer.push(std::span<const float>(fresh)), 2u);
    auto [bad_producer, bad_consumer] = audio::SampleRing::create(64);
    ASSERT_EQ(bad_producer.push(std::span<const float>(fresh)), 2u);
    push_frames(1, 2, 0.25f);
    // Queued before the run starts, yet the old ring's frame must come out first, because a swap
    // is looked at only once the ring is empty.
    ASSERT_TRUE(swaps->send(TapSwap{std::move(good_consumer), 1}));
    clock->on_sleep = [&](std::int64_t now) {
        if (now == 8) {
            EXPECT_TRUE(swaps->send(TapSwap{std::move(bad_consumer), 4}));
        }
        if (now >= 24) running->store(false);
    };
    ASSERT_TRUE(run(2, 2));
    // The old ring's frame, then the mono replacement spread; the four-channel one is refused.
    EXPECT_EQ(written->samples, (std::vector<float>{0.25f, 0.25f, 0.75f, 0.75f, 0.75f, 0.75f}));
    bool refused = false;
    for (auto& m : logs.messages())
        refused = refused || m.starts_with(
                                 "kelo-system-audio: the replacement tap delivers a layout this track "
                                 "cannot be written in");
    EXPECT_TRUE(refused);
    EXPECT_TRUE(swaps->closed());  // the follower's next send finds the writer gone
}

TEST_F(WriterTest, SamplesStillInTheRingAtStopAreWrittenBeforeFinish) {
    // One read takes at most 8193 mono samples, so 20000 need three: 8193, 8193 and 3614. The flag
    // is clear from the start, so a writer that looked at it first would lose the tail.
    push_frames(20000, 1, 0.5f);  // more than one pass reads
    running->store(false);
    auto stats = run(1, 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(written->samples.size(), 20000u);
    EXPECT_EQ(written->finishes, 1);
    EXPECT_EQ(stats->duration_ms, 416u);
}

}  // namespace
}  // namespace kelo::system_audio
