// The capture mixdown: the window plan, the placed, summed and limited
// samples of the written file, the streaming read (at most a window per track,
// tracks read in step) and its agreement with a mix of whole decoded tracks,
// and which tracks count as exportable.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>

#include "app/captures/mixdown.h"
#include "core/capture/session.h"
#include "support/library_fixture.h"
#include "support/vault_dir.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::captures {
namespace {

using vault::AudioTrack;

// Builds a FLAC track row for the mixes below. The path doubles as the id, and the doubles look
// tracks up by id, so tracks of one mix need different paths.
AudioTrack track(std::uint32_t offset, std::uint32_t duration, std::uint16_t channels = 1,
                 std::string path = "captures/c/t.flac") {
    AudioTrack t;
    t.id = path;
    t.audio_filepath = std::move(path);
    t.archive_format = vault::ArchiveFormat::Flac;
    t.start_offset_ms = offset;
    t.duration_ms = duration;
    t.channels = channels;
    return t;
}

TEST(PlanAudioWindow, SlicesTheTracksThatOverlapTheWindow) {
    // Each span is an offset and a duration in ms. The third has no audio and must never yield a
    // slice. The fourth would end at 4,294,968,000, past the 32-bit limit, so only its first 295
    // ms can be planned.
    const std::vector<TrackSpan> spans{{0, 10000}, {1500, 10000}, {20000, 0}, {4294967000u, 1000}};
    struct Case {
        std::uint32_t capture, start, length;
        // A slice holds the track's index, the start within the track, the position within the
        // window and the length. For the window from 1000 to 2000, the track at offset 1500 gives
        // {1, 0, 500, 500}: its own start, placed 500 ms in, for 500 ms.
        AudioWindow expect;
    } cases[] = {
        // The whole capture: one slice per track with audio, at its offset.
        {11500, 0, 11500, {{{0, 0, 0, 10000}, {1, 0, 1500, 10000}}, 0, 11500}},
        // A window in the middle cuts both tracks.
        {11500, 1000, 1000, {{{0, 1000, 0, 1000}, {1, 0, 500, 500}}, 1000, 1000}},
        // The last window is shorter; the first track has ended.
        {11500, 11000, 5000, {{{1, 9500, 0, 500}}, 11000, 500}},
        // A start past the end is clamped to it: an empty window.
        {11500, 20000, 1000, {{}, 11500, 0}},
        // Ends saturate at 32 bits.
        {4294967295u, 4294967200u, 100, {{{3, 200, 0, 95}}, 4294967200u, 95}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_audio_window(spans, c.capture, c.start, c.length), c.expect) << c.start;
}

// A track double: a constant value (or a ramp) on every channel, counting
// what the mix asks of it in a log shared by all tracks.
struct ReadLog {
    struct Read {
        std::size_t track;
        std::uint64_t capture_frame;  // where the block starts on the capture's clock
        std::size_t frames;
    };
    // Reads stay in call order across the tracks, which is what lets a test check that they
    // advance together.
    std::vector<Read> reads;
};

class CountingTrack final : public vault::TrackBlocks {
public:
    CountingTrack(std::size_t index, std::uint64_t offset_frames, std::uint64_t frames,
                  std::uint16_t channels, float value, ReadLog* log)
        : index_(index),
          offset_(offset_frames),
          frames_(frames),
          channels_(channels),
          value_(value),
          log_(log) {}
    std::uint16_t channels() const override { return channels_; }
    // Counts are in frames, while the returned block holds frames times channels samples. The span
    // points into block_, so it is valid only until the next read. Once the frames are used up,
    // the block is empty.
    std::span<const float> read(std::size_t max_frames) override {
        // The minimum is taken in 64 bits, before the cast narrows it to a size.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max_frames, frames_ - at_));
        // Logged before at_ moves, so the entry holds the block's first frame. Empty reads at the
        // end of a track are left out.
        if (log_ && n > 0) log_->reads.push_back({index_, offset_ + at_, n});
        block_.assign(n * channels_, value_);
        at_ += n;
        return block_;
    }

private:
    std::size_t index_;
    std::uint64_t offset_, frames_, at_ = 0;
    std::uint16_t channels_;
    float value_;
    ReadLog* log_;
    std::vector<float> block_;
};

// Doubles for `tracks`: track i holds `frames[i]` frames of `values[i]`.
MixTrackOpener doubles(std::span<const AudioTrack> tracks, std::vector<std::uint64_t> frames,
                       std::vector<float> values, ReadLog* log = nullptr) {
    // Tracks, frame counts and values are copied into the opener, so it does not depend on the
    // caller's vectors. The log is held as a bare pointer and must outlive the mix.
    return [=, tracks = std::vector<AudioTrack>(tracks.begin(), tracks.end())](
               const AudioTrack& t) -> vault::VaultResult<std::unique_ptr<vault::TrackBlocks>> {
        // The frame count comes from `frames`, not from the track's duration, so a test can give a
        // track more or less audio than its row claims.
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].id == t.id)
                return std::make_unique<CountingTrack>(i, 48ull * t.start_offset_ms, frames[i],
                                                       std::max<std::uint16_t>(t.channels, 1), values[i],
                                                       log);
        return std::unexpected(CoreError::vault("no such double"));
    };
}

