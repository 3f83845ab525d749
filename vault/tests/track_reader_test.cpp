// The streaming track reader: blocks from any frame agree with the whole
// track, each container finds its frame its own way (or decodes and drops),
// frame counts known beforehand are exact, the one-pass scan matches the
// whole-buffer peaks, stored paths outside the library count as missing, and
// the WAV writer turns into RF64 past its size limit.
#include "vault/track_reader.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "core/channel_mix/average.h"
#include "core/dsp/audio_chain.h"
#include "support/vault_fixture.h"
#include "vault/tracks.h"
#include "vault/wav.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// Samples are interleaved. Channel 0 carries 440 Hz and channel 1 carries 550 Hz, so swapped or
// shifted channels show up as differences. The two sines add up to at most 0.7, which leaves room
// below full scale.
std::vector<float> tone(std::size_t frames, int channels, std::uint32_t rate = 48000) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(0.4f *
                              float(std::sin(2 * std::numbers::pi * (440.0 + 110 * c) * double(i) / rate)) +
                          0.3f * float(std::sin(2 * std::numbers::pi * 3.0 * double(i) / rate)));
    return out;
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Feeds the writer blocks of 4800 frames, 100 ms at 48 kHz; the last one may be shorter. With
// `finish` false the file is left as a recording still in progress. A failed ASSERT returns from
// this helper only, and the calling test carries on.
void write_track(TrackWriter& w, std::uint16_t channels, const std::vector<float>& in, bool finish = true) {
    ASSERT_TRUE(w.set_format(48000, channels));
    for (std::size_t i = 0; i < in.size(); i += 4800u * channels)
        ASSERT_TRUE(
            w.write(std::span(in).subspan(i, std::min<std::size_t>(4800u * channels, in.size() - i))));
    if (finish) {
        ASSERT_TRUE(w.finish());
    }
}

fs::path make_flac(const fs::path& p, const std::vector<float>& in, std::uint16_t channels) {
    auto f = open_track_file(p);
    EXPECT_TRUE(f);
    FlacTrackWriter w(*f, p, TrackEncoding::lossless(24));
    write_track(w, channels, in);
    return p;
}
// Opus does not give back its input, so the tests compare decodes of this file with one another
// and not with `in`.
fs::path make_opus(const fs::path& p, const std::vector<float>& in, std::uint16_t channels,
                   std::uint32_t bps) {
    auto f = open_track_file(p);
    EXPECT_TRUE(f);
    OpusTrackWriter w(*f, p, TrackEncoding::lossy(bps), true);
    write_track(w, channels, in);
    return p;
}
// A small `riff_limit` lets a test reach the RF64 form with a file of a few bytes.
fs::path make_wav(const fs::path& p, const std::vector<float>& in, std::uint16_t channels,
                  std::uint64_t riff_limit = WavWriter::kRiffLimit) {
    auto w = WavWriter::create(p, 48000, channels, riff_limit);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->write(in));
    EXPECT_TRUE(w->finish());
    return p;
}

// Only an empty block means the end; a short one does not. `block` counts frames while the
// returned size counts samples, hence the factor of the channel count.
std::vector<float> read_all(TrackBlocks& r, std::size_t block) {
    std::vector<float> out;
    while (true) {
        auto b = r.read(block);
        if (b.empty()) break;
        EXPECT_LE(b.size(), block * r.channels());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Reads from frame 0 in blocks of up to 1048576 frames, more than the whole six-second tone, and
// serves as the reference for reads that start elsewhere or use small blocks.
std::vector<float> whole(const fs::path& p, TrackCodec codec, std::uint32_t rate) {
    auto r = TrackReader::open(p, codec, rate);
    EXPECT_TRUE(r) << r.error().display();
    return read_all(**r, 1 << 20);
}

// The tolerance bounds the largest difference of a single sample. FLAC and WAV at their own rate
// must match exactly. A rate converter or an Opus decoder started in mid-track lacks the history
// of one that ran from the start, so those cases allow a small error.
struct Case {
    const char* name;
    TrackCodec codec;
    std::uint32_t rate;
    float tolerance;  // 0: the same samples
};

class TrackReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Six seconds of stereo, 288000 frames or 576000 samples, go into all three files, so
        // their results can be checked by the same code.
        in_ = tone(48000 * 6, 2);
        make_flac(dir_.path() / "t.flac", in_, 2);
        make_opus(dir_.path() / "t.opus", in_, 2, 128000);
        make_wav(dir_.path() / "t.wav", in_, 2);
    }
    fs::path file(TrackCodec c) const {
        return dir_.path() / (c == TrackCodec::Flac      ? "t.flac"
                              : c == TrackCodec::OggOpus ? "t.opus"
                                                         : "t.wav");
    }
    TempDir dir_;
    std::vector<float> in_;
};

