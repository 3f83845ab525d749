// The capture microphone track over the scripted device layer. A stepping
// clock holds the worker in each of its 8 ms sleeps until the test lets it
// go, so every turn of the loop happens exactly when the test says: the test
// delivers samples, releases one sleep, and finds the worker asleep again
// with those samples written.
#include "audio/capture/mic_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "core/tests/support/log_capture.h"
#include "platform/fake/fake_audio_devices.h"

namespace kelo::audio {
namespace {

using namespace std::chrono_literals;
using capture_model::TrackFormat;
using capture_model::TrackReport;
using capture_model::TrackWriter;
using platform::AudioDeviceId;
using platform::fake_microphone;
using platform::FakeAudioDevices;
using platform::FakeOp;
using platform::InputConfig;
using platform::SampleFormat;

// Time moves only in the worker's sleeps (8 ms each, released by the test)
// and when the test moves it while the worker sleeps. Once let run free (to
// stop the track) sleeps return at once and time stands still, so the turns
// before the worker sees the stop change nothing.
class StepClock final : public Clock {
public:
    // Takes the lock because the worker and the test thread both read the time while the test may
    // be moving it. Code that already holds mu_ must not call this, as the mutex is not recursive.
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    // A fixed offset plus the stepped time, so wall-clock values repeat from run to run and move
    // in step with now().
    std::int64_t unix_millis() const override { return 1'700'000'000'000 + ms(now()); }
    void sleep_for(Duration d) override {
        std::unique_lock lock(mu_);
        asleep_ = true;
        // Wakes a test blocked in wait_asleep(), which may have started waiting before the worker
        // got here.
        cv_.notify_all();
        cv_.wait(lock, [&] { return permits_ > 0 || free_; });
        // Permits come first even when the clock runs free, so a turn the test paid for still
        // moves time by `d`. Only a sleep ended by free_ alone leaves now_ as it was.
        if (permits_ > 0) {
            --permits_;
            now_ += d;
        }
        // Cleared under the same hold of the lock that took the permit. wait_asleep() therefore
        // can't see "asleep, no permits" between the last permit being used and the worker's next
        // sleep, which would let the test go on mid-turn.
        asleep_ = false;
        cv_.notify_all();
    }

    // Waits until the worker sleeps with no permit left.
    void wait_asleep() {
        std::unique_lock lock(mu_);
        // Both conditions are needed: just after turns() adds permits, asleep_ is still true from
        // the old sleep, and only the permit count shows that the worker has yet to move. The 10 s
        // limit is real time and turns a stuck worker into a failure instead of a hang. ASSERT
        // leaves this helper only; the calling test carries on.
        ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asleep_ && permits_ == 0; }))
            << "the worker never slept";
    }
    // Lets the worker through `n` sleeps and waits for it to sleep again.
    void turns(std::size_t n) {
        {
            std::lock_guard lock(mu_);
            // Each permit is worth one sleep, so with the worker's 8 ms sleeps turns(31) moves the
            // clock by 248 ms and runs the loop 31 times.
            permits_ += n;
        }
        // Notified after the inner block has released the lock, and before wait_asleep() takes it
        // again.
        cv_.notify_all();
        wait_asleep();
    }
    // Moves the clock while the worker sleeps: the next turn sees the time.
    void advance(Duration d) {
        // No notify: the sleeper waits for permits or free_, not for a time, so moving the clock
        // doesn't wake it.
        std::lock_guard lock(mu_);
        now_ += d;
    }
    // Sleeps wait for the test again.
    void hold() {
        std::lock_guard lock(mu_);
        // Needed before a track is started again, since stopping the previous one left free_ set
        // and the new worker would spin through its sleeps without moving time.
        free_ = false;
    }
    // Every sleep from now on returns at once (for stop and release).
    void run_free() {
        {
            std::lock_guard lock(mu_);
            free_ = true;
        }
        // Without this a worker already waiting would not notice free_, and a stop that waits for
        // it would never return.
        cv_.notify_all();
    }
    static std::int64_t ms(TimePoint t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    TimePoint now_{};
    std::size_t permits_ = 0;
    bool asleep_ = false;
    bool free_ = false;
};

