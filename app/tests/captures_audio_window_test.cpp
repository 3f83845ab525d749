// The playback window: five-minute windows over a twelve-minute capture, a
// start past the end, the 44-byte header byte for byte, channels and the soft
// limit, an undecodable or missing track, the window's samples against a
// decode of the whole file, and a request that reads no more than its window.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "app/captures/audio_window.h"
#include "support/capture_commands_fixture.h"
#include "support/log_capture.h"
#include "vault/track_reader.h"

namespace kelo {
namespace {

using nlohmann::json;
using testing::CaptureCommandsApp;
using testing::failure;

struct Window {
    std::uint32_t start_ms = 0, length_ms = 0;
    std::vector<std::uint8_t> wav;
    std::uint16_t channels() const { return static_cast<std::uint16_t>(wav[22] | wav[23] << 8); }
    std::int16_t sample(std::size_t i) const {
        return static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    }
    std::vector<std::int16_t> samples() const {
        std::vector<std::int16_t> out;
        for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
            out.push_back(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8));
        return out;
    }
};

// The answer's Base64 text is taken out by hand: a JSON reader takes long
// over five minutes of audio.
Window parse(const std::string& answer) {
    constexpr std::string_view head = R"({"wav_base64":")";
    EXPECT_EQ(answer.substr(0, head.size()), head);
    const auto end = answer.find('"', head.size());
    if (end == std::string::npos) return {};
    const json rest = json::parse("{" + answer.substr(end + 2));
    EXPECT_EQ(rest.size(), 2u);
    Window w;
    w.start_ms = rest["window_start_ms"];
    w.length_ms = rest["window_ms"];
    w.wav = testing::from_base64(std::string_view(answer).substr(head.size(), end - head.size()));
    EXPECT_FALSE(w.wav.empty());
    return w;
}

