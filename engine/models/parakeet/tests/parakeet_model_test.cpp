// Loading Parakeet model files: every fixture kind loads with its
// capabilities, and every inconsistency of the parameters or tensors is
// refused with its own message.
#include "engine/models/parakeet/parakeet_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// One kind of model file: setup turns the default fixture, a TDT model, into that kind, and the
// remaining fields are what the loaded model must report.
struct KindCase {
    const char* name;
    std::function<void(ParakeetFixture&)> setup;
    // The decoder's head_kind: 0 for tdt, 1 for rnnt and 2 for ctc.
    int32_t head;
    // Expected true for the two chunked attention styles and false for the others, whatever their
    // head.
    bool streaming;
    // Limit on symbols, 10 for the transducer heads of these fixtures. CTC has no such inner loop
    // over symbols and reports 0.
    int32_t max_symbols;
};

// Writes each kind to disk, loads it through the public API and compares both the public
// capabilities and the internal decoder settings with the row.
TEST(ParakeetModel, EveryFixtureKindLoadsWithItsCapabilities) {
    const KindCase cases[] = {
        {"tdt", [](ParakeetFixture&) {}, 0, false, 10},
        {"rnnt", [](ParakeetFixture& f) { f.head = "rnnt"; }, 1, false, 10},
        {"ctc", [](ParakeetFixture& f) { f.head = "ctc"; }, 2, false, 0},
        {"chunked_limited rnnt",
         [](ParakeetFixture& f) {
             f.head = "rnnt";
             f.style = "chunked_limited";
             f.att_left = 4;
             f.att_right = 1;
             // These two sides add up to 8, one less than the fixture's kernel of 9, so the frame
             // count is kept with all the context in the past.
             f.conv_left = 8;
             f.conv_right = 0;
         },
         1, true, 10},
        {"chunked_limited_with_rc",
         [](ParakeetFixture& f) {
             f.head = "rnnt";
             f.style = "chunked_limited_with_rc";
             // This style needs all three menus; the loader refuses the file when they are empty.
             f.chunk_left = {4};
             f.chunk_chunk = {2};
             f.chunk_right = {1};
         },
         1, true, 10},
        {"prompt", [](ParakeetFixture& f) { f.num_prompts = 3; }, 0, false, 10},
        {"speaker kernels",
         [](ParakeetFixture& f) {
             f.speaker_kernels = true;
             f.background_kernel = true;
         },
         0, false, 10},
        {"layer norm, f16",
         [](ParakeetFixture& f) {
             // Layer norm replaces the batch norm of the default fixture, and the same row stores
             // the matrices as F16, so one load covers both variations.
             f.conv_norm = "layer_norm";
             f.matrix_type = GGML_TYPE_F16;
         },
         0, false, 10},
        {"q8_0 matrices", [](ParakeetFixture& f) { f.matrix_type = GGML_TYPE_Q8_0; }, 0, false, 10},
    };
    TempDir dir;
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFixture fx;
        c.setup(fx);
        // The engine loads the file while it is constructed, and load_status holds the result. It
        // is asserted before anything reads the model, since the accessors below need a loaded
        // one.
        ParakeetEngine e(fx.write(dir, "kind.gguf"));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_model_arch_string(e.model), "parakeet");
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.timestamps, 4);
        EXPECT_EQ(caps.translate, 0);
        EXPECT_EQ(caps.streaming != 0, c.streaming);
        // The variant is the same for each row, including the rnnt and ctc ones, so it does not
        // follow from the head kind.
        EXPECT_EQ(e.m().variant, "tdt-0.6b-v2");
        const auto& dec = e.m().decoder;
        EXPECT_EQ(dec.head_kind, c.head);
        EXPECT_EQ(dec.max_symbols, c.max_symbols);
        // The blank is the last class, so fx.vocab() counts it: a vocabulary of 9 classes would
        // have its blank at index 8.
        EXPECT_EQ(dec.blank_id, fx.vocab() - 1);
        // A CTC model takes its class count, blank included, from its own head. It has no
        // durations, which belong to the TDT head.
        if (c.head == 2) {
            EXPECT_EQ(e.m().hparams.ctc_vocab, fx.vocab());
            EXPECT_TRUE(dec.durations.empty());
        }
        EXPECT_EQ(e.m().hparams.has_prompt, fx.num_prompts > 0);
        // The speaker kernels are kept per injected layer, and layer 0 is the one layer supported,
        // hence one entry. The background kernel in that row does not add to the count.
        EXPECT_EQ(e.m().weights.speaker_kernels.size(), fx.speaker_kernels ? 1u : 0u);
        ASSERT_NE(e.session, nullptr);
    }
}

