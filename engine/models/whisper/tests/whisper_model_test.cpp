// Whisper models load through the C interface as a family of the registry;
// sessions, the run extension and the compute context behave as callers rely on.
#include "engine/models/whisper/whisper_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/weights.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "engine/testing/whisper_fixture.h"
#include "ggml-backend.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

using namespace transcribe::whisper;
using engine_test::WhisperFixtureConfig;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using Tok = engine_test::WhisperFixtureTokens;

static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, initial_prompt) == 16);
static_assert(offsetof(transcribe_whisper_run_ext, prompt_tokens) == 24);
static_assert(offsetof(transcribe_whisper_run_ext, n_prompt_tokens) == 32);
static_assert(offsetof(transcribe_whisper_run_ext, prompt_condition) == 40);
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, temperature) == 52);
static_assert(offsetof(transcribe_whisper_run_ext, no_speech_threshold) == 68);
static_assert(offsetof(transcribe_whisper_run_ext, seed) == 72);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(offsetof(transcribe_whisper_chunk_trace, temperature) == 24);
static_assert(offsetof(transcribe_whisper_chunk_trace, no_speech_skipped) == 40);
static_assert(offsetof(transcribe_whisper_chunk_trace, temperature_index) == 44);

std::string write_model(const WhisperFixtureConfig& config, const std::string& name,
                        const std::function<void(GgufFixture&)>& change = {}) {
    GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    if (change) change(f);
    return f.write(engine_test::scratch_path(name));
}

struct ModelHandle {
    transcribe_model* model = nullptr;
    ~ModelHandle() { transcribe_model_free(model); }
};

transcribe_status load_path(const std::string& path, ModelHandle& h) {
    return transcribe_model_load_file(path.c_str(), nullptr, &h.model);
}

TEST(WhisperModel, LoadsAsAFamilyOfTheRegistry) {
    ModelHandle h;
    ASSERT_EQ(load_path(write_model({}, "model.gguf"), h), 0);
    ASSERT_NE(h.model, nullptr);
    EXPECT_STREQ(transcribe_model_arch_string(h.model), "whisper");
    auto* m = static_cast<WhisperModel*>(h.model);
    EXPECT_EQ(m->arch, transcribe::find_arch_ops("whisper"));
    EXPECT_EQ(m->variant, "whisper");
    EXPECT_EQ(m->features & 0x0F, 0x0Fu);
    EXPECT_EQ(m->vocab.model, "gpt2");
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    EXPECT_TRUE(m->frontend.has_value());
    EXPECT_EQ(m->language_names, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m->language_token_ids, (std::vector<int32_t>{Tok::kEn, Tok::kDe}));
    EXPECT_NE(m->backend, nullptr);
    EXPECT_FALSE(m->backend_name.empty());
    EXPECT_GT(m->load_us, 0);

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(h.model, &caps), 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 2);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_TRUE(caps.translate);
    EXPECT_EQ(caps.n_languages, 2);

    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(h.model, nullptr, &s), 0);
    ASSERT_EQ(transcribe_get_timings(s, &t), 0);
    EXPECT_GT(t.load_ms, 0.0f);
    transcribe_session_free(s);
}

