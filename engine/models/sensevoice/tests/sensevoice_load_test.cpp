// Loading SenseVoice model files: what a good file gives (capabilities,
// front end with the file's CMVN tables, language query ids) and the exact
// refusal of every damaged one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/sensevoice/sensevoice_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/model_file.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/sensevoice_fixture.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using engine_test::SenseVoiceFixtureConfig;
using engine_test::SenseVoiceTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

using engine_test::load_model_file;

// Writes small SenseVoice model files into a temporary directory, loads them and compares the
// model that comes back with the settings the file was made from. A fixture config goes to
// write_sensevoice_fixture, its path to load_model_file, and the model returned through the
// out-pointer is cast to SenseVoiceModel so that weights and front end can be looked at. Damaged
// variants go through one table of edits and expected messages. Two tests need no file: they call
// the query-id lookup and the weight builder directly on default or hand-set hparams. Where a test
// opens a session, it frees it before the model.
const char* const kEnc = "stt.sensevoice.encoder.";

// Joins the prefix and the last part of a key, so enc("d_model") is
// "stt.sensevoice.encoder.d_model". Front-end and special-token keys lie outside this prefix and
// are written out in full.
std::string enc(const char* key) {
    return std::string(kEnc) + key;
}

TEST(SenseVoiceLoad, GoodFileGivesModelFrontEndAndSession) {
    TempDir dir;
    SenseVoiceFixtureConfig c;
    transcribe_model* model = nullptr;
    // ASSERT leaves the test at once on failure, which matters here because the lines below
    // dereference the model.
    ASSERT_EQ(load_model_file(engine_test::write_sensevoice_fixture(dir, "m.gguf", c), &model),
              TRANSCRIBE_OK);
    ASSERT_NE(model, nullptr);
    // Compares addresses, not contents: session_init refuses a model whose arch points to a
    // different ArchOps object, as a later test shows.
    EXPECT_EQ(model->arch, &transcribe::families::sensevoice);
    EXPECT_EQ(model->variant, "sensevoice-small");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.max_audio_ms, 30000);
    EXPECT_EQ(model->caps.translate, 0);
    // The whole mask is compared, so an extra feature bit fails the test just as a missing one
    // does.
    EXPECT_EQ(model->features, uint64_t{TRANSCRIBE_FEATURE_ITN | 0x08});

    // static_cast does no check at run time; the cast is right only because this file was loaded
    // as a SenseVoice model.
    const auto& m = *static_cast<const transcribe::sensevoice::SenseVoiceModel*>(model);
    EXPECT_EQ(m.hparams.vocab_size, SenseVoiceTokens::kVocab);
    // The fixture has two blocks, as the n_blocks=2 in the refusal messages below shows. The first
    // is stored apart under enc.encoders0, so this vector holds 2 - 1 = 1 layer.
    EXPECT_EQ(m.weights.encoders.size(), 1u);
    EXPECT_EQ(m.weights.tp_encoders.size(), 1u);
    ASSERT_NE(m.frontend, nullptr);
    const transcribe::FbankFrontendConfig& fc = m.frontend->config();
    // This is the width after stacking: 8 mel bins times lfr_m 3 gives 24, which must equal the
    // encoder's d_input.
    EXPECT_EQ(fc.feature_dim, 24);
    EXPECT_EQ(fc.lfr_m, 3);
    EXPECT_EQ(fc.lfr_n, 2);
    EXPECT_TRUE(fc.upscale_samples);
    EXPECT_TRUE(fc.apply_cmvn);
    // The tables are the file's, read back from the loaded tensors.
    std::vector<float> shift;
    ASSERT_TRUE(transcribe::read_tensor_f32(m.weights.cmvn_shift, shift));
    EXPECT_EQ(fc.cmvn_shift, shift);
    ASSERT_EQ(fc.cmvn_scale.size(), 24u);
    // Catches a loader that reads the shift tensor into both tables, which the size check alone
    // would let through.
    EXPECT_NE(fc.cmvn_scale, shift);

    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// K-quant matrices of the layers and the head, whose products all run over
