// The MOSS transcript markup (timestamps, speaker turns, run options), the
// prompt's time markers and the context arithmetic, on host values.
#include "engine/models/moss/moss_markup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/models/moss/moss_graphs.h"
#include "engine/models/moss/moss_run.h"

namespace {

using transcribe::Segment;
using transcribe::SpeakerSegment;
namespace moss = transcribe::moss;

// The fraction is brought to three digits: [2.25] is padded to 2250 and [3.1239] is rounded to
// 3124. In [0.9995] the rounding carries into the seconds and gives 1000. A point needs digits on
// both sides, and the closing bracket is required.
TEST(MossMarkup, TimestampsReadAsMilliseconds) {
    const struct {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"[1.23456]", 1235},
        {"[7]", 7000},
        {"[0.5]", 500},
        {"[2.25]", 2250},
        {"[3.1239]", 3124},
        {"[7.]", {}},
        {"[7", {}},
        {"[x]", {}},
        {"[.5]", {}},
        {"[7.5", {}},
        {"[7.5x]", {}},
        {"[12]", 12000},
        {"[0.9995]", 1000},
        {"[9223372036854775]", 9223372036854775000LL},
        {"[92233720368547758]", {}},
        {"[922337203685477580000]", {}},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const auto got = moss::parse_time_ms(text, 0);
        // Stops the test on a mismatch, because the expected value is read next and must exist
        // when got does.
        ASSERT_EQ(got.has_value(), c.ms.has_value()) << text;
        if (got) {
            EXPECT_EQ(got->ms, *c.ms) << text;
            // end is the index just behind the closing bracket, where a parser would go on
            // reading.
            EXPECT_EQ(got->end, text.size()) << text;
        }
    }
    // The second argument is the offset of the opening bracket, so text in front of it does not
    // matter.
    EXPECT_EQ(moss::parse_time_ms("ab[4]", 2)->ms, 4000);
}

// Gathers the return value and the three outputs of parse_transcript so that a case can be checked
// as one value.
struct Parsed {
    bool tagged = false;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speakers;
    std::string text;
};

Parsed parse(const std::string& raw, int64_t duration) {
    Parsed p;
    p.tagged = moss::parse_transcript(raw, duration, p.segments, p.speakers, p.text);
    return p;
}

// The part of a segment these tests compare. The defaulted comparison lets whole vectors be
// checked in one expectation.
struct Span {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<Segment>& segments) {
    std::vector<Span> out;
    for (const Segment& s : segments) out.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Span.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Span& s, std::ostream* os) {
    *os << "{" << s.text << ", " << s.t0 << ", " << s.t1 << ", S" << s.speaker << "}";
}

// A time directly before a speaker tag starts that turn, and a time at the end of a turn closes
// it. Without an end time a turn stops where the next one starts, and the last stops at the
// duration. An end before the start is raised to the start, as with 9 and 2 seconds giving 9000 to
// 9000.
TEST(MossMarkup, TurnsBecomeSegmentsAndSpeakers) {
    const struct {
        const char* raw;
        int64_t duration;
        const char* text;
        // Text before the first tag becomes a segment with speaker 0. Brackets that are not at the
        // edge of a turn remain text, as [x] and [5] do. A turn of blanks keeps its empty segment
        // but adds no space to the joined text.
        std::vector<Span> segments;
    } cases[] = {
        {"[0.00][S1]Hello there.[2.50][2.60][S2]Hi![4.10]",
         5000,
         "Hello there. Hi!",
         {{"Hello there.", 0, 2500, 1}, {"Hi!", 2600, 4100, 2}}},
        {"[S1]hi[S2]yo", 3000, "hi yo", {{"hi", 0, 0, 1}, {"yo", 0, 3000, 2}}},
        {"intro [1.0][S1]text", 4000, "intro text", {{"intro", 0, 1000, 0}, {"text", 1000, 4000, 1}}},
        {"[0.5][1.5][S2]x", 2000, "[0.5] x", {{"[0.5]", 0, 1500, 0}, {"x", 1500, 2000, 2}}},
        {"[S1]   [S2]b", 900, "b", {{"", 0, 0, 1}, {"b", 0, 900, 2}}},
        {"[S3]late[9][S1]early[2]", 10000, "late early", {{"late", 0, 9000, 3}, {"early", 9000, 9000, 1}}},
        {"[S1]a [x] [5]b[S2]c", 8000, "a [x] [5]b c", {{"a [x] [5]b", 0, 0, 1}, {"c", 0, 8000, 2}}},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.raw, c.duration);
        ASSERT_TRUE(p.tagged) << c.raw;
        EXPECT_EQ(p.text, c.text) << c.raw;
        EXPECT_EQ(spans(p.segments), c.segments) << c.raw;
        size_t turns = 0;
        for (const Segment& s : p.segments) turns += s.speaker != 0;
        ASSERT_EQ(p.speakers.size(), turns) << c.raw;
        for (size_t i = 0; i < p.speakers.size(); ++i) {
            // Turns are the last segments of the list, so counting from the end steps over a
            // leading segment without a speaker. For the \"intro\" case there are 2 segments and 1
            // turn, and i = 0 reads segment 1.
            const Segment& s = p.segments[p.segments.size() - turns + i];
            EXPECT_EQ(p.speakers[i].t0_ms, s.t0_ms) << c.raw;
            EXPECT_EQ(p.speakers[i].t1_ms, s.t1_ms) << c.raw;
            EXPECT_EQ(p.speakers[i].speaker, s.speaker) << c.raw;
            // NaN is unequal to itself, so it has to be tested with isnan and not by comparison.
            EXPECT_TRUE(std::isnan(p.speakers[i].confidence)) << c.raw;
        }
    }
    // None of these has a usable speaker tag: 0 is not a speaker, 2147483648 is one above
    // INT32_MAX, one tag is not closed, and a time alone does not count.
    for (const char* untagged : {"hello world", "[S0]x", "[S2147483648]x", "[S12", "[1.5] plain"}) {
        Parsed p;
        // Filled beforehand, so that a parse which fails but still writes its output is noticed.
        p.text = "kept";
        p.tagged = moss::parse_transcript(untagged, 1000, p.segments, p.speakers, p.text);
        EXPECT_FALSE(p.tagged) << untagged;
        EXPECT_EQ(p.text, "kept") << "outputs untouched: " << untagged;
    }
}

