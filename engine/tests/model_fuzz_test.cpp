// Damaged model files: every truncation and a sweep of corrupted header
// bytes of a real model file must end in a status, never a crash or an abort.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "engine/testing/canary_fixture.h"
#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/toy_family.h"
#include "engine/testing/whisper_fixture.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A second of a rising tone over noise: long enough that every family builds
// and computes its encoder and decoder graphs, not just its front end.
const std::vector<float>& one_second() {
    static const std::vector<float> pcm = [] {
        std::vector<float> out(16000);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (size_t i = 0; i < out.size(); ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            out[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 300.0f * t) * t) + noise(rng);
        }
        return out;
    }();
    return pcm;
}

// Loads path and, when that works, runs a second of audio through a session.
transcribe_status load_and_run(const std::string& path) {
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model != nullptr) {
        transcribe_session* s = nullptr;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.n_threads = 1;
        if (transcribe_session_init(model, &p, &s) == TRANSCRIBE_OK) {
            transcribe_run(s, one_second().data(), static_cast<int32_t>(one_second().size()), nullptr);
            transcribe_session_free(s);
        }
        transcribe_model_free(model);
    }
    return st;
}

transcribe_status load_bytes(const transcribe_test::TempDir& dir, const std::string& bytes) {
    return load_and_run(dir.write_bytes("damaged.gguf", bytes));
}

TEST(DamagedModelFiles, TruncationsAndCorruptionsGiveStatuses) {
    transcribe_test::TempDir dir;
    transcribe_test::ToyFamilyRegistration toy;
    transcribe_test::ToyOptions o;
    o.kv_cap = 16;
    o.window0 = 8;
    o.n_vocab = 8;
    o.eos = 7;
    const std::string good = slurp(transcribe_test::write_toy_model(dir, "good.gguf", o));
    ASSERT_EQ(load_bytes(dir, good), TRANSCRIBE_OK);

    int refused = 0;
    for (size_t len = 0; len < good.size(); len += 5) {
        const transcribe_status st = load_bytes(dir, good.substr(0, len));
        EXPECT_NE(st, TRANSCRIBE_OK) << "truncated at " << len;
        refused += st != TRANSCRIBE_OK;
    }
    EXPECT_GT(refused, 0);

    // Flip bytes of the metadata and tensor descriptions (data bytes only
    // change values, which is not damage the loader can see).
    std::mt19937 rng(1234);
    const size_t header = std::min<size_t>(good.size(), 700);
    for (int i = 0; i < 400; ++i) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) {
            bad[rng() % header] = static_cast<char>(rng() & 0xff);
        }
        load_bytes(dir, bad);  // any status; it must simply return
    }
}

// A moonshine file: its stem sizes, token ids and tensor descriptions reach
// ggml only after the family's checks, so damage ends in a status too.
TEST(DamagedModelFiles, MoonshineFilesGiveStatuses) {
    transcribe_test::TempDir dir;
    transcribe_test::GgufFixture f;
    engine_test::MoonshineFixtureConfig config;
    config.enc_layers = 1;
    config.dec_layers = 1;
    engine_test::fill_moonshine_fixture(f, config);
    const std::string good = slurp(f.write(dir.file("moonshine.gguf")));
    ASSERT_EQ(load_bytes(dir, good), TRANSCRIBE_OK);
    for (size_t len = 0; len < good.size(); len += 997) {
        EXPECT_NE(load_bytes(dir, good.substr(0, len)), TRANSCRIBE_OK) << "truncated at " << len;
    }
    std::mt19937 rng(4321);
    const size_t header = std::min<size_t>(good.size(), 3000);
    for (int i = 0; i < 200; ++i) {
        std::string bad = good;
        for (int k = 0; k < 2; ++k) bad[rng() % header] = static_cast<char>(rng() & 0xff);
        load_bytes(dir, bad);  // any status; it must simply return
    }
}

// Truncations within and after a model file's metadata, and corrupted
// metadata bytes: each ends in a status. A file that still loads must run (or
// refuse) too.
void sweep_damage(const transcribe_test::TempDir& dir, const std::string& path, unsigned seed) {
    const std::string good = slurp(path);
    ASSERT_EQ(load_bytes(dir, good), TRANSCRIBE_OK);

    gguf_init_params gp{};
    gp.no_alloc = true;
    gguf_context* info = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(info, nullptr);
    const size_t header = gguf_get_data_offset(info);
    gguf_free(info);
    for (size_t len = 0; len < good.size(); len += len < header ? 31 : good.size() / 16) {
        EXPECT_NE(load_bytes(dir, good.substr(0, len)), TRANSCRIBE_OK) << "truncated at " << len;
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < 120; ++i) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) bad[rng() % header] = static_cast<char>(rng() & 0xff);
        load_bytes(dir, bad);  // any status; it must simply return
    }
}

using transcribe_test::GgufFixture;

// Fills the family seed of that name.
std::function<void(GgufFixture&)> seed_fill(const std::string& family) {
    return [family](GgufFixture& f) {
        for (const engine_test::FamilySeed& seed : engine_test::family_seeds())
            if (family == seed.name) return seed.fill(f);
        ADD_FAILURE() << "no family seed " << family;
    };
}

// One family's file for sweep_damage and the seed of its corruptions: the
// family's seed file, or the fill given. Each family's sizes, token ids and
// tensor descriptions reach ggml only after the family's checks.
struct FamilyFile {
    const char* name;
    std::function<void(GgufFixture&)> fill;
    unsigned seed;
};

void PrintTo(const FamilyFile& file, std::ostream* out) {
    *out << file.name;
}