TEST_F(TrackReaderTest, BlocksFromAFrameAgreeWithTheWholeTrack) {
    const Case cases[] = {
        {"flac at its rate", TrackCodec::Flac, 48000, 0},
        {"flac converted", TrackCodec::Flac, 16000, 1e-4f},
        {"opus at 48 kHz", TrackCodec::OggOpus, 48000, 0.02f},
        {"opus at 16 kHz", TrackCodec::OggOpus, 16000, 0.02f},
        {"wav at its rate", TrackCodec::Wav, 48000, 0},
        {"wav converted", TrackCodec::Wav, 16000, 1e-4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto all = whole(file(c.codec), c.codec, c.rate);
        const std::uint64_t frames = all.size() / 2;
        // One start well inside, one near the end and one past it. For FLAC at 48 kHz these are
        // frames 96000, 287000 and 288010; the last must still open and then yield nothing.
        for (std::uint64_t from : {frames / 3, frames - 1000, frames + 10}) {
            auto r = TrackReader::open(file(c.codec), c.codec, c.rate, from);
            ASSERT_TRUE(r) << r.error().display();
            if (from < frames) {
                // Correct samples alone would not show that the reader jumped to its frame instead
                // of decoding everything before it.
                EXPECT_EQ((*r)->start(), TrackReader::Start::Seek);
            }
            // 777 frames is no multiple of an Opus frame length, so reads begin and end inside
            // packets.
            const auto part = read_all(**r, 777);
            const std::size_t expect = from < frames ? (frames - from) * 2 : 0;
            // Has to be fatal: the loop below indexes `all` by the size of `part` and would run
            // past its end if too many samples came back.
            ASSERT_EQ(part.size(), expect) << "from " << from;
            float worst = 0;
            for (std::size_t i = 0; i < part.size(); ++i)
                worst = std::max(worst, std::fabs(part[i] - all[from * 2 + i]));
            EXPECT_LE(worst, c.tolerance) << "from " << from;
        }
    }
}

TEST_F(TrackReaderTest, FrameCountsAreWhatTheReaderYields) {
    // 44100 is 147/160 of the tracks' 48000, so the count must also be right where the ratio does
    // not divide evenly.
    for (auto codec : {TrackCodec::Flac, TrackCodec::OggOpus, TrackCodec::Wav})
        for (std::uint32_t rate : {48000u, 16000u, 44100u}) {
            // Packs both loop values into one number: a codec with value 1 at 16000 Hz shows as
            // 116000.
            SCOPED_TRACE(int(codec) * 100000 + int(rate));
            auto count = TrackReader::frame_count(file(codec), codec, rate);
            ASSERT_TRUE(count);
            EXPECT_EQ(*count, whole(file(codec), codec, rate).size() / 2);
        }
    // An unfinished FLAC header does not know its length.
    auto f = open_track_file(dir_.path() / "open.flac");
    ASSERT_TRUE(f);
    FlacTrackWriter w(*f, dir_.path() / "open.flac", TrackEncoding::lossless(24));
    write_track(w, 2, tone(20000, 2), false);
    // Copied while the writer is still open and unfinished, so nothing the writer does later can
    // reach the snapshot.
    fs::copy_file(dir_.path() / "open.flac", dir_.path() / "snapshot.flac");
    EXPECT_FALSE(TrackReader::frame_count(dir_.path() / "snapshot.flac", TrackCodec::Flac, 16000));
}

TEST(TrackResamplerCount, OutputFramesMatchesConversion) {
    // The ratios cover converting down by three, up by an uneven factor and up by three. The
    // lengths include none at all, a single frame and both neighbours of 1024.
    for (auto [in_rate, out_rate] : {std::pair{48000u, 16000u}, {44100u, 48000u}, {16000u, 48000u}})
        for (std::uint64_t n : {0ull, 1ull, 100ull, 1023ull, 1024ull, 1025ull, 4096ull, 50001ull}) {
            auto r = TrackResampler::create(in_rate, out_rate, 1);
            ASSERT_TRUE(r);
            // Asked before any input is fed, so the prediction rests on the rates and `n` alone.
            // The samples from feed and flush together must add up to it.
            const std::uint64_t predicted = r->output_frames(n);
            std::vector<float> in(n, 0.25f), out;
            ASSERT_TRUE(r->feed(in, out));
            ASSERT_TRUE(r->flush(out));
            EXPECT_EQ(predicted, out.size()) << in_rate << "->" << out_rate << " n=" << n;
        }
}

// Ogg's page checksum (polynomial 0x04c11db7, no reflection).
std::uint32_t ogg_crc(const std::uint8_t* data, std::size_t n) {
    // Starts at zero and has no final inversion, unlike the CRC-32 used by zip. The caller must
    // clear the page's checksum field first, because Ogg computes the sum with that field as zero.
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        // Works from the highest bit down and mixes in the polynomial whenever a set bit is
        // shifted out. The single byte 0x01 shifts seven times without it and ends as 0x04c11db7.
        for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

TEST_F(TrackReaderTest, PagesWithoutPositionsAreDecodedFromTheStartAndDropped) {
    // Every audio page claims no granule position: bisecting cannot work.
    auto b = bytes_of(file(TrackCodec::OggOpus));
    std::size_t pos = 0;
    int page = 0;
    while (pos + 27 <= b.size() && std::memcmp(b.data() + pos, "OggS", 4) == 0) {
        // Byte 26 counts the entries of the segment table that follows the 27-byte header, and the
        // entries add up to the body's length. Two segments of 255 and 10 bytes make a page of 27
        // + 2 + 265 = 294 bytes.
        const int segs = b[pos + 26];
        std::size_t len = 27 + segs;
        for (int i = 0; i < segs; ++i) len += b[pos + 27 + i];
        // The first two pages begin the OpusHead and OpusTags headers and are left as they are.
        if (page++ >= 2) {
            // Eight 0xff bytes are -1, Ogg's mark for a page on which no packet ends.
            std::memset(b.data() + pos + 6, 0xff, 8);
            // The page has changed, so its checksum must be computed anew, with its own field
            // zeroed, and stored lowest byte first. With the old sum the page would count as
            // corrupt.
            std::memset(b.data() + pos + 22, 0, 4);
            const std::uint32_t crc = ogg_crc(b.data() + pos, len);
            for (int i = 0; i < 4; ++i) b[pos + 22 + i] = std::uint8_t(crc >> (8 * i));
        }
        pos += len;
    }
    const auto blind = dir_.path() / "blind.opus";
    write_bytes(blind, b);
    const auto all = whole(blind, TrackCodec::OggOpus, 48000);
    // Losing the positions must not change a read from the start; only then is `all` a fair
    // reference for the read below.
    EXPECT_EQ(all, whole(file(TrackCodec::OggOpus), TrackCodec::OggOpus, 48000));
    const std::uint64_t from = 48000 * 4 + 5;
    auto r = TrackReader::open(blind, TrackCodec::OggOpus, 48000, from);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->start(), TrackReader::Start::DecodeAndDiscard);
    // The match is exact here, with no tolerance, because the decoder passes through the same
    // packets from the beginning. Frame 192005 is sample 384010 of the interleaved data.
    EXPECT_EQ(read_all(**r, 4096), std::vector<float>(all.begin() + std::ptrdiff_t(from * 2), all.end()));
}

TEST_F(TrackReaderTest, InterruptedFlacSeeksAndScansLikeTheWholeTrack) {
    auto f = open_track_file(dir_.path() / "open.flac");
    ASSERT_TRUE(f);
    FlacTrackWriter w(*f, dir_.path() / "open.flac", TrackEncoding::lossless(24));
    write_track(w, 2, in_, false);
    const auto cut = dir_.path() / "cut.flac";
    fs::copy_file(dir_.path() / "open.flac", cut);
    const auto all = whole(cut, TrackCodec::Flac, 48000);
    // The last part of the tone may still be inside the encoder when the copy is made, so a little
    // over five of the six seconds is enough. It also keeps the start frame 144003 within the
    // track.
    ASSERT_GT(all.size(), 2u * 48000 * 5);
    const std::uint64_t from = 48000 * 3 + 3;
    auto r = TrackReader::open(cut, TrackCodec::Flac, 48000, from);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_all(**r, 1000), std::vector<float>(all.begin() + std::ptrdiff_t(from * 2), all.end()));

    auto scan = scan_track(cut, TrackCodec::Flac);
    ASSERT_TRUE(scan) << scan.error().display();
    // The slow way to the same answer: decode the whole file at 16 kHz, then average to mono. The
    // scan must agree with it in length and peaks.
    auto slow = flac::read_track(cut, 16000);
    ASSERT_TRUE(slow);
    const auto mono = channel_mix::average_to_mono(slow->samples, 2);
    EXPECT_EQ(scan->frames, mono.size());
    // 16 frames at 16 kHz make one millisecond, so 96000 frames give 6000 ms; a remainder is
    // dropped.
    EXPECT_EQ(scan->duration_ms, mono.size() / 16);
    EXPECT_TRUE(scan->heard_audio);
    EXPECT_EQ(scan->peaks, dsp::waveform_peaks(mono));
}

