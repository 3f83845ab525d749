// System audio from a real sound server: the private PulseAudio server of the
// test services (see platform/tests/support/pulse_server.h), whose feeder
// plays a 441 Hz tone into kelo_test_sink, while paplay plays a 1 kHz tone
// there as a named application.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/tests/support/pulse_server.h"
#include "platform/tests/support/wait_until.h"
#include "system-audio/probe.h"
#include "system-audio/source.h"

// Checks system-audio capture end to end against a running PulseAudio server with real playback. A
// child paplay process plays a 1 kHz tone beside the server's own tone, the source under test
// records for a while, and the tests measure how strong each frequency is in the left channel.
// Samples travel from the source through an in-memory writer into a vector that the test also
// holds, which is read only after the source has stopped. The fixture connects to the server
// before each test, so every source and probe in a test shares one sound server object.
extern char** environ;

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;
using kelo::testing::PulseTestServer;

constexpr const char* kPlayerId = "org.kelo.TestPlayer";

class MemoryWriter final : public capture_model::TrackWriter {
public:
    explicit MemoryWriter(std::shared_ptr<std::vector<float>> out) : out_(std::move(out)) {}
    Expected<void, CoreError> set_format(std::uint32_t, std::uint16_t) override { return {}; }
    Expected<void, CoreError> write(std::span<const float> s) override {
        out_->insert(out_->end(), s.begin(), s.end());
        return {};
    }
    Expected<std::uint32_t, CoreError> finish() override {
        return static_cast<std::uint32_t>(out_->size() / 48);
    }

private:
    // Shared with the test because the writer itself is handed over to the source. Nothing here
    // locks, so read it only once stop() has returned.
    std::shared_ptr<std::vector<float>> out_;
};

// paplay of a 1 kHz mono WAV at 0.25 into the test sink, as kPlayerId.
class Player {
public:
    explicit Player(const std::string& server) {
        // The process id keeps parallel test runs apart, but two players alive in one process
        // would share this file.
        path_ =
            std::filesystem::temp_directory_path() / ("kelo-sa-tone-" + std::to_string(getpid()) + ".wav");
        write_wav(path_, 8);
        const std::string server_arg = "--server=" + server;
        const std::string file = path_.string();
        std::vector<std::string> args{"paplay",
                                      server_arg,
                                      "--device=kelo_test_sink",
                                      "--property=application.id=" + std::string(kPlayerId),
                                      "--property=application.name=Kelo Test Player",
                                      file};
        // These pointers lead into the strings of args, so args must stay unchanged and alive
        // until the spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Success means only that the process was started, not that sound is flowing;
        // player_plays() waits for that.
        ok_ = posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv.data(), environ) == 0;
    }
    ~Player() {
        // Without a started child pid_ is still 0, and kill(0, ...) would signal the test's whole
        // process group.
        if (ok_) {
            kill(pid_, SIGTERM);
            // Reaps the child, and makes sure it has exited before its file is removed.
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(path_);
    }
    bool ok() const { return ok_; }

private:
    static void write_wav(const std::filesystem::path& path, int seconds) {
        const std::uint32_t rate = 48000, n = rate * seconds;
        // Closed when the function returns, so the file is complete before paplay is spawned.
        std::ofstream f(path, std::ios::binary);
        // Both helpers write the host's byte order, while WAV is little-endian, so this relies on
        // a little-endian host.
        auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4);
        // Bytes that follow this field: 4 for WAVE, 24 for the format chunk, 8 for the data
        // header, then two per sample. Eight seconds make 384000 samples, so 768036.
        u32(36 + n * 2);
        f.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        f.write("data", 4);
        u32(n * 2);
        // One period is 48 samples. At i = 12 the sine is 1 and 0.25 * 32767 rounds to 8192; the
        // casts keep the bit pattern of negative samples.
        for (std::uint32_t i = 0; i < n; ++i)
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
                std::lround(0.25 * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate)))));
    }
    std::filesystem::path path_;
    pid_t pid_ = 0;
    bool ok_ = false;
};

class PulseSystemAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = PulseTestServer::get();
        // A fatal failure here makes GoogleTest skip the test body, so sound is never used unset.
        ASSERT_TRUE(server.ok()) << server.problem();
        address = server.address();
        auto connection = std::make_shared<platform::PulseConnection>(
            platform::PulseAudioOptions{address, 3000ms, "kelo-test"});
        sound = std::make_shared<platform::PulseSoundServer>(connection);
    }
    // Records a track for `length` and gives its left channel.
    std::vector<float> record(SystemAudioSource& source, std::chrono::milliseconds length) {
        auto samples = std::make_shared<std::vector<float>>();
        auto started = source.start(std::make_unique<MemoryWriter>(samples));
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(started) << started.error().display();
        std::this_thread::sleep_for(length);
        auto report = source.stop();
        EXPECT_TRUE(report) << report.error().display();
        std::vector<float> left;
        // Samples are interleaved, so the even ones are the left channel only if the caller chose
        // two channels.
        for (std::size_t i = 0; i < samples->size(); i += 2) left.push_back((*samples)[i]);
        return left;
    }
    bool player_plays() {
        return kelo::testing::wait_until(
            [&] {
                auto ids = clients::process_objects_for(*sound, {}, kPlayerId);
                // An error from the query counts as not playing yet, and is polled again until the
                // 5 s run out.
                return ids && !ids->empty();
            },
            5s);
    }

    std::string address;
    std::shared_ptr<platform::PulseSoundServer> sound;
};

TEST_F(PulseSystemAudioTest, TheWholeSystemHearsBothTonesAndThePlayersTrackOnlyItsOwn) {
    Player player(address);
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player_plays());

    SystemAudioConfig config;
    config.server = sound;
    SystemAudioSource whole(config);
    whole.set_channels(2);
    const auto everything = record(whole, 1500ms);
    // 1.5 s is nominally 72000 frames; the lower bound leaves room for a slow start.
    ASSERT_GT(everything.size(), 48000u);
    const std::size_t skip = 4800;  // the first 0.1 s, while the streams settle
    EXPECT_NEAR(kelo::testing::tone_amplitude(everything, skip, 1, 1000, 48000), 0.25, 0.05);
    EXPECT_NEAR(kelo::testing::tone_amplitude(everything, skip, 1, PulseTestServer::kToneHz, 48000), 0.5,
                0.07);

    SystemAudioSource scoped(config);
    scoped.set_channels(2);
    scoped.set_scope(std::string(kPlayerId));
    const auto own = record(scoped, 1500ms);
    ASSERT_GT(own.size(), 48000u);
    EXPECT_NEAR(kelo::testing::tone_amplitude(own, skip, 1, 1000, 48000), 0.25, 0.05);
    // The feeder still plays at about 0.5, so this limit shows it was kept out, not merely turned
    // down.
    EXPECT_LT(kelo::testing::tone_amplitude(own, skip, 1, PulseTestServer::kToneHz, 48000), 0.02);

    // The clock is a process-wide instance, hence the deleter that does nothing.
    auto apps = std::make_shared<clients::InstalledAppCache>(
        nullptr, std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
    SoundServerAppAudioProbe probe(sound, apps);
    EXPECT_EQ(probe.unavailable_reason(), std::nullopt);
    const std::vector<std::string> ids{kPlayerId};
    auto sampled = probe.sample(ids);
    ASSERT_TRUE(sampled) << sampled.error().display();
    EXPECT_EQ(sampled->front(), (AppActivity{kPlayerId, false, true}));
    auto listed = probe.list_applications();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const clients::AppEntry& e) {
        return e.id == kPlayerId && e.name == "Kelo Test Player" && e.using_audio;
    }));
}

TEST_F(PulseSystemAudioTest, ATrackStartedBeforeThePlayerNarrowsToIt) {
    SystemAudioConfig config;
    config.server = sound;
    SystemAudioSource scoped(config);
    scoped.set_channels(2);
    scoped.set_scope(std::string(kPlayerId));
    auto samples = std::make_shared<std::vector<float>>();
    // Nothing of the player exists yet, so the track begins on the whole system and may hold the
    // feeder's tone early on. record() doesn't fit because the player must start in mid-track.
    ASSERT_TRUE(scoped.start(std::make_unique<MemoryWriter>(samples)));
    Player player(address);
    ASSERT_TRUE(player.ok());
    std::this_thread::sleep_for(4000ms);
    auto report = scoped.stop();
    ASSERT_TRUE(report) << report.error().display();
    std::vector<float> left;
    for (std::size_t i = 0; i < samples->size(); i += 2) left.push_back((*samples)[i]);
    // The last second is the player's alone.
    ASSERT_GT(left.size(), 48000u * 3);
    // For a full 192000 frames this is 144000. The size check above also keeps the unsigned
    // subtraction from wrapping.
    const std::size_t last = left.size() - 48000;
    EXPECT_NEAR(kelo::testing::tone_amplitude(left, last, 1, 1000, 48000), 0.25, 0.05);
    EXPECT_LT(kelo::testing::tone_amplitude(left, last, 1, PulseTestServer::kToneHz, 48000), 0.02);
}

}  // namespace
}  // namespace kelo::system_audio