std::int16_t pcm(float x) {
    return static_cast<std::int16_t>(std::trunc(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

// A track that yields `frames` frames of `value` from wherever it is
// opened, recording where that was and how much was read.
class ConstantTrack final : public vault::TrackBlocks {
public:
    ConstantTrack(std::uint16_t channels, std::uint64_t left, float value, std::uint64_t* read_total)
        : channels_(channels), left_(left), value_(value), read_total_(read_total) {}
    std::uint16_t channels() const override { return channels_; }
    std::span<const float> read(std::size_t max_frames) override {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max_frames, left_));
        left_ -= n;
        *read_total_ += n;
        block_.assign(n * channels_, value_);
        return block_;
    }

private:
    std::uint16_t channels_;
    std::uint64_t left_;
    float value_;
    std::uint64_t* read_total_;
    std::vector<float> block_;
};

class AudioWindowTest : public ::testing::Test {
protected:
    std::pair<bool, std::string> ask(const std::string& capture, std::uint32_t start,
                                     std::optional<std::string> track = std::nullopt) {
        json args = {{"id", capture}, {"startMs", start}};
        if (track) args["trackId"] = *track;
        return a.answer("get_capture_audio", args);
    }
    Window window(const std::string& capture, std::uint32_t start,
                  std::optional<std::string> track = std::nullopt) {
        auto [ok, text] = ask(capture, start, std::move(track));
        EXPECT_TRUE(ok) << text;
        return ok ? parse(text) : Window{};
    }
    // Every track yields `value` for as long as its row says, from where it is opened.
    captures::WindowTrackOpener constant(float value) {
        return [this, value](const vault::AudioTrack& t, const std::filesystem::path&,
                             std::uint64_t from) -> vault::VaultResult<std::unique_ptr<vault::TrackBlocks>> {
            opened_from.push_back(from);
            const std::uint64_t frames = 48ull * t.duration_ms;
            return std::make_unique<ConstantTrack>(t.channels, frames - std::min(from, frames), value,
                                                   &frames_read);
        };
    }
    Window direct(const std::string& capture, std::uint32_t start, const captures::WindowTrackOpener& open,
                  std::optional<std::string> track = std::nullopt) {
        auto answer = captures::get_capture_audio(*a.capture.slot, capture, track, start, open);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? parse(*answer) : Window{};
    }
    void touch(const vault::AudioTrack& t) { std::ofstream(a.vault->root() / t.audio_filepath) << "x"; }

    CaptureCommandsApp a;
    std::vector<std::uint64_t> opened_from;
    std::uint64_t frames_read = 0;
};

TEST_F(AudioWindowTest, TwelveMinutesComeInFiveMinuteWindowsAndAStartPastTheEndIsEmpty) {
    const std::string id = a.add_capture();
    const auto t = a.add_track(id, CaptureSource::Microphone, 0, 720'000);
    touch(t);
    struct Case {
        std::uint32_t start, window_start, window_ms;
    };
    for (const Case& c :
         {Case{0, 0, 300'000}, Case{300'000, 300'000, 300'000}, Case{600'000, 600'000, 120'000},
          Case{720'000, 720'000, 0}, Case{4'294'967'295u, 720'000, 0}}) {
        opened_from.clear();
        frames_read = 0;
        const Window w = direct(id, c.start, constant(0.25f));
        EXPECT_EQ(w.start_ms, c.window_start) << c.start;
        EXPECT_EQ(w.length_ms, c.window_ms) << c.start;
        EXPECT_EQ(w.wav.size(), 44u + 2u * 48u * c.window_ms) << c.start;
        // Only the window is read, from the window's first frame.
        EXPECT_EQ(frames_read, 48ull * c.window_ms);
        if (c.window_ms > 0) {
            EXPECT_EQ(opened_from, std::vector<std::uint64_t>{48ull * c.start});
            EXPECT_EQ(w.sample(0), pcm(0.25f));
            EXPECT_EQ(w.sample(48ull * c.window_ms - 1), pcm(0.25f));
        } else {
            EXPECT_TRUE(opened_from.empty());
        }
    }
}

TEST_F(AudioWindowTest, TheHeaderByteForByte) {
    const std::string id = a.add_capture();
    const auto t = a.add_track(id, CaptureSource::Microphone, 0, 1);
    touch(t);
    const Window w = direct(id, 0, constant(-0.5f));
    const std::vector<std::uint8_t> header = {
        'R',  'I',  'F', 'F', 132,  0,    0,    0, 'W', 'A', 'V', 'E',  //
        'f',  'm',  't', ' ', 16,   0,    0,    0, 1,   0,   1,   0,    // PCM, one channel
        0x80, 0xbb, 0,   0,   0x00, 0x77, 0x01, 0,                      // 48000 Hz, 96000 bytes/s
        2,    0,    16,  0,                                             // block align 2, 16 bits
        'd',  'a',  't', 'a', 96,   0,    0,    0};
    ASSERT_EQ(w.wav.size(), 44u + 96u);
    EXPECT_EQ(std::vector<std::uint8_t>(w.wav.begin(), w.wav.begin() + 44), header);
    EXPECT_EQ(w.samples(), std::vector<std::int16_t>(48, -16383));
    EXPECT_EQ(captures::wav16_bytes(std::vector<float>{1.5f, -1.5f, NAN, 0.9f}, 2).size(), 52u);
    const auto clamped = captures::wav16_bytes(std::vector<float>{1.5f, -1.5f, NAN, 0.9f}, 2);
    EXPECT_EQ(clamped[22], 2);
    EXPECT_EQ(clamped[28] | clamped[29] << 8 | clamped[30] << 16, 192000);
    const std::vector<std::uint8_t> data(clamped.begin() + 44, clamped.end());
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0xff, 0x7f, 0x01, 0x80, 0, 0, 0x32,
                                               0x73}));  // 32767, -32767, 0, 29490
}

TEST_F(AudioWindowTest, ChannelsAndTheSoftLimit) {
    // A mono microphone and a stereo system track: a stereo window, the
    // microphone spread onto both channels.
    const std::string id = a.add_capture();
    std::vector<float> mic_samples(4800, 0.25f);
    std::vector<float> system_samples;
    for (int i = 0; i < 4800; ++i) system_samples.insert(system_samples.end(), {0.125f, -0.125f});
    a.add_track(id, CaptureSource::Microphone, 0, 100, 1, &mic_samples);
    a.add_track(id, CaptureSource::SystemOutput, 0, 100, 2, &system_samples);
    Window w = window(id, 0);
    EXPECT_EQ(w.channels(), 2);
    auto s = w.samples();
    ASSERT_EQ(s.size(), 2u * 4800u);
    EXPECT_NEAR(s[0], pcm(0.375f), 1);
    EXPECT_NEAR(s[1], pcm(0.125f), 1);
    EXPECT_NEAR(s[2 * 4799], pcm(0.375f), 1);

    // Two tracks summing to 1.2 are bent to about 0.987; one track at 1.2 is only clamped.
    const std::string loud = a.add_capture();
    const auto one = a.add_track(loud, CaptureSource::Microphone, 0, 10);
    const auto other = a.add_track(loud, CaptureSource::SystemOutput, 0, 10);
    touch(one);
    touch(other);
    w = direct(loud, 0, constant(0.6f));
    const double bent = 0.75 + 0.25 * std::tanh(4.0 * 0.45);
    EXPECT_NEAR(bent, 0.987, 0.001);
    for (auto v : w.samples()) ASSERT_NEAR(v, bent * 32767, 2);
    w = direct(loud, 0, constant(1.2f), one.id);
    for (auto v : w.samples()) ASSERT_EQ(v, 32767);
    // Below the knee nothing changes, even with two tracks.
    w = direct(loud, 0, constant(0.3f));
    for (auto v : w.samples()) ASSERT_EQ(v, pcm(0.6f));
}