// What a RecordingWriter saw; shared with the test after the writer is handed over.
struct WriterLog {
    // Guards the fields the worker changes through the writer. Tests read some fields directly,
    // which relies on the worker being asleep or ended at that moment.
    std::mutex mu;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> formats;
    std::vector<float> samples;
    // Counts accepted writes only; a refused one leaves it unchanged.
    std::size_t writes = 0;
    std::size_t largest_write = 0;
    int finishes = 0;
    bool wrote_after_finish = false;
    bool released = false;
    std::optional<CoreError> refuse_format;
    std::optional<std::size_t> fail_write;  // the index of the write that fails

    // Counts samples that are exactly 0. With the fixture's constant 0.5 signal these can only be
    // silence the track filled in, so the count divided by 48 is the filled time in ms at 48 kHz
    // mono.
    std::size_t zeros() {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), 0.0f));
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return samples.size();
    }
};

// Stands in for a track file. Everything it sees goes to the shared WriterLog, because the track
// owns the writer and may destroy it before the test looks.
class RecordingWriter final : public TrackWriter {
public:
    explicit RecordingWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
    ~RecordingWriter() override {
        std::lock_guard lock(log_->mu);
        // Lets a test check that the track let go of its writer, whether or not finish() was
        // called first.
        log_->released = true;
    }
    Expected<void, CoreError> set_format(std::uint32_t rate, std::uint16_t channels) override {
        std::lock_guard lock(log_->mu);
        // Refuses before recording the format, so `formats` lists accepted formats only.
        if (log_->refuse_format) return std::unexpected(*log_->refuse_format);
        log_->formats.emplace_back(rate, channels);
        rate_ = rate;
        return {};
    }
    Expected<void, CoreError> write(std::span<const float> samples) override {
        std::lock_guard lock(log_->mu);
        // An unset fail_write never equals a count. Once it matches, the count stops moving, so
        // every later write fails as well, like a disk that stays full.
        if (log_->fail_write == log_->writes)
            return std::unexpected(CoreError::vault("write track.ogg: disk full"));
        ++log_->writes;
        log_->largest_write = std::max(log_->largest_write, samples.size());
        // Sticky: one write after finish() keeps it true for the rest of the log's life.
        log_->wrote_after_finish = log_->wrote_after_finish || log_->finishes > 0;
        log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
        return {};
    }
    Expected<std::uint32_t, CoreError> finish() override {
        std::lock_guard lock(log_->mu);
        ++log_->finishes;
        // Duration in ms from the samples written, filled silence included: 48000 samples at 48000
        // Hz give 1000. Channels are not divided out, so it holds for mono tracks. The floor of 1
        // avoids dividing by zero when no format was set.
        return static_cast<std::uint32_t>(log_->samples.size() * 1000 / std::max<std::uint32_t>(rate_, 1));
    }

private:
    std::shared_ptr<WriterLog> log_;
    std::uint32_t rate_ = 0;
};