TEST(WhisperModel, VocabularyAndLanguageTable) {
    {
        // Another tokenizer kind still tokenizes as byte-level BPE.
        ModelHandle h;
        ASSERT_EQ(load_path(write_model({}, "bpe.gguf",
                                        [](GgufFixture& f) { f.set_str("tokenizer.ggml.model", "bpe"); }),
                            h),
                  0);
        EXPECT_EQ(static_cast<WhisperModel*>(h.model)->vocab.model, "gpt2");
    }
    {
        // Not multilingual: names only; empty names are skipped.
        WhisperFixtureConfig config;
        config.multilingual = false;
        ModelHandle h;
        ASSERT_EQ(load_path(write_model(config, "english.gguf",
                                        [](GgufFixture& f) {
                                            f.set_str_array("general.languages", {"en", "", "xx"});
                                        }),
                            h),
                  0);
        auto* m = static_cast<WhisperModel*>(h.model);
        EXPECT_EQ(m->language_names, (std::vector<std::string>{"en", "xx"}));
        EXPECT_TRUE(m->language_token_ids.empty());
        EXPECT_FALSE(m->caps.lang_detect);
        EXPECT_FALSE(m->caps.translate);
    }
    {
        LogCapture log;
        ModelHandle h;
        EXPECT_EQ(load_path(write_model({}, "fr.gguf",
                                        [](GgufFixture& f) {
                                            f.set_str_array("general.languages", {"en", "fr"});
                                        }),
                            h),
                  4);
        EXPECT_EQ(h.model, nullptr);
        EXPECT_TRUE(log.has("whisper: language 'fr' has no '<|fr|>' token in tokenizer vocab", 3))
            << log.joined();
    }
}

// Damaged files answer 4 with a message at load, before any graph exists.
TEST(WhisperModel, DamagedFilesAreRefusedAtLoad) {
    struct Row {
        const char* label;
        std::function<void(WhisperFixtureConfig&)> config;
        std::function<void(GgufFixture&)> change;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"more decoder layers than tensors",
         {},
         [](GgufFixture& f) { f.set_u32("stt.whisper.decoder.n_layers", 3); },
         "whisper: missing tensor \"dec.blocks.2.norm_self.weight\""},
        {"wider model than its tensors",
         {},
         [](GgufFixture& f) {
             f.set_u32("stt.whisper.encoder.d_model", 128);
             f.set_u32("stt.whisper.decoder.d_model", 128);
         },
         "whisper: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[2]=128, got 64"},
        {"more mel bands than the convolution takes",
         {},
         [](GgufFixture& f) {
             f.set_u32("stt.whisper.encoder.num_mel_bins", 128);
             f.set_u32("stt.frontend.num_mels", 128);
         },
         "whisper: tensor \"frontend.mel_filterbank\" has 16080 elements, expected 25728"},
        {"longer text context than the positional table",
         {},
         [](GgufFixture& f) { f.set_u32("stt.whisper.decoder.max_target_positions", 448); },
         "whisper: tensor \"dec.pos_emb.weight\" shape mismatch: expected ne[1]=448, got 48"},
        {"special id beyond the vocabulary",
         {},
         [](GgufFixture& f) { f.set_u32("stt.whisper.no_timestamps_token_id", 96); },
         "whisper: no_timestamps_token_id=96 is outside the vocabulary of 96 tokens"},
        {"F16 positional table",
         [](WhisperFixtureConfig& s) { s.type_override["enc.pos_emb.weight"] = GGML_TYPE_F16; },
         {},
         "whisper: tensor \"enc.pos_emb.weight\" type mismatch: expected one of {f32}, got f16"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        WhisperFixtureConfig config;
        if (rows[i].config) rows[i].config(config);
        const std::string path = write_model(config, "bad_" + std::to_string(i) + ".gguf", rows[i].change);
        LogCapture log;
        ModelHandle h;
        EXPECT_EQ(load_path(path, h), 4);
        EXPECT_EQ(h.model, nullptr);
        EXPECT_TRUE(log.has(rows[i].message, 3)) << log.joined();
    }
}

// What one greedy run of a session leaves: its text (a character a token in
// the fixture's vocabulary), the last window's encoder output and the
// cross-attention keys and values made from it.
struct RunResult {
    std::string text;
    std::vector<float> enc, k_cross, v_cross;
};

RunResult run_once(transcribe_model* model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_precision = 2;  // F16 caches whatever the weights
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_OK);
    if (s == nullptr) return {};
    std::vector<float> pcm(32000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.2f * std::sin(0.03f * float(i)) + 0.1f * std::sin(0.31f * float(i));
    // Greedy only, never judged silent or fallen back from: the text is the
    // weights' own choice.
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.logprob_threshold = -1e9f;
    ext.compression_ratio_threshold = 1e9f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.ext = &ext;
    RunResult r;
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    r.text = transcribe_raw_text(s);
    const auto* ws = static_cast<WhisperSession*>(s);
    EXPECT_TRUE(transcribe::read_tensor_f32(ws->enc_out.tensor, r.enc));
    EXPECT_TRUE(transcribe::read_tensor_f32(ws->kv.k_cross, r.k_cross));
    EXPECT_TRUE(transcribe::read_tensor_f32(ws->kv.v_cross, r.v_cross));
    transcribe_session_free(s);
    return r;
}

