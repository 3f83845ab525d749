// The system-audio source through the track-source port, over the scripted
// sound server, with its writer and scope follower on their own threads. The
// clock is virtual but its sleeps pause the thread briefly, so the follower's
// two-second checks come every few real milliseconds.
#include "system-audio/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/tests/support/log_capture.h"
#include "platform/fake/fake_sound_server.h"
#include "platform/tests/support/wait_until.h"

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;
using kelo::testing::wait_until;
using platform::FakeSoundServer;
using platform::SoundOp;

// Each reading moves time on by a microsecond, as a real clock would.
class FastClock final : public Clock {
public:
    // `start`: what the clock reads first, as a system's uptime would.
    explicit FastClock(Duration start = Duration::zero()) : ns_(start.count()) {}
    TimePoint now() const override { return TimePoint(Duration(ns_.fetch_add(1000) + 1000)); }
    std::int64_t unix_millis() const override { return 0; }
    void sleep_for(Duration d) override {
        ns_.fetch_add(d.count());
        std::this_thread::sleep_for(200us);
    }

private:
    mutable std::atomic<std::int64_t> ns_{0};
};

class CountingWriter final : public capture_model::TrackWriter {
public:
    explicit CountingWriter(std::shared_ptr<std::atomic<std::size_t>> samples)
        : samples_(std::move(samples)) {}
    Expected<void, CoreError> set_format(std::uint32_t, std::uint16_t) override { return {}; }
    Expected<void, CoreError> write(std::span<const float> s) override {
        samples_->fetch_add(s.size());
        return {};
    }
    Expected<std::uint32_t, CoreError> finish() override { return 1234; }

private:
    std::shared_ptr<std::atomic<std::size_t>> samples_;
};

platform::PlaybackStream meet_stream(std::uint32_t index, std::string app = "org.example.Meet") {
    platform::PlaybackStream p;
    p.index = index;
    p.client.app_id = std::move(app);
    return p;
}

class SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server->set_default_output(platform::DefaultOutput{"speakers", "speakers.monitor"});
    }
    std::unique_ptr<SystemAudioSource> make(std::optional<std::string> scope) {
        auto source = std::make_unique<SystemAudioSource>(config);
        source->set_scope(std::move(scope));
        source->set_channels(2);
        return source;
    }
    std::unique_ptr<capture_model::TrackWriter> writer() { return std::make_unique<CountingWriter>(written); }
    std::size_t builds() const { return server->calls(SoundOp::record); }
    bool logged(const std::string& prefix) const {
        for (auto& m : logs.messages())
            if (m.starts_with(prefix)) return true;
        return false;
    }

    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    SystemAudioConfig config{server, nullptr, std::make_shared<FastClock>(), {}, {}};
    std::shared_ptr<std::atomic<std::size_t>> written = std::make_shared<std::atomic<std::size_t>>(0);
    testing::LogCapture logs;
};

TEST_F(SourceTest, AWholeSystemTrackRecordsAndReportsWhatItKept) {
    auto source = make(std::nullopt);
    EXPECT_TRUE(source->records_system_output());
    EXPECT_EQ(source->stop().error(), CoreError::audio("system-audio capture is not running"));
    auto format = source->start(writer());
    ASSERT_TRUE(format) << format.error().display();
    EXPECT_EQ(*format, (capture_model::TrackFormat{48000, 2}));
    EXPECT_EQ(source->start(writer()).error(), CoreError::audio("system-audio capture is already running"));
    ASSERT_TRUE(server->deliver(1, std::vector<float>(960, 0.5f)));
    auto report = source->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 480u);
    EXPECT_EQ(report->dropped_frames, 0u);
    EXPECT_EQ(report->duration_ms, 1234u);
    EXPECT_TRUE(report->heard_audio);
    EXPECT_TRUE(report->first_audio_ms.has_value());
    EXPECT_GE(written->load(), 960u);  // and silence, once the virtual clock passed a quarter second
    EXPECT_TRUE(server->open_records().empty());
    // A second track from the same source.
    ASSERT_TRUE(source->start(writer()));
    auto quiet = source->stop();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->first_audio_ms, std::nullopt);
    EXPECT_TRUE(logged("kelo-system-audio: tap active "));
    EXPECT_THAT(logs.messages(), ::testing::Contains(::testing::HasSubstr("first frame after never")));
}