// Forwards to the scripted layer; a device's name can be scripted to read
// differently on its later reads (as a headset's does when it switches
// profiles). A scripted none forwards.
class RenamingLayer final : public platform::AudioDeviceLayer {
public:
    explicit RenamingLayer(std::shared_ptr<FakeAudioDevices> inner) : inner_(std::move(inner)) {}
    // Replaces the whole queue for `id`. Each read of the name uses up one entry; once the queue
    // is empty, reads go to the inner layer again.
    void script_names(AudioDeviceId id, std::deque<std::optional<std::string>> names) {
        std::lock_guard lock(mu_);
        names_[id] = std::move(names);
    }
    Result<std::vector<AudioDeviceId>> list_devices() override { return inner_->list_devices(); }
    bool supports_input(AudioDeviceId d) override { return inner_->supports_input(d); }
    Result<std::string> device_name(AudioDeviceId d) override {
        {
            std::lock_guard lock(mu_);
            // Creates an empty queue for a device that was never scripted, which then simply
            // forwards.
            auto& q = names_[d];
            if (!q.empty()) {
                auto next = q.front();
                q.pop_front();
                // An empty entry is used up but falls through to the real name. {nullopt, "X"}
                // thus gives the true name on the first read and "X" on the second.
                if (next) return *next;
            }
        }
        return inner_->device_name(d);
    }
    Result<AudioDeviceId> default_input_device() override { return inner_->default_input_device(); }
    Result<InputConfig> default_input_config(AudioDeviceId d) override {
        return inner_->default_input_config(d);
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(
        AudioDeviceId d, const InputConfig& c, bool watch, platform::InputDataCallback data,
        platform::StreamErrorCallback err) override {
        return inner_->build_input_stream(d, c, watch, std::move(data), std::move(err));
    }
    std::optional<platform::DeviceTransport> device_transport(AudioDeviceId d) override {
        return inner_->device_transport(d);
    }

private:
    std::shared_ptr<FakeAudioDevices> inner_;
    std::mutex mu_;
    std::map<AudioDeviceId, std::deque<std::optional<std::string>>> names_;
};

// Ignores position and rate and fills every channel of the frame with `v`, so expected peaks and
// levels are known exactly.
platform::FakeSignal constant(float v) {
    return [v](std::uint64_t, std::uint32_t, std::span<float> frame) {
        for (auto& x : frame) x = v;
    };
}

class MicTrackTest : public ::testing::Test {
protected:
    // Also called by hand from tests that loop over cases. Those put a new FakeAudioDevices in
    // fake_ first, since this adds a microphone to whatever fake_ holds and makes it the default.
    void SetUp() override {
        mic_ = fake_->add_device(fake_microphone("Desk Mic", {48000, 1, SampleFormat::F32}, constant(0.5f)));
        fake_->set_default_input(mic_);
    }
    void TearDown() override {
        // Must come before the reset: releasing a running track finishes it, which a worker held
        // in its sleep can't do. The reset must happen here too, because mu_ and the vectors the
        // callbacks use are declared after track_ and would be destroyed before it.
        clock_->run_free();
        track_.reset();
    }

    // Builds a track on the current clock_ and fake_, so a test that replaces either must do so
    // before calling this. Without `device` the track uses the default input; `layer` wraps the
    // fake when given. Any earlier track_ is released by the assignment.
    void make(std::optional<std::string> device = {},
              std::shared_ptr<platform::AudioDeviceLayer> layer = {}) {
        MicTrackConfig config;
        config.devices = layer ? layer : fake_;
        config.device = std::move(device);
        config.clock = clock_;
        config.on_silence = [this](bool sound) {
            // The worker calls this, so the test must not hold mu_ while it waits for the worker
            // to take a turn or to stop.
            std::lock_guard lock(mu_);
            silence_.push_back({sound, StepClock::ms(clock_->now())});
        };
        config.on_levels = [this](const std::array<float, kLevelBars>& levels) {
            std::lock_guard lock(mu_);
            // Keeps the last levels whose first or last bar is not zero, so later quiet turns
            // don't wipe them out. A NaN bar would also pass, which is what lets the NaN test
            // notice one.
            if (levels[0] != 0.0f || levels[100] != 0.0f) last_levels_ = levels;
            ++level_calls_;
        };
        track_ = std::make_unique<MicTrack>(std::move(config));
    }

    Expected<TrackFormat, CoreError> start(std::shared_ptr<WriterLog> log) {
        // Undoes the run_free() of an earlier stop(), so a second track in the same test is
        // stepped as well.
        clock_->hold();
        auto format = track_->start(std::make_unique<RecordingWriter>(std::move(log)));
        // Only a successful start leaves a worker that will sleep; after a failure this wait would
        // run into its time limit.
        if (format) clock_->wait_asleep();
        return format;
    }
    Expected<TrackFormat, CoreError> start() { return start(writer_); }

