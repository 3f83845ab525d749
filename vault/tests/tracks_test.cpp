// Capture track files: the writer rules, resampling, Ogg Opus and FLAC
// round trips, and independent readers (opusinfo, opusdec, flac -t).
#include "vault/tracks.h"

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

#include "support/vault_fixture.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// Builds interleaved test audio: a 440 Hz sine in channel 0 and 660 Hz in channel 1, each over a
// shared 97 Hz sine, so a swapped channel shows up. The peak stays within 0.4 + 0.2 = 0.6, clear
// of clipping. Phase follows i / rate, so the same sound can be made at two rates and compared by
// time.
std::vector<float> tone(std::size_t frames, int channels, std::uint32_t rate = 48000) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(0.4f *
                              float(std::sin(2 * std::numbers::pi * (440.0 + 220 * c) * double(i) / rate)) +
                          0.2f * float(std::sin(2 * std::numbers::pi * 97.0 * double(i) / rate)));
    return out;
}

// Yields an empty vector when the file cannot be opened, so callers that index into the result
// rely on the file having been written first.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pages of an Ogg file: granule position and flags of each.
struct Page {
    std::int64_t granule;
    std::uint8_t flags;
    int segments;
};
// Walks from page to page by computed length and stops at the first position that lacks the OggS
// mark or has fewer than 27 bytes left, the size of the fixed page header.
std::vector<Page> ogg_pages(const fs::path& p) {
    auto b = bytes_of(p);
    std::vector<Page> pages;
    std::size_t pos = 0;
    while (pos + 27 <= b.size() && std::memcmp(b.data() + pos, "OggS", 4) == 0) {
        std::int64_t g = 0;
        // The granule position is a little-endian 64-bit number in bytes 6 to 13, so it is put
        // together from the highest byte down.
        for (int i = 7; i >= 0; --i) g = g << 8 | b[pos + 6 + i];
        int segs = b[pos + 26];
        std::size_t body = 0;
        // The segment table follows the fixed header with one length byte per segment; their sum
        // is the size of the page body.
        for (int i = 0; i < segs; ++i) body += b[pos + 27 + i];
        pages.push_back({g, b[pos + 5], segs});
        pos += 27 + segs + body;
    }
    return pages;
}

// Runs a shell command with its output discarded. A tool that is not installed makes the shell
// exit non-zero, so it counts as a failure here too.
bool tool_ok(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::unique_ptr<TrackWriter> opus_writer(const fs::path& p, std::uint32_t bps = 32000, bool music = false) {
    auto f = open_track_file(p);
    EXPECT_TRUE(f);
    return std::make_unique<OpusTrackWriter>(*f, p, TrackEncoding::lossy(bps), music);
}
std::unique_ptr<TrackWriter> flac_writer(const fs::path& p, std::uint16_t bits = 24) {
    auto f = open_track_file(p);
    EXPECT_TRUE(f);
    return std::make_unique<FlacTrackWriter>(*f, p, TrackEncoding::lossless(bits));
}

TEST(TrackWriters, CommonRulesHoldForBothCodecs) {
    TempDir dir;
    for (bool flac : {false, true}) {
        auto p = dir.path() / (flac ? "a.flac" : "a.opus");
        auto w = flac ? flac_writer(p) : opus_writer(p);
        // Four samples would be two whole stereo frames, so the refusal below can only come from
        // the missing format.
        std::vector<float> two(4, 0.1f);
        auto early = w->write(two);
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error().display(), "vault operation failed: " + p.string() +
                                               " was written to before its source declared a track format");
        ASSERT_TRUE(w->set_format(48000, 2));
        auto again = w->set_format(48000, 2);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(),
                  p.string() + " was already given a track format; a track is written in one layout");
        // The two refused calls above and this one must leave the writer usable: the tone written
        // further down has to succeed on the same object.
        auto odd = w->write(std::vector<float>(3, 0.0f));
        ASSERT_FALSE(odd);
        EXPECT_EQ(
            odd.error().display(),
            "audio capture failed: a 2-channel track was written 3 samples, which is not a whole number of "
            "interleaved frames");
        EXPECT_TRUE(w->write({}));
        ASSERT_TRUE(w->write(tone(4800, 2)));
        auto d = w->finish();
        ASSERT_TRUE(d);
        // After finish the track is closed but not an error to use: a late write reports success
        // and adds no bytes, and a second finish repeats the first duration.
        auto size = fs::file_size(p);
        EXPECT_TRUE(w->write(tone(48000, 2)));
        EXPECT_EQ(fs::file_size(p), size);
        EXPECT_EQ(*w->finish(), *d);
    }
}