// The monotonic clock reads the time since boot: the first samples are
// timed from the source's start, not from that.
TEST_F(SourceTest, TheFirstAudioIsTimedFromTheStartWhateverTheClockReads) {
    auto clock = std::make_shared<FastClock>(std::chrono::milliseconds(833'680'000));
    config.clock = clock;
    for (auto scope : {std::optional<std::string>(), std::optional<std::string>("org.example.Meet")}) {
        SCOPED_TRACE(scope.value_or("the whole system"));
        if (scope) server->put_playback(meet_stream(21));
        auto source = make(scope);
        const auto before = clock->now();
        ASSERT_TRUE(source->start(writer()));
        const auto record = server->open_records().back();
        ASSERT_TRUE(server->deliver(record, std::vector<float>(960, 0.5f)));
        auto report = source->stop();
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - before);
        ASSERT_TRUE(report) << report.error().display();
        ASSERT_TRUE(report->first_audio_ms);
        // It came while the track ran.
        EXPECT_LE(*report->first_audio_ms, static_cast<std::uint64_t>(lasted.count()));
    }
}

// A playing stream can end between the listing and the opening: the track
// records the others, and when none is left, the whole system.
TEST_F(SourceTest, AStreamThatCannotBeOpenedAtTheStartLeavesTheOthersOrTheWholeSystem) {
    struct Row {
        int failures;
        const char* recorded;  // the call that built the tap the track records from
    };
    for (const Row row : {Row{1, "record  stream 22"}, Row{2, "record speakers.monitor"}}) {
        SCOPED_TRACE(row.recorded);
        auto clock = std::make_shared<FastClock>();
        config.clock = clock;
        server = std::make_shared<FakeSoundServer>();
        config.server = server;
        SetUp();
        server->put_playback(meet_stream(21));
        server->put_playback(meet_stream(22));
        server->fail_next(SoundOp::record,
                          Error(ErrorKind::not_found, "pa_stream_connect_record", "No such entity"),
                          row.failures);
        auto source = make("org.example.Meet");
        auto format = source->start(writer());
        ASSERT_TRUE(format) << format.error().display();
        // No follower check from here on: the tap stays the one the start built.
        server->stall(SoundOp::playback_streams);
        ASSERT_EQ(server->open_records(), std::vector<std::uint64_t>{1});
        EXPECT_EQ(server->records().front().request.playback_stream == 22u, row.failures == 1);
        const auto log = server->call_log();
        EXPECT_EQ(std::count(log.begin(), log.end(), row.recorded), 1);
        // Past the moment a stream that never delivers stops holding the mix.
        ASSERT_TRUE(wait_until([&] { return clock->now().time_since_epoch() > 200ms; }));
        ASSERT_TRUE(server->deliver(1, std::vector<float>(960, 0.5f)));
        server->release();
        auto report = source->stop();
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->frames, 480u);  // a later rebuild carries them over
        EXPECT_TRUE(report->heard_audio);
    }
    EXPECT_TRUE(logged("kelo-system-audio: could not record playing stream 21"));
    EXPECT_TRUE(logged("kelo-system-audio: could not record org.example.Meet's playing streams"));
}

// The server ends the tap's only stream and the first rebuild fails: the
// follower tries again instead of leaving the rest of the track silent.
TEST_F(SourceTest, AKilledTapWhoseRebuildFailsIsRebuiltAtTheNextCheck) {
    auto source = make(std::nullopt);
    ASSERT_TRUE(source->start(writer()));
    server->fail_next(SoundOp::record,
                      Error(ErrorKind::unavailable, "pa_stream_connect_record", "Connection refused"), 1);
    ASSERT_TRUE(server->end(1));
    ASSERT_TRUE(wait_until([&] { return server->open_records() == std::vector<std::uint64_t>{2}; }));
    EXPECT_EQ(builds(), 3u);  // the first, the failed rebuild, the retry
    ASSERT_TRUE(server->deliver(2, std::vector<float>(960, 0.5f)));
    auto report = source->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 480u);
    EXPECT_TRUE(logged("kelo-system-audio: the sound server ended the tap's streams and the replacement"));
}

