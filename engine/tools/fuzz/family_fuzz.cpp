// libFuzzer target over every model family: each input is a model file that
// is loaded and, when it loads, run on a second of audio, so that a crafted
// size, id or count reaches the graphs and the decoding loops, not only the
// loader. Built only by engine/tools/fuzz_families.sh, never by the project's
// build.
//
// The custom mutator mostly rewrites one metadata value of the GGUF file (an
// integer to a boundary or a neighbour, an array element, a string) and keeps
// the tensor data, so most inputs stay loadable; now and then it leaves the
// bytes to libFuzzer's own mutations.
//
// With KELO_FUZZ_SEEDS=<dir> the initialisation first writes one small valid
// file per family into <dir>/<family>.gguf.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime/engine_log.h"
#include "engine/models/parakeet/tests/support/parakeet_fixture.h"
#include "engine/testing/canary_fixture.h"
#include "engine/testing/canary_qwen_fixture.h"
#include "engine/testing/funasr_nano_fixture.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/granite_fixture.h"
#include "engine/testing/granite_nar_fixture.h"
#include "engine/testing/medasr_fixture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/moss_fixture.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "engine/testing/sensevoice_fixture.h"
#include "engine/testing/sortformer_fixture.h"
#include "engine/testing/voxtral_fixture.h"
#include "engine/testing/voxtral_realtime_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "gguf.h"
#include "transcribe.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using transcribe_test::GgufFixture;

std::string g_input_path;
std::string g_scratch_path;
std::vector<float> g_audio;

void quiet(int32_t, const char*, void*) {}

void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// One small valid file per family, the sizes the damaged-file tests use.
void write_seeds(const std::string& dir) {
    const std::pair<const char*, std::function<void(GgufFixture&)>> families[] = {
        {"whisper",
         [](GgufFixture& f) {
             engine_test::WhisperFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_whisper_fixture(f, c);
         }},
        {"moonshine",
         [](GgufFixture& f) {
             engine_test::MoonshineFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_moonshine_fixture(f, c);
         }},
        {"moonshine_streaming",
         [](GgufFixture& f) {
             engine_test::StreamingFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             c.sliding_windows = {3, 2};
             engine_test::fill_streaming_fixture(f, c);
         }},
        {"canary",
         [](GgufFixture& f) {
             engine_test::CanaryFixture c;
             c.enc_layers = c.dec_layers = 1;
             c.rig_token = engine_test::CanaryTokens::kEndOfText;
             c.fill(f);
         }},
        {"cohere",
         [](GgufFixture& f) {
             engine_test::CanaryFixture c;
             c.cohere = true;
             c.enc_layers = c.dec_layers = 1;
             c.rig_token = engine_test::CanaryTokens::kEndOfText;
             c.fill(f);
         }},
        {"parakeet",
         [](GgufFixture& f) {
             engine_test::ParakeetFixture c;
             c.n_layers = 1;
             c.pred_layers = 1;
             c.fill(f);
         }},
        {"sortformer",
         [](GgufFixture& f) {
             engine_test::SortformerFixture c;
             c.enc_layers = c.tf_layers = 1;
             c.fill(f);
         }},
        {"gigaam",
         [](GgufFixture& f) {
             engine_test::GigaamFixtureConfig c;
             c.n_layers = 1;
             c.rig_class = engine_test::GigaamTokens::kBlank;
             engine_test::fill_gigaam_fixture(f, c);
         }},
        {"medasr",
         [](GgufFixture& f) {
             engine_test::MedAsrFixtureConfig c;
             c.rig_token = engine_test::MedAsrTokens::kThe;
             c.n_layers = 1;
             engine_test::fill_medasr_fixture(f, c);
         }},
        {"sensevoice",
         [](GgufFixture& f) {
             engine_test::SenseVoiceFixtureConfig c;
             c.rig_token = engine_test::SenseVoiceTokens::kEn;
             c.tp_blocks = 0;
             engine_test::fill_sensevoice_fixture(f, c);
         }},
        {"qwen3_asr",
         [](GgufFixture& f) {
             engine_test::Qwen3FixtureConfig c;
             c.rigged = true;
             c.rig_token = engine_test::Qwen3Tokens::kImEnd;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_qwen3_fixture(f, c);
         }},
        {"voxtral",
         [](GgufFixture& f) {
             engine_test::VoxtralFixtureConfig c;
             c.rigged = true;
             c.rig_token = engine_test::VoxtralTokens::kEos;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_voxtral_fixture(f, c);
         }},
        {"voxtral_realtime",
         [](GgufFixture& f) {
             engine_test::RealtimeFixtureConfig c;
             c.rigged = true;
             c.rig_token = engine_test::RealtimeTokens::kEos;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_realtime_fixture(f, c);
         }},
        {"canary_qwen",
         [](GgufFixture& f) {
             engine_test::CanaryQwenFixtureConfig c;
             c.enc_layers = c.dec_layers = 1;
             c.rigged = true;
             c.rig_token = engine_test::CanaryQwenTokens::kEndOfText;
             engine_test::fill_canary_qwen_fixture(f, c);
         }},
        {"funasr_nano",
         [](GgufFixture& f) {
             engine_test::FunAsrFixtureConfig c;
             c.tp_blocks = 0;
             c.dec_layers = 1;
             c.rigged = true;
             c.rig_token = engine_test::FunAsrTokens::kEndOfText;
             engine_test::fill_funasr_fixture(f, c);
         }},
        {"granite",
         [](GgufFixture& f) {
             engine_test::GraniteFixtureConfig c;
             c.rigged = true;
             c.rig_token = engine_test::GraniteTokens::kEndOfText;
             c.prj_layers = c.dec_layers = 1;
             engine_test::fill_granite_fixture(f, c);
         }},
        {"granite_nar",
         [](GgufFixture& f) {
             engine_test::GraniteNarFixtureConfig c;
             c.enc_layers = 2;
             c.layer_indices = {-1};
             c.prj_layers = c.dec_layers = 1;
             engine_test::fill_granite_nar_fixture(f, c);
         }},
        {"moss",
         [](GgufFixture& f) {
             engine_test::MossFixtureConfig c;
             c.rigged = true;
             c.rig_token = engine_test::MossTokens::kEos;
             c.enc_layers = c.dec_layers = 1;
             engine_test::fill_moss_fixture(f, c);
         }},
    };
    for (const auto& [name, fill] : families) {
        GgufFixture f;
        fill(f);
        f.write(dir + "/" + name + ".gguf");
    }
}