TEST(TrackResampler, DropsTheConverterDelayAndKeepsRoundedFlushOutput) {
    auto rs = TrackResampler::create(44100, 48000, 1);
    ASSERT_TRUE(rs);
    std::vector<float> out;
    // 441 frames at 44100 Hz last 10 ms, which is 480 frames at 48000 Hz. The feed holds them all
    // back, so the whole 480 must come out of the flush.
    ASSERT_TRUE(rs->feed(std::vector<float>(441, 0.0f), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(rs->flush(out));
    EXPECT_EQ(out.size(), 480u);

    // A slow sine comes out aligned with its input (the delay is gone).
    auto up = TrackResampler::create(16000, 48000, 2);
    ASSERT_TRUE(up);
    std::vector<float> in = tone(16000, 2, 16000), res;
    ASSERT_TRUE(up->feed(in, res));
    ASSERT_TRUE(up->flush(res));
    // The final flush does not drain the converter: its delay (3 × 128
    // output frames) is missing at the end.
    EXPECT_EQ(res.size(), 2u * (48000 - 384));
    double err = 0;
    // Both ends are left out of the comparison: the output has 47616 frames, and the range 3000 to
    // 40000 avoids the converter settling at the start and the missing tail.
    for (std::size_t i = 3000; i < 40000; ++i)
        for (int c = 0; c < 2; ++c) {
            // Time is taken from the output index alone, so any delay left in the output appears
            // as an error against the ideal sine.
            double t = double(i) / 48000;
            double want = 0.4 * std::sin(2 * std::numbers::pi * (440.0 + 220 * c) * t) +
                          0.2 * std::sin(2 * std::numbers::pi * 97.0 * t);
            err = std::max(err, std::abs(want - res[i * 2 + c]));
        }
    EXPECT_LT(err, 0.01);
    EXPECT_FALSE(TrackResampler::create(0, 48000, 1));
    EXPECT_EQ(TrackResampler::create(48000, 16000, 0).error().text(),
              "resampler init (48000 Hz to 16000 Hz): no channels");
}

TEST(TrackResampler, RemixSpreadsAveragesOrRefuses) {
    DecodedTrack mono{{0.1f, 0.2f}, 1};
    EXPECT_EQ(*remix_channels(mono, 2), (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
    // The fifth sample is half a frame. Averaging to mono gives (0.2 + 0.4) / 2 = 0.3 and (1.0 +
    // 0.0) / 2 = 0.5 and drops the 0.7, while an unchanged channel count returns the samples as
    // they are, the 0.7 included.
    DecodedTrack stereo{{0.2f, 0.4f, 1.0f, 0.0f, 0.7f}, 2};
    EXPECT_EQ(*remix_channels(stereo, 1), (std::vector<float>{0.3f, 0.5f}));
    EXPECT_EQ(*remix_channels(stereo, 2), stereo.samples);
    // Three channels have no rule for becoming two, so this is an audio error and not a guess at a
    // mix; a target of three is refused as well, even from mono.
    DecodedTrack three{{0, 0, 0}, 3};
    EXPECT_EQ(remix_channels(three, 2).error().kind(), CoreError::Kind::Audio);
    EXPECT_TRUE(
        remix_channels(mono, 3).error().text().starts_with("a track cannot be archived in 3 channel(s)"));
}

TEST(OpusTrack, StereoRoundTripMatchesAfterTheDelayAndOpensInOpusTools) {
    TempDir dir;
    auto p = dir.path() / "system.opus";
    const std::size_t frames = 48000 + 500;
    auto in = tone(frames, 2);
    {
        auto w = opus_writer(p, 128000, true);
        ASSERT_TRUE(w->set_format(48000, 2));
        // Pieces of 1000 frames do not line up with the 960-frame packets, so the writer has to
        // carry a remainder from one call to the next.
        for (std::size_t i = 0; i < in.size(); i += 2 * 1000)
            ASSERT_TRUE(w->write(std::span(in).subspan(i, std::min<std::size_t>(2000, in.size() - i))));
        auto d = w->finish();
        ASSERT_TRUE(d);
        // 48500 frames fill 50 packets of 960 and part of another, so the duration counts 51
        // packets of 20 ms, 1020 ms, padding included.
        EXPECT_EQ(*d, 51u * 20);
    }
    auto t = opus::read_track(p, 48000);
    ASSERT_TRUE(t) << t.error().display();
    ASSERT_EQ(t->channels, 2);
    std::size_t got = t->samples.size() / 2;
    // The pre-skip is trimmed; only the zero padding of the last frame remains.
    EXPECT_GE(got + 960, frames);
    EXPECT_LT(got, frames + 960);
    double signal = 0, noise = 0;
    // Sums signal and error power over both channels, leaving out 2000 frames at each end where
    // the codec starts and the padding begins. The ratio also guards the alignment: being five
    // frames off would by itself bring it down to about 10 dB, below the 15 required.
    for (std::size_t i = 2000 * 2; i < (frames - 2000) * 2; ++i) {
        signal += double(in[i]) * in[i];
        noise += double(in[i] - t->samples[i]) * (in[i] - t->samples[i]);
    }
    double snr = 10 * std::log10(signal / noise);
    EXPECT_GT(snr, 15.0) << "SNR " << snr << " dB";

    EXPECT_TRUE(tool_ok("opusinfo '" + p.string() + "'"));
    EXPECT_TRUE(tool_ok("opusdec --quiet '" + p.string() + "' '" + (dir.path() / "out.wav").string() + "'"));
    auto slow = opus::read_track(p, 16000);
    ASSERT_TRUE(slow);
    std::uint16_t pre_skip = bytes_of(p)[38] | bytes_of(p)[39] << 8;  // OpusHead at 28 + 10
    // At 16000 Hz a 20 ms packet decodes to 320 frames. The pre-skip in the header is counted at
    // 48000 Hz whatever the decoding rate, so a third of it is dropped here, and the padding at
    // the end stays.
    EXPECT_EQ(slow->samples.size(), 2u * (51 * 320 - pre_skip / 3));
}

TEST(OpusTrack, PagesGranulesAndDurations) {
    TempDir dir;
    auto short_track = dir.path() / "short.opus";
    {
        auto w = opus_writer(short_track);
        ASSERT_TRUE(w->set_format(48000, 1));
        ASSERT_TRUE(w->write(tone(1000, 1)));
        // 1000 frames need a second packet for the last 40, so the duration is 40 ms although the
        // sound lasts about 21.
        EXPECT_EQ(*w->finish(), 40u);
    }
    auto pages = ogg_pages(short_track);
    // Two header pages come first, then one page with both audio packets.
    ASSERT_EQ(pages.size(), 3u);
    std::int64_t pre_skip = bytes_of(short_track)[38] | bytes_of(short_track)[39] << 8;
    // The closing granule counts the 1000 frames really written plus the pre-skip, not the 1920
    // that two packets hold; a player uses it to cut the padding.
    EXPECT_EQ(pages[2].granule, 960 + 40 + pre_skip);
    // Flag 4 marks the last page of a stream and flag 2 the first.
    EXPECT_EQ(pages[2].flags & 4, 4);
    EXPECT_EQ(pages[0].flags & 2, 2);

    auto second = dir.path() / "second.opus";
    {
        auto w = opus_writer(second);
        ASSERT_TRUE(w->set_format(48000, 1));
        // Exactly 50 packets, the case where no audio is left over for the closing page.
        ASSERT_TRUE(w->write(tone(48000, 1)));
        EXPECT_EQ(*w->finish(), 1000u);
    }
    pages = ogg_pages(second);
    ASSERT_EQ(pages.size(), 4u);
    // At 32000 bits per second a 20 ms packet averages 80 bytes and fits one segment, so 50
    // segments are 50 packets, one second of sound.
    EXPECT_EQ(pages[2].segments, 50);
    EXPECT_EQ(pages[2].granule, 48000 + pre_skip);
    // The stream still needs a page with the end flag, so finish adds one that moves the granule
    // no further.
    EXPECT_EQ(pages[3].granule, 48000 + pre_skip);
    EXPECT_EQ(pages[3].flags & 4, 4);

    auto silent = dir.path() / "silent.opus";
    {
        auto w = opus_writer(silent);
        ASSERT_TRUE(w->set_format(48000, 1));
        EXPECT_EQ(*w->finish(), 0u);
    }
    // A declared format without audio leaves just the two header pages. Without a format nothing
    // is known to put in a header, and the file stays at zero bytes.
    EXPECT_EQ(ogg_pages(silent).size(), 2u);
    auto never = dir.path() / "never.opus";
    EXPECT_EQ(*opus_writer(never)->finish(), 0u);
    EXPECT_EQ(fs::file_size(never), 0u);

    auto lossless = dir.path() / "x.opus";
    auto f = open_track_file(lossless);
    // Built directly because the opus_writer helper passes a lossy encoding. The mismatch is
    // reported by set_format, not by the constructor.
    OpusTrackWriter w(*f, lossless, TrackEncoding::lossless(24), true);
    EXPECT_EQ(w.set_format(48000, 2).error().text(),
              "an Ogg/Opus track cannot be written for a Lossless { bits_per_sample: 24 } encoding");
}

TEST(OpusTrack, ResampledSourceAndDamagedFiles) {
    TempDir dir;
    auto p = dir.path() / "mic.opus";
    {
        auto w = opus_writer(p);
        ASSERT_TRUE(w->set_format(44100, 1));
        ASSERT_TRUE(w->write(tone(44100 * 3, 1, 44100)));
        auto d = w->finish();
        ASSERT_TRUE(d);
        // Three seconds give 3000 ms; the 20 ms of slack is one packet, which the resampler delay
        // and the rounding up to whole packets can shift.
        EXPECT_NEAR(*d, 3000, 20);
    }
    auto b = bytes_of(p);
    // The cut falls at five sixths of the bytes, inside the audio. Reading must still succeed and
    // return more than one second, 16000 mono samples, yet fewer than the whole file gives.
    auto cut = dir.path() / "cut.opus";
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() * 5 / 6));
    auto whole = opus::read_track(p, 16000);
    auto part = opus::read_track(cut, 16000);
    ASSERT_TRUE(whole && part);
    EXPECT_GT(part->samples.size(), 16000u);
    EXPECT_LT(part->samples.size(), whole->samples.size());

    auto empty = dir.path() / "empty.opus";
    std::ofstream(empty) << "";
    EXPECT_EQ(opus::read_track(empty, 48000).error().text(), "the track is empty");
    auto fl = dir.path() / "a.flac";
    {
        auto w = flac_writer(fl);
        ASSERT_TRUE(w->set_format(48000, 1));
        ASSERT_TRUE(w->write(tone(5000, 1)));
    }
    auto wrong = opus::read_track(fl, 48000);
    ASSERT_FALSE(wrong);
    // Either message is accepted, since the refusal may come from the stream check or from parsing
    // the header.
    EXPECT_TRUE(wrong.error().text() == "the track is not an Ogg Opus stream" ||
                wrong.error().text().starts_with("read opus header: "))
        << wrong.error().text();
    EXPECT_TRUE(opus::read_track(dir.path() / "missing.opus", 48000).error().text().starts_with("open "));
}

// The first 42 bytes are the 4-byte mark, a 4-byte block header and the 34 bytes of STREAMINFO,
// whose fields therefore start at offset 8. A shorter file gives a shorter result.
std::vector<std::uint8_t> streaminfo(const fs::path& p) {
    auto b = bytes_of(p);
    return {b.begin(), b.begin() + std::min<std::size_t>(42, b.size())};
}
// The total is a 36-bit big-endian number: the low four bits of STREAMINFO byte 13, then bytes 14
// to 17. The high bits of byte 13 belong to the sample depth and are masked off.
std::uint64_t total_samples(const std::vector<std::uint8_t>& h) {
    std::uint64_t t = h[8 + 13] & 0x0f;
    for (int i = 14; i < 18; ++i) t = t << 8 | h[8 + i];
    return t;
}

TEST(FlacTrack, StereoRoundTripIsBitExactAndPassesFlacTest) {
    TempDir dir;
    auto p = dir.path() / "system.flac";
    auto in = tone(10000, 2);
    // Puts the edge values first: both ends of full scale, a NaN that must become silence and a
    // value past full scale that must be clamped to 1.0.
    in[0] = 1.0f;
    in[1] = -1.0f;
    in[2] = NAN;
    in[3] = 2.0f;
    {
        auto w = flac_writer(p);
        ASSERT_TRUE(w->set_format(48000, 2));
        for (std::size_t i = 0; i < in.size(); i += 2 * 3000)
            ASSERT_TRUE(w->write(std::span(in).subspan(i, std::min<std::size_t>(6000, in.size() - i))));
        // 10000 frames at 48000 Hz last 208.3 ms, reported as 208.
        EXPECT_EQ(*w->finish(), 208u);
    }
    auto h = streaminfo(p);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "fLaC");
    // The high bit marks the last metadata block and type 0 is STREAMINFO, so audio frames follow
    // directly after it.
    EXPECT_EQ(h[4], 0x80);
    EXPECT_EQ(h[7], 34);
    // Smallest and largest block size are both 4096, although the last block holds just 10000 -
    // 8192 = 1808 frames.
    EXPECT_EQ(h[8] << 8 | h[9], 4096);
    EXPECT_EQ(h[10] << 8 | h[11], 4096);
    EXPECT_EQ(total_samples(h), 10000u);
    EXPECT_TRUE(tool_ok("flac -t -s '" + p.string() + "'"));

    auto t = flac::read_track(p, 48000);
    ASSERT_TRUE(t) << t.error().display();
    ASSERT_EQ(t->samples.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        float v = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
        // Repeats the 24-bit rounding of the writer and the division of the reader, both by
        // 8388607. Since FLAC keeps the integers intact, exact equality is the right check: 2.0
        // clamps to 1.0, is stored as 8388607 and reads back as 1.0.
        float want = float(std::lround(double(v) * 8388607.0)) / 8388607.0f;
        ASSERT_EQ(t->samples[i], want) << i;
    }
    auto third = flac::read_track(p, 16000);
    ASSERT_TRUE(third);
    EXPECT_NEAR(double(third->samples.size()) / 2, 10000.0 / 3 - 42, 2);  // less the undrained delay
}

TEST(FlacTrack, EmptyTrackRefusedDepthsAndOpusInput) {
    TempDir dir;
    auto p = dir.path() / "empty.flac";
    {
        auto w = flac_writer(p);
        ASSERT_TRUE(w->set_format(48000, 2));
        EXPECT_EQ(*w->finish(), 0u);
    }
    auto h = streaminfo(p);
    ASSERT_EQ(h.size(), 42u);
    EXPECT_EQ(total_samples(h), 0u);
    const std::uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                        0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    // The checksum is the last field of STREAMINFO, at 8 + 18 = 26, and ends the 42 bytes. It must
    // be filled in even when no sample was written.
    EXPECT_EQ(std::memcmp(h.data() + 26, empty_md5, 16), 0);
    EXPECT_EQ(fs::file_size(p), 42u);

    // One depth below and one above what the encoder takes; the refusal comes when the format is
    // set, before any audio.
    for (std::uint16_t bits : {14, 26}) {
        auto w = flac_writer(dir.path() / "bad.flac", bits);
        auto r = w->set_format(48000, 2);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("flac stream info failed: ")) << r.error().text();
    }
    auto op = dir.path() / "a.opus";
    {
        auto w = opus_writer(op);
        ASSERT_TRUE(w->set_format(48000, 1));
        ASSERT_TRUE(w->write(tone(960, 1)));
    }
    auto r = flac::read_track(op, 48000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("open " + op.string() + ": ")) << r.error().text();
}