// A write that fails ends the track: the sink hears why, once, and the stop
// answers the same error.
TEST_F(SourceTest, AWriterThatFailsIsReportedToTheFailureSinkAndByTheStop) {
    struct FullDisk final : capture_model::TrackWriter {
        Expected<void, CoreError> set_format(std::uint32_t, std::uint16_t) override { return {}; }
        Expected<void, CoreError> write(std::span<const float>) override {
            return std::unexpected(CoreError::vault("write system.flac: No space left on device"));
        }
        Expected<std::uint32_t, CoreError> finish() override { return 0u; }
    };
    auto source = make(std::nullopt);
    std::mutex mu;
    std::vector<CoreError> told;
    source->set_failure_sink([&](const CoreError& e) {
        std::lock_guard lock(mu);
        told.push_back(e);
    });
    ASSERT_TRUE(source->start(std::make_unique<FullDisk>()));
    ASSERT_TRUE(server->deliver(1, std::vector<float>(960, 0.5f)));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mu);
        return !told.empty();
    }));
    ASSERT_TRUE(server->deliver(1, std::vector<float>(960, 0.5f)));
    const auto stopped = source->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), CoreError::vault("write system.flac: No space left on device"));
    std::lock_guard lock(mu);
    EXPECT_EQ(told, std::vector<CoreError>{stopped.error()});
}

TEST_F(SourceTest, AnApplicationWithNothingPlayingStartsOnTheWholeSystemAndNarrowsWhenItPlays) {
    auto source = make("org.example.Meet");
    ASSERT_TRUE(source->start(writer()));
    EXPECT_EQ(server->call_log().back(), "record speakers.monitor");
    EXPECT_TRUE(logged("kelo-system-audio: org.example.Meet has no audio playing yet"));
    server->put_playback(meet_stream(21));
    ASSERT_TRUE(wait_until([&] { return builds() == 2; }));
    EXPECT_EQ(server->records().back().request.playback_stream, 21u);
    ASSERT_TRUE(wait_until([&] { return server->open_records() == std::vector<std::uint64_t>{2}; }));
    // The set stays the same: no rebuild however many checks pass.
    const auto checks = server->calls(SoundOp::playback_streams);
    ASSERT_TRUE(wait_until([&] { return server->calls(SoundOp::playback_streams) >= checks + 3; }));
    EXPECT_EQ(builds(), 2u);
    // A new auxiliary stream of the application: rebuilt over both.
    server->put_playback(meet_stream(22, "org.example.Meet.Renderer"));
    ASSERT_TRUE(wait_until([&] { return builds() == 4; }));
    ASSERT_TRUE(server->deliver(3, std::vector<float>(96, 0.25f)));
    ASSERT_TRUE(server->deliver(4, std::vector<float>(96, 0.25f)));
    auto report = source->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 48u);
    EXPECT_TRUE(server->open_records().empty());
    EXPECT_TRUE(logged("kelo-system-audio: the client's audio moved 2 time(s) — the track spans 3 tap(s)"));
    EXPECT_TRUE(logged(
        "kelo-system-audio: org.example.Meet's audio moved — rebuilt the tap over 2 playing stream(s)"));
}

TEST_F(SourceTest, AFailedReplacementIsNotRetriedUntilTheSetChangesAgain) {
    server->put_playback(meet_stream(21));
    auto source = make("org.example.Meet");
    ASSERT_TRUE(source->start(writer()));
    // Neither of the two streams opens (one alone would still make a tap).
    server->fail_next(SoundOp::record,
                      Error(ErrorKind::permission_denied, "pa_stream_connect_record", "Access denied"), 2);
    server->put_playback(meet_stream(22));
    ASSERT_TRUE(wait_until([&] { return builds() == 3; }));
    const auto checks = server->calls(SoundOp::playback_streams);
    ASSERT_TRUE(wait_until([&] { return server->calls(SoundOp::playback_streams) >= checks + 3; }));
    EXPECT_EQ(builds(), 3u);
    server->put_playback(meet_stream(23));
    ASSERT_TRUE(wait_until([&] { return builds() == 6; }));
    ASSERT_TRUE(source->stop());
    EXPECT_TRUE(server->open_records().empty());
    EXPECT_TRUE(logged(
        "kelo-system-audio: org.example.Meet's audio moved but the replacement tap could not be built"));
}

