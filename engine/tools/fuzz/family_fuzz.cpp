// libFuzzer target over every model family: each input is a model file that
// is loaded and, when it loads, run on up to a second of audio, through a
// batch of three utterances now and then, and through the stream entry points
// where the family streams, so that a crafted size, id or count reaches the
// graphs and the decoding loops, not only the loader. Built only by
// engine/tools/fuzz_families.sh, never by the project's build.
//
// The custom mutator parses the GGUF file and changes one thing: a metadata
// value (an integer to a boundary or a neighbour, an array element, a
// string, a key removed), or one tensor (left out, renamed, retyped,
// reshaped); the rest of the file is kept, so most inputs stay loadable. Now
// and then it leaves the bytes to libFuzzer's own mutations.
//
// With KELO_FUZZ_SEEDS=<dir> the initialisation first writes one small valid
// file per family into <dir>/<family>.gguf.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/parakeet/tests/support/parakeet_fixture.h"
#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gguf_rewrite.h"
#include "gguf.h"
#include "transcribe.h"
#include "transcribe_stream.h"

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

// One small valid file per family: the shared seeds and parakeet's three
// kinds (offline, cache-aware streaming, buffered streaming).
void write_seeds(const std::string& dir) {
    for (const auto* seeds : {&engine_test::family_seeds(), &engine_test::parakeet_seeds()}) {
        for (const engine_test::FamilySeed& seed : *seeds) {
            GgufFixture f;
            seed.fill(f);
            f.write(dir + "/" + seed.name + ".gguf");
        }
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
        if (type != GGUF_TYPE_COUNT && key != "general.architecture" && rng() % 12 == 0) {
            gguf_remove_key(g, key.c_str());
            changed = true;
        }
        switch (changed ? GGUF_TYPE_COUNT : type) {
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

// The types a mutated tensor may take: the ones model files hold, and some
// no kernel of a family reads.
constexpr ggml_type kTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q8_0,
                                GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_I32,
                                GGML_TYPE_I8,   GGML_TYPE_I16};

// The file with one tensor changed: left out, renamed, given another type,
// another extent, one more dimension or its first two swapped. Empty when the
// bytes are no GGUF file or the change cannot be written.
std::string mutate_tensors(const std::string& bytes, std::mt19937& rng) {
    gguf_init_params gp{};
    gp.no_alloc = true;
    gguf_context* g = gguf_init_from_buffer(bytes.data(), bytes.size(), gp);
    if (g == nullptr) return {};
    const int64_t n = gguf_get_n_tensors(g);
    gguf_free(g);
    if (n < 1) return {};
    const int64_t victim = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
    const uint32_t kind = rng() % 6, pick = rng(), dim = rng() % 2;
    return transcribe_test::rewrite_tensors(
        bytes,
        [&](int64_t index, transcribe_test::TensorDesc& d) {
            if (index != victim) return;
            int64_t* ne = d.ne;
            switch (kind) {
                case 0:
                    d.drop = true;
                    break;
                case 1:
                    d.name += ".x";
                    break;
                case 2:
                    d.type = kTypes[pick % std::size(kTypes)];
                    break;
                case 3: {
                    const int64_t picks[] = {1, ne[dim] + 1, ne[dim] - 1, ne[dim] * 2, ne[dim] / 2, 3, 32};
                    ne[dim] = picks[pick % std::size(picks)];
                    break;
                }
                case 4: {
                    int d3 = 3;
                    while (d3 > 0 && ne[d3] == 1) --d3;
                    if (d3 < 3) ne[d3 + 1] = 2;
                    break;
                }
                default:
                    std::swap(ne[0], ne[1]);
            }
        },
        g_scratch_path);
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
    const uint32_t pick = rng() % 10;
    if (pick < 8) {
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        const std::string mutated = pick < 5 ? mutate_metadata(bytes, rng) : mutate_tensors(bytes, rng);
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
    // The input picks how it is run, so each file keeps its one answer.
    uint32_t hash = 2166136261u ^ static_cast<uint32_t>(size);
    for (size_t i = 0; i < size; i += 61) hash = (hash ^ data[i]) * 16777619u;
    const int32_t lengths[] = {16000, 16000, 16000, 3200, 0, 1};
    const int32_t n = lengths[hash % std::size(lengths)];
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK) {
        transcribe_run(session, g_audio.data(), n, nullptr);
        const transcribe::ArchOps* ops = model->arch;
        if (ops != nullptr && ops->run_batch != nullptr && (hash >> 8) % 4 == 0) {
            const float* pcm[3] = {g_audio.data(), g_audio.data() + 4000, g_audio.data()};
            const int32_t counts[3] = {8000, 12000, 1};
            ops->run_batch(session, pcm, counts, 3, nullptr);
        }
        if (ops != nullptr && ops->stream_begin != nullptr && ops->stream_feed != nullptr &&
            ops->stream_flush != nullptr && ops->stream_begin(session, nullptr, nullptr) == TRANSCRIBE_OK) {
            transcribe_stream_status st{};
            st.struct_size = sizeof st;
            for (int32_t at = 0; at + 4000 <= static_cast<int32_t>(g_audio.size()); at += 4000) {
                if (ops->stream_feed(session, g_audio.data() + at, 4000, &st) != TRANSCRIBE_OK) break;
            }
            ops->stream_flush(session, &st);
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    return 0;
}