struct Wav {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};
Wav read_wav(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto layout = vault::parse_wav_header(b);
    EXPECT_TRUE(layout);
    Wav w;
    // EXPECT_TRUE does not stop the function, so a bad header has to return here before the layout
    // is used.
    if (!layout) return w;
    w.channels = layout->channels;
    w.rate = layout->sample_rate;
    EXPECT_EQ(layout->bits, 16);
    // The length in the header must reach exactly to the end of the file, with nothing missing and
    // nothing after it.
    EXPECT_EQ(layout->data_start + layout->data_len, b.size());
    // Samples are 16-bit little-endian; the bound i + 1 keeps an odd last byte from being read as
    // half a sample.
    for (std::uint64_t i = layout->data_start; i + 1 < b.size(); i += 2)
        w.samples.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
    return w;
}

class MixdownTest : public ::testing::Test {
protected:
    fs::path out() const { return dir_.root / "mix.wav"; }
    // Mixes doubles instead of files: frames[i] and values[i] belong to tracks[i], so the three
    // lists need the same length.
    Wav mix(std::vector<AudioTrack> tracks, std::vector<std::uint64_t> frames, std::vector<float> values,
            std::uint32_t window_ms = 10000, ReadLog* log = nullptr) {
        MixOptions options;
        options.window_ms = window_ms;
        options.open_track = doubles(tracks, std::move(frames), std::move(values), log);
        auto r = mix_tracks_to_wav(dir_.root, tracks, out(), options);
        EXPECT_TRUE(r) << r.error();
        return read_wav(out());
    }
    testing::VaultDir dir_;
};

// 0.9 lies above the limiter's 0.75 threshold, but a single track bypasses the limiter. 0.9 *
// 32767 is 29490.3, cut to 29490; the limiter would have bent the level to about 0.884.
TEST_F(MixdownTest, OneTrackIsWrittenUnlimited) {
    const auto w = mix({track(0, 2000)}, {96000}, {0.9f});
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 48000u);
    ASSERT_EQ(w.samples.size(), 96000u);
    for (auto s : w.samples) ASSERT_EQ(s, 29490);
}

TEST_F(MixdownTest, TwoFullScaleTracksAreLimitedBelowClipping) {
    const auto w = mix({track(0, 1000, 1, "captures/c/a.flac"), track(0, 1000, 1, "captures/c/b.flac")},
                       {48000, 48000}, {1.0f, 1.0f});
    ASSERT_EQ(w.samples.size(), 48000u);
    // The sum of 2.0 becomes 0.75 + 0.25 * tanh(5), about 0.99998, which times 32767 is cut to
    // 32766.
    for (auto s : w.samples) ASSERT_EQ(s, 32766);
    // Below 0.75 the limiter leaves the sum alone.
    const auto quiet = mix({track(0, 10, 1, "captures/c/a.flac"), track(0, 10, 1, "captures/c/b.flac")},
                           {480, 480}, {0.25f, 0.5f});
    // The sum is exactly 0.75, the highest level left unbent: 0.75 * 32767 is 24575.25, cut to
    // 24575.
    for (auto s : quiet.samples) ASSERT_EQ(s, 24575);
}

