// A track whose file stops taking samples in the middle of a capture (the
// disk is full): the real microphone track over the fake device layer, its
// writer giving out after three seconds. The user is told why at once, the
// stop measures the track from what its file holds, the session keeps the
// failure, and the export mix and the transcription's reader find the
// three seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/captures/events.h"
#include "app/captures/mixdown.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "support/capture_fixture.h"
#include "vault/tracks.h"
#include "vault/wav.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using capture_model::CaptureSessionState;
using nlohmann::json;

constexpr std::uint64_t kRoomFrames = 3 * 48000;  // three seconds of a 48 kHz mono track
const CoreError kDiskFull = CoreError::vault("write microphone track: No space left on device");

// Passes samples on until the room is used up, then fails every write as
// a full disk does; what it passed on stays in the real file.
class FillingDisk final : public capture_model::TrackWriter {
public:
    explicit FillingDisk(std::unique_ptr<capture_model::TrackWriter> inner) : inner_(std::move(inner)) {}
    Expected<void, CoreError> set_format(std::uint32_t rate, std::uint16_t channels) override {
        channels_ = std::max<std::uint16_t>(channels, 1);
        return inner_->set_format(rate, channels);
    }
    Expected<void, CoreError> write(std::span<const float> samples) override {
        const std::uint64_t frames = samples.size() / channels_;
        if (written_ + frames > kRoomFrames) return std::unexpected(kDiskFull);
        written_ += frames;
        return inner_->write(samples);
    }
    Expected<std::uint32_t, CoreError> finish() override { return inner_->finish(); }

private:
    std::unique_ptr<capture_model::TrackWriter> inner_;
    std::uint16_t channels_ = 1;
    std::uint64_t written_ = 0;
};

// The real source, handed the filling writer in place of the track's own.
class OnFillingDisk final : public capture_model::TrackSource {
public:
    explicit OnFillingDisk(std::unique_ptr<capture_model::TrackSource> inner) : inner_(std::move(inner)) {}
    bool records_system_output() const override { return inner_->records_system_output(); }
    capture_model::SourceCapabilities capabilities() const override { return inner_->capabilities(); }
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override {
        return inner_->start(std::make_unique<FillingDisk>(std::move(writer)));
    }
    Expected<capture_model::TrackReport, CoreError> stop() override { return inner_->stop(); }

private:
    std::unique_ptr<capture_model::TrackSource> inner_;
};

TEST(CapturesTrackFailure, AWriterThatFailsAfterThreeSecondsLeavesAThreeSecondTrackAndSaysWhy) {
    auto profile = testing::capture_profile("mic", {testing::mic_source()});
    testing::CaptureApp a({profile});
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    const auto mic = testing::add_desk_mic(*devices);
    auto desktop = std::make_shared<captures::DeviceSources>(devices);
    a.sources->make_mic = [&](const std::optional<std::string>& device, captures::SourceSinks sinks) {
        return std::make_unique<OnFillingDisk>(desktop->microphone(device, std::move(sinks)));
    };

    const std::string alert =
        json(captures::track_failure_alert(CaptureSource::Microphone, kDiskFull.display())).dump();
    auto alerted = [&] {
        for (const auto& e : a.named(captures::kAlertEvent))
            if (e.payload == alert) return true;
        return false;
    };
    std::string id;
    {
        testing::MicPump pump(devices, mic);
        auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
        ASSERT_TRUE(started) << started.error();
        id = *started->id;
        // Told while it records, not only at the stop.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!alerted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(alerted());
        std::this_thread::sleep_for(500ms);  // the microphone goes on delivering into nothing
        auto stopped = captures::end_capture(a.app);
        ASSERT_TRUE(stopped) << stopped.error();
    }
    a.state->finalizers->wait_for_none();

    // One alert that names the failure, and no word of a muted microphone.
    std::size_t failure_alerts = 0;
    for (const auto& e : a.named(captures::kAlertEvent)) {
        EXPECT_NE(json::parse(e.payload),
                  std::string(captures::silent_track_notice(CaptureSource::Microphone)));
        failure_alerts += e.payload == alert;
    }
    EXPECT_EQ(failure_alerts, 1u);
    EXPECT_NE(alert.find("No space left on device"), std::string::npos);

    const auto tracks = a.vault->list_tracks(id).value();
    ASSERT_EQ(tracks.size(), 1u);
    const auto& track = tracks[0];
    EXPECT_NEAR(static_cast<double>(track.duration_ms), 3000.0, 100.0);
    EXPECT_TRUE(track.heard_audio);
    const auto session = a.vault->get_capture_session(id).value().value();
    EXPECT_EQ(session.state, CaptureSessionState::Failed);
    ASSERT_TRUE(session.error);
    EXPECT_NE(session.error->find("the Microphone track stopped before the capture: " + kDiskFull.display()),
              std::string::npos)
        << *session.error;
    EXPECT_EQ(a.vault->get_recording(id).value()->recording.duration_ms,
              track.start_offset_ms + track.duration_ms);

    // The export mix carries the three seconds of tone.
    auto exported = captures::load_export_audio(*a.vault, id);
    ASSERT_TRUE(exported) << exported.error();
    const auto mix_path = a.dir.root / "mix.wav";
    ASSERT_TRUE(captures::mix_tracks_to_wav(a.dir.root, *exported, mix_path));
    std::ifstream in(mix_path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    auto mixed = vault::decode_wav(bytes);
    ASSERT_TRUE(mixed) << mixed.error().display();
    EXPECT_NEAR(static_cast<double>(mixed->size()), 48.0 * (track.start_offset_ms + track.duration_ms), 48.0);
    float loud = 0.0f;
    for (std::size_t i = 48000; i < std::min<std::size_t>(mixed->size(), 2 * 48000); ++i)
        loud = std::max(loud, std::fabs((*mixed)[i]));
    EXPECT_NEAR(loud, 0.5f, 0.1f);

    // What the transcription job reads of the track: the same three seconds.
    auto decoded = vault::opus::read_track(a.dir.root / track.audio_filepath, 16000);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_GE(decoded->samples.size(), 16u * 2900);
}

}  // namespace
}  // namespace kelo