double rms_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return a.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(a.size()));
}

// The encoder's matrices and the cross keys and values of a quantised file
// are multiplied through copies: a K-quant's always (Q8_0 ones anywhere, BF16
// ones where this CPU multiplies BF16 in hardware), a Q8_0 file's only where
// they are BF16. The copies' run keeps the text, and moves the batched
// products' results by less than the given share of what the file's own
// quantisation moved them from the F32 weights.
struct CopiedFile {
    ggml_type type;
    double share;
};

void PrintTo(const CopiedFile& f, std::ostream* os) {
    *os << ggml_type_name(f.type) << " file";
}

class WhisperCopies : public ::testing::TestWithParam<CopiedFile> {};

TEST_P(WhisperCopies, QuantisedWeightsOfBatchedProductsRunOnCopies) {
    const ggml_type file_type = GetParam().type;
    // Rows of 256: whole K-quant super-blocks; one 30-second window.
    WhisperFixtureConfig config;
    config.max_source_positions = 1500;
    config.d_model = 256;
    config.ffn_dim = 256;
    config.matrix_type = file_type;

    // The same file loaded without copies runs on its own weights (a copied
    // model frees its originals), and the F32 weights the fixture quantised
    // hold the same random values.
    ModelHandle plain;
    int plain_loaded = -1;
    {
        transcribe_test::ScopedEnv no_copies("TRANSCRIBE_NO_BATCHED_COPIES", "1");
        plain_loaded = load_path(write_model(config, "plain.gguf"), plain);
    }
    ASSERT_EQ(plain_loaded, 0);
    EXPECT_EQ(static_cast<WhisperModel*>(plain.model)->requant_buffer, nullptr);
    const RunResult original = run_once(plain.model);
    EXPECT_GE(original.text.size(), 3u);
    WhisperFixtureConfig full_config = config;
    full_config.matrix_type = GGML_TYPE_F32;
    ModelHandle full_model;
    {
        LogCapture log;
        ASSERT_EQ(load_path(write_model(full_config, "source.gguf"), full_model), 0);
        // F32 weights have a batched kernel: nothing is copied.
        EXPECT_EQ(static_cast<WhisperModel*>(full_model.model)->requant_ctx, nullptr);
        EXPECT_EQ(static_cast<WhisperModel*>(full_model.model)->requant_buffer, nullptr);
        EXPECT_EQ(log.count_containing("requantised"), 0);
    }
    const RunResult full = run_once(full_model.model);
    // A run of other products keeps the text, differs from the file's own
    // products (so it ran them), and stays within share of how far the
    // file's rounding moves them from the full weights.
    const auto expect_near_the_file = [&](const RunResult& run, const char* ran_them) {
        EXPECT_EQ(run.text, original.text);
        const std::pair<const char*, const std::vector<float> RunResult::*> parts[] = {
            {"encoder output", &RunResult::enc},
            {"cross keys", &RunResult::k_cross},
            {"cross values", &RunResult::v_cross},
        };
        for (const auto& [label, part] : parts) {
            SCOPED_TRACE(label);
            const double by_file = rms_diff(original.*part, full.*part);
            const double by_run = rms_diff(run.*part, original.*part);
            EXPECT_GT(by_file, 0.0);
            EXPECT_GT(by_run, 0.0) << ran_them;
            EXPECT_LT(by_run, GetParam().share * by_file);
            EXPECT_LT(engine_test::max_abs_diff(run.*part, original.*part),
                      GetParam().share * engine_test::max_abs_diff(original.*part, full.*part));
        }
    };

    // BF16 or F16 copies where this CPU has the blocked product.
    const ggml_type wide = transcribe::batched_copy_type(0);
    std::vector<ggml_type> types;
    if (file_type != GGML_TYPE_Q8_0) types.push_back(GGML_TYPE_Q8_0);
    if (wide != GGML_TYPE_Q8_0) types.push_back(wide);
    if (file_type == GGML_TYPE_Q8_0) {
        // Q8_0 copies of Q8_0 weights would be the weights themselves.
        transcribe_test::ScopedEnv q8_0("TRANSCRIBE_BATCHED_COPIES_Q8_0", "1");
        LogCapture log;
        ModelHandle h;
        ASSERT_EQ(load_path(write_model(config, "kept.gguf"), h), 0);
        EXPECT_EQ(static_cast<WhisperModel*>(h.model)->requant_buffer, nullptr);
        EXPECT_EQ(log.count_containing("requantised"), 0) << log.joined();
    }
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        // Where a Q5_K file's matrices take the integer product instead, the
        // copies are seen without it.
        transcribe_test::ScopedEnv copies_only(transcribe::env::kNoIntegerProducts, "1");
        transcribe_test::ScopedEnv q8_0("TRANSCRIBE_BATCHED_COPIES_Q8_0", type == GGML_TYPE_Q8_0 ? "1" : "0");
        LogCapture log;
        ModelHandle h;
        ASSERT_EQ(load_path(write_model(config, "copied.gguf"), h), 0);
        auto* m = static_cast<WhisperModel*>(h.model);
        ASSERT_NE(m->requant_buffer, nullptr);
        EXPECT_EQ(log.count_containing(std::string("whisper: requantised 16 weights (16 slots) to ") +
                                       ggml_type_name(type)),
                  1)
            << log.joined();

        // The encoder's matrices and the cross keys and values read the
        // copies; every weight of a decoder step keeps the file's type.
        std::vector<ggml_tensor**> copied;
        for (WhisperEncoderLayer& l : m->weights.enc_layers) {
            for (ggml_tensor** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.fc1_w, &l.fc2_w})
                copied.push_back(slot);
        }
        for (WhisperDecoderLayer& l : m->weights.dec_layers) {
            copied.push_back(&l.cross_k_w);
            copied.push_back(&l.cross_v_w);
            for (const ggml_tensor* kept : {l.self_q_w, l.self_k_w, l.self_v_w, l.self_out_w, l.cross_q_w,
                                            l.cross_out_w, l.fc1_w, l.fc2_w})
                EXPECT_EQ(kept->type, file_type) << ggml_get_name(kept);
        }
        EXPECT_EQ(m->weights.token_embd->type, file_type);
        ASSERT_EQ(copied.size(), 16u);
        for (ggml_tensor** slot : copied) {
            EXPECT_EQ((*slot)->type, type) << ggml_get_name(*slot);
            const ggml_tensor* original = ggml_get_tensor(m->weight_ctx, ggml_get_name(*slot));
            ASSERT_NE(original, nullptr);
            EXPECT_EQ(original->type, file_type);
        }

        expect_near_the_file(run_once(h.model), "the run read the copies");
    }

    // With the AVX2 kernels a Q5_K file's matrices keep their type and gain
    // the integer layout; the integer product over 8-bit columns keeps the
    // text and stays as near the file's own products as the copies do.
    if (file_type == GGML_TYPE_Q5_K && transcribe::cpu_kernels() == transcribe::CpuKernels::avx2) {
        SCOPED_TRACE("integer layout");
        LogCapture log;
        ModelHandle h;
        ASSERT_EQ(load_path(write_model(config, "laid.gguf"), h), 0);
        auto* m = static_cast<WhisperModel*>(h.model);
        EXPECT_EQ(log.count_containing("whisper: laid out 16 Q5_K weights for integer products"), 1)
            << log.joined();
        EXPECT_EQ(log.count_containing("requantised"), 0) << log.joined();
        for (WhisperEncoderLayer& l : m->weights.enc_layers)
            for (const ggml_tensor* w : {l.q_w, l.k_w, l.v_w, l.out_w, l.fc1_w, l.fc2_w}) {
                EXPECT_EQ(w->type, file_type) << ggml_get_name(w);
                EXPECT_NE(transcribe::integer_layout_of(w), nullptr) << ggml_get_name(w);
            }
        expect_near_the_file(run_once(h.model), "the run took the integer product");
    }
}