    // Delivers `per_second` samples a second for `ms` of clock time, in
    // turns of `turn_ms` (the worker's 8 ms sleep and the rest moved by hand).
    void deliver(std::uint32_t ms, std::uint64_t per_second, std::uint32_t turn_ms = 8) {
        // Amounts due are worked out from the start of the call, not added up per turn, so
        // rounding can't build up: 8 ms at 45600 a second is 364.8 samples, and turns of 364 and
        // 365 keep the total right.
        const std::uint64_t base = pumped_;
        // Whole turns only: a remainder of `ms` smaller than turn_ms is not delivered, so callers
        // pass multiples.
        for (std::uint64_t t = turn_ms; t <= ms; t += turn_ms) {
            const std::uint64_t due = base + t * per_second / 1000;
            // Pumped while the worker sleeps, so the samples are waiting when the turn released
            // below reads them.
            fake_->pump(mic_, static_cast<std::size_t>(due - pumped_));
            pumped_ = due;
            // The sleep itself adds the last 8 ms: a 100 ms turn is 92 ms moved here plus one
            // sleep. Long runs then need far fewer turns.
            if (turn_ms > 8) clock_->advance(std::chrono::milliseconds(turn_ms - 8));
            clock_->turns(1);
        }
    }
    // Time passes with no samples at all, which is a stall and not digital silence. `ms` should be
    // a multiple of 8, as the rest is cut off.
    void idle(std::uint32_t ms) { clock_->turns(ms / 8); }

    Expected<TrackReport, CoreError> stop() {
        // Has to come first: track_->stop() waits for the worker's result, and the worker may be
        // held in a sleep.
        clock_->run_free();
        return track_->stop();
    }

    // Returns a copy, so the caller can inspect it without holding mu_ against the worker.
    std::vector<std::pair<bool, std::int64_t>> silence_calls() {
        std::lock_guard lock(mu_);
        return silence_;
    }

    std::shared_ptr<FakeAudioDevices> fake_ = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
    std::shared_ptr<WriterLog> writer_ = std::make_shared<WriterLog>();
    AudioDeviceId mic_ = 0;
    std::unique_ptr<MicTrack> track_;
    std::uint64_t pumped_ = 0;
    std::mutex mu_;
    // Each call as {sound, clock time in ms}: false when silence is reported, true when sound
    // clears it.
    std::vector<std::pair<bool, std::int64_t>> silence_;
    std::optional<std::array<float, kLevelBars>> last_levels_;
    std::size_t level_calls_ = 0;
};

TEST_F(MicTrackTest, RecordsTheDeviceAtItsOwnRateAndReports) {
    make();
    EXPECT_FALSE(track_->records_system_output());
    const auto caps = track_->capabilities();
    EXPECT_EQ(caps.unavailable_reason, "this source records the local microphone, not the system's output");
    EXPECT_FALSE(caps.minimum_os);
    EXPECT_FALSE(caps.system_output || caps.exclude_self || caps.app_scope);
    EXPECT_EQ(track_->stop().error().display(), "audio capture failed: microphone capture is not running");

    auto format = start();
    ASSERT_TRUE(format) << format.error().display();
    EXPECT_EQ(*format, (TrackFormat{48000, 1}));
    EXPECT_EQ(writer_->formats, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{48000, 1}}));

    deliver(1000, 48000);
    {
        // Held in its own block so that it is released before stop(), during which the worker may
        // still call on_levels and need mu_.
        std::lock_guard lock(mu_);
        ASSERT_TRUE(last_levels_);
        EXPECT_NEAR(*std::max_element(last_levels_->begin(), last_levels_->end()), 0.5f, 0.01f);
        // 1000 ms in 8 ms turns is 125 turns, so levels come at least once a turn.
        EXPECT_GE(level_calls_, 125u);
    }
    auto report = stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->first_audio_ms, 8u);  // read after the first sleep
    EXPECT_EQ(report->frames, 48000u);
    EXPECT_EQ(report->dropped_frames, 0u);
    EXPECT_EQ(report->duration_ms, 1000u);
    EXPECT_TRUE(report->heard_audio);
    EXPECT_FALSE(report->rate_diverged);
    EXPECT_EQ(writer_->count(), 48000u);
    // One 8 ms turn brings 384 samples at 48 kHz, well under this limit; the tests that pump
    // thousands at once reach it.
    EXPECT_LE(writer_->largest_write, 4096u);
    EXPECT_EQ(writer_->finishes, 1);
    EXPECT_TRUE(writer_->released);
    EXPECT_EQ(fake_->open_streams(mic_), 0u);
    EXPECT_EQ(track_->stop().error().display(), "audio capture failed: microphone capture is not running");

    // A stopped track starts again as a new track with a new writer.
    auto second = std::make_shared<WriterLog>();
    ASSERT_TRUE(start(second));
    deliver(96, 48000);
    auto again = stop();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->frames, 4608u);
    EXPECT_EQ(second->finishes, 1);
}