TEST(FlacTrack, InterruptedAndCutOffTracksDecodeTheirWholeFrames) {
    TempDir dir;
    auto p = dir.path() / "live.flac";
    auto snapshot = dir.path() / "crashed.flac";
    {
        auto w = flac_writer(p);
        ASSERT_TRUE(w->set_format(48000, 1));
        ASSERT_TRUE(w->write(tone(4096 * 3 + 10, 1)));
        fs::copy_file(p, snapshot);  // what a crash leaves behind
    }
    // A total of zero means unknown in FLAC. It is filled in when the track ends, so the reader of
    // an interrupted file has to decode until the data stops.
    EXPECT_EQ(total_samples(streaminfo(snapshot)), 0u);
    auto t = flac::read_track(snapshot, 48000);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->samples.size(), 4096u * 3);  // only the part block is still held

    auto b = bytes_of(p);
    auto cut = dir.path() / "cut.flac";
    // The last block has 10 mono frames, some 30 bytes of samples plus framing, so removing 100
    // bytes reaches into the third block as well.
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() - 100));
    auto partial = flac::read_track(cut, 48000);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->samples.size(), 2u * 4096);  // the last, short frame and part of the third are gone
}

// What a killed capture leaves on disk: every block the source has filled,
// however its samples arrived, and at most the one being filled missing.
TEST(FlacTrack, ARunningTrackIsNeverMoreThanOneBlockBehindOnDisk) {
    struct Row {
        std::size_t frames;
        std::size_t chunk;
        std::uint16_t channels;
        std::size_t on_disk;  // frames a reader finds in the unfinished file
    };
    // The rows cover pieces smaller than a block, the whole track in one call, a single frame past
    // a block edge, and a piece of exactly one block followed by 904 frames.
    for (const Row row :
         {Row{3 * 4096 + 100, 480, 1, 3 * 4096}, Row{3 * 4096 + 100, 3 * 4096 + 100, 2, 3 * 4096},
          Row{2 * 4096 + 1, 1000, 2, 2 * 4096}, Row{5000, 4096, 1, 4096}}) {
        SCOPED_TRACE(::testing::Message() << row.frames << " frames in pieces of " << row.chunk);
        TempDir dir;
        auto p = dir.path() / "live.flac";
        auto snapshot = dir.path() / "killed.flac";
        const auto in = tone(row.frames, row.channels);
        {
            auto w = flac_writer(p);
            ASSERT_TRUE(w->set_format(48000, row.channels));
            const std::size_t step = row.chunk * row.channels;
            for (std::size_t i = 0; i < in.size(); i += step)
                ASSERT_TRUE(w->write(std::span(in).subspan(i, std::min(step, in.size() - i))));
            // Copied while the writer is alive, because destroying it would write out the part
            // block and hide what a killed process leaves.
            fs::copy_file(p, snapshot);
        }
        auto t = flac::read_track(snapshot, 48000);
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(t->samples.size(), row.on_disk * row.channels);
    }
}

