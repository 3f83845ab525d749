// One capture as the main window opens it: the capture waveform's buckets
// worked out by hand (partial overlaps, tracks without peaks or length, short
// captures), and get_capture over a library with tracks whose files exist, are
// gone or lie outside the library, with its labels, notice and key order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/captures/detail.h"
#include "core/capture/transcript.h"
#include "support/capture_commands_fixture.h"

namespace kelo {
namespace {

using captures::capture_waveform;
using captures::WaveformItem;
using nlohmann::json;
using testing::CaptureCommandsApp;
using testing::failure;
using testing::segment;

// Key order matters here, so these answers are read as ordered documents.
using ojson = nlohmann::ordered_json;

std::vector<std::string> keys(const ojson& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(CaptureWaveform, BucketsWorkedOutByHand) {
    const std::vector<float> two = {0.2f, 0.8f};
    const std::vector<float> one = {0.5f};
    const std::vector<float> pair = {0.3f, 0.9f};
    const std::vector<float> none;

    EXPECT_TRUE(capture_waveform(0, std::vector<WaveformItem>{{two, 0, 800}}).empty());

    // 1 ms per bucket, two peaks over the whole length: each half its own.
    auto w = capture_waveform(800, std::vector<WaveformItem>{{two, 0, 800}});
    ASSERT_EQ(w.size(), 800u);
    EXPECT_EQ(w[0], 0.2f);
    EXPECT_EQ(w[399], 0.2f);
    EXPECT_EQ(w[400], 0.8f);
    EXPECT_EQ(w[799], 0.8f);

    // 2 ms per bucket; a track over [400, 800) fills buckets 200..399 only.
    w = capture_waveform(1600, std::vector<WaveformItem>{{one, 400, 400}});
    EXPECT_EQ(w[199], 0.0f);
    EXPECT_EQ(w[200], 0.5f);
    EXPECT_EQ(w[399], 0.5f);
    EXPECT_EQ(w[400], 0.0f);

    // 10 ms per bucket; a track over [5, 15) half covers buckets 0 and 1:
    // bucket 0 sees its first peak, bucket 1 its second.
    w = capture_waveform(8000, std::vector<WaveformItem>{{pair, 5, 10}});
    EXPECT_EQ(w[0], 0.3f);
    EXPECT_EQ(w[1], 0.9f);
    EXPECT_EQ(w[2], 0.0f);

    // Items without peaks (P = 0) or without length (D of the item = 0) add
    // nothing; the loudest item of a bucket wins.
    w = capture_waveform(
        800, std::vector<WaveformItem>{{none, 0, 800}, {two, 0, 0}, {one, 0, 400}, {two, 0, 800}});
    EXPECT_EQ(w[0], 0.5f);
    EXPECT_EQ(w[399], 0.5f);
    EXPECT_EQ(w[400], 0.8f);
    EXPECT_EQ(capture_waveform(800, std::vector<WaveformItem>{{none, 0, 800}, {two, 0, 0}}),
              std::vector<float>(800, 0.0f));

    // Shorter than 800 ms: every bucket still spans at least one millisecond.
    w = capture_waveform(3, std::vector<WaveformItem>{{std::vector<float>{0.7f}, 2, 1}});
    ASSERT_EQ(w.size(), 800u);
    EXPECT_EQ(w[0], 0.0f);    // [0, 1)
    EXPECT_EQ(w[266], 0.0f);  // [0, 2)
    EXPECT_EQ(w[533], 0.7f);  // [1, 3)
    EXPECT_EQ(w[799], 0.7f);  // [2, 3)

    // Values are kept within 0..1; NaN is passed over.
    const std::vector<float> wild = {1.7f, -0.4f, std::numeric_limits<float>::quiet_NaN()};
    w = capture_waveform(3, std::vector<WaveformItem>{{wild, 0, 3}});
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[400], 0.0f);
    EXPECT_EQ(w[799], 0.0f);

    // An end that would pass 32 bits saturates.
    w = capture_waveform(std::numeric_limits<std::uint32_t>::max(),
                         std::vector<WaveformItem>{{one, 4'294'967'000u, 1000}});
    EXPECT_EQ(w[799], 0.5f);
    EXPECT_EQ(w[798], 0.0f);
}

class CaptureDetailTest : public ::testing::Test {
protected:
    json detail(const std::string& id) { return a.ok("get_capture", {{"id", id}}); }
    CaptureCommandsApp a;
};

TEST_F(CaptureDetailTest, TracksWaveformsSegmentsAndSizes) {
    const std::string id = a.add_capture("deleted-profile");
    const auto samples = testing::sine(4800, 1, 440, 0.5f);
    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 60000, 1, &samples);
    const auto system = a.add_track(id, CaptureSource::SystemOutput, 1500, 59000, 2, &samples);
    std::filesystem::remove(a.vault->root() / system.audio_filepath);  // deleted since
    ASSERT_TRUE(a.vault->store_peaks(mic.id, {0.1f, 0.5f}));
    vault::AudioTrack gone = system;
    gone.id = vault::new_uuid();
    a.add_transcript(id,
                     {segment(mic, 1000, 2000, "hello"), segment(gone, 3000, 4000, "from a removed track")});
    a.add_job(id, jobs::JobState::Done, 10);
    a.add_job(id, jobs::JobState::Failed, 20, jobs::JobKind::TranscribeCapture,
              "the model ran out of memory");

    const auto [ok, text] = a.answer("get_capture", {{"id", id}});
    ASSERT_TRUE(ok) << text;
    const ojson d = ojson::parse(text);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"id", "state", "started_at", "duration_ms",
                                                 "self_audio_included", "error", "transcript_notice",
                                                 "tracks", "peaks", "segments", "markdown", "audio_bytes"}));
    EXPECT_EQ(d["id"], id);
    EXPECT_EQ(d["state"], "complete");
    EXPECT_EQ(d["started_at"], 1'700'000'000'000);
    EXPECT_EQ(d["duration_ms"], 60500);
    EXPECT_EQ(d["self_audio_included"], false);
    EXPECT_TRUE(d["error"].is_null());
    EXPECT_EQ(
        d["transcript_notice"],
        "The last attempt to transcribe this failed, so this transcript is an earlier run's: the model ran "
        "out of memory");
    EXPECT_EQ(d["audio_bytes"], std::filesystem::file_size(a.vault->root() / mic.audio_filepath));