INSTANTIATE_TEST_SUITE_P(FileTypes, WhisperCopies,
                         ::testing::Values(CopiedFile{GGML_TYPE_Q5_K, 0.5}, CopiedFile{GGML_TYPE_Q8_0, 1.0}),
                         [](const auto& info) { return std::string(ggml_type_name(info.param.type)); });

// A session is made for every run; the caches and compute buffers of the
// next one land in the memory the last one freed, and what that memory still
// holds changes nothing.
TEST(WhisperSession, SessionsInTurnReuseTheModelsHostMemory) {
    WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window
    ModelHandle h;
    ASSERT_EQ(load_path(write_model(config, "pooled.gguf"), h), 0);
    const std::shared_ptr<transcribe::HostPool>& pool =
        static_cast<WhisperModel*>(h.model)->backends.host_pool;
    ASSERT_NE(pool, nullptr);

    const RunResult first = run_once(h.model);
    const transcribe::HostPool::Usage after_first = pool->usage();
    EXPECT_GT(after_first.bytes, 0u);
    EXPECT_EQ(after_first.bytes_in_use, 0u);

    const RunResult second = run_once(h.model);
    const transcribe::HostPool::Usage after_second = pool->usage();
    EXPECT_EQ(after_second.blocks, after_first.blocks);
    EXPECT_EQ(after_second.bytes, after_first.bytes);
    EXPECT_EQ(after_second.bytes_in_use, 0u);
    EXPECT_FALSE(first.text.empty());
    EXPECT_EQ(second.text, first.text);
}

