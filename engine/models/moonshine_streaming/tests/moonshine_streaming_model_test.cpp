// Loading streaming moonshine models: the parameter checks with their
// messages, the weight table, the capability block, the family record and
// which extension records it takes.
#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "gguf.h"
#include "transcribe.h"
#include "transcribe_moonshine_streaming.h"

namespace {

using engine_test::StreamingFixtureConfig;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
namespace ms = transcribe::moonshine_streaming;

// Every encoder key below is built from this prefix and every decoder key from the next, so the
// two sides can share key names such as head_dim and activation.
constexpr const char* kEnc = "stt.moonshine_streaming.encoder.";
constexpr const char* kDec = "stt.moonshine_streaming.decoder.";

// Returns a string by value. The calls that take c_str() straight from the result rely on the
// temporary living until the end of the full expression, which covers the set or remove call; the
// pointer must not be kept longer.
std::string key(const char* prefix, const char* name) {
    return std::string(prefix) + name;
}

// One way to spoil a valid fixture. The loop calls change twice per case, first on an empty probe
// and then on the filled file, so an edit must give the same result when repeated and must not
// expect any key to be present.
struct Edit {
    const char* label;
    // An edit uses either the file or the config. Keys are changed in the file, tensors through
    // the config that the fill reads.
    std::function<void(GgufFixture&, StreamingFixtureConfig&)> change;
    std::string message;  // exact log line; empty: only the status is checked
};

TEST(StreamingModel, ParameterChecksRefuseWithTheirMessages) {
    // Named here because some edits use it through a reference capture when the loop runs them; it
    // has to outlive the table.
    const std::string windows = key(kEnc, "sliding_windows");
    // Each row breaks one rule and leaves the others intact, so its message can be matched
    // exactly. The two width rules differ: the encoder refuses only heads wider than the model, 2
    // * 17 = 34 against 32, while the decoder wants equality, and 2 * 12 = 24 already fails.
    const Edit edits[] = {
        {"no encoder head width", [](GgufFixture& f, auto&) { f.set_u32(key(kEnc, "head_dim").c_str(), 0); },
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder heads wider than the model",
         [](GgufFixture& f, auto&) { f.set_u32(key(kEnc, "head_dim").c_str(), 17); },
         "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (17)"},
        {"empty vocabulary", [](GgufFixture& f, auto&) { f.set_u32(key(kDec, "vocab_size").c_str(), 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder width is not heads times head width",
         [](GgufFixture& f, auto&) { f.set_u32(key(kDec, "head_dim").c_str(), 12); },
         "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (12)"},
        {"encoder activation",
         [](GgufFixture& f, auto&) { f.set_str(key(kEnc, "activation").c_str(), "relu"); },
         "moonshine_streaming: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation",
         [](GgufFixture& f, auto&) { f.set_str(key(kDec, "activation").c_str(), "gelu"); },
         "moonshine_streaming: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"tied embeddings",
         [](GgufFixture& f, auto&) { f.set_bool(key(kDec, "tie_word_embeddings").c_str(), true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias",
         [](GgufFixture& f, auto&) { f.set_bool("stt.moonshine_streaming.attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary factor 0",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine_streaming.partial_rotary_factor", 0.0f); },
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine_streaming.partial_rotary_factor", 1.5f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [](GgufFixture& f, auto&) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [](GgufFixture& f, auto&) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame length 0", [](GgufFixture& f, auto&) { f.set_u32(key(kEnc, "frame_len").c_str(), 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"one window pair for two layers",
         [&](GgufFixture& f, auto&) {
             // Still an integer array, so the type checks pass and the length is what fails: two
             // entries make one pair, and two layers need four.
             f.set_i32_array(windows.c_str(), {3, 2});
         },
         "moonshine_streaming: encoder.sliding_windows length 2 != 2 * n_layers (2)"},
        {"hidden size of another width",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine_streaming.encoder_hidden_size", 48); },
         "moonshine_streaming: encoder_hidden_size (48) disagrees with encoder.d_model (32)"},
        {"token id 2^31",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine_streaming.pad_token_id", 0x80000000u); },
         "moonshine_streaming: special token IDs must be set"},
        {"start token outside the vocabulary",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine_streaming.decoder_start_token_id", 40); },
         "moonshine_streaming: decoder_start_token_id=40 is outside the vocabulary of 40 tokens"},
        {"windows as floats",
         [&](GgufFixture& f, auto&) {
             // Four entries, the right length, so only the element type is wrong. The 6 in the
             // message is gguf's number for FLOAT32.
             f.set_f32_array(windows.c_str(), {3.0f, 2.0f, 2.0f, 2.0f});
         },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not "
         "u32/i32 (got 6)"},
        {"windows as a scalar",
         [&](GgufFixture& f, auto&) {
             // The fill stores an array under this name; taking it out first leaves the scalar as
             // the only value there.
             f.remove(windows.c_str());
             f.set_u32(windows.c_str(), 3);
         },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"no windows", [&](GgufFixture& f, auto&) { f.remove(windows.c_str()); },
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"head padding of another type",
         [](GgufFixture& f, auto&) {
             // The wrong type alone is the fault. A key that is present but mistyped ends the load
             // instead of being passed over in favour of a default.
             f.set_f32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", 8.0f);
         },
         "moonshine_streaming: KV stt.moonshine_streaming.pad_head_dim_to_multiple_of has wrong type"},
        {"normalisation epsilon of another type",
         [](GgufFixture& f, auto&) { f.set_u32("stt.moonshine_streaming.cmvn_eps", 1); },
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
        {"no frame duration", [](GgufFixture& f, auto&) { f.remove(key(kEnc, "frame_ms").c_str()); }, ""},
        {"no output head", [](GgufFixture&, auto& c) { c.omit.insert("dec.lm_head.weight"); }, ""},
        {"a projection the keys promise but the file lacks",
         [](GgufFixture& f, auto&) { f.set_bool("stt.moonshine_streaming.adapter_has_proj", true); }, ""},
    };
    // One directory serves all cases, and each turn writes bad.gguf afresh.
    TempDir dir;
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.label);
        StreamingFixtureConfig config;
        GgufFixture probe;
        // The config must be changed before the fill reads it: leaving out dec.lm_head.weight has
        // to be known before the tensors are written. What the edit does to the probe is thrown
        // away.
        e.change(probe, config);  // tensor edits act through the config
        GgufFixture f;
        engine_test::fill_streaming_fixture(f, config);
        // For a config edit this second call comes too late to matter, since the fill is done. For
        // a key edit it is the one that counts, because it changes what the fill wrote.
        e.change(f, config);  // key edits act after the fill
        const std::string path = f.write(dir.file("bad.gguf"));
        // Opened inside the loop and just before the load, so a line logged for an earlier case
        // cannot satisfy this one.
        LogCapture log;
        // Starts null and must still be null after the failed load: the caller is handed nothing,
        // so there is nothing to free.
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        if (!e.message.empty()) {
            EXPECT_TRUE(log.has(e.message, 3)) << log.joined();
        }
        // Rows without an exact message still have to log something that names the family; a
        // silent refusal fails the test.
        EXPECT_GE(log.count_containing("moonshine_streaming"), 1) << log.joined();
    }
}

// Each variant is a file that differs from the plain fixture in one respect the loader must
// accept. The checks then go from the public record to the family's own model.
TEST(StreamingModel, AcceptedVariantsLoadWithTheirCapabilities) {
    struct Variant {
        const char* label;
        // Called twice as in the refusal test, so it must bear repetition.
        std::function<void(GgufFixture&, StreamingFixtureConfig&)> change;
        // The reach adds up over the layers. A window of w frames includes the current one and
        // adds w - 1, and a window of 0 adds nothing. The plain windows (3, 2) and (2, 2) give 2 +
        // 1 = 3 to the left and 1 + 1 = 2 to the right.
        int32_t left, right;  // total window reach in frames
    };
    const Variant variants[] = {
        {"as written", [](GgufFixture&, auto&) {}, 3, 2},
        {"windows as INT32",
         [](GgufFixture& f, auto&) {
             // Pairs of left and right, one per layer: (1, 0) and (5, 3). The left reach is 0 + 4
             // = 4. The right reach is 0 + 2 = 2, which holds only if the 0 counts as no reach and
             // not as -1.
             f.set_i32_array(key(kEnc, "sliding_windows").c_str(), {1, 0, 5, 3});
         },
         4, 2},
        {"a projecting adapter to a wider decoder",
         [](GgufFixture&, auto& c) {
             // Set through the config so that the fill knows of both the projection and the new
             // width. The refusal table sets only the key and is turned away for the lacking
             // tensor. The encoder is 32 wide, so a decoder of 40 needs the projection between
             // them.
             c.adapter_has_proj = true;
             c.dec_d_model = 40;
         },
         3, 2},
        {"half-precision matrices", [](GgufFixture&, auto& c) { c.matrix_type = GGML_TYPE_F16; }, 3, 2},
        {"rotary factor 1",
         [](GgufFixture& f, auto&) { f.set_f32("stt.moonshine_streaming.partial_rotary_factor", 1.0f); }, 3,
         2},
    };
    TempDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.label);
        StreamingFixtureConfig config;
        GgufFixture probe;
        // Same order as in the refusal test: config edits before the fill, key edits after it.
        v.change(probe, config);
        GgufFixture f;
        engine_test::fill_streaming_fixture(f, config);
        v.change(f, config);
        const std::string path = f.write(dir.file("good.gguf"));
        transcribe_model* model = nullptr;
        // Must be fatal, because every check below reads through the pointer.
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
        // Nothing checks this cast at run time. It is right only because the streaming fixture
        // wrote the file, which the arch comparison in the next line confirms.
        const auto& m = *static_cast<ms::MoonshineStreamingModel*>(model);
        EXPECT_EQ(model->arch, &transcribe::families::moonshine_streaming);
        EXPECT_EQ(model->variant, "moonshine-streaming");
        EXPECT_EQ(model->caps.sample_rate, 16000);
        EXPECT_EQ(model->caps.streaming, 1);
        EXPECT_EQ(model->caps.max_audio_ms, 96 * 250);
        // Both values are worked out from the windows in the file, so they also show that the
        // array was read in the right order and type.
        EXPECT_EQ(ms::left_context(m.hparams), v.left);
        EXPECT_EQ(ms::right_context(m.hparams), v.right);
        // The pointer doubles as the flag: it is set when the file carries a projection and null
        // otherwise.
        EXPECT_EQ(m.weights.adapter_proj != nullptr, config.adapter_has_proj);
        // Compares addresses, not contents: the decoder must use the very tensor the weight table
        // holds, which fits the refusal of tied embeddings.
        EXPECT_EQ(m.dec.w.output_head, m.weights.lm_head) << "the decoder reads its own output head";
        transcribe_model_free(model);
    }
}

// Pure arithmetic on hand-set parameters; no file or model is loaded, and each block sets the
// fields its function needs.
TEST(StreamingModel, DerivedSizesFollowTheFrameArithmetic) {
    ms::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    // Samples are cut into frames of 80, and four of those make one encoder frame, rounded up.
    // 1200 samples are 15 frames and give 4, the same as the 16 frames of 1280; 400 samples are 5
    // frames and give 2. No samples give 0.
    const struct {
        int64_t samples;
        int32_t frames;
    } cases[] = {{1280, 4}, {1200, 4}, {80, 1}, {320, 1}, {400, 2}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ms::encoder_frames(hp, c.samples), c.frames) << c.samples;
    }

    // Rounds up to the next multiple: 12 becomes 16, while 32 is already a multiple of 16 and
    // stays.
    hp.pad_head_dim_to_multiple_of = 16;
    EXPECT_EQ(ms::padded_head_dim(hp, 12), 16);
    EXPECT_EQ(ms::padded_head_dim(hp, 32), 32);
    // A multiple of 0 switches the padding off, so it has to be caught before any division by it.
    hp.pad_head_dim_to_multiple_of = 0;
    EXPECT_EQ(ms::padded_head_dim(hp, 12), 12);

    // 0.8 × 64 = 51.2 rotates 50 dimensions.
    hp.partial_rotary_factor = 0.8f;
    hp.dec_head_dim = 64;
    // One head of 64 in a model of 64 keeps the rule that the decoder width is heads times head
    // width.
    hp.dec_n_heads = 1;
    hp.dec_d_model = 64;
    // The weight table is empty, which is enough here because only the view's parameters are read
    // afterwards.
    const ms::DecoderView view = ms::decoder_view(hp, ms::MoonshineStreamingWeights{});
    // Rotary embeddings turn dimensions in pairs, so the count has to be even: 51.2 is cut to 51
    // and then lowered to 50.
    EXPECT_EQ(transcribe::moonshine::rotary_dims(view.hp, 64), 50);
}

TEST(StreamingModel, TheRecordTakesOnlyTheStreamExtension) {
    // The lookup by name must return the family's one record, not a copy, hence the comparison of
    // addresses.
    const transcribe::ArchOps* ops = transcribe::find_arch_ops("moonshine_streaming");
    ASSERT_EQ(ops, &transcribe::families::moonshine_streaming);
    EXPECT_NE(ops->stream_validate, nullptr);
    EXPECT_NE(ops->stream_begin, nullptr);
    EXPECT_NE(ops->stream_feed, nullptr);
    EXPECT_NE(ops->stream_flush, nullptr);
    EXPECT_NE(ops->stream_reset, nullptr);
    // The family leaves this hook null, so code that calls it must test it first.
    EXPECT_EQ(ops->check_run_params, nullptr);
    const uint32_t msst = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG;
    // Reads the tag's bytes in memory order. The letters come out as MSST on a little-endian
    // machine, with the M in the lowest byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&msst), 4), "MSST");
    // Mode and tag must both fit: the right tag is refused for a run, and another tag is refused
    // for a stream.
    const struct {
        int32_t mode;
        uint32_t tag;
        bool accepted;
    } cases[] = {
        {transcribe::kExtModeStream, msst, true},
        {transcribe::kExtModeRun, msst, false},
        {transcribe::kExtModeStream, 0x54535256u, false},
    };
    for (const auto& c : cases) {
        // The first argument is null, so the answer has to come from the mode and the tag alone.
        EXPECT_EQ(ops->accepts_ext(nullptr, c.mode, c.tag), c.accepted) << c.mode;
    }
}

// A run handed the stream extension is refused by both moonshine families.
TEST(StreamingModel, RunsRefuseTheStreamExtension) {
    // Both files hold valid models and the clip is plain silence, which leaves the extension as
    // the one thing to refuse.
    TempDir dir;
    GgufFixture plain;
    engine_test::fill_moonshine_fixture(plain, engine_test::MoonshineFixtureConfig{});
    GgufFixture streaming;
    engine_test::fill_streaming_fixture(streaming, StreamingFixtureConfig{});
    transcribe_moonshine_streaming_stream_ext ext{};
    // Size, tag and interval are all filled in properly, so the record is turned down for its kind
    // and not for its shape.
    ext.struct_size = sizeof ext;
    ext.tag = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG;
    ext.decode_interval_ms = -1;
    const std::vector<float> audio(1600, 0.0f);
    for (const std::string& path :
         {plain.write(dir.file("plain.gguf")), streaming.write(dir.file("streaming.gguf"))}) {
        SCOPED_TRACE(path);
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
        transcribe_run_params rp;
        // Must come before ext is set, since it fills in the whole record, which is declared
        // without values.
        transcribe_run_params_init(&rp);
        rp.ext = &ext;
        EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp),
                  TRANSCRIBE_ERR_INVALID_ARG);
        // The session goes first because it was made from the model and may still refer to it.
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
}

}  // namespace