TEST_F(SourceTest, AStopDuringARebuildRetiresTheReplacementAndLeavesNoStreamOpen) {
    server->put_playback(meet_stream(21));
    auto source = make("org.example.Meet");
    ASSERT_TRUE(source->start(writer()));
    server->stall(SoundOp::record);
    server->put_playback(meet_stream(22));
    ASSERT_TRUE(wait_until([&] { return server->stalled_calls() == 1; }));
    auto stopping = std::async(std::launch::async, [&] { return source->stop(); });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);  // it waits for the follower
    server->release();
    auto report = stopping.get();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(builds(), 3u);
    EXPECT_TRUE(server->open_records().empty());
}

TEST_F(SourceTest, AStreamTheServerEndsMidTrackLeavesSilenceAndANormalReport) {
    server->put_playback(meet_stream(21));
    auto source = make("org.example.Meet");
    ASSERT_TRUE(source->start(writer()));
    ASSERT_TRUE(server->deliver(1, std::vector<float>(960, 0.5f)));
    // Silence follows the data a quarter second later on the fast clock, so
    // the data alone may be seen only briefly.
    ASSERT_TRUE(wait_until([&] { return written->load() >= 960u; }));
    server->remove_playback(21);  // the player quits: its monitor stream ends
    ASSERT_TRUE(wait_until([&] { return written->load() > 960u + 48000u; }));  // over a second of silence
    auto report = source->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 480u);
    EXPECT_TRUE(report->heard_audio);
    EXPECT_EQ(builds(), 1u);  // nothing left to follow: the tap is kept
    EXPECT_TRUE(logged("kelo-system-audio: the sound server ended one of the tap's record streams"));
    EXPECT_TRUE(logged("kelo-system-audio: the tap stopped delivering 1 time(s)"));
}

TEST_F(SourceTest, AWholeSystemTrackFollowsTheDefaultOutput) {
    auto source = make(std::nullopt);
    ASSERT_TRUE(source->start(writer()));
    server->set_default_output(platform::DefaultOutput{"headset", "headset.monitor"});
    ASSERT_TRUE(wait_until([&] { return builds() == 2; }));
    const auto log = server->call_log();  // later checks may have added their queries
    EXPECT_EQ(std::count(log.begin(), log.end(), "record headset.monitor"), 1);
    ASSERT_TRUE(source->stop());
    EXPECT_TRUE(server->open_records().empty());
}

TEST_F(SourceTest, AFollowerThatCannotStartLeavesTheTrackRecordingItsScope) {
    config.spawn = [](const std::string& name, std::move_only_function<void()> body,
                      std::size_t stack) -> Result<NamedThread> {
        if (name == "kelo-sa-scope") return fail(Error::from_errno("spawn " + name + " thread", EAGAIN));
        return spawn_named_thread(name, std::move(body), stack);
    };
    server->put_playback(meet_stream(21));
    auto source = make("org.example.Meet");
    ASSERT_TRUE(source->start(writer()));
    EXPECT_TRUE(logged("kelo-system-audio: could not spawn kelo-system-audio-scope: "));
    ASSERT_TRUE(server->deliver(1, std::vector<float>(4, 0.25f)));
    auto report = source->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 2u);

    config.spawn = [](const std::string& name, std::move_only_function<void()>,
                      std::size_t) -> Result<NamedThread> {
        return fail(Error::from_errno("spawn " + name + " thread", EAGAIN));
    };
    auto unstarted = make(std::nullopt);
    EXPECT_EQ(unstarted->start(writer()).error().text().rfind("spawn system-audio writer: ", 0), 0u);
    EXPECT_TRUE(server->open_records().empty());
}

TEST_F(SourceTest, ReleasingARunningSourceStopsIt) {
    auto source = make(std::nullopt);
    source->set_channels(3);
    EXPECT_EQ(
        source->start(writer()).error(),
        CoreError::audio("a capture source declared 3 channel(s); kelo records mono and stereo tracks only"));
    EXPECT_TRUE(server->open_records().empty());
    source->set_channels(1);
    ASSERT_TRUE(source->start(writer()));
    source.reset();
    EXPECT_TRUE(server->open_records().empty());
}

}  // namespace
}  // namespace kelo::system_audio
