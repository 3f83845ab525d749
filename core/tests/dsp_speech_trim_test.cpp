// Trimming a take to its speech, with a detector that answers from a script.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/dsp/speech_trim.h"

namespace kelo::dsp {
namespace {

// Answers chunk i with script[i]; fails on the chunk `fail_at`, if given.
class ScriptedDetector : public VoiceActivity {
public:
    explicit ScriptedDetector(std::set<std::size_t> speech, std::optional<std::size_t> fail_at = {})
        : speech_(std::move(speech)), fail_at_(fail_at) {}

    // chunk_sizes doubles as the counter: its length before the push is this chunk's index since
    // the last reset. The size is recorded before the failure check, so a failing chunk is counted
    // as well.
    Expected<bool, CoreError> is_speech(std::span<const float> chunk) override {
        const std::size_t index = chunk_sizes.size();
        chunk_sizes.push_back(chunk.size());
        if (fail_at_ && *fail_at_ == index) return std::unexpected(CoreError::vad("model run failed"));
        return speech_.contains(index);
    }
    // Clearing the sizes starts the script again at chunk 0. The reset count survives, so a test
    // can see how often a walk began.
    void reset() override {
        ++resets;
        chunk_sizes.clear();
    }

    std::vector<std::size_t> chunk_sizes;
    int resets = 0;

private:
    std::set<std::size_t> speech_;
    std::optional<std::size_t> fail_at_;
};

// Sample i holds the value i, so a trimmed result shows where it came from.
std::vector<float> numbered(std::size_t n) {
    std::vector<float> out(n);
    // A float holds whole numbers exactly up to 2^24, far above the longest take here (100 * 512 +
    // 1 samples), so no two samples share a value.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

// Half-open: chunks(20, 30) is the ten chunks 20 to 29.
std::set<std::size_t> chunks(std::size_t from, std::size_t to) {
    std::set<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(i);
    return out;
}

std::set<std::size_t> join(std::set<std::size_t> a, const std::set<std::size_t>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST(DspSpeechTrim, KeepsSpeechRunsWithTheirMargins) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::set<std::size_t> speech;
        std::vector<std::pair<std::size_t, std::size_t>> kept;  // sample ranges, in order
    };
    // Margins are 14 chunks: speech in 20 to 29 keeps chunks 20 - 14 = 6 up to 30 + 14 = 44. Runs
    // at 20 and 51 merge because the first margin ends at 23 + 14 = 37, just where the second
    // starts, 51 - 14 = 37. A run at 60 starts its margin at 46 and stays apart. With a short last
    // chunk the range ends at the sample count, not at a multiple of 512.
    const Case cases[] = {
        {"run in the middle gets 14 chunks each side", 60 * 512, chunks(20, 30), {{6 * 512, 44 * 512}}},
        {"margin stops at the start", 60 * 512, chunks(3, 8), {{0, 22 * 512}}},
        {"margin stops at the end", 60 * 512, chunks(40, 50), {{26 * 512, 60 * 512}}},
        {"run still open at a short last chunk",
         59 * 512 + 100,
         chunks(50, 60),
         {{36 * 512, 59 * 512 + 100}}},
        {"two-chunk run is kept", 40 * 512, chunks(20, 22), {{6 * 512, 36 * 512}}},
        {"close runs merge", 80 * 512, join(chunks(20, 23), chunks(40, 43)), {{6 * 512, 57 * 512}}},
        {"runs whose margins touch merge",
         80 * 512,
         join(chunks(20, 23), chunks(51, 54)),
         {{6 * 512, 68 * 512}}},
        {"far runs stay apart",
         100 * 512,
         join(chunks(20, 23), chunks(60, 63)),
         {{6 * 512, 37 * 512}, {46 * 512, 77 * 512}}},
        {"lone chunks are dropped beside a run",
         100 * 512,
         join(chunks(60, 63), {5, 90}),
         {{46 * 512, 77 * 512}}},
    };
    for (const auto& c : cases) {
        const auto take = numbered(c.samples);
        ScriptedDetector detector(c.speech);
        const auto speech = trim_to_speech(take, detector);
        ASSERT_TRUE(speech.has_value()) << c.name;
        // Kept ranges are joined back to back, with nothing in place of the silence cut out
        // between them.
        std::vector<float> expected;
        for (auto [from, to] : c.kept)
            expected.insert(expected.end(), take.begin() + from, take.begin() + to);
        EXPECT_EQ(*speech, expected) << c.name;
    }
}

TEST(DspSpeechTrim, NoRunOfTwoChunksMeansSilence) {
    const auto take = numbered(30 * 512);
    // Chunks 4, 6, 8 and 29 are four speech chunks without two neighbours, so the number of speech
    // chunks alone does not make a run.
    for (const auto& speech :
         {std::set<std::size_t>{}, std::set<std::size_t>{4}, std::set<std::size_t>{4, 6, 8, 29}}) {
        ScriptedDetector detector(speech);
        EXPECT_FALSE(trim_to_speech(take, detector).has_value()) << speech.size() << " speech chunks";
    }
    ScriptedDetector detector(chunks(0, 10));
    EXPECT_FALSE(trim_to_speech({}, detector).has_value());
}

TEST(DspSpeechTrim, WalksFromAFreshDetectorInChunksOf512) {
    const auto take = numbered(3 * 512 + 7);
    ScriptedDetector detector({});
    ASSERT_FALSE(trim_to_speech(take, detector).has_value());
    EXPECT_EQ(detector.resets, 1);
    // The remainder reaches the detector at its real length of 7 samples, without padding to 512.
    EXPECT_EQ(detector.chunk_sizes, (std::vector<std::size_t>{512, 512, 512, 7}));
}

TEST(DspSpeechTrim, FailingDetectorKeepsTheWholeTake) {
    const auto take = numbered(40 * 512);
    // Speech in chunks 2 to 9 is already known when chunk 20 fails. A trim from it would end at
    // chunk 10 + 14 = 24, so getting the full 40 chunks back shows that the partial result is
    // dropped.
    ScriptedDetector detector(chunks(2, 10), 20);
    const auto speech = trim_to_speech(take, detector);
    ASSERT_TRUE(speech.has_value());
    EXPECT_EQ(*speech, take);
    EXPECT_EQ(detector.chunk_sizes.size(), 21u);  // it stopped asking at the failure
}

TEST(DspSpeechTrim, FedInPiecesItJudgesEachChunkOnArrivalAndGivesTheWholeTakesTrim) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::set<std::size_t> speech;
        std::optional<std::size_t> fail_at = std::nullopt;
    };
    const Case cases[] = {
        {"silence only", 40 * 512, {}},
        {"speech to the last sample", 30 * 512 + 200, chunks(20, 31)},
        {"speech to the last whole chunk", 30 * 512, chunks(25, 30)},
        {"shorter than one chunk", 300, {0}},
        {"one chunk of speech in a short take", 700, {0, 1}},
        {"runs apart and a lone chunk", 100 * 512 + 1, join(join(chunks(20, 23), chunks(60, 63)), {90})},
        {"a failing detector", 40 * 512 + 9, chunks(5, 9), 12},
    };
    // Piece sizes are used in rotation. They cover single samples, pieces that straddle a chunk
    // boundary, exact chunks, and one piece larger than the longest take, which arrives in a
    // single push.
    const std::vector<std::size_t> feeds[] = {{1}, {511, 513}, {512}, {700, 90}, {100000}};
    for (const auto& c : cases) {
        const auto take = numbered(c.samples);
        ScriptedDetector whole_detector(c.speech, c.fail_at);
        const auto whole = trim_to_speech(take, whole_detector);
        for (const auto& feed : feeds) {
            ScriptedDetector detector(c.speech, c.fail_at);
            SpeechTrim trim(detector);
            // The reset belongs to the constructor: it has happened before the first push.
            EXPECT_EQ(detector.resets, 1);
            std::size_t at = 0;
            for (std::size_t i = 0; at < take.size(); ++i) {
                const std::size_t n = std::min(feed[i % feed.size()], take.size() - at);
                trim.push(std::span<const float>(take).subspan(at, n));
                at += n;
                // Every whole chunk is judged as soon as it is there (until a failure).
                const std::size_t judged = c.fail_at ? std::min(at / 512, *c.fail_at + 1) : at / 512;
                // With pieces of 511 and 513, nothing is judged after the first (511 / 512 = 0)
                // and two chunks after the second (1024 / 512 = 2). With fail_at 12 the count
                // stops at 13, the failing chunk included.
                ASSERT_EQ(detector.chunk_sizes.size(), judged) << c.name << " at " << at;
            }
            // size() counts the samples pushed, not those the trim will keep.
            EXPECT_EQ(trim.size(), take.size());
            EXPECT_EQ(trim.finish(), whole) << c.name << ", pieces of " << feed[0];
            // Compared after finish(), because a short last chunk is not judged during the pushes
            // and has to be by then.
            EXPECT_EQ(detector.chunk_sizes, whole_detector.chunk_sizes) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelo::dsp