TEST_F(MicTrackTest, SetUpFailuresReachTheCallerOnceAndReleaseEverything) {
    struct Case {
        std::string what;
        std::function<void(FakeAudioDevices&, WriterLog&, AudioDeviceId)> arrange;
        std::optional<std::string> device;
        std::string message;
    };
    // Each case breaks a different step of set-up: finding the default, finding a named device,
    // opening the stream, checking the rate, and giving the writer its format.
    const Case cases[] = {
        {"no default input",
         [](FakeAudioDevices& f, WriterLog&, AudioDeviceId) { f.set_default_input({}); },
         {},
         "audio capture failed: no default input device"},
        {"named device absent", [](FakeAudioDevices&, WriterLog&, AudioDeviceId) {}, "USB Mic",
         "audio capture failed: input device not found: USB Mic"},
        {"device lost during set-up",
         [](FakeAudioDevices& f, WriterLog&, AudioDeviceId) {
             f.fail_next(FakeOp::build_input_stream, Error(ErrorKind::unavailable, "device not available"));
         },
         {},
         "audio capture failed: build input stream: device not available"},
        {"0 Hz",
         [](FakeAudioDevices& f, WriterLog&, AudioDeviceId mic) {
             f.set_default_config(mic, {0, 1, SampleFormat::F32});
         },
         {},
         "audio capture failed: a capture source declared a sample rate of 0 Hz"},
        {"writer refuses the format",
         [](FakeAudioDevices&, WriterLog& w, AudioDeviceId) {
             w.refuse_format = CoreError::vault(
                 "mic.ogg was already given a track format; a track is written in one layout");
         },
         {},
         "audio capture failed: vault operation failed: mic.ogg was already given a track format; a track is written "
         "in one layout"},
    };
    for (const Case& c : cases) {
        fake_ = std::make_shared<FakeAudioDevices>();
        SetUp();
        auto log = std::make_shared<WriterLog>();
        c.arrange(*fake_, *log, mic_);
        make(c.device);
        // Calls the track directly instead of the fixture's start(), to keep hold of `log` and
        // because no worker should reach a sleep here.
        auto format = track_->start(std::make_unique<RecordingWriter>(log));
        ASSERT_FALSE(format) << c.what;
        // The kind is Audio even when the writer failed: its vault error is wrapped, so its text
        // follows the audio prefix in the message.
        EXPECT_EQ(format.error().kind(), CoreError::Kind::Audio) << c.what;
        EXPECT_EQ(format.error().display(), c.message) << c.what;
        // The worker has ended: the writer is released unfinished and no stream is open.
        EXPECT_TRUE(log->released) << c.what;
        EXPECT_EQ(log->finishes, 0) << c.what;
        EXPECT_EQ(fake_->open_streams(mic_), 0u) << c.what;
        EXPECT_EQ(track_->stop().error().display(),
                  "audio capture failed: microphone capture is not running");
    }
}

TEST_F(MicTrackTest, AStartWhileRunningReleasesItsWriterAndLeavesTheTrackAlone) {
    make();
    ASSERT_TRUE(start());
    auto other = std::make_shared<WriterLog>();
    auto refused = track_->start(std::make_unique<RecordingWriter>(other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "audio capture failed: microphone capture is already running");
    // The refused call still took ownership of the writer, and must drop it without giving it a
    // format.
    EXPECT_TRUE(other->released);
    EXPECT_TRUE(other->formats.empty());
    deliver(80, 48000);
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 3840u);
}