TEST_F(TrackReaderTest, ScanMatchesTheWholeBufferAndTellsSilence) {
    for (auto codec : {TrackCodec::Flac, TrackCodec::OggOpus}) {
        auto scan = scan_track(file(codec), codec);
        ASSERT_TRUE(scan) << scan.error().display();
        const auto mono = channel_mix::average_to_mono(whole(file(codec), codec, 16000), 2);
        EXPECT_EQ(scan->frames, mono.size());
        EXPECT_EQ(scan->duration_ms, mono.size() / 16);
        EXPECT_EQ(scan->peaks, dsp::waveform_peaks(mono));
        EXPECT_EQ(scan->peaks.size(), 800u);
        EXPECT_TRUE(scan->heard_audio);
    }
    auto silent = scan_track(make_flac(dir_.path() / "silent.flac", std::vector<float>(48000, 0.0f), 1),
                             TrackCodec::Flac);
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->heard_audio);
    EXPECT_EQ(silent->duration_ms, silent->frames / 16);
    EXPECT_NEAR(double(silent->frames), 16000.0 - 42, 2);  // less the converter's undrained delay
    std::vector<float> one(48000, 0.0f);
    // One loud sample among 48000 must count as audio, so silence cannot be judged by an average
    // level.
    one[30000] = 0.5f;
    auto blip = scan_track(make_flac(dir_.path() / "blip.flac", one, 1), TrackCodec::Flac);
    ASSERT_TRUE(blip);
    EXPECT_TRUE(blip->heard_audio);
    EXPECT_FALSE(scan_track(dir_.path() / "none.flac", TrackCodec::Flac));
}

