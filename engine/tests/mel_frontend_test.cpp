/*
 * Checks the mel front end from raw samples to normalised log-mel values, and the code that
 * configures it from a model file. Two base configurations, one with a transform length of 400 and
 * one with 512, are varied by the tests and passed through the run helpers, which gather the
 * outputs of compute in one struct. A Python script supplies expected values for speech and noise,
 * compared within 1e-4; the other tests rely on frame arithmetic, exact equality between runs, or
 * sentinels that a refused call must leave alone. The last tests write small GGUF files or
 * contexts and follow their keys and tables into a configuration or a built front end.
 */
#include "engine/core/features/mel_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using engine_test::json_floats;
using engine_test::read_f32;
using engine_test::uniform_noise;
using engine_test::write_f32;
using transcribe::MelFrontend;
using transcribe::MelFrontendConfig;

// The counts start at -1, which no successful run returns, so outputs that compute did not write
// stand out. values holds one band after another: band m, frame t is at m * n_frames + t.
struct Features {
    int32_t status = -1;
    std::vector<float> values;
    int32_t n_mels = -1;
    int32_t n_frames = -1;
};

Features run(const MelFrontend& fe, const std::vector<float>& x, int32_t threads = 0) {
    Features f;
    f.status = fe.compute(x.data(), x.size(), &f.values, &f.n_mels, &f.n_frames, threads);
    return f;
}

// Builds a new front end for each call. Tests that reuse or share one build it themselves and call
// the overload above.
Features run(const MelFrontendConfig& config, const std::vector<float>& x, int32_t threads = 0) {
    return run(MelFrontend(config), x, threads);
}

