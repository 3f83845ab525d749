// Loading the canary and cohere twins: every check of their parameters and
// tensors answers its status and message, the ids the runs feed to row
// lookups stay inside the token table, and the weights are prepared (batch
// norms folded, cohere's query bias moved into the position biases).
#include "engine/models/canary/canary_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/weights.h"
#include "engine/testing/canary_fixture.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "support/canary_engine.h"
#include "transcribe.h"

namespace {

using engine_test::CanaryEngine;
using engine_test::CanaryFixture;
using engine_test::CanaryTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// One row of the load table: a change to a twin's fixture and the answer expected from loading the
// result. The two hooks act at different stages, so a row picks the one that can reach what it
// wants to break.
struct LoadCase {
    const char* name;
    bool cohere;
    // Runs before the fixture fills the GGUF, so it can change widths, tensor types, shapes and
    // which tensors are left out.
    std::function<void(CanaryFixture&)> setup;
    // Runs on the filled GGUF and replaces or removes single keys, which leaves the tensors as the
    // fixture made them.
    std::function<void(GgufFixture&)> edit;
    transcribe_status status;
    const char* message;  // a line that must be logged exactly (null: none checked)
};

// Builds a fresh model file for each row, loads it through the public call and compares the
// status, the logged line and whether a model came back.
TEST(CanaryLoad, EveryCheckAnswersItsStatusAndMessage) {
    // Rows that need only one hook pass none or keep for the other. Both hooks are called without
    // a check, and calling an empty std::function would throw.
    auto none = [](CanaryFixture&) {};
    auto keep = [](GgufFixture&) {};
    // The first two rows load the unchanged fixtures of both twins, so a refusal further down
    // comes from that row's change. Rows that expect TRANSCRIBE_OK beside a refused neighbour mark
    // the edge of a check: for cohere a win_length of 512 equals n_fft and loads, while 513 is
    // refused.
    const std::vector<LoadCase> cases = {
        {"canary loads", false, none, keep, TRANSCRIBE_OK, nullptr},
        {"cohere loads", true, none, keep, TRANSCRIBE_OK, nullptr},
        {"nospeech id absent", false, none,
         [](GgufFixture& f) { f.remove("stt.canary.special.nospeech_id"); }, TRANSCRIBE_OK, nullptr},
        {"pad id missing", false, none, [](GgufFixture& f) { f.remove("stt.canary.special.pad_id"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"pad id a string", false, none, [](GgufFixture& f) { f.set_str("stt.canary.special.pad_id", "4"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary: special-token KV stt.canary.special.pad_id has wrong type"},
        {"optional id a string", false, none,
         [](GgufFixture& f) { f.set_str("stt.canary.special.pnc_id", "x"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"special id as i32", false, none, [](GgufFixture& f) { f.set_i32("stt.canary.special.pad_id", 4); },
         TRANSCRIBE_OK, nullptr},
        {"language id of another type", false, none,
         [](GgufFixture& f) { f.set_str("stt.canary.special.lang.de_id", "6"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: stt.canary.special.lang.de_id wrong type"},
        {"pairs of another type", false, none, [](GgufFixture& f) { f.set_u32("stt.translation.pairs", 3); },
         TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"no projection, equal widths", false, [](CanaryFixture& c) { c.projection = false; }, keep,
         TRANSCRIBE_OK, nullptr},
        {"no projection, unequal widths", false,
         [](CanaryFixture& c) {
             // Without a projection the decoder reads the encoder's output as it is, so both
             // widths must agree. The encoder keeps its 32 and the decoder is given 48; the row
             // before this one drops the projection at equal widths and loads.
             c.projection = false;
             c.dec_d_model = 48;
         },
         keep, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: encoder d_model (32) != decoder d_model (48) and no encoder_decoder_proj"},
        {"cohere without projection", true, [](CanaryFixture& c) { c.omit = {"enc_dec_proj.weight"}; }, keep,
         TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
        {"n_fft 400", false, none, [](GgufFixture& f) { f.set_u32("stt.frontend.n_fft", 400); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary: frontend n_fft (400) must be a power of 2"},
        {"cohere win_length = n_fft", true, none,
         [](GgufFixture& f) { f.set_u32("stt.frontend.win_length", 512); }, TRANSCRIBE_OK, nullptr},
        {"cohere win_length over n_fft", true, none,
         [](GgufFixture& f) { f.set_u32("stt.frontend.win_length", 513); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: frontend win_length (513) > n_fft (512)"},
        {"cohere f_min = f_max", true, none, [](GgufFixture& f) { f.set_f32("stt.frontend.f_min", 8000.0f); },
         TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"cohere f_min -1", true, none, [](GgufFixture& f) { f.set_f32("stt.frontend.f_min", -1.0f); },
         TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {"prompt format canary2", false, [](CanaryFixture& c) { c.prompt_format = "canary2"; }, keep,
         TRANSCRIBE_OK, nullptr},
        {"prompt format Canary", false, [](CanaryFixture& c) { c.prompt_format = "Canary"; }, keep,
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: unsupported prompt_format \"Canary\" (only \"canary\" and \"canary2\")"},
        {"quantized matrices and token table", false,
         [](CanaryFixture& c) { c.matrix_type = GGML_TYPE_Q8_0; }, keep, TRANSCRIBE_OK, nullptr},
        {"activation swish", false, [](CanaryFixture& c) { c.activation = "swish"; }, keep, TRANSCRIBE_OK,
         nullptr},
        {"activation gelu", false, [](CanaryFixture& c) { c.activation = "gelu"; }, keep,
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"cohere activation gelu", true, [](CanaryFixture& c) { c.activation = "gelu"; }, keep,
         TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"embedding one row short", false,
         [](CanaryFixture& c) {
             // ne[0] is the width and ne[1] the number of token rows. With 31 rows for 32 tokens,
             // the last id would look up a row past the end of the table, so the load has to stop
             // here.
             c.shape_override["dec.embed.token.weight"] = {32, CanaryTokens::kCount - 1};
         },
         keep, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: tensor \"dec.embed.token.weight\" shape mismatch: expected ne[1]=32, got 31"},
        {"cohere embedding of another width", true,
         [](CanaryFixture& c) {
             // The row count is right this time and the width is wrong, which shows that the two
             // dimensions are checked separately.
             c.shape_override["dec.embed.token.weight"] = {16, CanaryTokens::kCount};
         },
         keep, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: tensor \"dec.embed.token.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"embedding missing", false, [](CanaryFixture& c) { c.omit = {"dec.embed.token.weight"}; }, keep,
         TRANSCRIBE_ERR_GGUF_LOAD, "canary: missing tensor \"dec.embed.token.weight\""},
        {"tokenizer one token more than the vocabulary", false, none,
         [](GgufFixture& f) { f.set_u32("stt.canary.decoder.vocab_size", CanaryTokens::kCount - 1); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary: tokenizer vocab (32) != stt.canary.decoder.vocab_size (31)"},
        {"canary without tokenizer end id", false, none,
         [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); }, TRANSCRIBE_OK, nullptr},
        {"cohere without tokenizer end id", true, none,
         [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"canary without any end id", false, none,
         [](GgufFixture& f) {
             // Both sources of an end id have to go. With the tokenizer key alone removed, canary
             // falls back on its end-of-text id and loads, as an earlier row shows.
             f.remove("tokenizer.ggml.eos_token_id");
             // The key stays present with a negative value, which counts as no id. Removing it
             // instead gives the message about a missing required key, which the next row covers.
             // It is written as i32 because an unsigned value cannot hold -1.
             f.set_i32("stt.canary.special.endoftext_id", -1);
         },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
        {"end-of-text id missing", false, none,
         [](GgufFixture& f) { f.remove("stt.canary.special.endoftext_id"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: required special-token KV missing: stt.canary.special.endoftext_id"},
        {"special id beyond the token table", false, none,
         [](GgufFixture& f) { f.set_u32("stt.canary.special.pnc_id", 40); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: pnc id 40 is outside the decoder's 32 token rows"},
        {"language id beyond the token table", false, none,
         [](GgufFixture& f) { f.set_i32("stt.canary.special.lang.fr_id", 32); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: language fr id 32 is outside the decoder's 32 token rows"},
        {"cohere start id beyond the token table", true, none,
         [](GgufFixture& f) { f.set_u32("stt.cohere.decoder_start_token_id", 99); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: decoder_start_token id 99 is outside the decoder's 32 token rows"},
        {"encoder heads do not divide", false, none,
         [](GgufFixture& f) { f.set_u32("stt.canary.encoder.n_heads", 5); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: encoder d_model (32) not divisible by n_heads (5)"},
        {"cohere decoder heads do not divide", true, none,
         [](GgufFixture& f) { f.set_u32("stt.cohere.decoder.n_heads", 5); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "cohere: decoder hidden (32) not divisible by n_heads (5)"},
        {"zero decoder layers", false, none,
         [](GgufFixture& f) { f.set_u32("stt.canary.decoder.n_layers", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: decoder hparams must be positive"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LoadCase& c = cases[i];
        // Names the row in a failure, since all rows share the assertions below.
        SCOPED_TRACE(c.name);
        CanaryFixture fx;
        fx.cohere = c.cohere;
        // The order matters: setup shapes the fixture, fill writes it into the GGUF, and edit then
        // works on the written keys. A setup after fill would have no effect on the file.
        c.setup(fx);
        GgufFixture f;
        fx.fill(f);
        c.edit(f);
        // The row's index goes into the file name, so no row overwrites another's model in the
        // shared directory.
        const std::string path = f.write(dir.file("m" + std::to_string(i) + ".gguf"));
        LogCapture log;
        // Starts as null, so the check further down also shows that a failed load leaves no model
        // behind.
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.status) << log.joined();
        if (c.message != nullptr) {
            // The whole line is compared, with its prefix, so a cohere model reporting as canary
            // would fail too.
            EXPECT_TRUE(log.has(c.message, 3)) << log.joined();
        }
        // A model is handed out exactly when the status is OK; the caller then owns it and has to
        // free it.
        EXPECT_EQ(model != nullptr, c.status == TRANSCRIBE_OK);
        if (model != nullptr) transcribe_model_free(model);
    }
}

// Languages come from two lists and are kept only if they have a token id, the end id and the
// no-speech id have fallbacks, and the twins report different capabilities. The canary file is
// edited to reach the fallbacks; the cohere file is left as the fixture writes it.
TEST(CanaryLoad, ReadsLanguagesIdsAndCapabilities) {
    TempDir dir;
    CanaryFixture fx;
    fx.lang_codes = {"en", "de"};
    GgufFixture f;
    fx.fill(f);
    // Overlaps the fixture's own list in "de" and adds "fr", so both the merging and the handling
    // of a repeated code are exercised.
    f.set_str_array("general.languages", {"de", "fr"});
    // Without its id "de" cannot be put in a prompt, so it has to drop out although both lists
    // name it.
    f.remove("stt.canary.special.lang.de_id");
    // Leaves the end-of-text id as the one remaining source of the end id.
    f.remove("tokenizer.ggml.eos_token_id");
    // This id is optional: its absence is stored as -1 and the load goes on.
    f.remove("stt.canary.special.nospeech_id");
    CanaryEngine e(f.write(dir.file("langs.gguf")));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto& hp = e.m().hparams;
    // "de" is looked up once and skipped; "fr" comes from general.languages.
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "fr"}));
    // lang_ids runs parallel to lang_codes, so a skipped code must leave no gap: "en" is at 0 and
    // "fr" at 1 in both.
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{CanaryTokens::kEn, CanaryTokens::kFr}));
    EXPECT_EQ(hp.eos_id, CanaryTokens::kEndOfText);  // from endoftext_id
    EXPECT_EQ(hp.special.nospeech, -1);
    EXPECT_EQ(e.m().variant, "canary");
    EXPECT_EQ(e.m().caps.translate, 1);
    EXPECT_EQ(e.m().caps.max_audio_ms, 400000);  // 5000 frames × 8 × 10 ms
    EXPECT_TRUE(e.m().has_feature(TRANSCRIBE_FEATURE_PNC));

    // The same questions to cohere, which offers neither translation nor the punctuation feature
    // and reads a start token id of its own.
    CanaryFixture cfx;
    cfx.cohere = true;
    CanaryEngine c(cfx.write(dir, "cohere.gguf"));
    ASSERT_EQ(c.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(c.m().variant, "cohere-asr");
    EXPECT_EQ(c.m().caps.translate, 0);
    EXPECT_FALSE(c.m().has_feature(TRANSCRIBE_FEATURE_PNC));
    EXPECT_EQ(c.m().hparams.vocab_size, CanaryTokens::kCount);
    EXPECT_EQ(c.m().hparams.decoder_start_token_id, CanaryTokens::kStartOfTranscript);
}

// Folded batch norms equal the statistics' formula computed here in double
// precision; cohere's query bias is moved into both position biases.
TEST(CanaryLoad, PreparesTheEncoderWeights) {
    // Both twins go through the same checks, and the flag decides which outcome is right where
    // they differ.
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        CanaryFixture fx;
        fx.cohere = cohere;
        const std::string path = fx.write(dir, cohere ? "c.gguf" : "k.gguf");
        // Made before the engine, because the line checked at the end is logged while the model
        // loads.
        LogCapture log;
        CanaryEngine e(path);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        const auto& blocks = e.m().weights.blocks;
        ASSERT_EQ(blocks.size(), 2u);
        for (const auto& b : blocks) {
            // The file's statistics are still readable after loading, beside the folded scale and
            // shift, so both sides of the formula come from the same model.
            std::vector<float> g, beta, mean, var, scale, shift;
            ASSERT_TRUE(transcribe::read_tensor_f32(b.bn_w, g));
            ASSERT_TRUE(transcribe::read_tensor_f32(b.bn_b, beta));
            ASSERT_TRUE(transcribe::read_tensor_f32(b.bn_mean, mean));
            ASSERT_TRUE(transcribe::read_tensor_f32(b.bn_var, var));
            ASSERT_TRUE(transcribe::read_tensor_f32(b.w.bn_scale, scale));
            ASSERT_TRUE(transcribe::read_tensor_f32(b.w.bn_shift, shift));
            for (size_t c = 0; c < g.size(); ++c) {
                // Batch norm at inference is g * (x - mean) / sqrt(var + eps) + beta. Taken apart
                // it is s * x + (beta - mean * s), one scale and one shift per channel. With g =
                // 2, var = 4, mean = 1 and beta = 0.5, s is about 1 and the shift about -0.5.
                const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
                EXPECT_NEAR(scale[c], s, 1e-6);
                EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6);
            }
            // The bias b adds to the query in both attention terms, (q + b + u)·k and (q + b +
            // v)·p, so it can be moved into u and v. The query's own bias must then be gone, or it
            // would be counted twice; canary keeps its bias.
            EXPECT_EQ(b.w.q_b == nullptr, cohere);
        }
        // The line has to appear for cohere and be absent for canary, which the comparison with
        // the flag checks in one go.
        EXPECT_EQ(log.has("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks", 1), cohere)
            << log.joined();
    }
}

// A model whose matrices are Q5_K: rows of 256, whole K-quant super-blocks,
// in every matrix.
CanaryFixture q5_k_fixture(bool cohere) {
    CanaryFixture fx;
    fx.cohere = cohere;
    // The feed-forward widths are raised as well, since the matrix leading back from the
    // feed-forward layer has rows of that length.
    fx.d_model = fx.dec_d_model = fx.enc_ff = fx.dec_ff = 256;
    fx.channels = 16;  // the subsampling output's rows: 16 channels of 16 mel bins
    fx.matrix_type = GGML_TYPE_Q5_K;
    return fx;
}

// K-quant matrices of the products over all frames (the encoder's and the
// decoder's cross-attention keys and values) are multiplied through copies
// that replace them; the decoder steps' matrices keep the file's type.
TEST(CanaryLoad, MatricesOfProductsOverAllFramesRunOnCopies) {
    // Q5_K matrices take the integer product where the CPU has it; the
    // copies are seen without it.
    const transcribe_test::ScopedEnv copies_only("TRANSCRIBE_NO_INTEGER_PRODUCTS", "1");
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        const std::string path = q5_k_fixture(cohere).write(dir, cohere ? "c.gguf" : "k.gguf");
        LogCapture log;
        CanaryEngine copied(path);
        ASSERT_EQ(copied.load_status, TRANSCRIBE_OK);
        // An optional lets the second engine be built inside the block below, while the variable
        // is set, and still be used after it.
        std::optional<CanaryEngine> plain;
        {
            // Lives only for the load of the plain engine. The engine above was loaded before it
            // and so has its copies.
            transcribe_test::ScopedEnv no_copies("TRANSCRIBE_NO_BATCHED_COPIES", "1");
            plain.emplace(path);
        }
        ASSERT_EQ(plain->load_status, TRANSCRIBE_OK);
        transcribe::canary::EncDecModel& m = copied.m();
        // This buffer belongs to the copies: it exists on the first engine and stays null on the
        // one loaded without them.
        ASSERT_NE(m.requant_buffer, nullptr);
        EXPECT_EQ(plain->m().requant_buffer, nullptr);

        size_t copies = 0;
        // The slots are the addresses of the weight pointers, so a replacement shows up as a
        // different tensor in the slot the graphs read.
        for (ggml_tensor** slot : transcribe::canary::batched_product_slots(m.weights)) {
            // A slot is null where the model has no such matrix.
            if (*slot == nullptr) continue;
            // The copy bears the original's name, so the name leads from the slot back to the
            // file's tensor in weight_ctx.
            const ggml_tensor* original = ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot));
            ASSERT_NE(original, nullptr);
            // Only the original's data is gone. Its header stays in the context and still tells
            // the type it had in the file.
            EXPECT_EQ(original->type, GGML_TYPE_Q5_K) << ggml_get_name(original);
            EXPECT_EQ((*slot)->type, transcribe::batched_copy_type(0)) << ggml_get_name(*slot);
            EXPECT_EQ(original->data, nullptr) << "freed after copying: " << ggml_get_name(original);
            ++copies;
        }
        // The subsampling output and the projection; nine matrices in each of
        // two blocks; the keys and values of two decoder layers.
        EXPECT_EQ(copies, 2u + 9 * 2 + 2 * 2);
        // 2 + 18 + 4 gives "24 weights (24 slots)". The two numbers agree because no matrix is
        // shared by two slots here.
        const std::string counts = std::to_string(copies) + " weights (" + std::to_string(copies) + " slots)";
        EXPECT_EQ(log.count_containing(std::string(cohere ? "cohere" : "canary") + ": requantised " + counts +
                                       " to " + ggml_type_name(transcribe::batched_copy_type(0))),
                  1)
            << log.joined();
        // The cross-attention key and value matrices are missing from the list below on purpose:
        // they run over the encoder's frames and were replaced above. The matrices listed work on
        // decoder tokens.
        for (const transcribe::canary::DecoderLayerTensors& l : m.weights.layers) {
            for (const ggml_tensor* kept : {l.self_q_w, l.self_k_w, l.self_v_w, l.self_out_w, l.cross_q_w,
                                            l.cross_out_w, l.fc1_w, l.fc2_w}) {
                EXPECT_EQ(kept->type, GGML_TYPE_Q5_K) << ggml_get_name(kept);
                // These tensors are still multiplied directly, so their memory must not be
                // released with that of the replaced ones.
                EXPECT_NE(kept->data, nullptr) << ggml_get_name(kept);
            }
        }

        // Both models transcribe (a random decoder may run to the end of its
        // positions without an end token).
        const std::vector<float> audio = engine_test::speech_like(32000);
        // A run on each engine shows that a graph can be built and computed with the copies and
        // without them. The texts are not compared.
        for (const CanaryEngine* e : {&copied, &*plain}) {
            const transcribe_status st =
                transcribe_run(e->session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
            EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        }
    }
}

// With the AVX2 kernels the same Q5_K matrices keep the file's tensors and
// take the integer product through a layout made at load: the encoder's
// joined and separate products, its position scores and the decoder's
// cross-attention keys and values all run through it.
TEST(CanaryLoad, Q5KMatricesOfProductsOverAllFramesTakeTheIntegerProduct) {
    const transcribe_test::ScopedEnv held("TRANSCRIBE_CPU_KERNELS", "avx2");
    // The variable asks for the AVX2 kernels and the answer tells whether they are in use. On a
    // machine without them the test is skipped, as there would be no layout to count.
    if (transcribe::cpu_kernels() != transcribe::CpuKernels::avx2)
        GTEST_SKIP() << "this CPU lacks AVX2 with FMA and F16C (it has " << transcribe::cpu_feature_names()
                     << ")";
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        const std::string path = q5_k_fixture(cohere).write(dir, cohere ? "c.gguf" : "k.gguf");
        CanaryEngine e(path);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        // Counts the slots that have an integer layout, so that one matrix missed at load shows as
        // a wrong total.
        size_t laid = 0;
        for (ggml_tensor** slot : transcribe::canary::batched_product_slots(e.m().weights)) {
            if (*slot == nullptr) continue;
            // The type is still the file's, so the slot holds the original and not a converted
            // copy as in the test before.
            EXPECT_EQ((*slot)->type, GGML_TYPE_Q5_K) << ggml_get_name(*slot);
            if (transcribe::integer_layout_of(*slot) != nullptr) ++laid;
        }
        // The same 24 slots that get copies in the test before: none of them is left to the slower
        // path.
        EXPECT_EQ(laid, 2u + 9 * 2 + 2 * 2);
        // The layouts are made at load but first used in a run, so one transcription takes them
        // through the encoder and the cross-attention.
        const std::vector<float> audio = engine_test::speech_like(32000);
        const transcribe_status st =
            transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    }
}

// One cache struct goes through refusals, a single-row and a three-row allocation and a free, to
// show which state each of them leaves behind.
TEST(CanaryCache, RefusesOtherTypesAndFreesToItsEmptyState) {
    TempDir dir;
    CanaryFixture fx;
    CanaryEngine e(fx.write(dir, "cache.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    using transcribe::canary::Twin;
    ggml_backend_t backend = e.m().backends.primary;
    transcribe::canary::EncDecKvCache kv;
    LogCapture log;
    // After the backend come 8 decoder positions, 4 encoder frames, width 32 and 2 layers, and
    // last the type; the batched call takes the number of rows just before the type.
    EXPECT_FALSE(transcribe::canary::kv_cache_init(kv, Twin::kCanary, backend, 8, 4, 32, 2, 2));
    EXPECT_TRUE(log.has("canary kv_cache: unsupported kv_type=2", 3));
    // The twins word the refusal differently, so the twin argument has to reach the log line.
    EXPECT_FALSE(transcribe::canary::kv_cache_init(kv, Twin::kCohere, backend, 8, 4, 32, 2, 2));
    EXPECT_TRUE(log.has("cohere kv_cache: unsupported kv_type=2 (only F16/F32)", 3));
    EXPECT_FALSE(transcribe::canary::kv_cache_init_batched(kv, Twin::kCanary, backend, 8, 4, 32, 2, 3, 2));
    EXPECT_TRUE(log.has("canary kv_cache(batched): unsupported kv_type", 3));
    // None of the three refusals may leave a buffer in the struct, since it is used again below.
    EXPECT_EQ(kv.buffer, nullptr);

    // Drops the refusals' lines, so the count below covers the next allocation only.
    log.clear();
    // One row through the batched call logs the line of the plain cache, without the "(batched)"
    // of the refusal above.
    ASSERT_TRUE(transcribe::canary::kv_cache_init_batched(kv, Twin::kCanary, backend, 8, 4, 32, 2, 1, 0));
    EXPECT_EQ(kv.n_batch, 1);
    // Self-attention entries scale with the decoder positions: 2 layers of 32 values at 8
    // positions are 512.
    EXPECT_EQ(ggml_nelements(kv.k_self), 2 * 32 * 8);
    // Cross-attention entries scale with the encoder frames instead: 2 * 32 * 4 = 256.
    EXPECT_EQ(ggml_nelements(kv.k_cross), 2 * 32 * 4);
    EXPECT_EQ(log.count_containing("canary kv_cache: allocated"), 1) << log.joined();
    // Released before the same struct is set up again with another number of rows.
    transcribe::canary::kv_cache_free(kv);
    ASSERT_TRUE(transcribe::canary::kv_cache_init_batched(kv, Twin::kCanary, backend, 8, 4, 32, 2, 3, 1));
    EXPECT_EQ(kv.n_batch, 3);
    // The rows multiply the size: 512 values for one utterance become 1536 for three.
    EXPECT_EQ(ggml_nelements(kv.v_self), 2 * 32 * 8 * 3);
    EXPECT_EQ(kv.k_self->type, GGML_TYPE_F16);
    transcribe::canary::kv_cache_free(kv);
    // The empty state has one row, not zero, the same count as an unbatched cache.
    EXPECT_EQ(kv.n_batch, 1);
    EXPECT_EQ(kv.k_self, nullptr);
    EXPECT_EQ(kv.v_cross, nullptr);
    EXPECT_EQ(kv.ctx, nullptr);
}

}  // namespace
