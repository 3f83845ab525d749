// A capture from start to queued transcription: the real microphone track
// over the fake device layer (a 440 Hz sine) and the real system-audio source
// over the fake sound server, whose output monitor plays a 1 kHz stereo sine
// in real time, under a "Microphone + system audio" profile with lossless
// quality, recorded for three seconds, stopped and finalised; then the
// archive files are read back and checked with the codecs' own tools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/captures/events.h"
#include "app/captures/finalize.h"
#include "app/captures/sound_server_sources.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "app/jobs/queue.h"
#include "core/channel_mix/average.h"
#include "platform/fake/fake_sound_server.h"
#include "support/capture_fixture.h"

namespace kelo {
namespace {

using nlohmann::json;

// The sine's frequency from the zero crossings of the middle second.
double dominant_hz(const vault::DecodedTrack& track) {
    const auto mono = channel_mix::average_to_mono(track.samples, track.channels);
    if (mono.size() < 32000) return 0.0;
    const std::size_t begin = mono.size() / 2 - 8000, end = begin + 16000;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i)
        if ((mono[i - 1] < 0.0f) != (mono[i] < 0.0f)) ++crossings;
    return crossings / 2.0;
}

// Plays a 1 kHz stereo sine at half scale into every record stream the fake
// sound server has open, 10 ms at a time, as fast as time passes.
class OutputPump {
public:
    explicit OutputPump(std::shared_ptr<platform::FakeSoundServer> server)
        : server_(std::move(server)), thread_([this] { run(); }) {}
    ~OutputPump() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        const auto begin = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        std::vector<float> chunk;
        while (!stop_) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * 48000.0);
            for (; sent + 480 <= due; sent += 480) {
                chunk.clear();
                for (std::uint64_t i = sent; i < sent + 480; ++i) {
                    const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
                    chunk.push_back(v);
                    chunk.push_back(v);
                }
                for (auto record : server_->open_records()) server_->deliver(record, chunk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<platform::FakeSoundServer> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(CapturesEndToEnd, AMicrophoneAndSystemAudioCaptureIsRecordedStoppedAndQueued) {
    auto profile = testing::capture_profile(
        "microphone-system-audio", {testing::mic_source(), testing::system_source(ArchiveQuality::Lossless)});
    profile.name = "Microphone + system audio";
    testing::CaptureApp a({profile});
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    const auto mic = testing::add_desk_mic(*devices);
    auto desktop = std::make_shared<captures::DeviceSources>(devices);
    a.sources->make_mic = [&](const std::optional<std::string>& device, captures::SourceSinks sinks) {
        return desktop->microphone(device, std::move(sinks));
    };
    auto server = std::make_shared<platform::FakeSoundServer>();
    server->set_default_output(platform::DefaultOutput{"speakers", "speakers.monitor"});
    captures::record_output_through(*desktop, server, nullptr);
    a.sources->make_system = [&](captures::SystemAudioRequest r) {
        return desktop->system_audio(std::move(r));
    };
    auto meter = testing::MeterWindows::install(a.app);

    std::string id;
    const auto began = std::chrono::steady_clock::now();
    {
        testing::MicPump pump(devices, mic);
        OutputPump output(server);
        auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
        ASSERT_TRUE(started) << started.error();
        id = *started->id;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto stopped = captures::end_capture(a.app);
        ASSERT_TRUE(stopped) << stopped.error();
    }
    const double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    a.state->finalizers->wait_for_none();

    const auto session = a.vault->get_capture_session(id).value().value();
    EXPECT_EQ(session.state, capture_model::CaptureSessionState::Complete);
    EXPECT_EQ(session.trigger, capture_model::CaptureTrigger::Manual);
    const auto tracks = a.vault->list_tracks(id).value();
    ASSERT_EQ(tracks.size(), 2u);
    const std::pair<vault::ArchiveFormat, double> expected[] = {{vault::ArchiveFormat::OggOpus, 440.0},
                                                                {vault::ArchiveFormat::Flac, 1000.0}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& t = tracks[i];
        SCOPED_TRACE(t.audio_filepath);
        EXPECT_EQ(t.archive_format, expected[i].first);
        // Three seconds, and no more than the start and the stop took around them.
        EXPECT_GE(t.duration_ms, 2900u);
        EXPECT_LE(static_cast<double>(t.duration_ms), took_ms + 50.0);
        EXPECT_TRUE(t.heard_audio);
        const auto cached = a.vault->read_peaks(t.id).value();
        ASSERT_TRUE(cached);
        const auto peaks = captures::parse_peaks_cache(*cached);
        ASSERT_TRUE(peaks);
        EXPECT_EQ(peaks->size(), 800u);
        EXPECT_NEAR(*std::max_element(peaks->begin(), peaks->end()), 0.5f, 0.1f);

        const auto path = a.dir.root / t.audio_filepath;
        auto decoded = t.archive_format == vault::ArchiveFormat::Flac ? vault::flac::read_track(path, 16000)
                                                                      : vault::opus::read_track(path, 16000);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(decoded->channels, t.archive_format == vault::ArchiveFormat::Flac ? 2 : 1);
        EXPECT_NEAR(dominant_hz(*decoded), expected[i].second, expected[i].second * 0.02);
        if (t.archive_format == vault::ArchiveFormat::Flac)
            EXPECT_EQ(run("flac -t -s '" + path.string() + "'"), 0);
        else
            EXPECT_EQ(run("opusinfo '" + path.string() + "'"), 0);
    }
    EXPECT_EQ(a.vault->get_recording(id).value()->recording.duration_ms,
              std::max(tracks[0].start_offset_ms + tracks[0].duration_ms,
                       tracks[1].start_offset_ms + tracks[1].duration_ms));

    const auto jobs = a.vault->list_jobs().value();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, jobs::JobKind::TranscribeCapture);
    EXPECT_EQ(jobs[0].recording_id, id);
    ASSERT_EQ(a.named(jobs::kJobEvent).size(), 1u);
    EXPECT_EQ(json::parse(a.named(jobs::kJobEvent)[0].payload)["state"], "queued");

    // The start's status, the indicator's ticks with the capture's id, the
    // stop's idle status, then each live warning cleared; both tracks heard.
    const auto names = a.event_names();
    const auto statuses = a.named(captures::kStatusEvent);
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(json::parse(statuses.front().payload),
              json::parse(captures::CaptureStatus{id, 0, std::nullopt}.json()));
    for (std::size_t i = 1; i + 1 < statuses.size(); ++i)
        EXPECT_EQ(json::parse(statuses[i].payload)["id"], id);
    EXPECT_EQ(statuses.back().payload, captures::CaptureStatus::idle().json());
    std::vector<std::string> tail(names.end() - 3, names.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"capture-status", "capture-alert-cleared", "capture-alert-cleared"}));
    EXPECT_EQ(std::count(names.begin(), names.end(), "capture-alert"), 0);

    // The meter sent the sources' levels to the main window.
    const auto levels = meter->named("main-live-meter");
    ASSERT_GT(levels.size(), 20u);
    EXPECT_EQ(levels.back().payload["kind"], "capture");
    EXPECT_EQ(a.tray->menu().title, std::nullopt);
    EXPECT_EQ(a.settings->snapshot().captures.last_profile_id, "microphone-system-audio");
}

}  // namespace
}  // namespace kelo
