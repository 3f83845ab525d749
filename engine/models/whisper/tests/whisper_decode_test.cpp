// Whisper token choice under the timestamp rules, sampling, log-probabilities
// and the fallback verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/models/whisper/decode_rules.h"
#include "engine/testing/scoped_env.h"

namespace {

namespace tw = transcribe::whisper;

constexpr float kInf = std::numeric_limits<float>::infinity();
// A small vocabulary shaped like whisper's: text below eot, specials, then
// timestamps from ts_begin on.
constexpr int32_t kEot = 50;
constexpr int32_t kNoTs = 59;
constexpr int32_t kTsBegin = 60;
constexpr int32_t kVocab = 200;

// Text well above the timestamps, so that their mass does not decide.
std::vector<float> ramp_row() {
    std::vector<float> row(kVocab);
    for (int32_t i = 0; i < kVocab; ++i)
        row[i] = 0.01f * static_cast<float>(i % 17) + (i < kTsBegin ? 10.0f : 0.0f);
    return row;
}

// Ids whose entry is still finite.
std::vector<int32_t> open_ids(const std::vector<float>& row) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < static_cast<int32_t>(row.size()); ++i) {
        if (std::isfinite(row[i])) ids.push_back(i);
    }
    return ids;
}

void rules(std::vector<float>& row, const std::vector<int32_t>& seq, int32_t max_initial = -1,
           bool on = true) {
    tw::apply_timestamp_rules(row, seq, on, kNoTs, kTsBegin, kVocab, kEot, max_initial);
}

TEST(WhisperTimestampRules, OffChangesNothing) {
    auto row = ramp_row();
    const auto before = row;
    rules(row, {}, 50, false);
    EXPECT_EQ(row, before);
    rules(row, {kTsBegin, 5, kTsBegin + 3}, 50, false);
    EXPECT_EQ(row, before) << "not even the no-timestamps entry";
}

TEST(WhisperTimestampRules, FirstTokenIsAnEarlyTimestamp) {
    auto row = ramp_row();
    rules(row, {}, 50);
    std::vector<int32_t> expected;
    for (int32_t i = kTsBegin; i <= kTsBegin + 50; ++i) expected.push_back(i);
    EXPECT_EQ(open_ids(row), expected);

    row = ramp_row();
    rules(row, {}, -1);
    EXPECT_EQ(open_ids(row).front(), kTsBegin);
    EXPECT_EQ(open_ids(row).size(), static_cast<size_t>(kVocab - kTsBegin)) << "no limit";
}

TEST(WhisperTimestampRules, PairsAndMonotonicTime) {
    const int32_t ts100 = kTsBegin + 50;  // 1.00 s
    // Text then one timestamp: that timestamp must be closed (text below eot
    // refused), and no earlier time may close it.
    auto row = ramp_row();
    rules(row, {kTsBegin, 7, ts100});
    for (int32_t id : open_ids(row)) {
        EXPECT_TRUE(id >= kEot) << id;
        if (id >= kTsBegin) {
            EXPECT_GE(id, ts100) << id;
        }
    }
    EXPECT_TRUE(std::isfinite(row[ts100])) << "1.00 s may close at 1.00 s";
    EXPECT_FALSE(std::isfinite(row[kNoTs]));

    // Two timestamps in a row: no timestamp at all next.
    row = ramp_row();
    rules(row, {kTsBegin, 7, ts100, ts100});
    for (int32_t id : open_ids(row)) EXPECT_LT(id, kTsBegin) << id;
    EXPECT_TRUE(std::isfinite(row[3]));

    // Later, after text: nothing below 1.02 s.
    row = ramp_row();
    rules(row, {kTsBegin, 7, ts100, ts100, 9});
    for (int32_t id : open_ids(row)) {
        if (id >= kTsBegin) {
            EXPECT_GE(id, ts100 + 1) << id;
        }
    }
    EXPECT_TRUE(std::isfinite(row[9]));
}