// 400 is not a power of two, unlike the 512 of fft_config, so tests that loop over both
// configurations cover both kinds of transform length. The per_utterance mode also drops the last
// computed frame, which changes the expected counts.
MelFrontendConfig whisper_config(int32_t n_mels = 80) {
    MelFrontendConfig c;
    c.num_mels = n_mels;
    c.n_fft = 400;
    c.win_length = 400;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

MelFrontendConfig fft_config() {
    MelFrontendConfig c;  // n_fft 512, window 400, pre-emphasis, per-feature
    c.num_mels = 80;
    return c;
}

// ---- agreement with the numpy/torchaudio reference --------------------------------

struct ReferenceCase {
    std::string name;
    MelFrontendConfig config;
};

// Writes the configuration as one JSON object for the Python script. Nine significant digits are
// enough to bring a float back unchanged. The strings are written without escaping, so mode names
// must not contain quotes or backslashes.
std::string json_config(const MelFrontendConfig& c) {
    std::ostringstream out;
    out.precision(9);
    out << "{\"sample_rate\":" << c.sample_rate << ",\"num_mels\":" << c.num_mels << ",\"n_fft\":" << c.n_fft
        << ",\"win_length\":" << c.win_length << ",\"hop_length\":" << c.hop_length
        << ",\"pre_emphasis\":" << c.pre_emphasis << ",\"f_min\":" << c.f_min << ",\"f_max\":" << c.f_max
        << ",\"pad_mode\":\"" << c.pad_mode << "\",\"window\":\"" << c.window << "\",\"normalize\":\""
        << c.normalize << "\",\"global_log_mel_max\":" << c.global_log_mel_max
        << ",\"log_clamp_min\":" << c.log_clamp_min
        << ",\"ceil_frame_count\":" << (c.ceil_frame_count ? "true" : "false");
    // A table is written only when the configuration carries one, so the script can tell a
    // supplied table from one it has to compute.
    if (!c.mel_filterbank.empty()) out << ",\"mel_filterbank\":" << json_floats(c.mel_filterbank);
    if (!c.window_table.empty()) out << ",\"window_table\":" << json_floats(c.window_table);
    out << "}";
    return out.str();
}

// Each case changes a base configuration so that the list covers the padding, window and
// normalisation modes as well as several transform lengths. Names must be unique, because they
// become part of the output file names and a duplicate would overwrite another case's reference.
std::vector<ReferenceCase> reference_cases() {
    std::vector<ReferenceCase> cases;
    cases.push_back({"whisper_80", whisper_config(80)});
    {
        auto c = whisper_config(128);
        c.normalize = "global";
        cases.push_back({"whisper_128_global", c});
    }
    {
        auto c = fft_config();
        c.num_mels = 128;
        c.window = "hann_symmetric";
        cases.push_back({"fft_reflect_per_feature", c});
    }
    {
        auto c = fft_config();
        c.pad_mode = "constant";
        c.window = "hann_periodic";
        cases.push_back({"fft_constant_per_feature", c});
    }
    {
        // The 320-sample window is shorter than the 512-point transform, and the bands cover 125
        // to 7600 Hz only. With no padding and no normalisation, the clamped log values are
        // compared directly.
        auto c = fft_config();
        c.num_mels = 64;
        c.win_length = 320;
        c.pre_emphasis = 0.0f;
        c.f_min = 125.0f;
        c.f_max = 7600.0f;
        c.pad_mode = "none";
        c.normalize = "none";
        c.log_clamp_min = 1e-5f;
        cases.push_back({"fft_unpadded_clamped", c});
    }
    {
        auto c = whisper_config(80);
        c.pad_mode = "constant";
        c.ceil_frame_count = true;
        c.normalize = "none";
        c.pre_emphasis = 0.97f;
        cases.push_back({"dft_constant_ceil_none", c});
    }
    {
        auto c = whisper_config(80);  // odd sizes: the last padded frame needs a zero past the padding
        c.n_fft = 401;
        c.normalize = "per_feature";
        cases.push_back({"dft_odd_401", c});
    }
    {
        auto c = whisper_config(40);  // odd length beyond the twiddle matrix
        c.n_fft = 515;
        c.win_length = 480;
        cases.push_back({"dft_odd_515", c});
    }
    {
        auto c = whisper_config(40);
        c.n_fft = 384;  // 128 * 3
        c.win_length = 300;
        c.window = "hann_symmetric";
        c.normalize = "per_feature";
        c.pad_mode = "constant";
        cases.push_back({"dft_384_constant", c});
    }
    {
        // Model tables: a window starting at sample 0 of the frame and a filterbank
        // with overlapping, irregular bands.
        MelFrontendConfig c;
        c.num_mels = 12;
        c.n_fft = 256;
        c.win_length = 200;
        c.hop_length = 100;
        c.pad_mode = "none";
        c.normalize = "per_feature";
        // The fixed seed gives the same tables in each run. They travel to the script inside the
        // JSON, so both sides work from the same numbers.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> w(0.0f, 1.0f);
        for (int i = 0; i < 200; ++i) c.window_table.push_back(w(rng));
        // Band m has weights in bins 9m to 9m + 24, so neighbouring bands share 16 bins. The last
        // band, 11, ends at bin 123, inside the 129 bins (256 / 2 + 1) of the transform.
        for (int m = 0; m < 12; ++m) {
            for (int k = 0; k < 129; ++k)
                c.mel_filterbank.push_back(k >= m * 9 && k < m * 9 + 25 ? w(rng) : 0.0f);
        }
        cases.push_back({"model_tables", c});
    }
    return cases;
}

// Speech is synthesised once for the suite and kept in a static member, because making it needs an
// external process.
class MelReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const transcribe_test::TempDir dir;
        const std::string path = dir.file("speech.f32");
        const int status = engine_test::run_python_reference(
            "engine/tests/reference/mel_reference.py",
            {"speech", path, "Kelo turns speech into text on this machine."});
        // A fatal failure here returns before speech_ is filled and leaves it empty.
        ASSERT_EQ(status, 0) << "espeak-ng speech could not be made";
        speech_ = read_f32(path);
    }

    static inline std::vector<float> speech_;
};