TEST_F(MicTrackTest, ShortGapsWriteNothingAndASecondGapIsFilledFromItsStart) {
    kelo::testing::LogCapture logs;
    make();
    ASSERT_TRUE(start());
    deliver(200, 48000);
    idle(200);  // 200 ms without samples: below the stall threshold
    EXPECT_EQ(writer_->zeros(), 0u);
    EXPECT_EQ(fake_->streams_built(mic_), 1u);

    deliver(200, 48000);
    // Last turn below the threshold: 248 ms is still only a pause, and one more 8 ms turn makes it
    // a stall.
    idle(248);
    EXPECT_EQ(writer_->zeros(), 0u);
    idle(8);  // 256 ms: the first fill covers the whole stall so far, and the stream is rebuilt
    EXPECT_EQ(writer_->zeros(), 256u * 48);
    EXPECT_EQ(fake_->streams_built(mic_), 2u);
    idle(744);  // the rest of the second
    EXPECT_EQ(writer_->zeros(), 1000u * 48);
    // Samples delivered in a turn are read at its end: the stall lasts one turn more.
    deliver(200, 48000);
    EXPECT_EQ(writer_->zeros(), 1008u * 48);
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 600u * 48);  // filled silence is not counted
    // 600 ms delivered plus 1008 ms filled; the report's frames count only the first part.
    EXPECT_EQ(writer_->count(), 1608u * 48);

    std::size_t nothing_lines = 0;
    for (const auto& m : logs.messages())
        nothing_lines += m.starts_with("kelo-audio: the capture microphone has delivered nothing for");
    EXPECT_EQ(nothing_lines, 1u);
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_audio::track] kelo-audio: the capture microphone's stream was rebuilt; capture resumed"));
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_audio::track] kelo-audio: the capture microphone stopped delivering 1 "
        "time(s) (longest 1.01 s) — 1.01 s of silence was written to hold the track's timeline"));
}

TEST_F(MicTrackTest, AnUnpluggedDeviceIsRebuiltThreeTimesThenTheTrackHoldsItsTimeline) {
    kelo::testing::LogCapture logs;
    make();
    ASSERT_TRUE(start());
    deliver(496, 48000);
    fake_->unplug(mic_);
    std::vector<std::uint64_t> attempts_at;  // ms of stall
    // A rebuild has to look the device up again, so a rise in list_devices calls marks an attempt.
    // The count is taken after the unplug to leave out calls made by the start.
    std::size_t seen = fake_->calls(FakeOp::list_devices);
    for (std::uint64_t stall = 8; stall <= 12'000; stall += 8) {
        clock_->turns(1);
        if (const std::size_t now = fake_->calls(FakeOp::list_devices); now != seen) {
            attempts_at.push_back(stall);
            seen = now;
        }
    }
    // The first attempt comes at the stall threshold and the next two 4000 ms apart.
    EXPECT_EQ(attempts_at, (std::vector<std::uint64_t>{256, 4256, 8256}));
    const std::string give_up =
        "ERROR kelo_audio::track] kelo-audio: the capture microphone has not come back after 3 rebuilds; it appears "
        "disconnected — the rest of this track will be silence, so everything already recorded keeps its place on "
        "the timeline";
    std::size_t give_ups = 0;
    for (const auto& l : logs.lines()) give_ups += l == give_up;
    EXPECT_EQ(give_ups, 1u);

    const std::int64_t wall_ms = StepClock::ms(clock_->now());  // the first samples stand for 0-8 ms
    auto report = stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->frames, 496u * 48);
    // 496 ms of sound and 12000 ms of stall: the written length must follow the clock to within
    // one turn, although only the 496 ms count as frames.
    EXPECT_NEAR(static_cast<double>(report->duration_ms), static_cast<double>(wall_ms), 8.0);
}

TEST_F(MicTrackTest, ARebuildAtAnotherRateIsAbandoned) {
    auto layer = std::make_shared<RenamingLayer>(fake_);
    make({}, layer);
    ASSERT_TRUE(start());
    deliver(96, 48000);
    // The microphone comes back as a device of the same name at 44.1 kHz
    // whose name reads differently once it is open.
    fake_->unplug(mic_);
    const AudioDeviceId back =
        fake_->add_device(fake_microphone("Desk Mic", {44100, 1, SampleFormat::F32}, constant(0.25f)));
    // The lookup reads the true name and so finds the device; the read after opening gets the
    // other one. The rebuild must be judged by the rate, whatever the name says by then.
    layer->script_names(back, {std::nullopt, "Desk Mic (headset)"});
    idle(256);
    EXPECT_EQ(fake_->streams_built(back), 1u);
    EXPECT_EQ(fake_->open_streams(back), 0u);  // released at once
    idle(96);
    // 256 ms up to the rebuild and 96 ms after it, all filled at the track's 48 samples per ms.
    // Sound taken from the 44.1 kHz stream would show up as 0.25 and lower this count.
    EXPECT_EQ(writer_->zeros(), 352u * 48);  // the track keeps its 48 kHz timeline
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 96u * 48);
}