TEST(WhisperTimestampRules, TimestampMassBeatsText) {
    // Text logit 3.0 beats every single timestamp (2.0) but not their sum.
    std::vector<float> row(kVocab, -kInf);
    row[5] = 3.0f;
    for (int32_t i = kTsBegin; i < kTsBegin + 4; ++i) row[i] = 2.0f;  // log(4 e^2) ≈ 3.39
    auto mass_wins = row;
    rules(mass_wins, {kTsBegin, 7});
    EXPECT_FALSE(std::isfinite(mass_wins[5]));
    EXPECT_EQ(open_ids(mass_wins).front(), kTsBegin + 1) << "after [0.00] only later times remain";

    row[5] = 3.5f;
    rules(row, {kTsBegin, 7});
    EXPECT_TRUE(std::isfinite(row[5]));
}

// At a vocabulary's size, under each kernel set: the text's best logit
// wherever it sits (the first, in a run of 32, in a run of eight past the
// last run of 32, in the tail past the last run of eight) decides against a
// timestamp mass just below or just above it. A NaN in the last run of 32
// shares its lane with the best at 3 and must not displace it.
TEST(WhisperTimestampRules, LongRowsWeighTheTextsBestWherever) {
    constexpr int32_t kBigTs = 50364, kBigVocab = 51865, kBigEot = 50257;
    for (const char* held : {static_cast<const char*>(nullptr), "avx2", "portable"})
        for (const int32_t at : {0, 3, 31, 32, 25000, kBigTs - 20, kBigTs - 3, kBigTs - 1})
            for (const bool mass_wins : {false, true}) {
                const transcribe_test::ScopedEnv kernels(transcribe::env::kCpuKernels, held);
                SCOPED_TRACE(transcribe::cpu_kernels_name(transcribe::cpu_kernels()));
                SCOPED_TRACE(at);
                std::vector<float> row(kBigVocab, 0.0f);
                row[static_cast<size_t>(at)] = 8.0f;
                row[kBigTs - 49] = std::numeric_limits<float>::quiet_NaN();
                // Ten timestamps at t: log(10) + t, the text's best 8 between.
                const float t = 8.0f - std::log(10.0f) + (mass_wins ? 0.01f : -0.01f);
                std::fill(row.begin() + kBigTs, row.end(), -kInf);
                for (int32_t i = kBigTs + 100; i < kBigTs + 110; ++i) row[static_cast<size_t>(i)] = t;
                tw::apply_timestamp_rules(row, {kBigTs + 50, 7}, true, kBigEot + 1, kBigTs, kBigVocab,
                                          kBigEot, -1);
                EXPECT_EQ(std::isfinite(row[static_cast<size_t>(at)]), !mass_wins);
            }
}

TEST(WhisperTokenChoice, GreedyTiesAndLogprob) {
    std::vector<float> row = {1.0f, 3.0f, -kInf, 3.0f, 2.0f};
    float lp = 0.0f;
    EXPECT_EQ(tw::greedy_token(row, &lp), 1);
    const double z = std::exp(1.0) + 2 * std::exp(3.0) + std::exp(2.0);
    EXPECT_NEAR(lp, 3.0 - std::log(z), 1e-6);

    std::vector<float> one = {7.5f};
    EXPECT_EQ(tw::greedy_token(one, &lp), 0);
    EXPECT_EQ(lp, 0.0f);
    std::vector<float> none = {-kInf, -kInf};
    EXPECT_EQ(tw::greedy_token(none, &lp), 0);
    EXPECT_EQ(lp, -kInf);
}