TEST_F(MelReference, AgreesOnSpeechAndNoiseForEveryMode) {
    // Also stops the test when the suite set-up left speech_ empty, before any reference is
    // computed from it.
    ASSERT_GT(speech_.size(), 16000u);
    const std::vector<std::pair<std::string, std::vector<float>>> signals = {
        {"speech", speech_},
        {"noise",
         uniform_noise(24000, 11)},  // a multiple of the hop: the last frame reaches past the padding
        {"quiet_noise", uniform_noise(8123, 12, 1e-3f)},
    };
    const auto cases = reference_cases();

    // The jobs are collected first and handed to one Python process: 3 signals times 10
    // configurations make 30 jobs. The directory object has to live until the outputs are read
    // back below.
    const transcribe_test::TempDir dir;
    std::ostringstream jobs;
    jobs << "[";
    for (size_t s = 0; s < signals.size(); ++s) {
        const std::string in = dir.file("in_" + signals[s].first + ".f32");
        write_f32(in, signals[s].second);
        for (const auto& c : cases) {
            const std::string out = dir.file("out_" + signals[s].first + "_" + c.name + ".f32");
            // After the opening bracket the write position is 1, so the first job gets no comma
            // and each later one does.
            jobs << (jobs.tellp() > 1 ? "," : "") << "{\"config\":" << json_config(c.config)
                 << ",\"input\":\"" << in << "\",\"output\":\"" << out << "\"}";
        }
    }
    jobs << "]";
    const std::string jobs_path = dir.file("jobs.json");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python opens it.
    std::ofstream(jobs_path) << jobs.str();
    ASSERT_EQ(
        engine_test::run_python_reference("engine/tests/reference/mel_reference.py", {"mel", jobs_path}), 0);

    for (const auto& [signal_name, x] : signals) {
        for (const auto& c : cases) {
            SCOPED_TRACE(signal_name + " / " + c.name);
            const std::vector<float> expected =
                read_f32(dir.file("out_" + signal_name + "_" + c.name + ".f32"));
            const Features f = run(c.config, x);
            ASSERT_EQ(f.status, TRANSCRIBE_OK);
            ASSERT_EQ(f.n_mels, c.config.num_mels);
            // The sizes have to agree before the loop below, which indexes both vectors with the
            // same i.
            ASSERT_EQ(f.values.size(), expected.size());
            ASSERT_EQ(f.values.size(), static_cast<size_t>(f.n_mels) * f.n_frames);
            size_t worst = 0;
            for (size_t i = 0; i < expected.size(); ++i) {
                // Comes before the comparison because a NaN difference compares false and would
                // never become the worst value.
                ASSERT_TRUE(std::isfinite(f.values[i])) << i;
                if (std::abs(f.values[i] - expected[i]) > std::abs(f.values[worst] - expected[worst]))
                    worst = i;
            }
            // Only the largest difference is reported, turned back into its place: with 100
            // frames, index 250 is band 2, frame 50.
            EXPECT_LE(std::abs(f.values[worst] - expected[worst]), 1e-4f)
                << "band " << worst / f.n_frames << " frame " << worst % f.n_frames << ": " << f.values[worst]
                << " vs " << expected[worst];
        }
    }
}

// ---- frame counts, short input and bad configurations ------------------------------

TEST(MelFrontend, FrameCountsFollowPaddingAndNormalisation) {
    struct Case {
        const char* pad;
        const char* norm;
        bool ceil;
        size_t n;
        int32_t frames;
    };
    // The rows follow a hop of 160 and a transform of 400. Centred padding gives 1 + n / 160
    // frames, so 1600 samples make 11. The ceil option gives n / 160 rounded up: 10 for 1600 and
    // 11 for 1601. Without padding it is 1 + (n - 400) / 160, which is why 559 samples still make
    // one frame and 560 make two.
    const Case cases[] = {
        {"reflect", "per_utterance", false, 480000, 3000},  // 3001 computed, last dropped
        {"reflect", "global", false, 480000, 3000},
        {"reflect", "per_feature", false, 480000, 3001},
        {"constant", "per_feature", true, 480000, 3000},
        {"reflect", "none", false, 1600, 11},
        {"reflect", "none", true, 1600, 10},
        {"reflect", "none", true, 1601, 11},
        {"none", "none", false, 400, 1},
        {"none", "none", false, 559, 1},
        {"none", "none", false, 560, 2},
        {"reflect", "per_utterance", false, 201, 1},  // n_fft/2 + 1 samples: two frames computed
    };
    const auto x = uniform_noise(480000, 3);
    for (const auto& c : cases) {
        auto config = whisper_config();
        config.pad_mode = c.pad;
        config.normalize = c.norm;
        config.ceil_frame_count = c.ceil;
        // Each case takes the first n samples of one shared signal, so n must not exceed its
        // 480000 samples.
        const Features f = run(config, std::vector<float>(x.begin(), x.begin() + c.n));
        EXPECT_EQ(f.status, TRANSCRIBE_OK) << c.pad << " " << c.norm << " " << c.n;
        EXPECT_EQ(f.n_frames, c.frames) << c.pad << " " << c.norm << " " << c.n;
        EXPECT_EQ(f.values.size(), static_cast<size_t>(f.n_frames) * 80);
    }
}