TEST(StoredTrackFile, PathsOutsideTheLibraryCountAsMissing) {
    TempDir dir;
    fs::create_directories(dir.path() / "captures" / "c");
    std::ofstream(dir.path() / "captures" / "c" / "a.opus") << "x";
    // This file exists right under the library root, so the three cases that resolve to it are
    // refused for their path and not because nothing is there.
    std::ofstream(dir.path() / "outside.opus") << "x";
    const struct {
        std::string stored;
        bool found;
    } cases[] = {
        {"captures/c/a.opus", true},
        {"captures/c/missing.opus", false},
        {(dir.path() / "captures" / "c" / "a.opus").string(), false},  // absolute
        {"captures/../outside.opus", false},
        {"captures/c/../../outside.opus", false},
        {"outside.opus", false},
    };
    for (const auto& c : cases) {
        AudioTrack t;
        t.audio_filepath = c.stored;
        auto file = stored_track_file(dir.path(), t);
        EXPECT_EQ(file.has_value(), c.found) << c.stored;
        if (file) {
            EXPECT_EQ(*file, dir.path() / "captures" / "c" / "a.opus");
        }
    }
}

// Reads four bytes, lowest first. The top byte is widened to unsigned before the shift, since a
// value of 0x80 or more would otherwise reach the sign bit of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
// The low word comes first. The high word must be widened before it is shifted, as shifting a
// 32-bit value by 32 is undefined.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return u32_at(b, at) | std::uint64_t(u32_at(b, at + 4)) << 32;
}