// A vocabulary's row through the vector sums of each kernel set this CPU
// has: lengths on and off four and eight, with suppressed tokens and a NaN
// left out as the plain loops leave them.
TEST(WhisperTokenChoice, LongRowsGiveTheSumsOfTheirFiniteValues) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (const char* held : {static_cast<const char*>(nullptr), "avx2", "portable"})
        for (const size_t n : {size_t{51865}, size_t{8}, size_t{9}, size_t{6}, size_t{1503}}) {
            const transcribe_test::ScopedEnv kernels(transcribe::env::kCpuKernels, held);
            SCOPED_TRACE(transcribe::cpu_kernels_name(transcribe::cpu_kernels()));
            SCOPED_TRACE(n);
            std::mt19937 rng(static_cast<uint32_t>(n));
            // A third of the logits fall some 40 below the rest, many below
            // where single-precision exp underflows.
            std::normal_distribution<float> normal(0.0f, 3.0f), wide(0.0f, 40.0f);
            std::vector<float> row(n);
            for (size_t i = 0; i < n; ++i) row[i] = i % 3 == 1 ? -std::abs(wide(rng)) : normal(rng);
            row[n / 2] = -kInf;
            if (n > 8) row[n - 1] = kNaN;
            if (n > 64) row[n / 3] = kNaN;
            const auto reference = [&](double scale, size_t id) {
                double m = -std::numeric_limits<double>::infinity();
                for (float x : row)
                    if (std::isfinite(x)) m = std::max(m, scale * x);
                long double sum = 0.0L;
                for (float x : row)
                    if (std::isfinite(x)) sum += std::exp(static_cast<long double>(scale * x - m));
                return static_cast<double>(scale * row[id] - m - std::log(sum));
            };
            float lp = 0.0f;
            const int32_t id = tw::greedy_token(row, &lp);
            EXPECT_NEAR(lp, reference(1.0, static_cast<size_t>(id)), 1e-5);
            EXPECT_NEAR(tw::token_logprob(row, 0, 0.5f), reference(0.5, 0), 1e-5);
            EXPECT_NEAR(std::log(tw::softmax_probability(row, 0)), reference(1.0, 0), 1e-5);
            if (n > 64) {
                // A +inf inside the vector body is left out of the sum.
                row[n / 4] = kInf;
                EXPECT_NEAR(tw::token_logprob(row, 0, 0.0f), reference(1.0, 0), 1e-5);
            }
        }
}

// One value at 0 and the rest at d: the exps of the sum at scale 1 hold to a
// few parts in 1e7 from where they are near 1 down to where they vanish.
TEST(WhisperTokenChoice, LongRowSumsHoldTheirExpsAcrossTheRange) {
    for (const char* held : {static_cast<const char*>(nullptr), "avx2", "portable"})
        for (const float d : {-0.35f, -1.0f, -10.0f, -50.0f, -86.9f, -87.0f, -87.5f, -200.0f})
            for (const size_t n : {size_t{64}, size_t{200}}) {
                const transcribe_test::ScopedEnv kernels(transcribe::env::kCpuKernels, held);
                SCOPED_TRACE(transcribe::cpu_kernels_name(transcribe::cpu_kernels()));
                SCOPED_TRACE(d);
                SCOPED_TRACE(n);
                std::vector<float> row(n, d);
                row[n / 2] = 0.0f;
                const double expected = 1.0 / (1.0 + static_cast<double>(n - 1) * std::exp(double(d)));
                const double got = tw::softmax_probability(row, static_cast<int32_t>(n / 2));
                EXPECT_NEAR(got / expected, 1.0, 2e-7);
            }
}

TEST(WhisperTokenChoice, LogprobScalesByTemperature) {
    std::vector<float> row = {0.5f, 2.0f, -1.0f, -kInf};
    const double s = 0.5;
    const double z = std::exp(s * 0.5) + std::exp(s * 2.0) + std::exp(s * -1.0);
    EXPECT_NEAR(tw::token_logprob(row, 1, 0.5f), s * 2.0 - std::log(z), 1e-6);
    EXPECT_NEAR(tw::token_logprob(row, 1, 0.0f),
                2.0 - std::log(std::exp(0.5) + std::exp(2.0) + std::exp(-1.0)), 1e-6);
    EXPECT_EQ(tw::token_logprob(row, 3, 0.5f), -kInf);
    EXPECT_EQ(tw::token_logprob(row, -1, 0.5f), -kInf);
    EXPECT_EQ(tw::token_logprob(row, 4, 0.5f), -kInf);
}