// Each length runs with both transform sizes. A refusal must come before any output is written, so
// a caller can keep its earlier results in the same variables.
TEST(MelFrontend, InputTooShortForTheModeIsRefusedAndOutputsStayUntouched) {
    struct Case {
        const char* pad;
        const char* norm;
        size_t n;
    };
    // The limit depends on both modes. For example, 200 samples fail under reflection for both
    // transforms, which need more than 200 or 256 samples. 400 unpadded samples make one frame,
    // enough for the none mode but not for the modes that drop a frame or need a deviation.
    const Case cases[] = {
        {"reflect", "per_feature", 0},
        {"constant", "per_feature", 0},
        {"none", "none", 0},
        {"reflect", "per_feature", 1},
        {"constant", "none", 1},
        {"none", "none", 1},
        {"reflect", "per_utterance", 200},  // n_fft/2: reflection would read before the start
        {"none", "none", 399},              // shorter than one window
        {"none", "per_utterance", 400},     // one frame, and the last one is dropped
        {"none", "per_feature", 400},       // deviation of a single frame
        {"constant", "per_feature", 160},   // two frames, the last one outside the statistics
        {"constant", "none", 159},          // one padded frame
    };
    for (const auto& c : cases) {
        for (bool fft : {false, true}) {
            auto config = fft ? fft_config() : whisper_config();
            config.win_length = 400;
            config.pad_mode = c.pad;
            config.normalize = c.norm;
            const MelFrontend fe(config);
            // At least one sample is made even for n = 0, so the data pointer is not null and the
            // refusal comes from the length.
            const auto x = uniform_noise(std::max<size_t>(c.n, 1), 5);
            // Recognisable values, not zeros or an empty vector, so that clearing the outputs
            // would be noticed too.
            std::vector<float> out = {42.0f};
            int32_t mels = -7, frames = -9;
            EXPECT_EQ(fe.compute(x.data(), c.n, &out, &mels, &frames, 2), TRANSCRIBE_ERR_INVALID_ARG)
                << c.pad << " " << c.norm << " " << c.n << (fft ? " fft" : " dft");
            EXPECT_EQ(out, std::vector<float>{42.0f});
            EXPECT_EQ(mels, -7);
            EXPECT_EQ(frames, -9);
        }
    }

    // The configuration and the 1000 samples are usable, so each refusal below comes from the one
    // pointer that is null.
    const MelFrontend fe(whisper_config());
    const auto x = uniform_noise(1000, 1);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    EXPECT_EQ(fe.compute(nullptr, 1000, &out, &mels, &frames, 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(fe.compute(x.data(), x.size(), nullptr, &mels, &frames, 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(fe.compute(x.data(), x.size(), &out, nullptr, &frames, 1), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(fe.compute(x.data(), x.size(), &out, &mels, nullptr, 1), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MelFrontend, UnusableDimensionsAreRefusedNotComputed) {
    // Each entry spoils one property of a working configuration. The first also shortens the
    // window to 1, since a window longer than the transform is refused by itself. The last is one
    // value short of 80 bands times 257 bins (512 / 2 + 1).
    const std::vector<std::pair<const char*, void (*)(MelFrontendConfig&)>> cases = {
        {"n_fft 1", [](MelFrontendConfig& c) { c.n_fft = 1, c.win_length = 1; }},
        {"n_fft negative", [](MelFrontendConfig& c) { c.n_fft = -512; }},
        {"window 0", [](MelFrontendConfig& c) { c.win_length = 0; }},
        {"window longer than n_fft", [](MelFrontendConfig& c) { c.win_length = 513; }},
        {"hop 0", [](MelFrontendConfig& c) { c.hop_length = 0; }},
        {"no bands", [](MelFrontendConfig& c) { c.num_mels = 0; }},
        {"sample rate 0", [](MelFrontendConfig& c) { c.sample_rate = 0; }},
        {"f_min at f_max", [](MelFrontendConfig& c) { c.f_min = c.f_max; }},
        {"f_max NaN", [](MelFrontendConfig& c) { c.f_max = NAN; }},
        {"filterbank size", [](MelFrontendConfig& c) { c.mel_filterbank.assign(80 * 257 - 1, 0.1f); }},
    };
    // One second at 16000 samples is long enough for the unspoiled configuration, so the input
    // length cannot be the reason for a refusal.
    const auto x = uniform_noise(16000, 2);
    for (const auto& [name, mutate] : cases) {
        MelFrontendConfig config = fft_config();
        mutate(config);
        EXPECT_EQ(run(config, x).status, TRANSCRIBE_ERR_INVALID_ARG) << name;
    }
}

// For length 1 the symmetric Hann formula divides by length - 1 = 0, and the periodic one gives 0
// for its only sample. Neither yields the 1.0 expected here; a NaN or zero window would spoil
// every frame.
TEST(MelFrontend, OneSampleWindowPassesTheSampleThrough) {
    for (const char* window : {"hann_symmetric", "hann_periodic"}) {
        auto config = fft_config();
        config.win_length = 1;
        config.window = window;
        config.normalize = "none";
        const MelFrontend fe(config);
        int nonzero = 0;
        for (double w : fe.window()) {
            ASSERT_TRUE(std::isfinite(w));
            if (w != 0.0) {
                ++nonzero;
                EXPECT_EQ(w, 1.0);
            }
        }
        EXPECT_EQ(nonzero, 1) << window;
        // The single sample is centred in the 512-point frame, with the padding split rounded
        // down: (512 - 1) / 2 = 255.
        EXPECT_EQ(fe.window()[255], 1.0);
        const Features f = run(fe, uniform_noise(4000, 9));
        ASSERT_EQ(f.status, TRANSCRIBE_OK) << window;
        for (float v : f.values) ASSERT_TRUE(std::isfinite(v));
    }
}

// ---- rules that do not need a reference ---------------------------------------------

TEST(MelFrontend, UnknownNamesFallBackToTheDefaults) {
    const auto x = uniform_noise(8000, 4);
    // odd sets a name the front end does not know, and plain sets the name it should behave like.
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        void (*odd)(MelFrontendConfig&);
        void (*plain)(MelFrontendConfig&);
    };
    const Case cases[] = {
        {[](MelFrontendConfig& c) { c.pad_mode = "mirror"; },
         [](MelFrontendConfig& c) { c.pad_mode = "reflect"; }},
        {[](MelFrontendConfig& c) { c.normalize = "zscore"; },
         [](MelFrontendConfig& c) { c.normalize = "per_feature"; }},
        {[](MelFrontendConfig& c) { c.window = "hamming"; },
         [](MelFrontendConfig& c) { c.window = "hann_symmetric"; }},
    };
    for (const auto& c : cases) {
        // whisper_config sets its own window and normalisation, so this also shows that an unknown
        // name falls back to the front end's default and not to the value the base had before.
        for (auto base : {fft_config(), whisper_config()}) {
            auto odd = base, plain = base;
            c.odd(odd);
            c.plain(plain);
            const Features a = run(odd, x), b = run(plain, x);
            ASSERT_EQ(a.status, TRANSCRIBE_OK);
            // Exact equality is right here, since both runs should take the same path through the
            // code.
            EXPECT_EQ(a.values, b.values);
            EXPECT_EQ(a.n_frames, b.n_frames);
        }
    }
}

TEST(MelFrontend, ZeroedTailFramesAndClampedLog) {
    auto config = whisper_config();
    config.normalize = "none";
    Features f = run(config, uniform_noise(1600, 6));
    ASSERT_EQ(f.n_frames, 11);
    for (int m = 0; m < 80; ++m) {
        // 1600 samples hold 10 whole hops, so frame 10 of the 11 is past the valid ones and is
        // zeroed in each band. Frame 9 is the last real one and keeps its values.
        EXPECT_EQ(f.values[m * 11 + 10], 0.0f);
        EXPECT_NE(f.values[m * 11 + 9], 0.0f);
    }

    for (auto base : {fft_config(), whisper_config()}) {
        base.log_clamp_min = 1e-5f;
        base.pad_mode = "none";
        base.normalize = "none";
        // Silence has zero energy, and pre-emphasis keeps it zero, so each value should be the
        // natural log of the clamp, about -11.51. Padding is off and normalisation is none, so
        // nothing else alters it.
        f = run(base, std::vector<float>(2000, 0.0f));
        ASSERT_EQ(f.status, TRANSCRIBE_OK);
        for (float v : f.values) ASSERT_NEAR(v, std::log(1e-5), 1e-6);
    }
}

// In global mode the floor lies 8 below the configured maximum, not below the largest value in
// this signal. The loud half pushes the signal's own maximum above the configured one, so the two
// rules would give different floors.
TEST(MelFrontend, GlobalFloorIgnoresTheDataMaximum) {
    auto config = whisper_config();
    config.normalize = "global";
    config.global_log_mel_max = 1.5f;
    std::vector<float> loud = uniform_noise(16000, 8, 30.0f);
    for (size_t i = 0; i < 8000; ++i) loud[i] = 0.0f;  // silence reaches the floor
    const Features f = run(config, loud);
    ASSERT_EQ(f.status, TRANSCRIBE_OK);
    // Works out to -2.5 / 4 = -0.625, which a float holds exactly, so the lowest value can be
    // compared without a tolerance.
    const float floor_value = static_cast<float>((1.5 - 8.0 + 4.0) / 4.0);
    const float lowest = *std::min_element(f.values.begin(), f.values.end());
    const float highest = *std::max_element(f.values.begin(), f.values.end());
    EXPECT_EQ(lowest, floor_value);
    EXPECT_GT(highest, (1.5f + 4.0f) / 4.0f);  // the data go above the reference maximum
}

TEST(MelFrontend, ResultsDoNotDependOnTheThreadCount) {
    const auto x = uniform_noise(48000, 10);
    for (const auto& config : {whisper_config(), fft_config()}) {
        const MelFrontend fe(config);
        const Features one = run(fe, x, 1);
        ASSERT_EQ(one.status, TRANSCRIBE_OK);
        // 0 and -1 are accepted as thread counts too and must give the same bits as one thread.
        for (int32_t threads : {2, 3, 8, 0, -1}) {
            const Features many = run(fe, x, threads);
            EXPECT_EQ(many.values, one.values) << threads;
            EXPECT_EQ(many.n_frames, one.n_frames);
        }
        // Several callers share one front end.
        std::vector<Features> results(4);
        std::vector<std::thread> callers;
        // results already has its four elements, so the references stay valid, and each caller
        // writes only its own. The front end is the one object they share, so compute must not
        // keep working state in it without protection.
        for (auto& r : results) callers.emplace_back([&] { r = run(fe, x, 2); });
        for (auto& t : callers) t.join();
        for (const auto& r : results) EXPECT_EQ(r.values, one.values);
    }
}

// ---- the model file's front-end keys ------------------------------------------------

TEST(FrontendKeys, ReadsWhatIsPresentAndMapsTheDirectFields) {
    // Sets most of the keys and leaves out f_min, mel_norm and snip_edges, so present and absent
    // keys are both seen.
    transcribe_test::GgufFixture f;
    f.set_str("stt.frontend.type", "mel")
        .set_u32("stt.frontend.sample_rate", 24000)
        .set_u32("stt.frontend.num_mels", 80)
        .set_u32("stt.frontend.n_fft", 400)
        .set_u32("stt.frontend.win_length", 320)
        .set_u32("stt.frontend.hop_length", 240)
        .set_str("stt.frontend.window", "hann")
        .set_str("stt.frontend.normalize", "per_feature")
        .set_f32("stt.frontend.dither", 1e-5f)
        .set_f32("stt.frontend.pre_emphasis", 0.0f)
        .set_f32("stt.frontend.f_max", 12000.0f)
        .set_str("stt.frontend.pad_mode", "constant")
        .set_bool("stt.frontend.center", false)
        .set_f32("stt.frontend.log_clamp_min", 1e-10f)
        .set_u32("stt.frontend.lfr_m", 7);
    transcribe::FrontendKeys keys;
    ASSERT_EQ(transcribe::read_frontend_keys(f.context(), "test", keys), TRANSCRIBE_OK);
    EXPECT_EQ(keys.type, "mel");
    EXPECT_EQ(keys.window, "hann");
    EXPECT_EQ(keys.dither, 1e-5f);
    EXPECT_EQ(keys.center, false);
    EXPECT_EQ(keys.lfr_m, 7u);
    // An absent key leaves its optional empty, which lets the caller tell a missing value from a
    // stored zero such as pre_emphasis above.
    EXPECT_FALSE(keys.f_min.has_value());
    EXPECT_FALSE(keys.mel_norm.has_value());
    EXPECT_FALSE(keys.snip_edges.has_value());

    MelFrontendConfig config;
    // Copies the keys that are present over the defaults in config, so the config must hold its
    // defaults before this call.
    transcribe::apply_frontend_keys(keys, config);
    EXPECT_EQ(config.sample_rate, 24000);
    EXPECT_EQ(config.num_mels, 80);
    EXPECT_EQ(config.n_fft, 400);
    EXPECT_EQ(config.win_length, 320);
    EXPECT_EQ(config.hop_length, 240);
    EXPECT_EQ(config.pre_emphasis, 0.0f);
    EXPECT_EQ(config.f_min, 0.0f);  // absent: the default stays
    EXPECT_EQ(config.f_max, 12000.0f);
    EXPECT_EQ(config.pad_mode, "constant");
    EXPECT_EQ(config.log_clamp_min, 1e-10f);
    EXPECT_EQ(config.window, "hann_symmetric");  // the family maps the model's name
    EXPECT_EQ(config.normalize, "per_feature");
}

TEST(FrontendKeys, AKeyOfAnotherTypeIsALoadError) {
    // The values themselves would be usable, such as 80 bands stored as a signed integer. The
    // stored type has to match exactly; nothing is converted.
    const std::vector<std::pair<std::string, void (*)(transcribe_test::GgufFixture&)>> cases = {
        {"stt.frontend.num_mels",
         [](transcribe_test::GgufFixture& f) { f.set_i32("stt.frontend.num_mels", 80); }},
        {"stt.frontend.center", [](transcribe_test::GgufFixture& f) { f.set_u8("stt.frontend.center", 1); }},
        {"stt.frontend.window", [](transcribe_test::GgufFixture& f) { f.set_u32("stt.frontend.window", 1); }},
        {"stt.frontend.f_max",
         [](transcribe_test::GgufFixture& f) { f.set_u32("stt.frontend.f_max", 8000); }},
    };
    for (const auto& [key, set] : cases) {
        transcribe_test::GgufFixture f;
        // A correct key goes in first, so the load error comes from the mistyped key and not from
        // an otherwise empty context.
        f.set_u32("stt.frontend.sample_rate", 16000);
        set(f);
        transcribe_test::LogCapture log;
        transcribe::FrontendKeys keys;
        EXPECT_EQ(transcribe::read_frontend_keys(f.context(), "whisper", keys), TRANSCRIBE_ERR_GGUF_LOAD)
            << key;
        // The second argument of read_frontend_keys starts the message, and 3 is the level it is
        // logged at.
        EXPECT_TRUE(log.has("whisper: optional KV \"" + key + "\" has wrong type", 3)) << log.joined();
    }
    transcribe::FrontendKeys keys;
    // A null context is a caller's mistake and gets a different status from a file with a bad key.
    EXPECT_EQ(transcribe::read_frontend_keys(nullptr, "whisper", keys), TRANSCRIBE_ERR_INVALID_ARG);
}

// ---- the families' one way to build their front end -------------------------------

TEST(BuildMelFrontend, ReadsTheFilesTablesAndRefusesWhatCannotBeBuilt) {
    MelFrontendConfig config;
    config.num_mels = 4;
    config.n_fft = 16;
    config.win_length = 12;
    config.hop_length = 4;
    // A 16-point transform has 16 / 2 + 1 = 9 bins, so 4 bands need 36 weights. The window table
    // needs win_length = 12 values.
    const std::vector<float> bank(4 * 9, 0.25f), window(12, 0.5f);
    const transcribe_test::TempDir dir;
    transcribe_test::GgufFixture good;
    // ggml lists the fastest-moving dimension first, so {9, 4} stores the 9 bins of one band next
    // to each other, the order the configuration's filterbank uses.
    good.add_f32("frontend.mel_filterbank", {9, 4}, bank).add_f32("frontend.window", {12}, window);
    const std::string good_path = good.write(dir.file("good.gguf"));
    transcribe_test::GgufFixture short_window;
    // One value short of the configured win_length of 12, though the file itself is well formed.
    short_window.add_f32("frontend.window", {11}, std::vector<float>(11, 0.5f));
    const std::string short_path = short_window.write(dir.file("short.gguf"));

    // Opens the file for its metadata and tensor descriptions without loading tensor data, which
    // is why build_mel_frontend is given the path along with the context. The returned pointer
    // frees the context with gguf_free.
    auto open = [](const std::string& path) {
        gguf_init_params p{};
        p.no_alloc = true;
        return std::unique_ptr<gguf_context, void (*)(gguf_context*)>(gguf_init_from_file(path.c_str(), p),
                                                                      gguf_free);
    };
    std::optional<transcribe::MelFrontend> fe;
    const auto good_file = open(good_path);
    ASSERT_NE(good_file, nullptr);
    ASSERT_EQ(transcribe::build_mel_frontend(config, good_file.get(), good_path, "test", fe), TRANSCRIBE_OK);
    ASSERT_TRUE(fe.has_value());
    // config has no tables of its own, so equal contents here can only have come from the file.
    EXPECT_EQ(fe->config().mel_filterbank, bank);
    EXPECT_EQ(fe->config().window_table, window);

    // Without a file the configuration's own tables (here none) are kept.
    std::optional<transcribe::MelFrontend> computed;
    ASSERT_EQ(transcribe::build_mel_frontend(config, nullptr, {}, "test", computed), TRANSCRIBE_OK);
    EXPECT_TRUE(computed->config().mel_filterbank.empty());

    // short_table chooses between the file with the 11-value window and no file at all. An empty
    // message means that the wording is not checked, only that something was logged.
    struct Case {
        const char* name;
        MelFrontendConfig config;
        bool short_table;
        const char* message;
    };
    // One more than n_fft, the smallest window length that is out of range.
    MelFrontendConfig wide = config;
    wide.win_length = 17;
    const Case cases[] = {
        {"window longer than the transform", wide, false, "test: frontend win_length 17 is outside 1..16"},
        {"window table of another length", config, true, ""},
    };
    const auto short_file = open(short_path);
    ASSERT_NE(short_file, nullptr);
    for (const Case& c : cases) {
        transcribe_test::LogCapture log;
        // fe still holds the front end from the good file, so a failed build that reset or
        // replaced it would show in the checks below.
        EXPECT_EQ(transcribe::build_mel_frontend(c.config, c.short_table ? short_file.get() : nullptr,
                                                 c.short_table ? short_path : std::string(), "test", fe),
                  TRANSCRIBE_ERR_GGUF_LOAD)
            << c.name;
        if (*c.message != '\0') {
            EXPECT_TRUE(log.has(c.message, 3)) << c.name << ": " << log.joined();
        }
        EXPECT_FALSE(log.joined().empty()) << c.name;
        // The front end built before stays as it was.
        ASSERT_TRUE(fe.has_value());
        EXPECT_EQ(fe->config().window_table, window) << c.name;
    }
}

}  // namespace
