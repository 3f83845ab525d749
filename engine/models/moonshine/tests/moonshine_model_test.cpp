// Loading moonshine models: the parameter checks with their messages, the
// weight table, the capability block, and sessions with their caches and
// attention choices.
#include "engine/models/moonshine/moonshine_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/backend.h"
#include "engine/models/moonshine/moonshine_run.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/scoped_env.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using engine_test::MoonshineFixtureConfig;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Writes small GGUF models to a temporary directory, loads them through the public C API and
// compares status, log lines and fields with fixed expectations. In the two table tests a row's
// change runs twice, on a throwaway fixture with the config and then on the filled fixture, so one
// callback can alter either tensors or keys. The session tests load an unchanged model and read
// the cache and attention flags straight from the family's session type. load clears the out
// pointer first, so a null model after a refusal means that the loader stored nothing there.
transcribe_status load(const std::string& path, transcribe_model** out) {
    *out = nullptr;
    return transcribe_model_load_file(path.c_str(), nullptr, out);
}

// One refused model. change receives both the fixture and the config, and a row uses whichever of
// the two its fault lives in: keys are edited on the fixture, tensors through the config.
struct Edit {
    const char* label;
    std::function<void(GgufFixture&, MoonshineFixtureConfig&)> change;
    std::string message;  // exact log line; empty: only the status is checked
};

// Writes the array through the gguf API itself, with the element type fixed to u32, so that a test
// can store a channel list that is unsigned. The last argument counts elements, not bytes.
void u32_array(GgufFixture& f, const char* key, const std::vector<uint32_t>& v) {
    gguf_set_arr_data(f.context(), key, GGUF_TYPE_UINT32, v.data(), v.size());
}