TEST(WhisperTokenChoice, SamplingMatchesTheStandardDistribution) {
    std::vector<float> row(kVocab);
    for (int32_t i = 0; i < kVocab; ++i) row[i] = std::sin(0.37f * float(i)) * 3.0f;
    row[11] = -kInf;
    const float t = 0.7f;
    std::vector<double> weights(row.size());
    double m = -1e300;
    for (float x : row) m = std::isfinite(x) ? std::max<double>(m, x) : m;
    double sum = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
        weights[i] = std::isfinite(row[i]) ? std::exp((row[i] - m) / t) : 0.0;
        sum += weights[i];
    }

    std::mt19937 gen(42);
    std::mt19937 reference(42);
    std::vector<double> scratch(3, 9.0);  // smaller than the row: grown and cleared
    std::vector<int32_t> first_run;
    for (int k = 0; k < 200; ++k) {
        std::uniform_real_distribution<double> dist(0.0, sum);
        const double u = dist(reference);
        int32_t expected = static_cast<int32_t>(row.size()) - 1;
        double running = 0.0;
        for (size_t i = 0; i < row.size(); ++i) {
            running += weights[i];
            if (running > u) {
                expected = static_cast<int32_t>(i);
                break;
            }
        }
        const int32_t id = tw::sample_token(row, t, gen, &scratch);
        ASSERT_EQ(id, expected) << "draw " << k;
        EXPECT_NE(id, 11);
        first_run.push_back(id);
    }
    EXPECT_EQ(gen, reference) << "exactly the distribution's two outputs per token";

    std::mt19937 again(42);
    for (int32_t id : first_run) EXPECT_EQ(tw::sample_token(row, t, again, nullptr), id);
}

TEST(WhisperTokenChoice, SamplingDegenerateRows) {
    std::mt19937 gen(1);
    const std::mt19937 untouched = gen;
    std::vector<float> none(5, -kInf);
    EXPECT_EQ(tw::sample_token(none, 1.0f, gen, nullptr), 0);
    EXPECT_EQ(gen, untouched) << "no draw without a finite value";
    std::vector<float> one_open = {-kInf, -kInf, 4.0f, -kInf};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(tw::sample_token(one_open, 1.0f, gen, nullptr), 2);
}

TEST(WhisperTokenChoice, PushTokenKeepsTextApart) {
    std::vector<int32_t> generated, text;
    for (int32_t id : {kTsBegin, 5, kEot, kNoTs, kTsBegin + 7, -3, 50256, 50257})
        tw::push_token(generated, text, id, kTsBegin, kVocab);
    EXPECT_EQ(generated.size(), 8u);
    // Specials below ts_begin count as text here; the bound is 50256 whatever eot is.
    EXPECT_EQ(text, (std::vector<int32_t>{5, kEot, kNoTs, 50256}));
}

TEST(WhisperFallback, CompressionRatio) {
    EXPECT_EQ(tw::compression_ratio({}, 51866), 0.0f);
    // Two bytes per id for a 51866 vocabulary: ids equal in their low two
    // bytes serialise alike.
    const float low = tw::compression_ratio({1, 2, 3}, 51866);
    EXPECT_GT(low, 0.0f);
    EXPECT_LT(low, 1.0f) << "6 bytes do not compress";
    EXPECT_EQ(tw::compression_ratio({1 + 65536, 2 + 65536, 3 + 131072}, 51866), low);
    EXPECT_NE(tw::compression_ratio({1, 2, 3}, 1 << 17), low) << "three bytes per id above 2^16";

    EXPECT_GT(tw::compression_ratio(std::vector<int32_t>(50, 1234), 51866), 2.4f);
    std::vector<int32_t> varied;
    for (int32_t i = 0; i < 50; ++i) varied.push_back((i * 7919 + 13) % 51866);
    EXPECT_LT(tw::compression_ratio(varied, 51866), 2.4f);
}