// Batch norm at inference, gamma * (x - mean) / sqrt(var + eps) + beta, is linear in x, so the
// load can reduce it to x * scale + shift. With gamma 2, mean 1, var 4 and beta 0.5, scale is
// about 1 and shift about -0.5; x = 3 gives 2.5 either way.
TEST(ParakeetModel, BatchNormIsFoldedIntoScaleAndShift) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "bn.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    for (const auto& l : e.m().weights.layers) {
        std::vector<float> gamma, beta, mean, var, scale, shift;
        // The four source tensors are still readable after the load, so the test can recompute the
        // folded pair from them instead of repeating the fixture's values.
        ASSERT_TRUE(transcribe::read_tensor_f32(l.bn_gamma, gamma));
        ASSERT_TRUE(transcribe::read_tensor_f32(l.bn_beta, beta));
        ASSERT_TRUE(transcribe::read_tensor_f32(l.bn_mean, mean));
        ASSERT_TRUE(transcribe::read_tensor_f32(l.bn_var, var));
        ASSERT_TRUE(transcribe::read_tensor_f32(l.w.bn_scale, scale));
        ASSERT_TRUE(transcribe::read_tensor_f32(l.w.bn_shift, shift));
        for (size_t c = 0; c < gamma.size(); ++c) {
            // The epsilon of 1e-5 goes inside the square root, which also keeps a variance of zero
            // from dividing by zero. The reference is computed in double, so the tolerance mostly
            // absorbs the rounding of the stored floats.
            const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-5);
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-5);
        }
    }
}

// Checks that the optional lists arrive in the file's order, then that a prompt count of zero
// switches the whole prompt section off.
TEST(ParakeetModel, ReadsContextChoicesAndPromptDictionary) {
    TempDir dir;
    ParakeetFixture fx;
    // This pair has to match the first entry of the choices set below, otherwise the loader calls
    // the file inconsistent.
    fx.att_left = 70;
    fx.att_right = 13;
    fx.num_prompts = 4;
    fx.locales = {"en-US", "de-DE", "fr-FR"};
    // Index i belongs to locale i, so en-US maps to 2, de-DE to 0 and fr-FR to 3. The order is
    // deliberately not ascending, which would reveal a loader that sorts or renumbers, and each
    // index is below the prompt count of 4.
    fx.locale_indices = {2, 0, 3};
    GgufFixture f;
    fx.fill(f);
    // Four numbers make two pairs, (70, 13) and (70, 6). The second shares its left side with the
    // first, so the comparison below depends on the right side being read from the correct place.
    f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6});
    // Must be below the prompt count as well. The value 1 is the index that no locale uses, so it
    // cannot be confused with a dictionary entry.
    f.set_u32("stt.parakeet.prompt.auto_id", 1);
    ParakeetEngine e(f.write(dir.file("choices.gguf")));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto& hp = e.m().hparams;
    ASSERT_EQ(hp.att_context_size_choices.size(), 2u);
    EXPECT_EQ(hp.att_context_size_choices[1], std::make_pair(70, 6));
    EXPECT_EQ(hp.prompt_auto_id, 1);
    EXPECT_EQ(hp.prompt_indices, (std::vector<int32_t>{2, 0, 3}));

    // Zero prompts: no projection and no other prompt key read.
    GgufFixture g;
    ParakeetFixture plain;
    plain.fill(g);
    g.set_u32("stt.parakeet.prompt.num_prompts", 0);
    // With prompts present this activation is refused, since relu is the one implemented. The load
    // succeeding therefore shows that the key is not looked at when the count is zero.
    g.set_str("stt.parakeet.prompt.activation", "gelu");
    ParakeetEngine e2(g.write(dir.file("noprompt.gguf")));
    ASSERT_EQ(e2.load_status, TRANSCRIBE_OK);
    EXPECT_FALSE(e2.m().hparams.has_prompt);
}