TEST(WhisperSession, CreationFlashSwitchesAndCacheType) {
    ModelHandle f32;
    ASSERT_EQ(load_path(write_model({}, "f32.gguf"), f32), 0);
    WhisperFixtureConfig half;
    half.matrix_type = GGML_TYPE_F16;
    ModelHandle f16;
    ASSERT_EQ(load_path(write_model(half, "f16.gguf"), f16), 0);

    struct Row {
        transcribe_model* model;
        int32_t precision;
        ggml_type expect;
    };
    const Row rows[] = {
        {f32.model, 0, GGML_TYPE_F32},
        {f32.model, 2, GGML_TYPE_F16},
        {f16.model, 0, GGML_TYPE_F16},
        {f16.model, 1, GGML_TYPE_F32},
    };
    for (const Row& r : rows) {
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.kv_precision = r.precision;
        p.n_threads = 3;
        p.n_ctx = 999;
        transcribe_session* s = nullptr;
        ASSERT_EQ(transcribe_session_init(r.model, &p, &s), 0);
        auto* ws = static_cast<WhisperSession*>(s);
        EXPECT_EQ(ws->n_threads, 3);
        EXPECT_EQ(ws->n_ctx, 0);  // whisper caches always take the text context
        EXPECT_EQ(kv_cache_type(*static_cast<WhisperModel*>(r.model), ws->kv_precision), r.expect);
        EXPECT_TRUE(ws->flash_encoder && ws->flash_decoder);
        transcribe_session_free(s);
    }

    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(f32.model, nullptr, &s), 0);
    EXPECT_FALSE(static_cast<WhisperSession*>(s)->flash_encoder);
    EXPECT_FALSE(static_cast<WhisperSession*>(s)->flash_decoder);
    transcribe_session_free(s);
    unsetenv("TRANSCRIBE_NO_FLASH");

    // A model of another family is refused.
    struct Other : transcribe_model {};
    Other other;
    transcribe_session* none = nullptr;
    EXPECT_EQ(session_init(&other, nullptr, &none), 1);
    EXPECT_EQ(none, nullptr);
}

