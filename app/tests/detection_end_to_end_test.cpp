// Call detection from the sound server's streams to a capture: the real
// application-audio probe over the fake sound server, the capture
// controller, the detected-audio notifications on the recording double, and
// the settings save, ticked at chosen times.
#include <gtest/gtest.h>

#include "platform/fake/fake_sound_server.h"
#include "support/detection_fixture.h"

namespace kelo {
namespace {

using detection::WatchPhase;
using testing::DetectionApp;
using testing::watching;

// Runs call detection as a whole, from a playback stream on the fake sound server to a running
// capture. SoundWorld starts and stops the stream, the real probe turns it into app activity, and
// each tick lets the detector act on that at a time the test picks. No real time passes, so the
// thresholds can be checked to the tick. Where work is queued outside a tick, as by an answer or a
// settings save, settle has to run before the result is read.
constexpr const char* kZoom = "us.zoom.xos";

// The probe holds the same server and app catalog as the test, so play and stop are seen at the
// next tick. The members are built in this order because the probe's initializer uses the two
// above it.
struct SoundWorld {
    std::shared_ptr<platform::FakeSoundServer> server = std::make_shared<platform::FakeSoundServer>();
    std::shared_ptr<platform::FakeAppCatalog> catalog = std::make_shared<platform::FakeAppCatalog>(
        std::vector<platform::DesktopApp>{{kZoom, "Zoom", "zoom"}});
    std::shared_ptr<system_audio::SoundServerAppAudioProbe> probe =
        std::make_shared<system_audio::SoundServerAppAudioProbe>(
            server, std::make_shared<system_audio::clients::InstalledAppCache>(
                        catalog, std::make_shared<ManualClock>()));

    // Gives the server a default output with a monitor source before any stream is played.
    SoundWorld() { server->set_default_output(platform::DefaultOutput{"sink", "sink.monitor"}); }
    void play() {
        platform::PlaybackStream s;
        s.index = 7;
        s.client.app_id = kZoom;
        s.client.app_name = "Zoom";
        server->put_playback(s);
    }
    // Must name the index given in play.
    void stop() { server->remove_playback(7); }
};

// Ticks once a second from `from` to `to` inclusive.
void tick_through(DetectionApp& a, std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t <= to; t += 1000) a.tick(t);
}

TEST(DetectionEndToEnd, AnAutoRecordAppIsCapturedWhileItPlaysAndStoppedAfterItsQuietTime) {
    SoundWorld world;
    DetectionApp a({watching("meet", {{kZoom, ClientPolicy::AutoRecord}}, 5000)}, world.probe);
    world.play();
    tick_through(a, 0, 1000);
    // One second of playing is not enough; the capture starts at t = 2000.
    EXPECT_FALSE(a.state->status());
    a.tick(2000);
    ASSERT_TRUE(a.state->status());
    {
        // The running capture is shared state, so it is read under its mutex; the block ends the
        // lock before the next tick needs it.
        std::lock_guard lock(a.state->mutex);
        EXPECT_EQ(a.state->running->session.trigger, capture_model::CaptureTrigger::Detected);
        EXPECT_EQ(a.state->running->session.profile_id, "meet");
    }
    {
        std::lock_guard lock(a.sources->mu);
        ASSERT_EQ(a.sources->system_requests.size(), 1u);
        // The capture is limited to the detected app and does not take in everything the computer
        // plays.
        EXPECT_EQ(a.sources->system_requests[0].scope_app, kZoom);
    }
    world.stop();
    tick_through(a, 3000, 7000);
    EXPECT_TRUE(a.state->status());  // 4000 ms of quiet
    // Quiet counts from the first silent tick at 3000, so the profile's 5000 ms are reached at
    // 8000 and not at 7000.
    a.tick(8000);
    EXPECT_FALSE(a.state->status());
    EXPECT_TRUE(a.notes->shown().empty());
}

TEST(DetectionEndToEnd, UnderAskTheNotificationsRecordStartsTheCapture) {
    SoundWorld world;
    DetectionApp a({watching("meet", {{kZoom, ClientPolicy::Ask}}, 5000)}, world.probe);
    world.play();
    tick_through(a, 0, 2000);
    ASSERT_EQ(a.notes->shown().size(), 1u);
    EXPECT_EQ(a.notes->shown()[0].title, "Record Zoom with Profile meet?");
    EXPECT_FALSE(a.state->status());
    // The identifier carries the prompt's generation, 1 for the first prompt, so an answer fits
    // only the prompt it was shown for.
    ASSERT_TRUE(a.notes->answer({a.identifier(1, kZoom), "kelo.detected-audio.record"}));
    a.settle();
    ASSERT_TRUE(a.state->status());
    EXPECT_TRUE(a.notes->shown().empty());  // withdrawn by the answer
    EXPECT_EQ(a.watch(kZoom).phase, WatchPhase::Recording);
}

TEST(DetectionEndToEnd, ASettingsSaveDuringADetectedCaptureKeepsItsAutomaticStop) {
    SoundWorld world;
    DetectionApp a({watching("meet", {{kZoom, ClientPolicy::AutoRecord}}, 5000)}, world.probe);
    world.play();
    tick_through(a, 0, 2000);
    ASSERT_TRUE(a.state->status());

    // What the settings save hands call detection.
    std::vector<CaptureProfile> saved = {watching("meet", {{kZoom, ClientPolicy::AutoRecord}}, 5000)};
    // A changed name makes the saved profile differ from the one the capture was started with,
    // while its id stays the same.
    saved[0].name = "Renamed";
    detection::replace_profiles(a.app, saved);
    a.settle();
    EXPECT_EQ(a.watch(kZoom).phase, WatchPhase::Recording);

    world.stop();
    // Silent from 3000 to 8000, the full 5000 ms: the stop still works after the profiles were
    // replaced.
    tick_through(a, 3000, 8000);
    EXPECT_FALSE(a.state->status());
}

}  // namespace
}  // namespace kelo