TEST_F(MixdownTest, TracksArePlacedAtTheirOffsetsAndCutToTheirDurations) {
    // Microphone from 0 for 10 s, system audio from 1.5 s for 10 s but only
    // 2 s of it decoded; the mono track is spread over the stereo mix.
    const std::vector<AudioTrack> tracks{track(0, 10000, 1, "captures/c/mic.opus"),
                                         track(1500, 10000, 2, "captures/c/sys.flac")};
    // The first double holds 12 s for a 10 s track, the second only 2 s for a 10 s one. Windows of
    // 700 ms put the offset of 1500 ms inside the third window, so placement within a window is
    // tested too.
    const auto w = mix(tracks, {48ull * 12000, 48ull * 2000}, {0.25f, 0.5f}, 700);
    EXPECT_EQ(w.channels, 2);
    // The mix lasts until the latest track end, 1500 + 10000 ms, even though no sound is left by
    // then.
    ASSERT_EQ(w.samples.size(), 2u * 48 * 11500);
    // Reads the left sample of a stereo frame. At 48 frames per ms, 1500 ms is frame 72000 and 10
    // s is frame 480000.
    auto at = [&](std::size_t frame) { return w.samples[2 * frame]; };
    EXPECT_EQ(at(71999), 8191);   // the microphone alone
    EXPECT_EQ(at(72000), 24575);  // the second track's first frame
    // The right sample matches the left, so the mono microphone was spread over both channels.
    EXPECT_EQ(w.samples[2 * 72000 + 1], 24575);
    EXPECT_EQ(at(72000 + 96000 - 1), 24575);
    EXPECT_EQ(at(72000 + 96000), 8191);  // its decoded audio ended: silence after it
    EXPECT_EQ(at(480000 - 1), 8191);
    EXPECT_EQ(at(480000), 0);  // the microphone is cut at its duration
    EXPECT_EQ(at(48 * 11500 - 1), 0);
}

TEST_F(MixdownTest, EmptyAndUnreadableTracksAddNothing) {
    // The doubles do hold audio here; the zero durations alone keep it out. The channel count
    // still follows the widest track.
    const auto none = mix({track(0, 0, 1, "captures/c/a.flac"), track(0, 0, 2, "captures/c/b.flac")},
                          {1000, 1000}, {0.5f, 0.5f});
    EXPECT_EQ(none.channels, 2);
    EXPECT_TRUE(none.samples.empty());

    // A track whose file cannot be decoded leaves silence of the capture's length.
    const std::vector<AudioTrack> gone{track(0, 500, 1, "captures/c/gone.flac")};
    // No opener is given, so the mix looks for the real file, which does not exist. A track that
    // cannot be opened is no error for the mix.
    ASSERT_TRUE(mix_tracks_to_wav(dir_.root, gone, out()));
    const auto silent = read_wav(out());
    ASSERT_EQ(silent.samples.size(), 48u * 500);
    for (auto s : silent.samples) ASSERT_EQ(s, 0);

    // The target's parent folder does not exist and is not created, so unlike an unreadable track,
    // an unwritable target fails the whole mix.
    const auto bad_target = dir_.root / "missing" / "mix.wav";
    EXPECT_EQ(mix_tracks_to_wav(dir_.root, gone, bad_target).error(),
              Error(ErrorKind::io,
                    "vault operation failed: write " + bad_target.string() + ": No such file or directory"));
}

TEST_F(MixdownTest, HoldsAtMostOneWindowPerTrackAndReadsTracksInStep) {
    const std::uint32_t window = 250;
    const std::vector<AudioTrack> tracks{track(0, 6000, 1, "captures/c/a.flac"),
                                         track(1234, 4000, 2, "captures/c/b.flac"),
                                         track(700, 9000, 1, "captures/c/c.flac")};
    ReadLog log;
    const auto w = mix(tracks, {48ull * 6000, 48ull * 4000, 48ull * 9000}, {0.1f, 0.2f, 0.3f}, window, &log);
    // The third track ends last, at 700 + 9000 = 9700 ms.
    ASSERT_EQ(w.samples.size(), 2u * 48 * 9700);
    const std::uint64_t window_frames = 48ull * window;
    std::map<std::size_t, std::uint64_t> read_to;  // capture frame each track has been read to
    for (const auto& r : log.reads) {
        ASSERT_LE(r.frames, window_frames);
        read_to[r.track] = r.capture_frame + r.frames;
        // No track runs more than a window ahead of one that still has audio.
        for (std::size_t u = 0; u < tracks.size(); ++u) {
            if (u == r.track) continue;
            const std::uint64_t begin = 48ull * tracks[u].start_offset_ms;
            const std::uint64_t end = begin + 48ull * tracks[u].duration_ms;
            // How far the other tracks must have been read by now. With 12000 frames to a window,
            // a read at frame 60000 requires 48000; the clamp to 0 avoids unsigned wraparound in
            // the first window.
            const std::uint64_t behind =
                r.capture_frame > window_frames ? r.capture_frame - window_frames : 0;
            // The other track starts at or after that point, so nothing is due from it yet. For
            // the read at 60000, the track at 1234 ms begins at frame 59232 and is skipped.
            if (behind <= begin) continue;
            // A track that has ended cannot be read further, so it is held only to its end.
            EXPECT_GE(read_to[u], std::min(end, behind)) << "track " << r.track << " at " << r.capture_frame;
        }
    }
    // Every frame of every track was read once.
    std::map<std::size_t, std::uint64_t> total;
    for (const auto& r : log.reads) total[r.track] += r.frames;
    EXPECT_EQ(total[0], 48u * 6000);
    EXPECT_EQ(total[1], 48u * 4000);
    EXPECT_EQ(total[2], 48u * 9000);
}

