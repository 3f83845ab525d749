// The filter-bank front end against an independent numpy reference
// (engine/tests/reference/fbank_reference.py) on speech and noise, and its
// frame counts, stacking, floor and CMVN rules.
#include "engine/core/features/fbank_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"

namespace {

using engine_test::json_floats;
using engine_test::read_f32;
using engine_test::uniform_noise;
using engine_test::write_f32;
using transcribe::FbankFrontend;
using transcribe::FbankFrontendConfig;

// Stacking joins lfr_m frames into one row, so feature_dim is derived as mels * lfr_m (80 mels by
// 7 frames give 560) and cannot disagree with the other two. Fields not set here keep the struct's
// defaults, and the frame counts below rest on a 400-sample window and a 160-sample hop.
FbankFrontendConfig config(int32_t mels, int32_t lfr_m, int32_t lfr_n, bool upscale = true) {
    FbankFrontendConfig c;
    c.num_mels = mels;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.feature_dim = mels * lfr_m;
    c.upscale_samples = upscale;
    return c;
}

struct Output {
    int32_t rows = -1;
    std::vector<float> values;
};

// Runs the front end over the first n samples of x, or over all of them when n is left at
// SIZE_MAX, since the count is capped at x.size().
Output run(FbankFrontendConfig c, const std::vector<float>& x, size_t n = SIZE_MAX) {
    const FbankFrontend fe(std::move(c));
    Output o;
    o.values.assign(3, 1.0f);  // stale content the front end must replace
    o.rows = fe.compute(x.data(), std::min(n, x.size()), &o.values);
    return o;
}

// The booleans are spelled out because a stream prints a bool as 1 or 0, which JSON reads as a
// number.
std::string json_config(const FbankFrontendConfig& c) {
    std::ostringstream s;
    s << "{\"num_mels\":" << c.num_mels << ",\"sample_rate\":" << c.sample_rate
      << ",\"win_length\":" << c.win_length << ",\"hop_length\":" << c.hop_length << ",\"lfr_m\":" << c.lfr_m
      << ",\"lfr_n\":" << c.lfr_n << ",\"feature_dim\":" << c.feature_dim
      << ",\"upscale_samples\":" << (c.upscale_samples ? "true" : "false")
      << ",\"apply_cmvn\":" << (c.apply_cmvn ? "true" : "false")
      << ",\"cmvn_shift\":" << json_floats(c.cmvn_shift) << ",\"cmvn_scale\":" << json_floats(c.cmvn_scale)
      << "}";
    return s.str();
}

// The script runs twice: once to make the speech, then once for a job list of two signals by three
// configurations. Only after that does the C++ side compute the same six outputs and compare them
// with the files the script left.
TEST(FbankFrontend, AgreesWithTheReferenceOnSpeechAndNoise) {
    const transcribe_test::TempDir dir;
    const std::string speech_path = dir.file("speech.f32");
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/fbank_reference.py",
                                                {"speech", speech_path, "Kelo writes what you say."}),
              0)
        << "espeak-ng speech could not be made";
    const std::vector<std::pair<std::string, std::vector<float>>> signals = {
        {"speech", read_f32(speech_path)},
        {"noise", uniform_noise(9000, 5)},
    };

    struct Case {
        std::string name;
        FbankFrontendConfig config;
    };
    std::vector<Case> cases;
    {
        // CMVN is applied to the stacked row, so each table needs feature_dim = 560 values, not
        // 80. The fixed seed keeps the tables the same on every run, and json_config hands the
        // same values to the script.
        FbankFrontendConfig c = config(80, 7, 6);
        c.apply_cmvn = true;
        std::mt19937 rng(9);
        std::normal_distribution<float> d(0.0f, 1.0f);
        for (int i = 0; i < c.feature_dim; ++i) {
            c.cmvn_shift.push_back(-10.0f + d(rng));
            c.cmvn_scale.push_back(0.2f + 0.05f * d(rng));
        }
        cases.push_back({"sensevoice", c});
    }
    cases.push_back({"plain_unit_scale", config(40, 1, 1, false)});
    {
        // Rows of 23 * 3 = 69 values that advance by two frames, so neighbouring rows share one
        // frame.
        FbankFrontendConfig c = config(23, 3, 2);
        c.win_length = 300;  // a 512-point transform over a shorter frame
        c.hop_length = 100;
        c.sample_rate = 8000;
        cases.push_back({"odd_frame", c});
    }

    std::ostringstream jobs;
    jobs << "[";
    for (const auto& [signal, x] : signals) {
        const std::string in = dir.file(signal + ".in.f32");
        write_f32(in, x);
        for (const Case& c : cases) {
            // After the opening bracket the write position is 1, so the first job gets no comma
            // and each later one does.
            jobs << (jobs.tellp() > 1 ? "," : "") << "{\"config\":" << json_config(c.config)
                 << ",\"input\":\"" << in << "\",\"output\":\"" << dir.file(signal + "." + c.name + ".f32")
                 << "\"}";
        }
    }
    jobs << "]";
    const std::string jobs_path = dir.file("jobs.json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(jobs_path) << jobs.str();
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/fbank_reference.py", {jobs_path}), 0);

    for (const auto& [signal, x] : signals) {
        for (const Case& c : cases) {
            SCOPED_TRACE(signal + " / " + c.name);
            const std::vector<float> expected = read_f32(dir.file(signal + "." + c.name + ".f32"));
            const Output o = run(c.config, x);
            ASSERT_GT(o.rows, 0);
            ASSERT_EQ(o.values.size(), static_cast<size_t>(o.rows) * c.config.feature_dim);
            // The bound is absolute and on log energies, so 1e-4 allows a relative error of about
            // 0.01 % in the energy when no CMVN scale is applied.
            EXPECT_LE(engine_test::max_abs_diff(o.values, expected), 1e-4f);
        }
    }
}