TEST_F(MicTrackTest, RateWatchAllowsFivePercent) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> runs;  // ms at samples per second
        bool diverged;
    };
    // The limit is 5 % of 48000, or 2400: 45600 and 50400 sit on it and pass, while 45500 is 2500
    // off. Divergence needs 5 s in a row, which the last case never reaches because the good
    // second splits its two 4 s runs.
    const Case cases[] = {
        {{{7000, 45600}}, false},  // exactly 5 % slow
        {{{7000, 50400}}, false},  // exactly 5 % fast
        {{{6000, 45500}}, true},
        {{{4000, 45500}, {1000, 48000}, {4000, 45500}}, false},  // one good window starts the count again
    };
    for (const Case& c : cases) {
        kelo::testing::LogCapture logs;
        fake_ = std::make_shared<FakeAudioDevices>();
        SetUp();
        pumped_ = 0;
        clock_ = std::make_shared<StepClock>();
        make();
        ASSERT_TRUE(start(std::make_shared<WriterLog>()));
        // Turns of 100 ms give whole sample counts at these rates, such as 4550 at 45500 a second,
        // so each window measures the exact rate.
        for (auto [ms, rate] : c.runs) deliver(ms, rate, 100);
        auto report = stop();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->rate_diverged, c.diverged) << c.runs[0].second;
        std::size_t lines = 0;
        for (const auto& m : logs.messages())
            lines += m.starts_with("kelo-audio: the microphone has delivered ");
        EXPECT_EQ(lines, c.diverged ? 1u : 0u);
        if (c.diverged) {
            EXPECT_TRUE(logs.contains(
                "WARN  kelo_audio::track] kelo-audio: the microphone has delivered 45500 Hz for 5 s while its track "
                "is being written as 48000 Hz — this track's speed and pitch are wrong, so it will not be "
                "transcribed"));
        }
    }
}