// Samples are interleaved, and each further channel is 50 Hz higher, so swapped or merged channels
// would change the result.
std::vector<float> tone(std::size_t frames, int channels, double hz, float level) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(level * float(std::sin(2 * std::numbers::pi * (hz + 50 * c) * double(i) / 48000)));
    return out;
}

// The format must be set before samples are written, and finish comes last. A failed ASSERT leaves
// only this helper, so the calling test runs on.
void write_file(vault::TrackWriter& w, std::uint16_t channels, const std::vector<float>& in) {
    ASSERT_TRUE(w.set_format(48000, channels));
    ASSERT_TRUE(w.write(in));
    ASSERT_TRUE(w.finish());
}

// The mix as one buffer: every track decoded whole, remixed, added at its
// offset, limited and quantised.
std::vector<std::int16_t> whole_buffer_mix(const fs::path& root, const std::vector<AudioTrack>& tracks) {
    const std::uint32_t length = capture_length_ms(tracks);
    const std::uint16_t c = mix_channels(tracks);
    // Starts as silence, so gaps between tracks and tracks that are skipped need no handling of
    // their own.
    std::vector<float> buffer(std::size_t(c) * 48 * length, 0.0f);
    for (const auto& t : tracks) {
        if (t.duration_ms == 0) continue;
        auto decoded = t.archive_format == vault::ArchiveFormat::Flac
                           ? vault::flac::read_track(root / t.audio_filepath, 48000)
                           : vault::opus::read_track(root / t.audio_filepath, 48000);
        if (!decoded) continue;
        auto samples = vault::remix_channels(*decoded, c);
        EXPECT_TRUE(samples);
        const std::size_t dest = std::size_t(c) * 48 * t.start_offset_ms;
        // The copy stops at the shortest of the decoded audio, the track's duration and the room
        // left in the buffer. The inner minimum keeps that room at zero, instead of wrapping
        // around, when the offset lies past the end.
        const std::size_t n = std::min({samples->size(), std::size_t(c) * 48 * t.duration_ms,
                                        buffer.size() - std::min(dest, buffer.size())});
        for (std::size_t i = 0; i < n; ++i) buffer[dest + i] += (*samples)[i];
    }
    std::vector<std::int16_t> out;
    for (float x : buffer) {
        // The limiter depends on the number of tracks listed, even if some were skipped above. It
        // is continuous at 0.75 and approaches 1.0: an input of 1.0 gives 0.75 + 0.25 * tanh(1),
        // about 0.94.
        if (tracks.size() >= 2 && std::fabs(x) > 0.75f) {
            const float bent = 0.75f + 0.25f * std::tanh(4.0f * (std::fabs(x) - 0.75f));
            x = x < 0 ? -bent : bent;
        }
        // The cast cuts toward zero, and the clamp keeps the product within 16 bits. The exact
        // comparison below depends on the same rounding in both mixes.
        out.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

TEST_F(MixdownTest, StreamingMixEqualsTheWholeBufferMixOfRealFiles) {
    fs::create_directories(dir_.root / "captures" / "c");
    {
        // Each writer lives in its own block, so it and its file handle are gone before the mix
        // opens the track.
        auto f = vault::open_track_file(dir_.root / "captures/c/mic.opus");
        ASSERT_TRUE(f);
        vault::OpusTrackWriter w(*f, dir_.root / "captures/c/mic.opus", vault::TrackEncoding::lossy(32000),
                                 false);
        write_file(w, 1, tone(48000 * 3, 1, 440, 0.6f));
    }
    {
        auto f = vault::open_track_file(dir_.root / "captures/c/sys.flac");
        ASSERT_TRUE(f);
        vault::FlacTrackWriter w(*f, dir_.root / "captures/c/sys.flac", vault::TrackEncoding::lossless(24));
        write_file(w, 2, tone(48000 * 2, 2, 1000, 0.5f));
    }
    AudioTrack mic = track(0, 3000, 1, "captures/c/mic.opus");
    // The helper marks tracks as FLAC; without this line the file would go to the wrong decoder.
    mic.archive_format = vault::ArchiveFormat::OggOpus;
    // The system track says it lasts longer than its file: silence after it.
    const std::vector<AudioTrack> tracks{mic, track(850, 2600, 2, "captures/c/sys.flac")};
    MixOptions options;
    // The offset of 850 ms is not a multiple of 333, so the second track starts in the middle of a
    // window and the reads cross the decoders' output at uneven places.
    options.window_ms = 333;
    ASSERT_TRUE(mix_tracks_to_wav(dir_.root, tracks, out(), options));
    const auto w = read_wav(out());
    EXPECT_EQ(w.channels, 2);
    const auto expect = whole_buffer_mix(dir_.root, tracks);
    ASSERT_EQ(w.samples.size(), expect.size());
    std::size_t differing = 0;
    // Differences are counted rather than asserted one by one, so a mismatch gives one failure
    // with its extent.
    for (std::size_t i = 0; i < expect.size(); ++i) differing += w.samples[i] != expect[i];
    EXPECT_EQ(differing, 0u);
    // The file holds sound where the tracks overlap.
    EXPECT_GT(*std::max_element(w.samples.begin() + 2 * 48 * 900, w.samples.begin() + 2 * 48 * 1000), 20000);
}

TEST_F(MixdownTest, ExportableTracksAreThoseWhoseFilesAreInTheLibrary) {
    auto slot = dir_.open_slot();
    auto vault = slot->vault_arc();
    ASSERT_TRUE(vault);
    const std::string id = "0b8e3c1a-3d0f-4b8e-9a51-6f2b1c7d9e00";
    fs::create_directories(dir_.root / "captures" / id);
    // The content is not valid Opus: the file only has to exist, as nothing is decoded when the
    // tracks are chosen.
    std::ofstream(dir_.root / "captures" / id / "mic.opus") << "x";
    // This file exists, so the first two tracks are refused for where their paths lead, not for a
    // missing file.
    std::ofstream(dir_.root / "outside.opus") << "x";
    // Rows are written straight into the database, which lets the test store paths that leave the
    // library.
    auto run = [&](const std::string& sql) { kelo::testing::raw_exec(dir_.root / "vault.sqlite3", sql); };
    // The recording and its session go in first, since the track rows refer to the session by this
    // id.
    run("INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred) VALUES ('" +
        id + "', 'capture', 1, 0, 'captures/" + id + "', 0)");
    run("INSERT INTO capture_sessions (id, title, state, started_at, self_audio_included, trigger) VALUES ('" +
        id + "', 'R', 'complete', 1, 0, 'manual')");
    auto add = [&](const std::string& track_id, const std::string& path) {
        run("INSERT INTO audio_tracks (id, session_id, source, capture_scope, audio_filepath, archive_format, "
            "sample_rate, channels, start_offset_ms, duration_ms, heard_audio, rate_diverged) VALUES ('" +
            track_id + "', '" + id + "', 'microphone', 'system', '" + path +
            "', 'ogg_opus', 48000, 1, 0, 10, 1, 0)");
    };
    add("t1", (dir_.root / "outside.opus").string());  // absolute
    add("t2", "captures/../outside.opus");
    add("t3", "captures/" + id + "/gone.opus");
    const Error deleted(ErrorKind::not_found, "This recording's audio was deleted.");
    // Three track rows exist but none is usable, and the answer is the same as for deleted audio.
    EXPECT_EQ(load_export_audio(*vault, id).error(), deleted);
    add("t4", "captures/" + id + "/mic.opus");
    auto kept = load_export_audio(*vault, id);
    ASSERT_TRUE(kept) << kept.error();
    // The three unusable rows are dropped without an error as soon as one track can be exported.
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().id, "t4");
    // An unknown capture has no tracks either, so it gives the same error rather than one of its
    // own.
    EXPECT_EQ(load_export_audio(*vault, "no-such-capture").error(), deleted);
}

}  // namespace
}  // namespace kelo::captures