// Starts each row from a model that would load and spoils one thing, so the expected message can
// be tied to that fault.
TEST(MoonshineModel, ParameterChecksRefuseWithTheirMessages) {
    // The numbers in the messages that a row does not set itself come from the fixture's defaults:
    // width 32, vocabulary 40, 2 encoder layers, kernel sizes 15, 5, 3 and strides 8, 3, 2. A
    // change to those defaults has to be carried into these strings.
    const Edit edits[] = {
        {"no encoder layers", [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.encoder.n_layers", 0); },
         "moonshine: encoder hparams must be positive"},
        {"encoder heads do not divide the width",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.encoder.n_heads", 3); },
         "moonshine: enc d_model (32) not divisible by n_heads (3)"},
        {"empty vocabulary", [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder.vocab_size", 0); },
         "moonshine: decoder hparams must be positive"},
        {"no positions",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder.max_position_embeddings", 0); },
         "moonshine: decoder hparams must be positive"},
        {"decoder heads do not divide the width",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder.n_heads", 5); },
         "moonshine: dec d_model (32) not divisible by n_heads (5)"},
        {"widths differ", [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder.d_model", 64); },
         "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
        {"encoder activation",
         [](GgufFixture& f, auto&) { f.set_str("stt.moonshine.encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation",
         [](GgufFixture& f, auto&) { f.set_str("stt.moonshine.decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied embeddings",
         [](GgufFixture& f, auto&) { f.set_bool("stt.moonshine.decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
         "tensor)"},
        {"attention bias", [](GgufFixture& f, auto&) { f.set_bool("stt.moonshine.attention_bias", true); },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary factor 0",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine.partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine.partial_rotary_factor", 1.5f); },
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [](GgufFixture& f, auto&) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [](GgufFixture& f, auto&) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two channel entries",
         [](GgufFixture& f, auto&) {
             // Two entries are one short of the three convolutions; kernel sizes and strides keep
             // their three, which is why the message counts 2, 3 and 3.
             f.set_i32_array("stt.moonshine.conv_stem.channels", {32, 64});
         },
         "moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
        {"channels [d, 2d, 2d]",
         [](GgufFixture& f, auto&) {
             // The length is right here but the last entry, 64, does not lead back to the encoder
             // width of 32. {32, 64, 32} and {32, 32, 32} both load in the accepted variants.
             f.set_i32_array("stt.moonshine.conv_stem.channels", {32, 64, 64});
         },
         "moonshine: conv stem channels [32, 64, 64] disagree with enc_d_model=32"},
        {"two norm groups",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"token id 2^31", [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.bos_token_id", 0x80000000u); },
         "moonshine: special token IDs must be set"},
        {"end token outside the vocabulary",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.eos_token_id", 40); },
         "moonshine: eos_token_id=40 is outside the vocabulary of 40 tokens"},
        {"start token outside the vocabulary",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder_start_token_id", 1000); },
         "moonshine: decoder_start_token_id=1000 is outside the vocabulary of 40 tokens"},
        {"stride 0",
         [](GgufFixture& f, auto&) {
             // The message prints the whole kernel and stride lists but just the middle channel,
             // which stays at the fixture's 64.
             f.set_i32_array("stt.moonshine.conv_stem.strides", {8, 0, 2});
         },
         "moonshine: conv stem kernel sizes, strides and channels must be at least 1 (kernel_sizes=[15, 5, 3], "
         "strides=[8, 0, 2], channels[1]=64)"},
        {"kernel size 0",
         [](GgufFixture& f, auto&) {
             f.set_i32_array("stt.moonshine.conv_stem.kernel_sizes", {0, 5, 3});
         },
         "moonshine: conv stem kernel sizes, strides and channels must be at least 1 (kernel_sizes=[0, 5, 3], "
         "strides=[8, 3, 2], channels[1]=64)"},
        {"more layers than the graphs hold",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.decoder.n_layers", 65); },
         "moonshine: 2 encoder and 65 decoder layers; at most 64 each are supported"},
        {"missing layer count", [](GgufFixture& f, auto&) { f.remove("stt.moonshine.encoder.n_layers"); },
         "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        {"token id of another type",
         [](GgufFixture& f, auto&) { f.set_i32("stt.moonshine.eos_token_id", 2); },
         "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        {"padding of another type",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine.pad_head_dim_to_multiple_of", 64.0f); },
         "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
        {"rope base of another type",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine.rope_theta", 10000); },
         "moonshine: KV stt.moonshine.rope_theta has wrong type"},
        {"missing channels", [](GgufFixture& f, auto&) { f.remove("stt.moonshine.conv_stem.channels"); },
         "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        {"channels as a scalar",
         [](GgufFixture& f, auto&) {
             // The key changes from an array to a scalar, so the array entry is taken out before
             // the same name is written again. The value 32 is a valid width; the refusal is about
             // the shape of the entry.
             f.remove("stt.moonshine.conv_stem.channels");
             f.set_u32("stt.moonshine.conv_stem.channels", 32);
         },
         "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
        {"channels as floats",
         [](GgufFixture& f, auto&) {
             // The numbers are those of a valid stem, so nothing but the element type can be
             // refused. The 6 in the message is gguf's type number for 32-bit floats.
             f.set_f32_array("stt.moonshine.conv_stem.channels", {32.0f, 64.0f, 32.0f});
         },
         "moonshine: KV stt.moonshine.conv_stem.channels array element type is not u32/i32 (got 6)"},
        {"a missing tensor", [](GgufFixture&, auto& c) { c.omit.insert("dec.blocks.1.ffn.fc2.bias"); }, ""},
        {"the gated feed-forward at single width",
         [](GgufFixture&, auto& c) {
             // The override goes through the config, so the fixture writes the tensor under its
             // usual name with this shape. Rows with an empty message, such as this one, still
             // have to log some line that mentions moonshine.
             c.shape_override["dec.blocks.0.ffn.fc1.weight"] = {32, 48};
         },
         ""},
        {"a bfloat16 convolution",
         [](GgufFixture&, auto& c) { c.type_override["enc.conv.1.weight"] = GGML_TYPE_BF16; }, ""},
        {"a half-precision norm",
         [](GgufFixture&, auto& c) { c.type_override["enc.conv.norm.weight"] = GGML_TYPE_F16; }, ""},
    };
    // One directory serves all rows, and bad.gguf is written anew for each.
    TempDir dir;
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        // Made fresh in each round, so an omitted tensor or an override from one row cannot leak
        // into the next.
        MoonshineFixtureConfig config;
        // f is never written to disk. It gives the first pass something to edit, so that changes
        // to the config are in place before the fill reads it; key edits made on f are dropped
        // with it.
        GgufFixture f;
        e.change(f, config);  // tensor edits act through the config
        GgufFixture g;
        engine_test::fill_moonshine_fixture(g, config);
        // A removed key shows why this second pass must follow the fill: before it there would be
        // no key to remove. Config edits repeat here without effect, as the fixture is already
        // filled.
        e.change(g, config);  // key edits act after the fill
        const std::string path = g.write(dir.file("bad.gguf"));
        // Opened after the file is written and just before the load, one per row, so a line from
        // an earlier row cannot satisfy the check.
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(path, &model), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        if (!e.message.empty()) {
            EXPECT_TRUE(log.has(e.message, 3)) << log.joined();
        }
        // This is the whole log check for rows without a message: the refusal may be worded freely
        // but must not be silent.
        EXPECT_GE(log.count_containing("moonshine"), 1) << log.joined();
    }
}

// Counterpart to the refusals: settings that differ from the plain fixture and must still load,
// with the same capability values in each case.
TEST(MoonshineModel, AcceptedVariantsLoadWithTheirCapabilities) {
    struct Variant {
        const char* label;
        std::function<void(GgufFixture&, MoonshineFixtureConfig&)> change;
    };
    const Variant variants[] = {
        {"as written", [](GgufFixture&, auto&) {}},
        {"key and value head counts that differ",
         [](GgufFixture& f, auto&) {
             // Just the two keys change; the tensors stay as the fixture wrote them, and the load
             // must accept the pair.
             f.set_u32("stt.moonshine.encoder.n_kv_heads", 1);
             f.set_u32("stt.moonshine.decoder.n_kv_heads", 1);
         }},
        {"channels [d, d, d]",
         [](GgufFixture&, auto& c) {
             // Set through the config and not the key, so the fixture is filled with these
             // channels from the start.
             c.channels = {32, 32, 32};
         }},
        {"channels as u32",
         [](GgufFixture& f, auto&) {
             // The same numbers are refused as floats in the test above; as u32 they must pass,
             // like the i32 form.
             u32_array(f, "stt.moonshine.conv_stem.channels", {32, 64, 32});
         }},
        {"quantised matrices",
         [](GgufFixture&, auto& c) {
             // Q8_0 packs 32 values into a block, so a row of 64 is two blocks and the model width
             // of 32 is one.
             c.matrix_type = GGML_TYPE_Q8_0;
             c.dec_ffn_dim = 64;  // rows of whole quantisation blocks
         }},
    };
    TempDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.label);
        MoonshineFixtureConfig config;
        // Takes the first pass of the change, as f does in the refusal test, and is then dropped.
        GgufFixture probe;
        v.change(probe, config);
        GgufFixture f;
        engine_test::fill_moonshine_fixture(f, config);
        v.change(f, config);
        const std::string path = f.write(dir.file("good.gguf"));
        transcribe_model* model = nullptr;
        ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
        // Compared by address: the model must point at the moonshine family's own table.
        EXPECT_EQ(model->arch, &transcribe::families::moonshine);
        EXPECT_EQ(model->variant, "moonshine");
        EXPECT_EQ(model->caps.sample_rate, 16000);
        // The audio limit follows from the position cap: 40 positions at 250 ms each give 10000
        // ms.
        EXPECT_EQ(model->caps.max_audio_ms, 40 * 250);
        EXPECT_EQ(model->caps.timestamps, 0);
        EXPECT_EQ(model->caps.translate, 0);
        EXPECT_FALSE(model->backend_name.empty());
        // An assert and not an expect, because the next line calls through the pointer.
        ASSERT_NE(model->tokenizer(), nullptr);
        EXPECT_EQ(model->tokenizer()->piece(engine_test::MoonshineTokens::kI), "i");
        // Freed inside the loop, before the next round writes good.gguf again.
        transcribe_model_free(model);
    }
}

// Checks what a session settles at creation, the attention flags, and what waits for the first
// run, the cache with its type and size.
TEST(MoonshineModel, SessionsChooseCachePrecisionAndAttention) {
    TempDir dir;
    GgufFixture f;
    engine_test::fill_moonshine_fixture(f, MoonshineFixtureConfig{});
    // Set after the fill; the name must reach the model's variant field, where the accepted
    // variants above report plain "moonshine".
    f.set_str("stt.variant", "moonshine-tiny-test");
    const std::string path = f.write(dir.file("m.gguf"));
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
    EXPECT_EQ(model->variant, "moonshine-tiny-test");

    // 1600 samples are 100 ms at 16000 Hz, well inside the 10 s limit.
    const std::vector<float> audio = engine_test::level_audio(0.3f, 1600);
    // Pairs of requested precision and expected cache type: 0 and 1 must both end in F32, and 2 in
    // F16.
    const std::pair<int32_t, ggml_type> precisions[] = {
        {0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}};
    for (const auto& [precision, type] : precisions) {
        SCOPED_TRACE("kv precision " + std::to_string(precision));
        transcribe_session_params sp;
        // Fills the struct before the two fields are set. The other way round it could overwrite
        // them, and without it the remaining fields would be uninitialised.
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_precision = precision;
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
        // The cast holds because the session was created from a moonshine model; it opens the
        // family's fields, which the C API does not show.
        auto& s = *static_cast<transcribe::moonshine::MoonshineSession*>(session);
        EXPECT_TRUE(s.flash_encoder);
        EXPECT_TRUE(s.flash_decoder);
        EXPECT_EQ(s.kv.buffer, nullptr) << "the cache is made by the first run";
        const transcribe_status st =
            transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        // The text does not matter here, so a run that stops at the position cap is accepted too:
        // the cache has been made by then.
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        ASSERT_NE(s.kv.k_self, nullptr);
        EXPECT_EQ(s.kv.k_self->type, type);
        // The cache has one slot for each of the decoder's 40 positions, and its frame count is
        // that of the utterance just encoded.
        EXPECT_EQ(s.kv.n_ctx, 40);
        EXPECT_EQ(s.kv.t_enc, s.t_enc);
        transcribe_session_free(session);
    }

    // A model of another family gets no moonshine session.
    transcribe_model other;
    // Nothing but the family pointer is set on this model, so session_init has to refuse on that
    // alone and leave the out pointer null.
    other.arch = &transcribe::families::whisper;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe::moonshine::session_init(&other, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(session, nullptr);
    transcribe_model_free(model);
}

// On Metal the two flags part ways, unlike the sessions above, where both are on. The environment
// switches must override that choice in either direction.
TEST(MoonshineModel, MetalKeepsFlashForTheEncoderOnly) {
    TempDir dir;
    GgufFixture f;
    engine_test::fill_moonshine_fixture(f, MoonshineFixtureConfig{});
    const std::string path = f.write(dir.file("m.gguf"));
    // Must stand before the load, since the model picks its back end there, and stays in scope
    // until after the model is freed.
    transcribe_test::FakeDeviceRegistry devices(
        {{"Apple M3", GGML_BACKEND_DEVICE_TYPE_GPU, "MTL"}, {"CPU", GGML_BACKEND_DEVICE_TYPE_CPU, "CPU"}});
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
    auto* m = static_cast<transcribe::moonshine::MoonshineModel*>(model);
    // Guards the table below: its expectations hold for Metal, and with another primary back end
    // they would say nothing.
    ASSERT_EQ(m->backends.primary_kind, transcribe::kDeviceMetal);

    // env names the switch to set, or is null for none; the two flags are what the new session
    // must then hold.
    struct Case {
        const char* env;
        bool encoder;
        bool decoder;
    };
    for (const Case& c : {Case{nullptr, true, false}, Case{"TRANSCRIBE_FORCE_FLASH", true, true},
                          Case{"TRANSCRIBE_NO_FLASH", false, false}}) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "no switch");
        transcribe_session* session = nullptr;
        {
            // The switch exists just while the session is created and is gone at the closing
            // brace. The checks after it therefore show that the choice is stored in the session
            // and not read again later. With a null name the optional stays empty and the
            // environment is untouched.
            std::optional<transcribe_test::ScopedEnv> env;
            if (c.env != nullptr) env.emplace(c.env, "1");
            ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
        }
        auto& s = *static_cast<transcribe::moonshine::MoonshineSession*>(session);
        EXPECT_EQ(s.flash_encoder, c.encoder);
        EXPECT_EQ(s.flash_decoder, c.decoder);
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
}

}  // namespace
