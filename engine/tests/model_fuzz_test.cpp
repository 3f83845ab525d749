// Damaged model files: every truncation and a sweep of corrupted header
// bytes of a real model file must end in a status, never a crash or an abort.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "engine/testing/canary_fixture.h"
#include "engine/testing/canary_qwen_fixture.h"
#include "engine/testing/funasr_nano_fixture.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/granite_fixture.h"
#include "engine/testing/granite_nar_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/medasr_fixture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/moss_fixture.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "engine/testing/sensevoice_fixture.h"
#include "engine/testing/sortformer_fixture.h"
#include "engine/testing/toy_family.h"
#include "engine/testing/voxtral_fixture.h"
#include "engine/testing/voxtral_realtime_fixture.h"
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

std::string write_gigaam(const transcribe_test::TempDir& dir, bool ctc) {
    engine_test::GigaamFixtureConfig c;
    c.ctc = ctc;
    c.n_layers = 1;
    c.rig_class = engine_test::GigaamTokens::kBlank;
    return engine_test::write_gigaam_fixture(dir, "good.gguf", c);
}

std::string write_canary(const transcribe_test::TempDir& dir, bool cohere) {
    engine_test::CanaryFixture c;
    c.cohere = cohere;
    c.enc_layers = c.dec_layers = 1;
    c.rig_token = engine_test::CanaryTokens::kEndOfText;
    return c.write(dir, "good.gguf");
}

// One family's file for sweep_damage: what writes it into the directory and
// the seed of its corruptions. Each family's sizes, token ids and tensor
// descriptions reach ggml only after the family's checks; rigged heads and
// decoders yield their end token first, so a run that starts is short.
struct FamilyFile {
    const char* name;
    std::function<std::string(const transcribe_test::TempDir&)> write;
    unsigned seed;
};

void PrintTo(const FamilyFile& file, std::ostream* out) {
    *out << file.name;
}

using Dir = transcribe_test::TempDir;