TEST_F(MicTrackTest, SilenceIsReportedAfterFortyFiveSecondsBeforeSoundAndTwentyAfter) {
    make();
    ASSERT_TRUE(start());
    // Nothing ever delivered: no writes, no rebuild, told after 45 s.
    clock_->advance(44'000ms);
    clock_->turns(1);
    EXPECT_TRUE(silence_calls().empty());
    // 44000 + 8 + 984 + 8 = 45000, so the turn below lands exactly on the limit.
    clock_->advance(984ms);
    clock_->turns(1);
    EXPECT_EQ(silence_calls(), (std::vector<std::pair<bool, std::int64_t>>{{false, 45'000}}));
    EXPECT_EQ(writer_->count(), 0u);
    EXPECT_EQ(fake_->calls(FakeOp::list_devices), 0u);

    // Sound clears it; digital silence after sound is told after 20 s and
    // never causes a rebuild.
    deliver(8, 48000);
    const std::int64_t sound_at = StepClock::ms(clock_->now());
    EXPECT_EQ(silence_calls().back(), (std::pair<bool, std::int64_t>{true, sound_at}));
    // An empty signal still delivers samples, all of them zero. The stream is alive, so this is
    // silence to report but not a stall to rebuild.
    fake_->set_signal(mic_, {});
    const std::size_t zeros_before = writer_->zeros();
    // Stops 100 ms short of the 20 s, counted from the last sound; the next delivery reaches it.
    deliver(19'900, 48000, 100);
    EXPECT_EQ(silence_calls().size(), 2u);
    deliver(100, 48000, 100);
    EXPECT_EQ(silence_calls().size(), 3u);
    EXPECT_EQ(silence_calls().back(), (std::pair<bool, std::int64_t>{false, sound_at + 20'000}));
    EXPECT_EQ(fake_->calls(FakeOp::list_devices), 0u);
    EXPECT_EQ(writer_->zeros() - zeros_before, 20'000u * 48);
    fake_->set_signal(mic_, constant(0.1f));
    deliver(8, 48000);
    EXPECT_EQ(silence_calls().back().first, true);
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->first_audio_ms, 45'008u);
}

TEST_F(MicTrackTest, NaNSamplesAreNeitherPeakNorHeardAudio) {
    make();
    fake_->set_signal(mic_, constant(std::numeric_limits<float>::quiet_NaN()));
    ASSERT_TRUE(start());
    deliver(96, 48000);
    {
        std::lock_guard lock(mu_);
        // NaN input must leave the bars at zero, or the fixture's callback would have stored them.
        // The frames are still written and counted, as the report below shows.
        EXPECT_FALSE(last_levels_);
    }
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->heard_audio);
    EXPECT_EQ(report->frames, 4608u);
}

TEST_F(MicTrackTest, OneSampleReadGivesOneHundredAndOneEqualLevels) {
    make();
    fake_->set_signal(mic_, constant(-0.25f));
    ASSERT_TRUE(start());
    fake_->pump(mic_, 1);
    clock_->turns(1);
    // Held to the end of the body, which is fine because the worker is asleep; it is released
    // before TearDown lets the worker run again.
    std::lock_guard lock(mu_);
    ASSERT_TRUE(last_levels_);
    // The single sample fills every bar, and as a magnitude: -0.25 reads 0.25.
    for (float v : *last_levels_) EXPECT_EQ(v, 0.25f);
}

TEST_F(MicTrackTest, StopWritesWhatIsLeftInTheRingBeforeFinishing) {
    make();
    ASSERT_TRUE(start());
    deliver(40, 48000);
    fake_->pump(mic_, 9000);  // still in the ring when stop is called
    auto report = stop();
    ASSERT_TRUE(report);
    // 1920 + 9000 = 10920. At no more than 4096 samples a write, the rest takes at least three
    // writes after the stop was asked for.
    EXPECT_EQ(report->frames, 40u * 48 + 9000);
    EXPECT_EQ(writer_->count(), 40u * 48 + 9000);
    EXPECT_FALSE(writer_->wrote_after_finish);
    EXPECT_EQ(writer_->finishes, 1);
}

TEST_F(MicTrackTest, AWriterFailingMidTrackEndsIt) {
    // The index counts from 0, so writes 0 to 2 succeed and take 12288 of the 20000 samples.
    writer_->fail_write = 3;
    make();
    ASSERT_TRUE(start());
    fake_->pump(mic_, 20000);  // read in 4096-sample pieces: the fourth write fails
    auto report = stop();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), "vault operation failed: write track.ogg: disk full");
    // A track that failed is not finished, and the write error itself, not an audio wrapper, is
    // what stop() returns.
    EXPECT_EQ(writer_->finishes, 0);
    EXPECT_TRUE(writer_->released);
    EXPECT_EQ(fake_->open_streams(mic_), 0u);
}

TEST_F(MicTrackTest, ReleasingARunningTrackFinishesIt) {
    make();
    ASSERT_TRUE(start());
    deliver(40, 48000);
    // There is no stop() here: the reset alone has to end the worker and finish the writer, so the
    // sleeps must return first.
    clock_->run_free();
    track_.reset();
    EXPECT_EQ(writer_->finishes, 1);
    EXPECT_EQ(writer_->count(), 40u * 48);
    EXPECT_EQ(fake_->open_streams(mic_), 0u);
}

TEST_F(MicTrackTest, StreamErrorsAreLoggedOncePerTurnAndChangeNothing) {
    kelo::testing::LogCapture logs;
    make("Desk Mic");
    ASSERT_TRUE(start());
    deliver(40, 48000);
    fake_->raise_stream_error(mic_, "overrun");
    // Both errors arrive within one sleep, so the worker finds them together in its next turn and
    // logs one line.
    fake_->raise_stream_error(mic_, "overrun");
    deliver(40, 48000);
    auto report = stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 80u * 48);
    std::size_t lines = 0;
    for (const auto& l : logs.lines())
        lines +=
            l ==
            "WARN  kelo_audio::track] kelo-audio: the capture microphone stream errored; capture continues";
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace kelo::audio