const FamilyFile kFamilyFiles[] = {
    // Frame length, window pairs, widths and token ids.
    {"MoonshineStreaming",
     [](GgufFixture& f) {
         engine_test::StreamingFixtureConfig c;
         c.enc_layers = c.dec_layers = 1;
         c.sliding_windows = {3, 2};
         c.max_positions = 300;  // the adapter's positions hold the second's 250 frames
         engine_test::fill_streaming_fixture(f, c);
     },
     8642},
    // Window, layer and vocabulary sizes.
    {"Whisper",
     [](GgufFixture& f) {
         engine_test::WhisperFixtureConfig c;
         c.enc_layers = c.dec_layers = 1;
         engine_test::fill_whisper_fixture(f, c);
     },
     1717},
    {"Qwen3Asr", seed_fill("qwen3_asr"), 99},
    {"Voxtral", seed_fill("voxtral"), 77},
    {"GraniteSpeech", seed_fill("granite"), 46},
    // Through its encoder and, when its BPE head writes something, its decoder.
    {"GraniteSpeechNar", seed_fill("granite_nar"), 4646},
    // The prompt arrays and digit tokens are among the damaged metadata.
    {"Moss", seed_fill("moss"), 47},
    {"VoxtralRealtime", seed_fill("voxtral_realtime"), 2602},
    {"SenseVoice", seed_fill("sensevoice"), 43},
    {"MedAsr", seed_fill("medasr"), 156},
    // Either head: block and predictor counts, front-end sizes and head widths
    // reach ggml and the host decoders only after the family's checks.
    {"GigaamRnnt", seed_fill("gigaam"), 141},
    {"GigaamCtc",
     [](GgufFixture& f) {
         engine_test::GigaamFixtureConfig c;
         c.ctc = true;
         c.n_layers = 1;
         c.rig_class = engine_test::GigaamTokens::kBlank;
         engine_test::fill_gigaam_fixture(f, c);
     },
     142},
    {"CanaryQwen", seed_fill("canary_qwen"), 45},
    {"FunAsrNano", seed_fill("funasr_nano"), 48},
    {"Canary", seed_fill("canary"), 71},
    {"Cohere", seed_fill("cohere"), 17},
    // A file that still loads runs its streaming walk.
    {"Sortformer", seed_fill("sortformer"), 130},
};

class DamagedFamilyFiles : public ::testing::TestWithParam<FamilyFile> {};

TEST_P(DamagedFamilyFiles, GiveStatuses) {
    transcribe_test::TempDir dir;
    transcribe_test::LogCapture quiet;
    GgufFixture f;
    GetParam().fill(f);
    sweep_damage(dir, f.write(dir.file("good.gguf")), GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(DamagedModelFiles, DamagedFamilyFiles, ::testing::ValuesIn(kFamilyFiles),
                         [](const ::testing::TestParamInfo<FamilyFile>& info) { return info.param.name; });

// Files crafted to pass every check a loader used to make and then abort the
// process in their first run: a depthwise convolution whose even kernel
// drops a frame before the residual add, and start or end tokens beyond the
// embedding table. Each is refused at load with status 4 and says why.
int32_t vocabulary_size(const transcribe_test::GgufFixture& f) {
    const int64_t id = gguf_find_key(f.context(), "tokenizer.ggml.tokens");
    return id < 0 ? 0 : static_cast<int32_t>(gguf_get_arr_n(f.context(), id));
}

TEST(CraftedModelFiles, AreRefusedAtLoad) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> fill;
        const char* message;  // a part of the line that names the fault
    };
    auto canary = [](bool cohere) {
        return [cohere](GgufFixture& f) {
            engine_test::CanaryFixture c;
            c.cohere = cohere;
            c.enc_layers = c.dec_layers = 1;
            c.conv_kernel = 8;
            c.fill(f);
        };
    };
    // The family's seed file with its end (or start) token one past the
    // vocabulary.
    auto beyond = [](const char* key, std::function<void(GgufFixture&)> fill) {
        return [key, fill](GgufFixture& f) {
            fill(f);
            f.set_i32(key, vocabulary_size(f));
        };
    };
    const char* eos = "tokenizer.ggml.eos_token_id";
    const Case cases[] = {
        {"canary with an even kernel", canary(false), "canary: conv_kernel (8) must be odd"},
        {"cohere with an even kernel", canary(true), "cohere: conv_kernel (8) must be odd"},
        {"qwen3_asr end token", beyond(eos, seed_fill("qwen3_asr")), "tokenizer.ggml.eos_token_id"},
        {"canary_qwen end token", beyond(eos, seed_fill("canary_qwen")), "tokenizer.ggml.eos_token_id"},
        {"funasr_nano end token", beyond(eos, seed_fill("funasr_nano")), "tokenizer.ggml.eos_token_id"},
        {"granite end token", beyond(eos, seed_fill("granite")), "tokenizer.ggml.eos_token_id"},
        {"granite_nar end token", beyond(eos, seed_fill("granite_nar")), "tokenizer.ggml.eos_token_id"},
        {"moss end token", beyond(eos, seed_fill("moss")), "tokenizer.ggml.eos_token_id"},
        {"voxtral_realtime start token", beyond("tokenizer.ggml.bos_token_id", seed_fill("voxtral_realtime")),
         "tokenizer.ggml.bos_token_id"},
    };
    transcribe_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufFixture f;
        c.fill(f);
        transcribe_test::LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(f.write(dir.file("crafted.gguf")).c_str(), nullptr, &model),
                  TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(log.count_containing(c.message), 1) << log.joined();
    }
}

}  // namespace