TEST(WhisperSession, RunExtensionIsCheckedByTagAndSize) {
    transcribe_whisper_run_ext ext;
    std::memset(&ext, 0xAB, sizeof ext);
    transcribe_whisper_run_ext_init(&ext);
    EXPECT_EQ(ext.struct_size, 80u);
    EXPECT_EQ(ext.tag, 0x4E524857u);
    EXPECT_EQ(std::memcmp(&ext.tag, "WHRN", 4), 0);
    EXPECT_EQ(ext.initial_prompt, nullptr);
    EXPECT_EQ(ext.prompt_tokens, nullptr);
    EXPECT_EQ(ext.n_prompt_tokens, 0u);
    EXPECT_EQ(ext.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(ext.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(ext.max_initial_timestamp, 1.0f);
    EXPECT_EQ(ext.padding[0] | ext.padding[1] | ext.padding[2], 0);
    transcribe_whisper_run_ext_init(nullptr);

    transcribe_whisper_chunk_trace trace;
    std::memset(&trace, 0xCD, sizeof trace);
    transcribe_whisper_chunk_trace_init(&trace);
    EXPECT_EQ(trace.struct_size, 48u);
    EXPECT_EQ(trace.start_ms, 0);
    EXPECT_EQ(trace.temperature_index, 0);
    transcribe_whisper_chunk_trace_init(nullptr);

    EXPECT_TRUE(accepts_ext(nullptr, 0, TRANSCRIBE_WHISPER_RUN_EXT_TAG));
    EXPECT_FALSE(accepts_ext(nullptr, 1, TRANSCRIBE_WHISPER_RUN_EXT_TAG));
    EXPECT_FALSE(accepts_ext(nullptr, 0, 0x54535346u));  // "SFST"

    transcribe_run_params p;
    transcribe_run_params_init(&p);
    EXPECT_EQ(check_run_params(nullptr, &p), 0);
    EXPECT_EQ(check_run_params(nullptr, nullptr), 0);
    p.ext = &ext;
    EXPECT_EQ(check_run_params(nullptr, &p), 0);
    ext.struct_size = 24;
    EXPECT_EQ(check_run_params(nullptr, &p), 14);
    ext.struct_size = 80;
    ext.tag = 0x54535346u;
    EXPECT_EQ(check_run_params(nullptr, &p), 1);

    // Through the run entry: an extension the family does not take is refused
    // before the family runs.
    ModelHandle h;
    ASSERT_EQ(load_path(write_model({}, "ext.gguf"), h), 0);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(h.model, nullptr, &s), 0);
    std::vector<float> pcm(1600, 0.0f);
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 1);
    ext.tag = TRANSCRIBE_WHISPER_RUN_EXT_TAG;
    ext.struct_size = 40;
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 14);
    transcribe_session_free(s);
}

TEST(WhisperSession, ComputeContextIsReusedWhenLargeEnough) {
    WhisperSession s;
    ASSERT_TRUE(ensure_compute_ctx(s, 16u << 20));
    ggml_context* first = s.batch_ctx;
    EXPECT_EQ(s.compute_capacity, 16u << 20);
    ASSERT_TRUE(ensure_compute_ctx(s, 8u << 20));  // a smaller request reuses it
    EXPECT_EQ(s.batch_ctx, first);
    EXPECT_EQ(s.compute_capacity, 16u << 20);
    s.reset_compute();  // the end of a run keeps the context for the next one
    ASSERT_TRUE(ensure_compute_ctx(s, 4u << 20));
    EXPECT_EQ(s.batch_ctx, first);
    EXPECT_EQ(s.compute_capacity, 16u << 20);
    ASSERT_TRUE(ensure_compute_ctx(s, 32u << 20));  // a larger request replaces it
    EXPECT_EQ(s.compute_capacity, 32u << 20);
    ggml_free(s.batch_ctx);
    s.batch_ctx = nullptr;
}

}  // namespace