// One way to make a file inconsistent. Config acts on the fixture before the file is filled and
// can leave tensors out or select another head; mutate acts on the filled file and can overwrite,
// remove or add single entries.
struct RefusalCase {
    const char* name;
    std::function<void(ParakeetFixture&)> config;
    std::function<void(GgufFixture&)> mutate;
    // The text expected in the log. Numbers in it come from the mutation or from the fixture's
    // defaults, such as the width of 32, so changing a default means changing these messages.
    std::string message;
};

// Stands in for config in rows that start from the default fixture.
void none(ParakeetFixture&) {}

// All rows share one status, so the log message is what tells the refusals apart. Where a file
// breaks several rules, the expected message also fixes which check comes first.
TEST(ParakeetModel, RefusesEachInconsistencyWithItsMessage) {
    const std::vector<RefusalCase> cases = {
        {"missing layer count", none, [](GgufFixture& f) { f.remove("stt.parakeet.encoder.n_layers"); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"width above INT32_MAX", none,
         [](GgufFixture& f) { f.set_u32("stt.parakeet.encoder.d_model", 0x80000000u); },
         "parakeet: encoder hparams must be positive"},
        {"attention window beyond any model", none,
         [](GgufFixture& f) { f.set_i32("stt.parakeet.encoder.att_context_left", 100000); },
         "parakeet: context widths (100000, -1, -1, -1) beyond 65536"},
        {"heads do not divide width", none,
         [](GgufFixture& f) { f.set_u32("stt.parakeet.encoder.n_heads", 5); },
         "parakeet: encoder d_model (32) not divisible by n_heads (5)"},
        {"odd choices", none,
         [](GgufFixture& f) {
             // Three numbers cannot form pairs. The next row shows that an empty array is refused
             // with the same message, although its length 0 is even.
             f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 4});
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"empty choices", none,
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"inconsistent choices", none,
         [](GgufFixture& f) {
             // The scalar pair (70, 6) does occur in the list, but second. The loader compares it
             // with the first entry, (70, 13), so being present somewhere is not enough.
             f.set_i32("stt.parakeet.encoder.att_context_left", 70);
             f.set_i32("stt.parakeet.encoder.att_context_right", 6);
             f.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6});
         },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 6); GGUF is "
         "inconsistent"},
        {"choices of the wrong type", none,
         [](GgufFixture& f) { f.set_str("stt.parakeet.encoder.att_context_size_choices", "70,13"); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk menu of the wrong type", none,
         [](GgufFixture& f) { f.set_u32("stt.parakeet.encoder.att_chunk_left_choices", 3); },
         "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
        {"rc style without menus", none,
         [](GgufFixture& f) {
             // The style is switched without adding any menus, hence the three zero counts in the
             // message.
             f.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
         "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
        {"unknown style", none,
         [](GgufFixture& f) { f.set_str("stt.parakeet.encoder.att_context_style", "full"); },
         "parakeet: unsupported att_context_style \"full\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"unknown conv norm", none,
         [](GgufFixture& f) { f.set_str("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"unknown head", none, [](GgufFixture& f) { f.set_str("stt.parakeet.head_kind", "aed"); },
         "parakeet: unsupported head_kind \"aed\" (allowed: tdt, rnnt, ctc)"},
        {"rnnt with extra outputs", [](ParakeetFixture& x) { x.head = "rnnt"; },
         [](GgufFixture& f) { f.set_u32("stt.parakeet.joint.num_extra_outputs", 1); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 1)"},
        {"tdt without durations", none, [](GgufFixture& f) { f.remove("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"durations shorter than the extra outputs", none,
         [](GgufFixture& f) {
             // The fixture declares five extra joint outputs, one per duration, so a list of three
             // leaves two outputs without a meaning.
             f.set_i32_array("stt.parakeet.tdt.durations", {0, 1, 2});
         },
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        {"negative duration", none,
         [](GgufFixture& f) {
             // The list keeps its length of five so that the length check passes and the negative
             // entry is what gets reported.
             f.set_i32_array("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4});
         },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"max_symbols stored signed", none,
         [](GgufFixture& f) { f.set_i32("stt.parakeet.tdt.max_symbols", 10); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"joint activation", none, [](GgufFixture& f) { f.set_str("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"predictor vocabulary of one", none,
         [](GgufFixture& f) { f.set_u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {"window longer than the transform", none,
         [](GgufFixture& f) {
             // A transform of 400 is also not a power of two, yet the window message is expected,
             // so the window is compared first. The next row leaves the window alone and reaches
             // the power-of-two check with the same 400.
             f.set_u32("stt.frontend.n_fft", 400);
             f.set_u32("stt.frontend.win_length", 512);
         },
         "parakeet: frontend win_length (512) > n_fft (400)"},
        {"transform not a power of two", none, [](GgufFixture& f) { f.set_u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        {"empty mel band", none, [](GgufFixture& f) { f.set_f32("stt.frontend.f_min", 8000.0f); },
         "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"negative dither", none, [](GgufFixture& f) { f.set_f32("stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"frontend type", none, [](GgufFixture& f) { f.set_str("stt.frontend.type", "fbank"); },
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"frontend window", none, [](GgufFixture& f) { f.set_str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"frontend normalisation", none,
         [](GgufFixture& f) { f.set_str("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {"huge transform", none, [](GgufFixture& f) { f.set_u32("stt.frontend.n_fft", 1u << 30); },
         "parakeet: frontend n_fft 1073741824 is outside 2..8192"},
        {"prompt activation", [](ParakeetFixture& x) { x.num_prompts = 2; },
         [](GgufFixture& f) { f.set_str("stt.parakeet.prompt.activation", "tanh"); },
         "parakeet: unsupported prompt activation \"tanh\" (only \"relu\" is implemented)"},
        {"prompt index out of range", [](ParakeetFixture& x) { x.num_prompts = 2; },
         [](GgufFixture& f) {
             // Two prompts allow the indices 0 and 1, so 2 is the first value out of range. The
             // list still has two entries to match the two locales; otherwise the length check
             // would be the one to answer.
             f.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2});
         },
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"prompt dictionary lengths", [](ParakeetFixture& x) { x.num_prompts = 2; },
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0}); },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {"prompt without locales", [](ParakeetFixture& x) { x.num_prompts = 2; },
         [](GgufFixture& f) { f.remove("stt.parakeet.prompt.dictionary.locales"); },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt auto id", [](ParakeetFixture& x) { x.num_prompts = 2; },
         [](GgufFixture& f) { f.set_u32("stt.parakeet.prompt.auto_id", 2); },
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        {"speaker kernel on layer 1", [](ParakeetFixture& x) { x.speaker_kernels = true; },
         [](GgufFixture& f) { f.set_i32_array("stt.parakeet.encoder.spk_kernel_layers", {1}); },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"speaker kernel type", [](ParakeetFixture& x) { x.speaker_kernels = true; },
         [](GgufFixture& f) { f.set_str("stt.parakeet.encoder.spk_kernel_type", "conv"); },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"subsampling width of the other style", none,
         [](GgufFixture& f) { f.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited"); },
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=24, got 16"},
        {"missing ctc head",
         [](ParakeetFixture& x) {
             // Selecting the ctc head while omitting its weight leaves a file whose keys are in
             // order but whose tensor is absent.
             x.head = "ctc";
             x.omit = {"head.ctc.weight"};
         },
         [](GgufFixture&) {}, "parakeet: missing tensor \"head.ctc.weight\""},
        {"ctc head of one class",
         [](ParakeetFixture& x) {
             // The fixture's weight is omitted so that the mutation can add one under the same
             // name.
             x.head = "ctc";
             x.omit = {"head.ctc.weight"};
         },
         [](GgufFixture& f) {
             // One class by the width of 32. The fixture's bias is left as it is, so the expected
             // message also shows that the class count is judged from the weight.
             f.add_f32("head.ctc.weight", {1, 32, 1}, std::vector<float>(32, 0.0f));
         },
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"missing lstm layer", [](ParakeetFixture& x) { x.omit = {"pred.lstm.1.Wh"}; }, [](GgufFixture&) {},
         "parakeet: missing tensor \"pred.lstm.1.Wh\""},
        {"f16 norm", [](ParakeetFixture& x) { x.omit = {"enc.blocks.1.norm_out.weight"}; },
         [](GgufFixture& f) {
             // Name, shape and values are acceptable and the type alone is wrong, since norm
             // weights have to be stored as F32.
             f.add_f16("enc.blocks.1.norm_out.weight", {32}, std::vector<float>(32, 1.0f));
         },
         "parakeet: tensor \"enc.blocks.1.norm_out.weight\" type mismatch: expected one of {f32}, got f16"},
    };
    TempDir dir;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps the changes apart. The order matters: config has to
        // precede fill to influence it, and mutate has to follow fill to override what it wrote.
        ParakeetFixture fx;
        c.config(fx);
        GgufFixture f;
        fx.fill(f);
        c.mutate(f);
        const std::string path = f.write(dir.file("bad.gguf"));
        // The capture starts after the file is written and covers just the load.
        LogCapture log;
        // Starting from null means the check below fails if a refused load hands back a model.
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.has(c.message, 3)) << log.joined();
        // Reached with a model only when an expectation above has already failed; the model is
        // then released so that the remaining rows run without a leak.
        if (model != nullptr) transcribe_model_free(model);
    }
}

// The family's session_init accepts a base-class pointer, so it has to recognise a model that is
// not its own before using it as one.
TEST(ParakeetModel, SessionsBelongToTheirFamily) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "s.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // A bare base object, not a Parakeet model. It must be rejected as an invalid argument, and
    // the output pointer must stay null.
    transcribe_model other;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe::parakeet::session_init(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    // Null parameters are accepted for a model of the right family. This call opens another
    // session on a model for which the engine already has its own.
    EXPECT_EQ(transcribe::parakeet::session_init(e.model, nullptr, &s), TRANSCRIBE_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->model, e.model);
    // Released here by hand, while the engine and the model that the session points to are still
    // alive.
    delete s;
}

// Whatever the file's order and type, and whether the matrices are copied
// for batched products, each layer's q, k and v end up side by side, joined
// into one matrix over their memory (and their biases into one vector).
TEST(ParakeetModel, EveryLayerJoinsItsAttentionProjections) {
    // One storage layout: the type of the matrices and whether the attention projections have
    // biases. The types cover both matrices used as loaded and matrices that are replaced by
    // copies.
    struct Row {
        const char* label;
        ggml_type type;
        bool biased;
    };
    const Row rows[] = {
        {"F32 with biases, each after its matrix in the file", GGML_TYPE_F32, true},
        {"F16 without biases", GGML_TYPE_F16, false},
        {"Q8_0, copied on the CPU", GGML_TYPE_Q8_0, true},
        {"Q5_1, copied", GGML_TYPE_Q5_1, true},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ParakeetFixture fx;
        fx.matrix_type = r.type;
        fx.use_bias = r.biased;
        ParakeetEngine e(fx.write(dir, "joined.gguf"));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        // Checked first because an empty layer list would let the loop below pass without testing
        // anything.
        ASSERT_EQ(e.m().weights.layers.size(), static_cast<size_t>(fx.n_layers));
        for (const auto& l : e.m().weights.layers) {
            const auto& w = l.w;
            ASSERT_NE(w.qkv_w, nullptr);
            // The joined matrix has q's type after loading, which for a copied matrix is the type
            // of the copy and need not be the type in the file.
            EXPECT_EQ(w.qkv_w->type, w.q_w->type);
            EXPECT_EQ(w.qkv_w->ne[0], fx.d_model);
            // Each projection adds d_model rows of output and the input width is unchanged, so a
            // width of 32 gives a joined matrix of 32 by 96.
            EXPECT_EQ(w.qkv_w->ne[1], 3 * fx.d_model);
            // Equal addresses show that the joined matrix is laid over q's memory, with q first,
            // and is not a further copy of the weights.
            EXPECT_EQ(w.qkv_w->data, w.q_w->data);
            // The joined bias must exist exactly when the file has biases; a null pointer is the
            // normal state for a model without them.
            ASSERT_EQ(w.qkv_b != nullptr, r.biased);
            if (r.biased) {
                EXPECT_EQ(w.qkv_b->data, w.q_b->data);
            }
        }
    }
}

// Q5_1 encoder matrices lack a batched CPU product: the load replaces them by
// Q8_0 copies and frees the originals, so the model keeps the file's weights
// less those originals, plus the copies.
TEST(ParakeetModel, CopiedEncoderMatricesFreeTheirOriginals) {
    TempDir dir;
    ParakeetFixture fx;
    fx.matrix_type = GGML_TYPE_Q5_1;
    // Prompts and speaker kernels are turned on so that the optional slots are filled and take
    // part in the counts below.
    fx.num_prompts = 3;
    fx.speaker_kernels = true;
    fx.background_kernel = true;
    const std::string path = fx.write(dir, "q5_1.gguf");
    // The capture covers both loads in this test. The single message expected further down
    // therefore also shows that the load with copies switched off did not report any.
    LogCapture log;
    ParakeetEngine copied(path);
    ASSERT_EQ(copied.load_status, TRANSCRIBE_OK);
    // Optional delays the construction until the environment variable is set and lets the engine
    // outlive that scope.
    std::optional<ParakeetEngine> plain;
    {
        // The variable matters during the load, and the scope ends right after it, so later code
        // runs with the previous environment.
        transcribe_test::ScopedEnv no_copies("TRANSCRIBE_NO_BATCHED_COPIES", "1");
        plain.emplace(path);
    }
    ASSERT_EQ(plain->load_status, TRANSCRIBE_OK);
    transcribe::parakeet::ParakeetModel& m = copied.m();
    transcribe::parakeet::ParakeetModel& p = plain->m();
    ASSERT_NE(m.requant_buffer, nullptr);
    EXPECT_EQ(p.requant_buffer, nullptr);

    // The fixture writes the layers' and speaker kernels' matrices as Q5_1,
    // the subsampling output and the prompt projection as F32.
    size_t freed = 0, copies = 0, kept_f32 = 0;
    // A slot is the address of a pointer inside the weights, because the load swaps a matrix by
    // redirecting that pointer to its copy.
    for (ggml_tensor** slot : transcribe::parakeet::batched_product_slots(m.weights)) {
        // A slot for a matrix that this model does not have is null.
        if (*slot == nullptr) continue;
        // A copy carries its original's name, so looking the name up in the file's context gives
        // the tensor as it was described in the file, even after the slot has moved on.
        const ggml_tensor* original = ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot));
        ASSERT_NE(original, nullptr);
        // F32 matrices need no copy: the slot still points to the original, and its data must not
        // have been freed.
        if (original->type == GGML_TYPE_F32) {
            ++kept_f32;
            EXPECT_EQ(*slot, original) << "F32 has a batched product: " << ggml_get_name(original);
            EXPECT_NE(original->data, nullptr);
            continue;
        }
        ++copies;
        EXPECT_EQ(original->type, GGML_TYPE_Q5_1) << ggml_get_name(original);
        EXPECT_EQ((*slot)->type, transcribe::batched_copy_type(0)) << ggml_get_name(*slot);
        // Freeing drops the data but keeps the tensor's description. That is why the size can
        // still be computed from type and shape on the next line.
        EXPECT_EQ(original->data, nullptr) << "freed after copying: " << ggml_get_name(original);
        freed += ggml_nbytes(original);
    }
    // Nine matrices a layer and four speaker-kernel matrices; the subsampling
    // output and the two prompt matrices.
    EXPECT_EQ(copies, 9u * 2 + 4);
    EXPECT_EQ(kept_f32, 3u);
    EXPECT_EQ(log.count_containing(std::string("parakeet: requantised 22 weights (22 slots) to ") +
                                   ggml_type_name(transcribe::batched_copy_type(0))),
              1)
        << log.joined();
    // Weights that keep the file's type are still loaded where they were.
    EXPECT_NE(m.weights.layers[0].w.pw1_w->data, nullptr);
    // This weight is not among the copied ones, so its type must agree with the model loaded
    // without copies.
    EXPECT_EQ(m.weights.layers[0].w.pw1_w->type, p.weights.layers[0].w.pw1_w->type);

    // The first buffer is the one left after the originals were dropped; the second, from the load
    // without copies, still holds everything.
    const size_t kept = ggml_backend_buffer_get_size(m.weight_buffer);
    const size_t whole = ggml_backend_buffer_get_size(p.weight_buffer);
    // The two bounds enclose the saving. The full buffer must exceed the reduced one by at least
    // the bytes of the 22 originals, and by less than those bytes plus 4096 for each copy and one
    // more, 23 * 4096 = 94208 bytes, which leaves room for padding between tensors.
    EXPECT_GE(whole, kept + freed) << "the originals no longer take room in the weights' buffer";
    EXPECT_LT(whole, kept + freed + 4096 * (copies + 1)) << "beyond the originals only alignment differs";

    // Both models transcribe.
    const std::vector<float> audio = engine_test::test_audio(16000);
    // A run uses the matrices through their slots, so a slot still pointing to freed data would
    // show up here in the copied model.
    EXPECT_EQ(copied.run(audio), TRANSCRIBE_OK);
    EXPECT_EQ(plain->run(audio), TRANSCRIBE_OK);
}

}  // namespace
