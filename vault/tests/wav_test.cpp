// Dictation WAV files, byte for byte.
#include "vault/wav.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "support/vault_fixture.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The top byte is widened to unsigned before the shift by 24, so a set high bit does not shift
// into the sign of an int.
std::int32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::int32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24);
}
std::int16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

TEST(DictationWav, HeaderLengthsAndSampleScaling) {
    TempDir dir;
    // Neither folder exists yet, so the writer has to create both.
    auto empty = dir.path() / "new" / "folder" / "empty.wav";
    ASSERT_TRUE(write_dictation_wav(empty, {}));
    auto b = read_all(empty);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF length leaves out its own 8 bytes of tag and size: 44 - 8 = 36 for a file without
    // samples.
    EXPECT_EQ(le32(b, 4), 36);
    EXPECT_EQ(le32(b, 24), 16000);
    // Bytes per second: 16000 mono samples of 2 bytes.
    EXPECT_EQ(le32(b, 28), 32000);
    EXPECT_EQ(le32(b, 40), 0);

    auto second = dir.path() / "second.wav";
    ASSERT_TRUE(write_dictation_wav(second, std::vector<float>(16000, 0.1f)));
    EXPECT_EQ(fs::file_size(second), 32044u);

    auto odd = dir.path() / "odd.wav";
    ASSERT_TRUE(write_dictation_wav(odd, {1.5f, -2.0f, NAN, 1.0f, -1.0f, 0.99999f}));
    b = read_all(odd);
    // Samples are clamped to ±1 and scaled by 32767, so -32768 is not produced, and NaN becomes 0.
    // The last value shows truncation: 0.99999 × 32767 = 32766.67 is stored as 32766, where
    // rounding would give 32767.
    std::int16_t want[] = {32767, -32767, 0, 32767, -32767, 32766};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(le16(b, 44 + 2 * i), want[i]) << i;
    EXPECT_EQ(le32(b, 40), 12);
    auto decoded = decode_wav(b);
    ASSERT_TRUE(decoded);
    EXPECT_FLOAT_EQ((*decoded)[0], 1.0f);
    EXPECT_FLOAT_EQ((*decoded)[5], 32766.0f / 32767.0f);

    // A take several blocks of the writer long, ending inside one: every
    // sample in its place, none doubled or dropped at a block's edge.
    std::vector<float> ramp(3 * 4096 + 123);
    // The added half puts each value midway between two integers, so float error cannot change
    // what truncation yields. The 12411 samples stay below 30011, so each stored value equals its
    // own index, and a lost or doubled sample shifts the rest.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = (static_cast<float>(i % 30011) + 0.5f) / 32767.0f;
    auto longer = dir.path() / "longer.wav";
    ASSERT_TRUE(write_dictation_wav(longer, ramp));
    b = read_all(longer);
    ASSERT_EQ(b.size(), 44 + 2 * ramp.size());
    EXPECT_EQ(le32(b, 40), static_cast<std::int32_t>(2 * ramp.size()));
    // Counts mismatches so that a shift gives one failure, not thousands.
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < ramp.size(); ++i)
        if (le16(b, 44 + 2 * i) != static_cast<std::int16_t>(i % 30011)) ++misplaced;
    EXPECT_EQ(misplaced, 0u);
}

TEST(DictationWav, ParentThatIsAFileFails) {
    TempDir dir;
    // A plain file stands where a folder is needed, so creating the parent fails, and the error
    // names that folder, not the WAV file.
    std::ofstream(dir.path() / "blocker") << "x";
    auto r = write_dictation_wav(dir.path() / "blocker" / "sub" / "a.wav", {0.0f});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("create " + (dir.path() / "blocker" / "sub").string() + ": "))
        << r.error().text();
}

TEST(DictationWav, ReaderAveragesFramesAndRefusesWideOrShortData) {
    // Builds a WAV in memory with the declared data length independent of the samples that follow,
    // so a header can promise more than is there. The RIFF length stays 0, which the reader has to
    // accept.
    auto wav = [](std::uint16_t channels, std::uint16_t bits, std::vector<std::int16_t> samples,
                  std::uint32_t declared_bytes) {
        std::vector<std::uint8_t> b;
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
        };
        auto u16 = [&](std::uint16_t v) {
            b.push_back(std::uint8_t(v));
            b.push_back(std::uint8_t(v >> 8));
        };
        b.insert(b.end(), {'R', 'I', 'F', 'F'});
        u32(0);
        b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        u32(16);
        u16(1);
        u16(channels);
        u32(16000);
        u32(16000 * channels * bits / 8);
        u16(channels * bits / 8);
        u16(bits);
        b.insert(b.end(), {'d', 'a', 't', 'a'});
        u32(declared_bytes);
        for (auto s : samples) u16(static_cast<std::uint16_t>(s));
        return b;
    };
    // Each frame is averaged over the samples it has: 1000 and 3000 give 2000, and the lone 600 at
    // the end stays 600, not 300.
    auto stereo = decode_wav(wav(2, 16, {1000, 3000, -500, -1500, 600}, 10));
    ASSERT_TRUE(stereo) << stereo.error().display();
    ASSERT_EQ(stereo->size(), 3u);
    EXPECT_FLOAT_EQ((*stereo)[0], 2000.0f / 32767.0f);
    EXPECT_FLOAT_EQ((*stereo)[2], 600.0f / 32767.0f);  // trailing partial frame

    // Three 16-bit zeros are 6 bytes, exactly two 24-bit samples, so the length is consistent and
    // the depth alone causes the refusal.
    auto wide = decode_wav(wav(1, 24, {0, 0, 0}, 6));
    ASSERT_FALSE(wide);
    EXPECT_TRUE(wide.error().text().starts_with("decode WAV samples: ")) << wide.error().text();
    // Only 4 of the 400000000 promised bytes follow; the reader reports an error and does not
    // return the two samples it could find.
    auto cut = decode_wav(wav(1, 16, {1, 2}, 400000000));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text().starts_with("decode WAV samples: "));
    EXPECT_EQ(decode_wav({}).error().text(), "read WAV header: no RIFF tag found");
}

}  // namespace
}  // namespace kelo::vault::testing