const FamilyFile kFamilyFiles[] = {
    // Frame length, window pairs, widths and token ids.
    {"MoonshineStreaming",
     [](const Dir& dir) {
         transcribe_test::GgufFixture f;
         engine_test::StreamingFixtureConfig c;
         c.enc_layers = c.dec_layers = 1;
         c.sliding_windows = {3, 2};
         c.max_positions = 300;  // the adapter's positions hold the second's 250 frames
         engine_test::fill_streaming_fixture(f, c);
         return f.write(dir.file("moonshine_streaming.gguf"));
     },
     8642},
    // Window, layer and vocabulary sizes.
    {"Whisper",
     [](const Dir& dir) {
         transcribe_test::GgufFixture f;
         engine_test::WhisperFixtureConfig c;
         c.enc_layers = c.dec_layers = 1;
         engine_test::fill_whisper_fixture(f, c);
         return f.write(dir.file("whisper.gguf"));
     },
     1717},
    {"Qwen3Asr",
     [](const Dir& dir) {
         engine_test::Qwen3FixtureConfig c;
         c.rigged = true;
         c.rig_token = engine_test::Qwen3Tokens::kImEnd;
         c.enc_layers = c.dec_layers = 1;
         return engine_test::write_qwen3_fixture(dir, "good.gguf", c);
     },
     99},
    {"Voxtral",
     [](const Dir& dir) {
         engine_test::VoxtralFixtureConfig c;
         c.rigged = true;
         c.rig_token = engine_test::VoxtralTokens::kEos;
         c.enc_layers = c.dec_layers = 1;
         return engine_test::write_voxtral_fixture(dir, "good.gguf", c);
     },
     77},
    // Encoder, projector and decoder sizes.
    {"GraniteSpeech",
     [](const Dir& dir) {
         engine_test::GraniteFixtureConfig c;
         c.rigged = true;
         c.rig_token = engine_test::GraniteTokens::kEndOfText;
         c.prj_layers = c.dec_layers = 1;
         return engine_test::write_granite_fixture(dir, "good.gguf", c);
     },
     46},
    // The same, through its encoder and, when its BPE head writes something,
    // its decoder.
    {"GraniteSpeechNar",
     [](const Dir& dir) {
         engine_test::GraniteNarFixtureConfig c;
         c.enc_layers = 2;
         c.layer_indices = {-1};
         c.prj_layers = c.dec_layers = 1;
         return engine_test::write_granite_nar_fixture(dir, "good.gguf", c);
     },
     4646},
    // The prompt arrays, digit tokens and sizes are among the damaged metadata.
    {"Moss",
     [](const Dir& dir) {
         engine_test::MossFixtureConfig c;
         c.rigged = true;
         c.rig_token = engine_test::MossTokens::kEos;
         c.enc_layers = c.dec_layers = 1;
         return engine_test::write_moss_fixture(dir, "good.gguf", c);
     },
     47},
    // Token ids, window sizes and widths are among the damaged metadata.
    {"VoxtralRealtime",
     [](const Dir& dir) {
         engine_test::RealtimeFixtureConfig c;
         c.rigged = true;
         c.rig_token = engine_test::RealtimeTokens::kEos;
         c.enc_layers = c.dec_layers = 1;
         return engine_test::write_realtime_fixture(dir, "good.gguf", c);
     },
     2602},
    // Layer counts, query ids and front-end sizes.
    {"SenseVoice",
     [](const Dir& dir) {
         engine_test::SenseVoiceFixtureConfig c;
         c.rig_token = engine_test::SenseVoiceTokens::kEn;
         c.tp_blocks = 0;
         return engine_test::write_sensevoice_fixture(dir, "good.gguf", c);
     },
     43},
    // Block count, subsampling shape and front-end sizes.
    {"MedAsr",
     [](const Dir& dir) {
         engine_test::MedAsrFixtureConfig c;
         c.rig_token = engine_test::MedAsrTokens::kThe;
         c.n_layers = 1;
         return engine_test::write_medasr_fixture(dir, "good.gguf", c);
     },
     156},
    // Either head: block and predictor counts, front-end sizes and head widths
    // reach ggml and the host decoders only after the family's checks.
    {"GigaamRnnt", [](const Dir& dir) { return write_gigaam(dir, false); }, 141},
    {"GigaamCtc", [](const Dir& dir) { return write_gigaam(dir, true); }, 142},
    // One block each.
    {"CanaryQwen",
     [](const Dir& dir) {
         engine_test::CanaryQwenFixtureConfig c;
         c.enc_layers = c.dec_layers = 1;
         c.rigged = true;
         c.rig_token = engine_test::CanaryQwenTokens::kEndOfText;
         return engine_test::write_canary_qwen_fixture(dir, "good.gguf", c);
     },
     45},
    {"FunAsrNano",
     [](const Dir& dir) {
         engine_test::FunAsrFixtureConfig c;
         c.tp_blocks = 0;
         c.dec_layers = 1;
         c.rigged = true;
         c.rig_token = engine_test::FunAsrTokens::kEndOfText;
         return engine_test::write_funasr_fixture(dir, "good.gguf", c);
     },
     48},
    // Sizes, special ids and tensor descriptions.
    {"Canary", [](const Dir& dir) { return write_canary(dir, false); }, 71},
    {"Cohere", [](const Dir& dir) { return write_canary(dir, true); }, 17},
    // Encoder and head sizes; a file that still loads runs its streaming walk.
    {"Sortformer",
     [](const Dir& dir) {
         engine_test::SortformerFixture c;
         c.enc_layers = c.tf_layers = 1;
         return c.write(dir, "good.gguf");
     },
     130},
};

class DamagedFamilyFiles : public ::testing::TestWithParam<FamilyFile> {};

TEST_P(DamagedFamilyFiles, GiveStatuses) {
    transcribe_test::TempDir dir;
    transcribe_test::LogCapture quiet;
    sweep_damage(dir, GetParam().write(dir), GetParam().seed);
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
    using transcribe_test::GgufFixture;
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
    // The fixture as it comes, with its end (or start) token one past the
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
        {"qwen3_asr end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::Qwen3FixtureConfig c;
                    c.enc_layers = c.dec_layers = 1;
                    engine_test::fill_qwen3_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"canary_qwen end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::CanaryQwenFixtureConfig c;
                    c.enc_layers = c.dec_layers = 1;
                    engine_test::fill_canary_qwen_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"funasr_nano end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::FunAsrFixtureConfig c;
                    c.tp_blocks = 0;
                    c.dec_layers = 1;
                    engine_test::fill_funasr_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"granite end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::GraniteFixtureConfig c;
                    c.prj_layers = c.dec_layers = 1;
                    engine_test::fill_granite_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"granite_nar end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::GraniteNarFixtureConfig c;
                    c.enc_layers = 2;
                    c.layer_indices = {-1};
                    c.prj_layers = c.dec_layers = 1;
                    engine_test::fill_granite_nar_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"moss end token",
         beyond(eos,
                [](GgufFixture& f) {
                    engine_test::MossFixtureConfig c;
                    c.enc_layers = c.dec_layers = 1;
                    engine_test::fill_moss_fixture(f, c);
                }),
         "tokenizer.ggml.eos_token_id"},
        {"voxtral_realtime start token",
         beyond("tokenizer.ggml.bos_token_id",
                [](GgufFixture& f) {
                    engine_test::RealtimeFixtureConfig c;
                    c.enc_layers = c.dec_layers = 1;
                    engine_test::fill_realtime_fixture(f, c);
                }),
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