// every frame, are multiplied through copies that replace them; a first
// layer whose rows are not whole super-blocks keeps its F32 matrices.
TEST(SenseVoiceLoad, QuantisedMatricesRunOnCopies) {
    // Q5_K matrices take the integer product where the CPU has it; the
    // copies are seen without it.
    const transcribe_test::ScopedEnv copies_only("TRANSCRIBE_NO_INTEGER_PRODUCTS", "1");
    TempDir dir;
    SenseVoiceFixtureConfig c;
    // K-quant super-blocks hold 256 values, and a row must be a whole number of them. Rows 256
    // wide can be quantised, while the first layer's 24-wide input rows cannot and stay F32.
    c.d_model = c.d_ff = 256;
    c.matrix_type = GGML_TYPE_Q5_K;
    const std::string path = engine_test::write_sensevoice_fixture(dir, "q5k.gguf", c);
    transcribe_model* copied = nullptr;
    transcribe_model* plain = nullptr;
    LogCapture log;
    ASSERT_EQ(load_model_file(path, &copied), TRANSCRIBE_OK);
    {
        // The inner scope limits this setting to the second load; the first model has already been
        // loaded with copying on.
        transcribe_test::ScopedEnv no_copies("TRANSCRIBE_NO_BATCHED_COPIES", "1");
        ASSERT_EQ(load_model_file(path, &plain), TRANSCRIBE_OK);
    }
    auto& m = *static_cast<transcribe::sensevoice::SenseVoiceModel*>(copied);
    ASSERT_NE(m.requant_buffer, nullptr);
    // The same file without copies must leave the buffer null, so a non-null buffer marks a model
    // that runs on copies.
    EXPECT_EQ(static_cast<transcribe::sensevoice::SenseVoiceModel*>(plain)->requant_buffer, nullptr);

    size_t copies = 0, kept_f32 = 0;
    // Each slot is the address of a tensor pointer inside the weights, which loading may have
    // redirected to a copy. The file's own tensor is found by the slot's name, so a copy has to
    // keep its original's name.
    for (ggml_tensor** slot : transcribe::sensevoice::batched_product_slots(m.weights)) {
        const ggml_tensor* original = ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot));
        ASSERT_NE(original, nullptr);
        if (original->type == GGML_TYPE_F32) {
            ++kept_f32;
            // A kept matrix must still be the file's own tensor, not an F32 copy of it.
            EXPECT_EQ(*slot, original) << ggml_get_name(original);
            continue;
        }
        ++copies;
        EXPECT_EQ(original->type, GGML_TYPE_Q5_K) << ggml_get_name(original);
        EXPECT_EQ((*slot)->type, transcribe::batched_copy_type(0)) << ggml_get_name(*slot);
        // The original's metadata stays in weight_ctx after its data is gone, so type and name can
        // still be read here but its values cannot.
        EXPECT_EQ(original->data, nullptr) << "freed after copying: " << ggml_get_name(original);
    }
    // The first layer's queries, keys and values read 24 input features; its
    // output and feed-forward, the second and the time-pooling layer's four
    // and the head are copied.
    EXPECT_EQ(kept_f32, 1u);
    // The first layer gives 3 (output and two feed-forward matrices), the second layer and the
    // time-pooling layer 4 each, the head 1: 12 in all, the number in the log line below. The one
    // kept matrix holds the first layer's queries, keys and values together.
    EXPECT_EQ(copies, 3u + 4 + 4 + 1);
    // The capture spans both loads, so a count of one also shows that the load with copies
    // switched off logged no requantising.
    EXPECT_EQ(log.count_containing(std::string("sensevoice: requantised 12 weights (12 slots) to ") +
                                   ggml_type_name(transcribe::batched_copy_type(0))),
              1)
        << log.joined();

    // Both models transcribe.
    const std::vector<float> audio = engine_test::uniform_noise(16000, 1, 0.3f);
    for (transcribe_model* model : {copied, plain}) {
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
                  TRANSCRIBE_OK);
        transcribe_session_free(session);
    }
    transcribe_model_free(copied);
    transcribe_model_free(plain);
}

// Codes are matched exactly: "EN" and "en-US" are not folded to "en". Unknown, empty and null
// codes all give lang_auto. The ids are distinct and out of sequence, so two swapped fields or an
// id computed from a position would show.
TEST(SenseVoiceLoad, LanguageQueryIds) {
    transcribe::sensevoice::SenseVoiceHParams hp;
    hp.lang_auto = 0;
    hp.lang_zh = 3;
    hp.lang_en = 4;
    hp.lang_yue = 7;
    hp.lang_ja = 11;
    hp.lang_ko = 12;
    hp.lang_nospeech = 13;
    const std::pair<const char*, int32_t> cases[] = {
        {"zh", 3},   {"en", 4}, {"yue", 7},   {"ja", 11}, {"ko", 12}, {"nospeech", 13},
        {"auto", 0}, {"", 0},   {nullptr, 0}, {"de", 0},  {"EN", 0},  {"en-US", 0},
    };
    for (const auto& [code, id] : cases)
        EXPECT_EQ(transcribe::sensevoice::language_query_id(hp, code), id) << (code ? code : "(null)");
}