TEST(FbankFrontend, StacksFramesWithRepeatedEdges) {
    const std::vector<float> x = uniform_noise(16000, 1);
    const Output frames = run(config(8, 1, 1), x);
    ASSERT_EQ(frames.rows, 98) << "(16000 - 400) / 160 + 1 frames, edges snipped";
    const Output stacked = run(config(8, 7, 6), x);
    // A row starts at every sixth frame, and a partly filled last row counts: 98 / 6 rounds up to
    // 17, with row 16 centred on frame 96.
    ASSERT_EQ(stacked.rows, 17);
    ASSERT_EQ(stacked.values.size(), 17u * 56u);

    auto frame = [&](int f) {
        return std::vector<float>(frames.values.begin() + f * 8, frames.values.begin() + (f + 1) * 8);
    };
    auto slot = [&](int row, int k) {
        const auto begin = stacked.values.begin() + row * 56 + k * 8;
        return std::vector<float>(begin, begin + 8);
    };
    // Seven slots reach three frames to each side of the centre, and indices outside 0..97 are
    // clamped. Row 0 wants frames -3..3, so its first four slots hold frame 0; row 16 wants
    // 93..99, so its last three hold frame 97.
    const int first[] = {0, 0, 0, 0, 1, 2, 3};
    const int last[] = {93, 94, 95, 96, 97, 97, 97};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(slot(0, k), frame(first[k])) << "first row, slot " << k;
        EXPECT_EQ(slot(16, k), frame(last[k])) << "last row, slot " << k;
    }
    EXPECT_EQ(slot(5, 3), frame(30)) << "row r centres on frame r * lfr_n";
}