TEST(WhisperFallback, TemperatureSchedule) {
    const auto defaults = tw::temperature_schedule(0.0f, 0.2f);
    ASSERT_EQ(defaults.size(), 6u);
    EXPECT_EQ(defaults.front(), 0.0f);
    EXPECT_EQ(defaults.back(), 1.0f);
    EXPECT_EQ(tw::temperature_schedule(1.2f, 0.2f), std::vector<float>{1.2f});
    EXPECT_EQ(tw::temperature_schedule(0.0f, 0.0f), std::vector<float>{0.0f});
    EXPECT_EQ(tw::temperature_schedule(0.3f, -1.0f), std::vector<float>{0.3f});
    EXPECT_EQ(tw::temperature_schedule(0.5f, 0.5f), (std::vector<float>{0.5f, 1.0f}));
    // An increment below half a unit in the last place no longer moves the
    // temperature: the schedule ends there instead of growing without end.
    EXPECT_EQ(tw::temperature_schedule(0.5f, 1e-9f), std::vector<float>{0.5f});
    const auto tiny = tw::temperature_schedule(0.99f, 3e-8f);
    ASSERT_FALSE(tiny.empty());
    EXPECT_EQ(tiny.back(), 1.0f);
    for (size_t i = 1; i < tiny.size(); ++i) ASSERT_GT(tiny[i], tiny[i - 1]) << "at " << i;
}

TEST(WhisperFallback, MaxInitialTimestampIndex) {
    EXPECT_EQ(tw::max_initial_timestamp_index(1.0f), 50);
    EXPECT_EQ(tw::max_initial_timestamp_index(0.0f), 0);
    EXPECT_EQ(tw::max_initial_timestamp_index(0.05f), 2);
    EXPECT_EQ(tw::max_initial_timestamp_index(-0.5f), -1);
    EXPECT_EQ(tw::max_initial_timestamp_index(kInf), -1);
    EXPECT_EQ(tw::max_initial_timestamp_index(std::nanf("")), -1);
    EXPECT_EQ(tw::max_initial_timestamp_index(1e30f), std::numeric_limits<int32_t>::max());
}

TEST(WhisperFallback, VerdictBoundaries) {
    const tw::FallbackThresholds th;  // 2.4, -1.0, 0.6
    const float nan = std::nanf("");
    struct Case {
        float avg, cr, ns;
        tw::AttemptVerdict want;
    } cases[] = {
        {-0.5f, 1.5f, 0.9f, tw::AttemptVerdict::kAccept},
        {-1.0f, 2.4f, 0.0f, tw::AttemptVerdict::kAccept},  // both limits are inclusive
        {-1.5f, 1.5f, 0.9f, tw::AttemptVerdict::kSilence},
        {-1.5f, 9.0f, 0.61f, tw::AttemptVerdict::kSilence},  // silence wins over repetition
        {-1.5f, 1.5f, 0.6f, tw::AttemptVerdict::kFallBack},  // ns equal to the limit is not silence
        {-0.5f, 2.5f, 0.0f, tw::AttemptVerdict::kFallBack},
        {nan, 1.0f, 0.9f, tw::AttemptVerdict::kFallBack},
        {-0.5f, nan, 0.0f, tw::AttemptVerdict::kFallBack},
        {-kInf, 0.0f, 0.0f, tw::AttemptVerdict::kFallBack},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tw::judge_attempt(c.avg, c.cr, c.ns, th), c.want) << c.avg << " " << c.cr << " " << c.ns;
    }
    tw::FallbackThresholds never = th;
    never.logprob = -kInf;
    EXPECT_EQ(tw::judge_attempt(-kInf, 1.0f, 0.0f, never), tw::AttemptVerdict::kAccept);
}

TEST(WhisperFallback, NoSpeechProbability) {
    std::vector<float> row = {0.0f, std::log(3.0f), -kInf};
    EXPECT_NEAR(tw::softmax_probability(row, 1), 0.75f, 1e-6);
    EXPECT_EQ(tw::softmax_probability(row, 2), 0.0f);
    EXPECT_EQ(tw::softmax_probability(row, 3), 0.0f);
    std::vector<float> none(3, -kInf);
    EXPECT_EQ(tw::softmax_probability(none, 0), 0.0f);
}

}  // namespace