// Zero tp_blocks is a valid count and leaves the vector empty, unlike n_blocks, where even 1 is
// refused because the encoder needs the first layer and at least one more.
TEST(SenseVoiceLoad, NoSecondStackIsAccepted) {
    TempDir dir;
    SenseVoiceFixtureConfig c;
    c.tp_blocks = 0;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load_model_file(engine_test::write_sensevoice_fixture(dir, "m.gguf", c), &model),
              TRANSCRIBE_OK);
    EXPECT_TRUE(
        static_cast<const transcribe::sensevoice::SenseVoiceModel*>(model)->weights.tp_encoders.empty());
    transcribe_model_free(model);
}

TEST(SenseVoiceLoad, SessionForAnotherFamilyIsRefused) {
    TempDir dir;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load_model_file(engine_test::write_sensevoice_fixture(dir, "m.gguf", {}), &model),
              TRANSCRIBE_OK);
    // An empty ArchOps is enough, since the refusal depends on which object the model points to.
    // The real pointer is saved so that it can be put back.
    transcribe::ArchOps other{};
    const transcribe::ArchOps* real = model->arch;
    model->arch = &other;
    transcribe_session* s = nullptr;
    // EXPECT, not ASSERT: a failure here must not leave the test before the real arch is restored
    // and the model freed.
    EXPECT_EQ(transcribe::sensevoice::session_init(model, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    // Has to come before the free, so that the model is released under the arch it was loaded with
    // and not through the empty table.
    model->arch = real;
    transcribe_model_free(model);
}

using BadFile = engine_test::DamagedFile<SenseVoiceFixtureConfig>;

TEST(SenseVoiceLoad, EveryCheckAnswersItsMessage) {
    // These point to helpers that return an edit, so u32(enc("n_heads"), 0) in the table is a
    // function still to be applied to a fixture, not a change made now.
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    // The message prints every value of the failed check, so each case spells out the fixture's
    // good ones (2, 1, 16, 24, 4, 32, 5) with a single value changed.
    const std::string invalid = "sensevoice: encoder hparams invalid (n_blocks=";
    // One check covers all these values, so the message ends this way whichever of them is wrong.
    const std::string odd = " — kernel must be positive and odd)";
    // A case holds a name, a change to the config, an edit of the file's keys and the expected
    // message; null means no change of that kind. Unsigned values above INT32_MAX turn negative
    // when stored as int32: 0x80000000 prints as -2147483648 and 0xFFFFFFFF as -1. With 16 query
    // rows the last valid id is 15. Kernel 7 is odd and passes the first check, and only the
    // tensor's 5 refuses it. A billion blocks stop at the first absent layer.
    const std::vector<BadFile> cases = {
        {"missing key", nullptr, [](GgufFixture& f) { f.remove("stt.sensevoice.encoder.sanm_shift"); },
         "sensevoice: required KV \"stt.sensevoice.encoder.sanm_shift\" missing or wrong type"},
        {"mistyped key", nullptr, str(enc("d_model"), "16"),
         "sensevoice: required KV \"stt.sensevoice.encoder.d_model\" missing or wrong type"},
        {"mistyped optional", nullptr, u32(enc("normalize_before"), 1),
         "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
        {"n_blocks 1", nullptr, u32(enc("n_blocks"), 1),
         invalid + "1 tp_blocks=1 d_model=16 d_input=24 n_heads=4 d_ff=32 kernel=5" + odd},
        {"even kernel", nullptr, u32(enc("kernel_size"), 4),
         invalid + "2 tp_blocks=1 d_model=16 d_input=24 n_heads=4 d_ff=32 kernel=4" + odd},
        {"zero heads", nullptr, u32(enc("n_heads"), 0),
         invalid + "2 tp_blocks=1 d_model=16 d_input=24 n_heads=0 d_ff=32 kernel=5" + odd},
        {"tp_blocks above INT32_MAX", nullptr, u32(enc("tp_blocks"), 0x80000000u),
         invalid + "2 tp_blocks=-2147483648 d_model=16 d_input=24 n_heads=4 d_ff=32 kernel=5" + odd},
        {"heads do not divide", nullptr, u32(enc("n_heads"), 3),
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero hop", nullptr, u32("stt.frontend.hop_length", 0),
         "sensevoice: frontend dimensions must be positive"},
        {"zero n_fft", nullptr, u32("stt.frontend.n_fft", 0),
         "sensevoice: frontend dimensions must be positive"},
        {"d_input 24 for 80 x 7", nullptr,
         [](GgufFixture& f) {
             // Both factors change while d_input stays 24, so the product 80 × 7 = 560 no longer
             // matches it. The fixture's own 8 × 3 does.
             f.set_u32("stt.frontend.num_mels", 80);
             f.set_u32("stt.frontend.lfr_m", 7);
         },
         "sensevoice: encoder d_input (24) must equal num_mels (80) × lfr_m (7) = 560"},
        {"attention", nullptr, str(enc("attention_type"), "abs"),
         "sensevoice: unsupported attention type \"abs\" (only \"sanm\" is implemented)"},
        {"front-end type", nullptr, str("stt.frontend.type", "mel"),
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window hann", nullptr, str("stt.frontend.window", "hann"),
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalize", nullptr, str("stt.frontend.normalize", "global"),
         "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"fbank style", nullptr, str("stt.frontend.fbank_style", "librosa"),
         "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
        {"frame beyond the front end's reach", nullptr, u32("stt.frontend.win_length", 0x10000000u),
         "sensevoice: frontend frame (win_length=268435456 hop_length=160) exceeds 65536 samples"},
        {"language query past the table", nullptr, u32("stt.sensevoice.special.lang_en", 16),
         "sensevoice: query id lang_en=16 is outside the 16 query rows"},
        {"normalisation query above INT32_MAX", nullptr, u32("stt.sensevoice.special.woitn", 0xFFFFFFFFu),
         "sensevoice: query id woitn=-1 is outside the 16 query rows"},
        {"missing layer tensor",
         [](SenseVoiceFixtureConfig& c) { c.omit = {"enc.encoders.0.attn.fsmn.weight"}; }, nullptr,
         "sensevoice: missing tensor \"enc.encoders.0.attn.fsmn.weight\""},
        {"missing head", [](SenseVoiceFixtureConfig& c) { c.omit = {"ctc.head.bias"}; }, nullptr,
         "sensevoice: missing tensor \"ctc.head.bias\""},
        {"kernel other than the memory's", nullptr, u32(enc("kernel_size"), 7),
         "sensevoice: tensor \"enc.encoders0.0.attn.fsmn.weight\" shape mismatch: expected ne[0]=7, got 5"},
        {"more layers than the file holds", nullptr, u32(enc("n_blocks"), 1000000000),
         "sensevoice: missing tensor \"enc.encoders.1.norm_attn.weight\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_sensevoice_fixture, cases);
}

// The default hparams have vocab_size 0, the state before a tokenizer is read. The first call has
// that fault too yet answers INVALID_ARG, so the null context is checked before the vocabulary.
TEST(SenseVoiceLoad, WeightsBeforeTheTokenizerAreRefused) {
    transcribe::sensevoice::SenseVoiceHParams hp;
    transcribe::sensevoice::SenseVoiceWeights w;
    transcribe::TensorTable none(nullptr, "sensevoice");
    EXPECT_EQ(transcribe::sensevoice::build_sensevoice_weights(none, hp, w), TRANSCRIBE_ERR_INVALID_ARG);
    ggml_init_params p{};
    p.mem_size = 1 << 16;
    // With no_alloc the context holds tensor metadata only, and this one stays empty, so 64 KiB is
    // plenty. The vocabulary check must answer before any tensor is looked up, or the message
    // would name a missing tensor.
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    LogCapture log;
    transcribe::TensorTable table(ctx, "sensevoice");
    EXPECT_EQ(transcribe::sensevoice::build_sensevoice_weights(table, hp, w), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)", 3));
    // The table was built on this context, so the context is freed only after the table's last
    // use.
    ggml_free(ctx);
    EXPECT_EQ(transcribe::sensevoice::read_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARG);
}

}  // namespace