TEST(FbankFrontend, ShortInputSilenceAndScale) {
    const std::vector<float> x = uniform_noise(400, 2);
    const Output one = run(config(8, 7, 6), x);
    ASSERT_EQ(one.rows, 1) << "exactly one frame";
    // With a single frame each of the seven slots clamps to it, so slots 1 to 6 must repeat slot 0
    // exactly.
    for (int k = 1; k < 7; ++k) {
        EXPECT_TRUE(std::equal(one.values.begin(), one.values.begin() + 8, one.values.begin() + k * 8));
    }
    // One sample less than the window gives no frame, and the stale values in the output must be
    // cleared as well.
    const Output short_input = run(config(8, 7, 6), x, 399);
    EXPECT_EQ(short_input.rows, 0);
    EXPECT_TRUE(short_input.values.empty());

    const FbankFrontend fe(config(8, 7, 6));
    std::vector<float> out{1.0f};
    // A null input counts as no frames even with a length of 400, and still empties the output; a
    // null output also returns 0.
    EXPECT_EQ(fe.compute(nullptr, 400, &out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fe.compute(x.data(), x.size(), nullptr), 0);

    // A constant offset must add no energy, so each value rests on the floor, log(2^-23), about
    // -15.94.
    const Output silence = run(config(8, 7, 6), std::vector<float>(1000, 0.25f));
    ASSERT_GT(silence.rows, 0);
    for (float v : silence.values)
        EXPECT_FLOAT_EQ(v, std::log(std::ldexp(1.0f, -23))) << "a constant is silence";

    // Upscaling multiplies samples by 32768 and so power by its square, which shifts each log
    // value by 2 * ln(32768), about 20.79. This holds only while neither side touches the floor,
    // hence noise and not silence.
    const Output loud = run(config(8, 1, 1, true), uniform_noise(4000, 3));
    const Output quiet = run(config(8, 1, 1, false), uniform_noise(4000, 3));
    ASSERT_EQ(loud.values.size(), quiet.values.size());
    for (size_t i = 0; i < loud.values.size(); ++i) {
        EXPECT_NEAR(loud.values[i] - quiet.values[i], std::log(32768.0 * 32768.0), 1e-3) << i;
    }
}

TEST(FbankFrontend, BuildsBanksAndWindow) {
    const FbankFrontend fe(config(80, 7, 6));
    // 512 is the first power of two that holds the 400-sample window, and a real transform of that
    // size has 512 / 2 + 1 = 257 bins, the width of each bank row.
    EXPECT_EQ(fe.fft_size(), 512);
    ASSERT_EQ(fe.mel_banks().size(), 80u * 257u);
    ASSERT_EQ(fe.window().size(), 400u);
    // Both ends equal 0.54 - 0.46 = 0.08, so this is the symmetric Hamming window, not the
    // periodic one.
    EXPECT_FLOAT_EQ(fe.window()[0], 0.08f);
    EXPECT_FLOAT_EQ(fe.window()[399], 0.08f);
    for (int b = 0; b < 80; ++b) {
        float peak = 0.0f;
        for (int k = 0; k < 257; ++k) peak = std::max(peak, fe.mel_banks()[b * 257 + k]);
        EXPECT_GT(peak, 0.0f) << "band " << b << " covers a bin";
        EXPECT_LE(peak, 1.0f);
    }
    // A symmetric window formula divides by length - 1, which is zero here; the single coefficient
    // must come out as 1, not NaN.
    FbankFrontendConfig tiny = config(1, 1, 1);
    tiny.win_length = 1;
    tiny.hop_length = 1;
    const FbankFrontend one(std::move(tiny));
    EXPECT_EQ(one.fft_size(), 1);
    EXPECT_EQ(one.window(), std::vector<float>{1.0f});
}

TEST(FbankFrontend, CmvnWithoutFullTablesIsLeftOut) {
    const std::vector<float> x = uniform_noise(3000, 4);
    const Output plain = run(config(8, 7, 6), x);
    FbankFrontendConfig empty_tables = config(8, 7, 6);
    empty_tables.apply_cmvn = true;
    EXPECT_EQ(run(empty_tables, x).values, plain.values);

    FbankFrontendConfig short_tables = config(8, 7, 6);
    short_tables.apply_cmvn = true;
    // A row is 8 * 7 = 56 values wide, so the shift table lacks one value while the scale table is
    // complete. One incomplete table is enough to leave out both steps.
    short_tables.cmvn_shift.assign(55, 1.0f);
    short_tables.cmvn_scale.assign(56, 2.0f);
    EXPECT_EQ(run(short_tables, x).values, plain.values) << "a table one value short is never read";

    // Adding the 56th shift value turns CMVN on. The shift is added before the scale is applied:
    // -3 becomes (-3 + 1) * 2 = -4.
    FbankFrontendConfig full = short_tables;
    full.cmvn_shift.push_back(1.0f);
    const Output o = run(full, x);
    ASSERT_EQ(o.values.size(), plain.values.size());
    for (size_t i = 0; i < o.values.size(); ++i)
        EXPECT_FLOAT_EQ(o.values[i], (plain.values[i] + 1.0f) * 2.0f);

    FbankFrontendConfig zero = config(8, 7, 6);
    zero.hop_length = 0;
    EXPECT_EQ(run(zero, x).rows, 0) << "unusable dimensions give no frames";
}

}  // namespace