// A crafted header that promises billions of samples must not make the
// reader reserve memory for them: not in a tiny file, nor in a megabyte of
// audio that does not compress.
TEST(FlacTrack, CraftedTotalSamplesDoNotAllocateGigabytes) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
    std::vector<float> noise(2 * 150000);
    for (float& x : noise) x = uniform(rng);
    // 100 frames make the tiny file; 150000 stereo frames of 24-bit noise come to roughly 900000
    // bytes.
    for (const std::vector<float>& audio : {tone(100, 2), noise}) {
        TempDir dir;
        auto p = dir.path() / "crafted.flac";
        {
            auto w = flac_writer(p);
            ASSERT_TRUE(w->set_format(48000, 2));
            // No finish is called: destroying the writer ends the track, and the final size check
            // relies on the held part block being written then.
            ASSERT_TRUE(w->write(audio));
        }
        auto b = bytes_of(p);
        // Sets all 36 bits of the total, a claim of 68719476735 frames, while the OR keeps the
        // depth bits in the same byte.
        b[8 + 13] |= 0x0f;
        for (int i = 14; i < 18; ++i) b[8 + i] = 0xff;
        std::fill(b.begin() + 8 + 18, b.begin() + 8 + 34, 0);  // no MD5 to check against
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        auto t = flac::read_track(p, 48000);
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(t->samples.size(), audio.size());
        // The bound is 67108864 floats, 256 MiB, far below what the claimed total would need.
        EXPECT_LT(t->samples.capacity(), std::size_t(64) << 20) << b.size() << " bytes on disk";
    }
}