TEST_F(AudioWindowTest, AnUndecodableTrackIsLoggedAndTheRestStillLimited) {
    const std::string id = a.add_capture();
    std::vector<float> loud(4800, 0.9f);
    a.add_track(id, CaptureSource::Microphone, 0, 100, 1, &loud);
    const auto broken = a.add_track(id, CaptureSource::SystemOutput, 0, 100);
    std::ofstream(a.vault->root() / broken.audio_filepath) << "not a flac stream";
    testing::LogCapture logs;
    const Window w = window(id, 0);
    bool warned = false;
    for (const auto& line : logs.lines())
        warned |= line.find("could not decode " + (a.vault->root() / broken.audio_filepath).string() +
                            " for playback: ") != std::string::npos;
    EXPECT_TRUE(warned);
    const auto s = w.samples();
    ASSERT_EQ(s.size(), 4800u);
    // Two tracks were kept, so the one that decoded is still limited.
    EXPECT_NEAR(s[100], (0.75 + 0.25 * std::tanh(4.0 * 0.15)) * 32767, 2);
}

TEST_F(AudioWindowTest, MissingFilesAndUnknownTracks) {
    const std::string id = a.add_capture();
    // A stereo row whose file is gone: the window is silent and mono.
    const auto gone = a.add_track(id, CaptureSource::SystemOutput, 0, 1000, 2);
    Window w = window(id, 0);
    EXPECT_EQ(w.channels(), 1);
    EXPECT_EQ(w.length_ms, 1000u);
    EXPECT_EQ(w.samples(), std::vector<std::int16_t>(48000, 0));
    // A stored path that leaves the library is a missing file too.
    vault::AudioTrack outside = gone;
    outside.id = vault::new_uuid();
    outside.audio_filepath = "../../../etc/hostname";
    ASSERT_TRUE(a.vault->insert_track(outside));
    w = window(id, 0, outside.id);
    EXPECT_EQ(w.samples(), std::vector<std::int16_t>(48000, 0));

    const std::string empty = a.add_capture();
    for (const auto& [capture, track] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{empty, std::nullopt},
                                                                         {id, vault::new_uuid()},
                                                                         {id, "../x"},
                                                                         {"../../etc", std::nullopt},
                                                                         {vault::new_uuid(), std::nullopt}})
        EXPECT_EQ(ask(capture, 0, track), std::make_pair(false, failure("That track no longer exists.")))
            << capture;
}

TEST_F(AudioWindowTest, AWindowIsTheSameSpanOfTheWholeDecodedTrack) {
    const std::string id = a.add_capture();
    std::vector<float> tone;
    for (int i = 0; i < 48000 * 3; ++i) {
        const float v = 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(i) / 48000.0f);
        tone.insert(tone.end(), {v, -0.5f * v});
    }
    // A stereo FLAC track that starts two seconds into the capture, and a
    // short microphone track so the capture has a second track.
    std::vector<float> short_mic(480, 0.0f);
    a.add_track(id, CaptureSource::Microphone, 0, 10, 1, &short_mic);
    const auto music = a.add_track(id, CaptureSource::SystemOutput, 2000, 3000, 2, &tone);

    auto reader =
        vault::TrackReader::open(a.vault->root() / music.audio_filepath, vault::TrackCodec::Flac, 48000);
    ASSERT_TRUE(reader);
    std::vector<float> whole;
    for (auto b = (*reader)->read(4096); !b.empty(); b = (*reader)->read(4096))
        whole.insert(whole.end(), b.begin(), b.end());
    ASSERT_EQ(whole.size(), tone.size());

    // Asked for the one track at 3.5 s: the window starts 1.5 s into the track.
    Window w = window(id, 3500, music.id);
    EXPECT_EQ(w.length_ms, 1500u);
    auto s = w.samples();
    ASSERT_EQ(s.size(), 2u * 72000u);
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], pcm(whole[2 * 72000 + i])) << i;

    // From the start of the capture: two silent seconds before the track.
    w = window(id, 0, music.id);
    s = w.samples();
    ASSERT_EQ(s.size(), 2u * 48u * 5000u);
    for (std::size_t i = 0; i < 2u * 96000u; ++i) ASSERT_EQ(s[i], 0) << i;
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(s[2 * 96000 + i], pcm(whole[i])) << i;
}

}  // namespace
}  // namespace kelo