    ASSERT_EQ(d["tracks"].size(), 2u);
    const ojson& t0 = d["tracks"][0];
    EXPECT_EQ(keys(t0), (std::vector<std::string>{"id", "source", "label", "duration_ms", "start_offset_ms",
                                                  "heard_audio", "rate_diverged", "peaks", "has_audio"}));
    EXPECT_EQ(t0["id"], mic.id);
    EXPECT_EQ(t0["source"], "microphone");
    EXPECT_EQ(t0["label"], "Microphone");
    EXPECT_EQ(t0["has_audio"], true);
    ASSERT_EQ(t0["peaks"].size(), 800u);
    // 0.1 over the first 30 s of the track, 0.5 after: bucket 395 covers
    // [29871, 29948), bucket 396 [29947, 30024) reaches into the second half.
    auto at = [](const ojson& peaks, std::size_t i) { return peaks[i].get<float>(); };
    EXPECT_EQ(at(t0["peaks"], 0), 0.1f);
    EXPECT_EQ(at(t0["peaks"], 395), 0.1f);
    EXPECT_EQ(at(t0["peaks"], 396), 0.5f);
    EXPECT_EQ(at(t0["peaks"], 793), 0.5f);  // [59970, 60047)
    EXPECT_EQ(at(t0["peaks"], 794), 0.0f);  // [60046, 60122): past the track's end
    const ojson& t1 = d["tracks"][1];
    EXPECT_EQ(t1["source"], "system_output");
    EXPECT_EQ(t1["label"], "System audio");
    EXPECT_EQ(t1["start_offset_ms"], 1500);
    EXPECT_EQ(t1["has_audio"], false);
    EXPECT_EQ(t1["peaks"], ojson(std::vector<float>(800, 0.0f)));
    EXPECT_EQ(d["peaks"], t0["peaks"]);  // the silent track adds nothing
    // Single-precision values in their shortest form.
    EXPECT_NE(text.find(R"("peaks":[0.1,0.1,)"), std::string::npos);

    ASSERT_EQ(d["segments"].size(), 2u);
    EXPECT_EQ(keys(d["segments"][0]), (std::vector<std::string>{"id", "session_id", "track_id", "source",
                                                                "label", "start_ms", "end_ms", "text"}));
    EXPECT_EQ(d["segments"][0]["label"], "Microphone");
    EXPECT_EQ(d["segments"][1]["label"], "System audio");
    EXPECT_EQ(d["segments"][1]["track_id"], gone.id);
    EXPECT_EQ(d["markdown"], "[00:00:01] Microphone: hello\n[00:00:03] System audio: from a removed track\n");
}

TEST_F(CaptureDetailTest, EdgesOfTheDetail) {
    // No tracks: nothing to draw.
    const std::string empty = a.add_capture(std::nullopt, vault::CaptureSessionState::Recording);
    json d = detail(empty);
    EXPECT_EQ(d["state"], "recording");
    EXPECT_EQ(d["duration_ms"], 0);
    EXPECT_EQ(d["tracks"], json::array());
    EXPECT_EQ(d["peaks"], json::array());
    EXPECT_EQ(d["audio_bytes"], 0);
    EXPECT_TRUE(d["transcript_notice"].is_null());

    // A failed job without a transcript shows no notice; a track whose stored
    // path leaves the library counts as missing; an uncached waveform is
    // measured from the file and cached.
    const std::string id = a.add_capture();
    a.add_job(id, jobs::JobState::Failed, 20, jobs::JobKind::TranscribeCapture, "boom");
    const auto samples = testing::sine(48000, 1, 440, 0.5f);
    const auto measured = a.add_track(id, CaptureSource::SystemOutput, 0, 1000, 1, &samples);
    vault::AudioTrack outside = measured;
    outside.id = vault::new_uuid();
    outside.source = CaptureSource::Microphone;
    const auto outside_file = a.vault->root().parent_path() / (outside.id + ".flac");
    std::filesystem::copy_file(a.vault->root() / measured.audio_filepath, outside_file);
    outside.audio_filepath = "../" + outside_file.filename().string();
    ASSERT_TRUE(a.vault->insert_track(outside));
    d = detail(id);
    std::filesystem::remove(outside_file);
    EXPECT_TRUE(d["transcript_notice"].is_null());
    EXPECT_EQ(d["tracks"][0]["has_audio"], false);
    EXPECT_EQ(d["tracks"][1]["has_audio"], true);
    EXPECT_EQ(d["audio_bytes"], std::filesystem::file_size(a.vault->root() / measured.audio_filepath));
    EXPECT_NEAR(d["peaks"][400].get<double>(), 0.5, 0.01);
    const auto cached = a.vault->read_peaks(measured.id);
    ASSERT_TRUE(cached && *cached);
    EXPECT_FALSE(a.vault->read_peaks(outside.id)->has_value());

    for (const std::string& bad : {vault::new_uuid(), std::string("' OR 1=1 --"), std::string("../captures")})
        EXPECT_EQ(a.answer("get_capture", {{"id", bad}}),
                  std::make_pair(false, failure("That recording no longer exists.")));
}

}  // namespace
}  // namespace kelo