// The options decide what is shown and not how the text is split: with both off there are still
// two segments, but with zero times and speaker 0. Null parameters must give the same result as
// both switched off.
TEST(MossMarkup, RunOptionsChooseSpeakersAndTimes) {
    const std::string raw = "[0.00][S1]Hello there.[2.50][2.60][S2]Hi![4.10]";
    transcribe_run_params both;
    transcribe_run_params_init(&both);
    both.diarize = TRANSCRIBE_SWITCH_ON;
    both.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    transcribe_run_params plain;
    transcribe_run_params_init(&plain);
    plain.diarize = TRANSCRIBE_SWITCH_OFF;
    plain.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    const struct {
        const transcribe_run_params* params;
        std::vector<Span> segments;
        size_t speakers;
        int32_t kind;
    } cases[] = {
        {&both, {{"Hello there.", 0, 2500, 1}, {"Hi!", 2600, 4100, 2}}, 2, TRANSCRIBE_TIMESTAMPS_SEGMENT},
        {&plain, {{"Hello there.", 0, 0, 0}, {"Hi!", 0, 0, 0}}, 0, TRANSCRIBE_TIMESTAMPS_NONE},
        {nullptr, {{"Hello there.", 0, 0, 0}, {"Hi!", 0, 0, 0}}, 0, TRANSCRIBE_TIMESTAMPS_NONE},
    };
    for (const auto& c : cases) {
        // A new session for each case, so speakers or times of the previous one cannot pass for a
        // result.
        transcribe_session session;
        moss::write_result(session, c.params, raw, 5000);
        EXPECT_EQ(session.raw_text, raw);
        EXPECT_EQ(session.full_text, "Hello there. Hi!");
        EXPECT_EQ(spans(session.segments), c.segments);
        EXPECT_EQ(session.speaker_segments.size(), c.speakers);
        EXPECT_EQ(session.timestamp_kind, c.kind);
    }
    // Without tags the text is one segment over the whole audio, with no
    // timestamp kind even when segments were asked for.
    transcribe_session session;
    moss::write_result(session, &both, "hello world", 3000);
    EXPECT_EQ(spans(session.segments), (std::vector<Span>{{"hello world", 0, 3000, 0}}));
    EXPECT_EQ(session.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(session.speaker_segments.empty());
}

// Audio is 99, digits are 100 to 109 and the prompt's own tokens are 1 to 3. The ranges do not
// overlap, so spelled can tell the kinds apart by id.
moss::Hparams marker_params(float tps, int32_t every, bool on = true) {
    moss::Hparams hp;
    hp.audio_token_id = 99;
    hp.audio_tokens_per_second = tps;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = on;
    for (int32_t i = 0; i < 10; ++i) hp.digit_tokens.push_back(100 + i);
    hp.prompt_prefix = {1, 2};
    hp.prompt_suffix = {3};
    return hp;
}

// The run as text: "A" for an audio token, the digit for a marker token.
std::string spelled(const moss::AudioRun& run) {
    std::string s;
    // Id 103 becomes '3'. Anything below 99 shows as '?', so a stray prompt token would spoil the
    // comparison.
    for (int32_t id : run.ids) s += id == 99 ? 'A' : id >= 100 ? static_cast<char>('0' + id - 100) : '?';
    return s;
}

TEST(MossPrompt, MarkersSpellElapsedSeconds) {
    auto a = [](int n) { return std::string(static_cast<size_t>(n), 'A'); };
    // The interval in tokens is the rate times the seconds, cut to a whole number: 12.5 x 1 gives
    // 12 and 12.5 x 2 gives 25. A marker follows a full interval, so 49 tokens get \"2\" after 25
    // and none at the end. The label 10 takes two digit tokens. 0.5 x 1 is cut to 0 and 12.5 x 3
    // gives 37, beyond the 30 tokens, so neither has markers.
    const struct {
        float tps;
        int32_t every;
        bool on;
        int32_t n;
        std::string run;
    } cases[] = {
        {12.5f, 1, true, 30, a(12) + "1" + a(12) + "2" + a(6)},
        {12.5f, 2, true, 49, a(25) + "2" + a(24)},
        {1.0f, 5, true, 12, a(5) + "5" + a(5) + "10" + a(2)},
        {0.5f, 1, true, 8, a(8)},
        {12.5f, 1, false, 30, a(30)},
        {12.5f, 0, true, 30, a(30)},
        {12.5f, 3, true, 30, a(30)},
        {NAN, 1, true, 4, a(4)},
        {-2.0f, 1, true, 4, a(4)},
    };
    for (const auto& c : cases) {
        const moss::Hparams hp = marker_params(c.tps, c.every, c.on);
        const moss::AudioRun run = moss::append_audio_tokens(hp, c.n);
        EXPECT_EQ(spelled(run), c.run) << c.tps << " " << c.every << " " << c.n;
        // One position per audio token, markers not counted; the loop below checks that they point
        // at audio ids and not at digits.
        ASSERT_EQ(run.positions.size(), static_cast<size_t>(c.n));
        for (int32_t p : run.positions) EXPECT_EQ(run.ids[static_cast<size_t>(p)], 99);
    }
    const moss::Hparams hp = marker_params(12.5f, 1);
    // The prefix takes columns 0 and 1, twelve audio tokens 2 to 13, the marker 14, the last audio
    // token 15 and the suffix 16, which makes 17 ids.
    const moss::AudioRun prompt = moss::build_prompt(hp, 13);
    EXPECT_EQ(prompt.ids.front(), 1);
    EXPECT_EQ(prompt.ids.back(), 3);
    EXPECT_EQ(prompt.ids.size(), 2u + 13u + 1u + 1u);
    EXPECT_EQ(prompt.positions.front(), 2);
    EXPECT_EQ(prompt.positions.back(), 15) << "the marker after 12 tokens shifts the 13th";

    // Two values per row and four rows. The first audio row goes to row 1 and the second to row 3;
    // their mask entries turn to 0 and the untouched rows keep 1.
    const moss::Injection inj = moss::inject_audio(2, 4, {1, 2, 3, 4}, {1, 3});
    EXPECT_EQ(inj.audio_dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
    EXPECT_EQ(inj.keep_mask, (std::vector<float>{1, 0, 1, 0}));
}

TEST(MossPrompt, TokenCountsAndContextWindows) {
    // With a hop of 160 and a merge of 4 one token covers 1280 samples, which at 16000 Hz is 12.5
    // tokens a second. A started token counts as a whole one, hence 2 for 1281 samples.
    moss::Hparams hp = marker_params(12.5f, 1);
    hp.fe_hop_length = 160;
    hp.merge = 4;
    hp.fe_sample_rate = 16000;
    // Zero stands for an absent key, and window_samples then falls back to 30 seconds at the
    // sample rate, 480000 samples.
    hp.fe_n_samples = 0;
    EXPECT_EQ(moss::audio_token_count(hp, 1), 1);
    EXPECT_EQ(moss::audio_token_count(hp, 1280), 1);
    EXPECT_EQ(moss::audio_token_count(hp, 1281), 2);
    EXPECT_EQ(moss::audio_token_count(hp, 0), 0);
    EXPECT_EQ(moss::window_samples(hp), 480000);
    // 30.5 s: a whole window of 375 tokens and 8000 samples of 7 more.
    EXPECT_EQ(moss::utterance_token_count(hp, 488000), 382);
    // A hop of 0 must give a count of 0 and not a division by zero.
    hp.fe_hop_length = 0;
    EXPECT_EQ(moss::audio_token_count(hp, 100), 0);

    // Up to 1024 and then by doubling the window would be 16384 for a need of 9000, but the cache
    // has 12288 and caps it. In the same way 1500 asks for 2048 and gets 1800. An empty cache
    // gives a window of 0 although the smallest power is 1024.
    const struct {
        int32_t need, limit, cache, window;
    } cases[] = {
        {3000, 16384, 4096, 4096}, {5000, 16384, 8192, 8192}, {9000, 16384, 12288, 12288},
        {300, 16384, 1024, 1024},  {1500, 1800, 1800, 1800},  {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The window is computed from the cache size just picked, the order in which the two
        // functions depend on each other.
        const int32_t cache = transcribe::causal_lm::pick_n_kv(c.need, c.limit);
        EXPECT_EQ(cache, c.cache) << c.need;
        EXPECT_EQ(moss::step_window(c.need, cache), c.window) << c.need;
    }
}

}  // namespace