// A disk that fills mid-track: the file-size limit makes the kernel accept
// part of a write and refuse the rest, as a full drive does.
class FileSizeLimit {
public:
    // With SIGXFSZ ignored, a write past the limit fails with an error where the default action
    // would kill the process. Only the soft limit is lowered, so it can be raised again without
    // privileges. Both settings apply to the whole process while the object lives.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // The limit is restored before the signal handler, so no write can meet the low limit with the
    // default action back in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST(FlacTrack, AFullDiskEndsTheFileAtItsLastWholeFrame) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
    std::vector<float> noise(2 * 4096 * 12);
    for (float& x : noise) x = uniform(rng);
    struct Row {
        const char* what;
        std::vector<float> audio;
        rlim_t room;
    };
    // Noise makes frames larger than the write buffer (cut in a direct write);
    // a quiet tone makes small ones that are cut when the buffer is flushed.
    for (const Row& row : {Row{"noise", noise, 60000}, Row{"tone", tone(4096 * 40, 2), 30000}}) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        auto p = dir.path() / "system.flac";
        std::optional<CoreError> failure;
        {
            // Declared before the writer and so destroyed after it: whatever the writer still does
            // while closing meets the same full disk.
            FileSizeLimit limit(row.room);
            auto w = flac_writer(p);
            ASSERT_TRUE(w->set_format(48000, 2));
            for (std::size_t i = 0; i < row.audio.size() && !failure; i += 2 * 1000)
                if (auto r = w->write(
                        std::span(row.audio).subspan(i, std::min<std::size_t>(2000, row.audio.size() - i)));
                    !r)
                    failure = r.error();
            // Small frames may sit in the buffer after a successful write, so the failure can
            // surface as late as finish.
            if (!failure)
                if (auto r = w->finish(); !r) failure = r.error();
        }
        ASSERT_TRUE(failure) << "the limit never cut the track";
        EXPECT_NE(failure->text().find("File too large"), std::string::npos) << failure->text();
        EXPECT_LE(fs::file_size(p), row.room);
        EXPECT_TRUE(tool_ok("flac -t -s '" + p.string() + "'"));
        auto t = flac::read_track(p, 48000);
        ASSERT_TRUE(t) << t.error().display();
        ASSERT_GE(t->samples.size(), 2u * 4096);
        // A multiple of 4096 stereo frames shows that the frame cut by the limit was taken off
        // again, leaving no torn data at the end.
        EXPECT_EQ(t->samples.size() % (2 * 4096), 0u);
        for (std::size_t i = 0; i < t->samples.size(); ++i) {
            float want = float(std::lround(double(row.audio[i]) * 8388607.0)) / 8388607.0f;
            ASSERT_EQ(t->samples[i], want) << i;
        }
    }
}

}  // namespace
}  // namespace kelo::vault::testing