// A value an integer key is likely to break things with: a boundary, a
// neighbour of the old value, a multiple of it, or anything.
int64_t interesting(int64_t old, std::mt19937& rng) {
    const int64_t picks[] = {0,         1,         -1,      2,          3,
                             4,         7,         8,       16,         31,
                             63,        64,        1024,    1 << 16,    1 << 20,
                             INT32_MAX, INT32_MIN, old + 1, old - 1,    old * 2,
                             old / 2,   old * 8,   -old,    UINT32_MAX, static_cast<int32_t>(rng())};
    return picks[rng() % std::size(picks)];
}

// Rewrites one metadata value of the GGUF file in bytes; empty when the
// bytes are no GGUF file or the chosen key has a type left alone.
std::string mutate_metadata(const std::string& bytes, std::mt19937& rng) {
    write_file(g_scratch_path, bytes.data(), bytes.size());
    gguf_init_params gp{};
    gp.no_alloc = true;
    gguf_context* g = gguf_init_from_file(g_scratch_path.c_str(), gp);
    if (g == nullptr) return {};
    const int64_t n = gguf_get_n_kv(g);
    const size_t data_offset = gguf_get_data_offset(g);
    bool changed = false;
    if (n > 0 && data_offset <= bytes.size()) {
        const int64_t id = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
        const std::string key = gguf_get_key(g, id);
        // ggml's writer stops the process on an alignment that is no power of two.
        const gguf_type type = key == "general.alignment" ? GGUF_TYPE_COUNT : gguf_get_kv_type(g, id);
        switch (type) {
            case GGUF_TYPE_UINT32:
                gguf_set_val_u32(g, key.c_str(),
                                 static_cast<uint32_t>(interesting(gguf_get_val_u32(g, id), rng)));
                changed = true;
                break;
            case GGUF_TYPE_INT32:
                gguf_set_val_i32(g, key.c_str(),
                                 static_cast<int32_t>(interesting(gguf_get_val_i32(g, id), rng)));
                changed = true;
                break;
            case GGUF_TYPE_FLOAT32: {
                const float picks[] = {0.0f, -1.0f, 1e30f, NAN, INFINITY, 1e-30f};
                gguf_set_val_f32(g, key.c_str(), picks[rng() % std::size(picks)]);
                changed = true;
                break;
            }
            case GGUF_TYPE_BOOL:
                gguf_set_val_bool(g, key.c_str(), !gguf_get_val_bool(g, id));
                changed = true;
                break;
            case GGUF_TYPE_STRING: {
                std::string v = gguf_get_val_str(g, id);
                if (!v.empty() && rng() % 2 == 0) {
                    v[rng() % v.size()] = static_cast<char>('a' + rng() % 26);
                } else {
                    v = rng() % 2 == 0 ? "" : v + v;
                }
                gguf_set_val_str(g, key.c_str(), v.c_str());
                changed = true;
                break;
            }
            case GGUF_TYPE_ARRAY: {
                const gguf_type t = gguf_get_arr_type(g, id);
                const size_t count = gguf_get_arr_n(g, id);
                if (t == GGUF_TYPE_INT32 || t == GGUF_TYPE_UINT32) {
                    std::vector<int32_t> v(count);
                    if (count > 0) std::memcpy(v.data(), gguf_get_arr_data(g, id), count * sizeof(int32_t));
                    switch (rng() % 3) {
                        case 0:
                            if (!v.empty())
                                v[rng() % v.size()] = static_cast<int32_t>(interesting(v[0], rng));
                            break;
                        case 1:
                            if (!v.empty()) v.pop_back();
                            break;
                        default:
                            v.push_back(static_cast<int32_t>(interesting(v.empty() ? 0 : v.back(), rng)));
                    }
                    gguf_set_arr_data(g, key.c_str(), t, v.data(), v.size());
                    changed = true;
                } else if (t == GGUF_TYPE_FLOAT32 && count > 0) {
                    std::vector<float> v(count);
                    std::memcpy(v.data(), gguf_get_arr_data(g, id), count * sizeof(float));
                    if (rng() % 2 == 0) {
                        v.pop_back();
                    } else {
                        v[rng() % v.size()] = rng() % 2 == 0 ? NAN : 1e30f;
                    }
                    gguf_set_arr_data(g, key.c_str(), t, v.data(), v.size());
                    changed = true;
                } else if (t == GGUF_TYPE_STRING && count > 0) {
                    std::vector<std::string> v;
                    for (size_t i = 0; i < count; ++i) v.emplace_back(gguf_get_arr_str(g, id, i));
                    if (rng() % 2 == 0) {
                        v.pop_back();
                    } else {
                        v[rng() % v.size()] = v[rng() % v.size()] + " x";
                    }
                    std::vector<const char*> ptrs;
                    for (const std::string& s : v) ptrs.push_back(s.c_str());
                    gguf_set_arr_str(g, key.c_str(), ptrs.data(), ptrs.size());
                    changed = true;
                }
                break;
            }
            default:
                break;
        }
    }
    std::string out;
    if (changed) {
        // The tensor offsets count from the data section, so the new metadata
        // (padded to the alignment) may grow or shrink in front of the old data.
        std::vector<uint8_t> meta(gguf_get_meta_size(g));
        gguf_get_meta_data(g, meta.data());
        out.assign(reinterpret_cast<const char*>(meta.data()), meta.size());
        out.append(bytes, data_offset, std::string::npos);
    }
    gguf_free(g);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("KELO_FUZZ_SEEDS"); seeds != nullptr && seeds[0] != '\0')
        write_seeds(seeds);
    const char* tmp = std::getenv("TMPDIR");
    const std::string stem = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelo-fuzz-" +
                             std::to_string(getpid());
    g_input_path = stem + ".model";
    g_scratch_path = stem + ".mutating";
    g_audio.resize(16000);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (size_t i = 0; i < g_audio.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        g_audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 300.0f * t) * t) + noise(rng);
    }
    if (std::getenv("KELO_FUZZ_VERBOSE") == nullptr) transcribe::set_log_callback(&quiet, nullptr);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    std::mt19937 rng(seed);
    if (rng() % 5 != 0) {
        const std::string mutated =
            mutate_metadata(std::string(reinterpret_cast<const char*>(data), size), rng);
        if (!mutated.empty() && mutated.size() <= max_size) {
            std::memcpy(data, mutated.data(), mutated.size());
            return mutated.size();
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file(g_input_path, data, size);
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(g_input_path.c_str(), &lp, &model) != TRANSCRIBE_OK || model == nullptr)
        return 0;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK) {
        transcribe_run(session, g_audio.data(), static_cast<int32_t>(g_audio.size()), nullptr);
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    return 0;
}