TEST(WavWriter, TurnsIntoRf64PastTheLimitAndReadsBack) {
    TempDir dir;
    const std::vector<float> samples{0.9f, -0.9f, 1.5f, -2.0f, 0.0f, NAN, 0.25f, -0.5f, 1e-6f, 0.999f};
    // Values are clamped to [-1, 1], scaled by 32767 and cut toward zero: 0.25 gives 8191.75 and
    // is stored as 8191, and -2.0 becomes -32767, not -32768. NaN is stored as 0.
    const std::int16_t expect[] = {29490, -29490, 32767, -32767, 0, 0, 8191, -16383, 0, 32734};
    // The RIFF size leaves out the first 8 bytes of the file: an 80-byte header and 20 bytes of
    // samples make 100, so the size is 92.
    const std::uint64_t riff = 72 + samples.size() * 2;  // the RIFF size of this file
    // A limit of 92 just fits and keeps the plain form; 91 is one byte too small and forces RF64.
    for (std::uint64_t limit : {riff, riff - 1}) {
        SCOPED_TRACE(limit);
        const auto p = make_wav(dir.path() / "out.wav", samples, 2, limit);
        const auto b = bytes_of(p);
        ASSERT_EQ(b.size(), 80u + samples.size() * 2);
        const bool rf64 = limit < riff;
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), rf64 ? "RF64" : "RIFF");
        // The JUNK chunk holds the place that ds64 takes over, so both forms have the same length
        // and the samples start at byte 80 in either.
        EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), rf64 ? "ds64" : "JUNK");
        if (rf64) {
            // In RF64 the 32-bit sizes are all ones and the real values stand in ds64, here 92, 20
            // and 5 frames.
            EXPECT_EQ(u32_at(b, 4), 0xFFFFFFFFu);
            EXPECT_EQ(u32_at(b, 76), 0xFFFFFFFFu);
            EXPECT_EQ(u64_at(b, 20), riff);
            EXPECT_EQ(u64_at(b, 28), samples.size() * 2);
            EXPECT_EQ(u64_at(b, 36), samples.size() / 2);  // frames
        } else {
            EXPECT_EQ(u32_at(b, 4), riff);
            EXPECT_EQ(u32_at(b, 76), samples.size() * 2);
        }
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(std::int16_t(b[80 + 2 * i] | b[81 + 2 * i] << 8), expect[i]) << i;

        auto layout = parse_wav_header(b);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->data_start, 80u);
        // Must be 20 in both forms, so for RF64 the parser cannot take the length from the 32-bit
        // field.
        EXPECT_EQ(layout->data_len, samples.size() * 2);
        auto mono = decode_wav(b);
        ASSERT_TRUE(mono);
        ASSERT_EQ(mono->size(), samples.size() / 2);
        // The first frame holds 29490 and -29490, which cancel out when averaged to mono.
        EXPECT_FLOAT_EQ((*mono)[0], 0.0f);
        auto r = TrackReader::open(p, TrackCodec::Wav, 48000);
        ASSERT_TRUE(r) << r.error().display();
        // Five frames read in blocks of three cannot come out even, so the end of the data falls
        // inside a block.
        const auto back = read_all(**r, 3);
        ASSERT_EQ(back.size(), samples.size());
        // The expected values come from the stored integers, not from `samples`, because clamping
        // and cutting have already changed those.
        for (std::size_t i = 0; i < back.size(); ++i) EXPECT_FLOAT_EQ(back[i], expect[i] / 32767.0f);
    }
    // The writer does not create missing parent folders; the error names the full path and the
    // system's reason.
    EXPECT_EQ(WavWriter::create(dir.path() / "no" / "such" / "x.wav", 48000, 1).error().display(),
              "vault operation failed: write " + (dir.path() / "no" / "such" / "x.wav").string() +
                  ": No such file or directory");
}

}  // namespace
}  // namespace kelo::vault::testing
