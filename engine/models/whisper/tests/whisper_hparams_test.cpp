// Whisper parameters, front end and weight binding: every validation check and
// key-type failure answers status 4 with its exact message, and every weight is
// bound only with its expected type and shape.
#include "engine/models/whisper/whisper_hparams.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/runtime/tensor_table.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/whisper_fixture.h"
#include "ggml.h"
#include "gguf.h"

namespace {

using namespace transcribe::whisper;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;

// Metadata and tensor descriptions of a written fixture.
struct Opened {
    // Both pointers start null so the destructor can tell which of them were filled, even when
    // opening the file fails halfway.
    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
    // Runs at the end of each test scope, also when a failed ASSERT leaves the test early. The
    // struct owns both handles, so pass it by reference: a copy would free them a second time.
    ~Opened() {
        if (gguf) gguf_free(gguf);
        if (ctx) ggml_free(ctx);
    }
};

// Returns void because ASSERT macros need a void function, so the result goes out through a
// reference. A failed ASSERT in here leaves only this helper; the caller goes on with a null gguf,
// for which read_hparams answers 1.
void open_fixture(const GgufFixture& f, const std::string& name, Opened& out) {
    // Each caller passes its own file name, with the row index in it for table tests, so cases do
    // not overwrite one another's files.
    const std::string path = f.write(engine_test::scratch_path(name));
    gguf_init_params p{};
    // Tensor data is not loaded. The context then holds only names, types and shapes, which is all
    // the binding checks look at.
    p.no_alloc = true;
    // Asks gguf_init_from_file to create a ggml context as well and store it in out.ctx. The
    // caller owns that context, separately from the gguf one, hence the two frees in the
    // destructor.
    p.ctx = &out.ctx;
    out.gguf = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(out.gguf, nullptr);
}

// One edit to an otherwise valid fixture, paired with the exact log line it must cause.
struct Mutation {
    std::function<void(GgufFixture&)> change;
    const char* message;
};

TEST(WhisperHParams, ReadsTheFixtureWithDefaults) {
    GgufFixture f;
    engine_test::fill_whisper_fixture(f, {});
    // Without this key the reader falls back to 0, which the n_samples check below expects; 0 is
    // also accepted as an explicit value.
    f.remove("stt.frontend.n_samples");
    Opened o;
    open_fixture(f, "hp_ok.gguf", o);
    WhisperHParams hp;
    // ASSERT rather than EXPECT: after a refusal the fields compared below would mean nothing.
    ASSERT_EQ(read_hparams(o.gguf, hp), 0);
    EXPECT_EQ(hp.enc_d_model, 64);
    EXPECT_EQ(hp.vocab_size, 96);
    EXPECT_EQ(hp.sot_token_id, hp.decoder_start_token_id);  // no sot key: the start token
    EXPECT_EQ(hp.transcribe_token_id, 55);
    EXPECT_EQ(hp.suppress_tokens, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(hp.fe_f_max, 8000.0f);
    EXPECT_EQ(hp.fe_pad_mode, "reflect");
    EXPECT_EQ(hp.fe_mel_norm, "slaney");
    EXPECT_TRUE(hp.fe_center);
    EXPECT_FALSE(hp.scale_embedding);
    EXPECT_EQ(hp.n_samples, 0);
    EXPECT_EQ(hp.nb_max_frames, 3000);

    // Second fixture for the optional token keys: absent ids must read as -1 and an absent
    // suppress list as empty, without failing the read.
    GgufFixture g;
    engine_test::fill_whisper_fixture(g, {});
    for (const char* k : {"stt.whisper.transcribe_token_id", "stt.whisper.translate_token_id",
                          "stt.whisper.prev_sot_token_id", "stt.whisper.suppress_tokens"})
        g.remove(k);
    // An explicit key wins over the fallback to the decoder start token that the first fixture
    // showed.
    g.set_u32("stt.whisper.sot_token_id", 7);
    Opened o2;
    open_fixture(g, "hp_ids.gguf", o2);
    WhisperHParams hp2;
    ASSERT_EQ(read_hparams(o2.gguf, hp2), 0);
    EXPECT_EQ(hp2.sot_token_id, 7);
    EXPECT_EQ(hp2.transcribe_token_id, -1);
    EXPECT_EQ(hp2.translate_token_id, -1);
    EXPECT_EQ(hp2.prev_sot_token_id, -1);
    EXPECT_TRUE(hp2.suppress_tokens.empty());
    // A null file handle is a caller error with its own status 1, kept apart from the 4 given for
    // bad file contents.
    EXPECT_EQ(read_hparams(nullptr, hp2), 1);
}

TEST(WhisperHParams, EachCheckAnswersItsMessage) {
    // These helpers return a closure that runs later, in the row loop, so key and value must be
    // captured by copy; a reference to the parameters would dangle. Keeping only the pointer of a
    // string is enough because the rows pass literals.
    auto u32 = [](const char* key, uint32_t v) { return [=](GgufFixture& f) { f.set_u32(key, v); }; };
    auto str = [](const char* key, const char* v) { return [=](GgufFixture& f) { f.set_str(key, v); }; };
    auto flag = [](const char* key, bool v) { return [=](GgufFixture& f) { f.set_bool(key, v); }; };
    auto f32 = [](const char* key, float v) { return [=](GgufFixture& f) { f.set_f32(key, v); }; };
    // Each row spoils one key, so the message shows which check fired. Relations between keys are
    // tested by moving one side only: num_mels 128 against 80 mel bins, or win_length 320 against
    // n_fft 400. The value 0x80000000 does not fit a positive int32, so the token id counts as not
    // set. Writing d_model as i32 64 keeps the right number and still fails, since the stored type
    // must match too.
    const std::vector<Mutation> rows = {
        {u32("stt.whisper.encoder.max_source_positions", 0), "whisper: encoder hparams must be positive"},
        {u32("stt.whisper.encoder.n_layers", 129),
         "whisper: 129 encoder and 2 decoder layers; at most 128 each are supported"},
        {u32("stt.whisper.encoder.n_heads", 7), "whisper: encoder d_model (64) not divisible by n_heads (7)"},
        {u32("stt.whisper.decoder.vocab_size", 0), "whisper: decoder hparams must be positive"},
        {u32("stt.whisper.decoder.n_heads", 3), "whisper: decoder d_model (64) not divisible by n_heads (3)"},
        {[](GgufFixture& f) { f.set_u32("stt.whisper.decoder.d_model", 32); },
         "whisper: encoder d_model (64) != decoder d_model (32); cross-attention would mismatch"},
        {str("stt.whisper.decoder.activation", "relu"),
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {flag("stt.whisper.decoder.tie_word_embeddings", false),
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
         "tensor in "
         "the catalog)"},
        {flag("stt.whisper.decoder.scale_embedding", true),
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
         "the "
         "sqrt(d_model) embed scale)"},
        {u32("stt.whisper.no_timestamps_token_id", 0x80000000u),
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {u32("stt.frontend.hop_length", 0), "whisper: frontend dimensions must be positive"},
        {u32("stt.frontend.win_length", 320),
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
        {u32("stt.frontend.num_mels", 128), "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        {str("stt.frontend.type", "fbank"), "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {str("stt.frontend.window", "hann_symmetric"),
         "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is "
         "supported)"},
        {str("stt.frontend.normalize", "per_utterance"),
         "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is supported)"},
        {str("stt.frontend.mel_norm", "htk"),
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {str("stt.frontend.pad_mode", "constant"),
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {flag("stt.frontend.center", false), "whisper: non-centered STFT is not supported"},
        {f32("stt.frontend.dither", 1e-05f),
         "whisper: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)"},
        // Readers: the wrong GGUF type fails even for an optional key.
        {[](GgufFixture& f) { f.set_i32("stt.whisper.encoder.d_model", 64); },
         "whisper: required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
        {[](GgufFixture& f) { f.remove("stt.frontend.window"); },
         "whisper: required KV \"stt.frontend.window\" missing or wrong type"},
        {[](GgufFixture& f) { f.set_i32("stt.whisper.sot_token_id", 3); },
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {[](GgufFixture& f) { f.set_f32_array("stt.whisper.suppress_tokens", {1.0f}); },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {[](GgufFixture& f) { f.set_u32("stt.frontend.f_max", 8000); },
         "whisper: KV stt.frontend.f_max has wrong type"},
        {[](GgufFixture& f) { f.set_u32("stt.capability.timestamps", 1); },
         "whisper: optional KV \"stt.capability.timestamps\" has wrong type"},
    };
    // Every row starts from a fresh fixture, so edits never add up. An EXPECT failure lets the
    // next row run, while a failed ASSERT ends the whole test.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].message);
        GgufFixture f;
        engine_test::fill_whisper_fixture(f, {});
        rows[i].change(f);
        Opened o;
        open_fixture(f, "hp_" + std::to_string(i) + ".gguf", o);
        // Created after the file is opened, so that just the lines logged from here on are
        // counted.
        LogCapture log;
        WhisperHParams hp;
        EXPECT_EQ(read_hparams(o.gguf, hp), 4);
        const auto lines = log.lines();
        // Exactly one line is allowed: a refusal must stop at its first failing check. It also
        // guards the lines[0] access below.
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        EXPECT_EQ(lines[0].text, rows[i].message);
        // All refusals in this table are logged at the same level, whichever check or key reader
        // raised them.
        EXPECT_EQ(lines[0].level, 3);
    }
}

TEST(WhisperHParams, AcceptedVariants) {
    auto u32 = [](const char* key, uint32_t v) { return [=](GgufFixture& f) { f.set_u32(key, v); }; };
    const std::vector<std::function<void(GgufFixture&)>> rows = {
        [](GgufFixture& f) { f.set_str("stt.frontend.window", "hann"); },
        [](GgufFixture& f) { f.set_f32("stt.frontend.dither", 0.0f); },
        [](GgufFixture& f) { f.remove("stt.whisper.decoder.scale_embedding"); },
        // d_model 384 with 6 heads (the tensors do not matter to the reader).
        [&](GgufFixture& f) {
            // The helper returns a closure, which is called on f at once. Both d_model keys move
            // together because unequal widths are refused, and 384 divides evenly by 6 heads,
            // giving 64 per head.
            u32("stt.whisper.encoder.d_model", 384)(f);
            u32("stt.whisper.decoder.d_model", 384)(f);
            u32("stt.whisper.encoder.n_heads", 6)(f);
            u32("stt.whisper.decoder.n_heads", 6)(f);
        },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        GgufFixture f;
        engine_test::fill_whisper_fixture(f, {});
        rows[i](f);
        Opened o;
        open_fixture(f, "hp_accept_" + std::to_string(i) + ".gguf", o);
        WhisperHParams hp;
        // The row index is printed on failure because these rows carry no message or label.
        EXPECT_EQ(read_hparams(o.gguf, hp), 0) << i;
    }
}

// Front-end values a real model cannot have are refused before anything is
// sized from them: each bound just inside is read, just outside refused.
TEST(WhisperHParams, FrontendValuesAreBounded) {
    // A row may set several keys, because some limits can be reached only when related keys agree.
    // For 513 mels the encoder's bin count is raised too; otherwise the mismatch between the two
    // could be reported instead of the range.
    struct Row {
        std::vector<std::pair<const char*, uint32_t>> keys;
        const char* message;  // null: accepted
    };
    const char* kNfft = "stt.frontend.n_fft";
    const char* kWin = "stt.frontend.win_length";
    const char* kMels = "stt.frontend.num_mels";
    const char* kBins = "stt.whisper.encoder.num_mel_bins";
    const char* kHop = "stt.frontend.hop_length";
    const char* kSamples = "stt.frontend.n_samples";
    const char* kFrames = "stt.frontend.nb_max_frames";
    const char* kRate = "stt.frontend.sample_rate";
    // Some bounds depend on other keys. The n_samples limit is 300 s times the sample rate: 300 *
    // 16000 = 4800000, and at 32000 Hz 9600000 is accepted. That row also raises the hop to 320,
    // since 9600000 / 320 = 30000 frames is just at the frame limit. With n_samples 0 the window
    // counts as 480000 samples, so hop 16 gives 30000 frames and passes, while hop 15 gives 32000
    // and is refused.
    const std::vector<Row> rows = {
        {{{kRate, 96000}}, nullptr},
        {{{kRate, 96001}}, "whisper: frontend sample_rate 96001 is outside 1..96000"},
        {{{kMels, 512}, {kBins, 512}}, nullptr},
        {{{kMels, 513}, {kBins, 513}}, "whisper: frontend num_mels 513 is outside 1..512"},
        {{{kNfft, 8192}, {kWin, 8192}}, nullptr},
        {{{kNfft, 8193}, {kWin, 8193}}, "whisper: frontend n_fft 8193 is outside 2..8192"},
        {{{kNfft, 0x80000000u}, {kWin, 400}}, "whisper: frontend dimensions must be positive"},
        {{{kWin, 401}}, "whisper: frontend win_length 401 is outside 1..400"},
        {{{kHop, 400}}, nullptr},
        {{{kHop, 401}}, "whisper: frontend hop_length 401 is outside 1..400"},
        {{{kSamples, 4800000}}, nullptr},
        {{{kSamples, 4800001}},
         "whisper: frontend n_samples 4800001 is outside 0..4800000 (300 s of audio a window)"},
        {{{kSamples, 0x80000000u}},
         "whisper: frontend n_samples 2147483648 is outside 0..4800000 (300 s of audio a window)"},
        {{{kSamples, 9600000}, {kRate, 32000}, {kHop, 320}}, nullptr},
        {{{kFrames, 30000}}, nullptr},
        {{{kFrames, 30001}}, "whisper: frontend nb_max_frames 30001 is outside 0..30000"},
        {{{kHop, 16}, {kSamples, 0}}, nullptr},
        {{{kHop, 15}, {kSamples, 0}},
         "whisper: frontend window of 480000 samples at hop 15 makes 32000 frames, more than 30000"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string label;
        // The trace is built from the keys because accepted rows have a null message. A row reads,
        // for example, "stt.frontend.n_fft=8193 stt.frontend.win_length=8193 ".
        for (const auto& [key, value] : rows[i].keys)
            label += std::string(key) + "=" + std::to_string(value) + " ";
        SCOPED_TRACE(label);
        GgufFixture f;
        engine_test::fill_whisper_fixture(f, {});
        for (const auto& [key, value] : rows[i].keys) f.set_u32(key, value);
        Opened o;
        open_fixture(f, "hp_bounds_" + std::to_string(i) + ".gguf", o);
        LogCapture log;
        WhisperHParams hp;
        const transcribe_status st = read_hparams(o.gguf, hp);
        // Accepted rows stop here, so the null message never reaches the text comparison below.
        // The captured log is printed if the reader refused after all.
        if (rows[i].message == nullptr) {
            EXPECT_EQ(st, 0) << log.joined();
            continue;
        }
        EXPECT_EQ(st, 4);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        EXPECT_EQ(lines[0].text, rows[i].message);
    }
}

// Unlike Mutation, the change acts on the fixture's configuration before the file is built, since
// tensor types and shapes are decided while it is filled.
struct BindRow {
    // Names the row in failure output, as message is null for rows that must succeed.
    const char* label;
    std::function<void(engine_test::WhisperFixtureConfig&)> change;
    const char* message;  // exact line, or null for success
};

TEST(WhisperWeightsBinding, TypesAndShapesAreChecked) {
    // The accepted types depend on a tensor's role: matrices may be quantized, convolutions are
    // limited to f32 and f16, and the bias must be f32. Thus BF16 is listed for a matrix but
    // refused for a convolution.
    const std::vector<BindRow> rows = {
        {"F16 matrices and convolutions",
         [](auto& s) {
             s.matrix_type = GGML_TYPE_F16;
             s.conv_type = GGML_TYPE_F16;
         },
         nullptr},
        {"Q8_0 matrices", [](auto& s) { s.matrix_type = GGML_TYPE_Q8_0; }, nullptr},
        {"missing tensor", [](auto& s) { s.omit.insert("dec.blocks.1.cross_attn.k.weight"); },
         "whisper: missing tensor \"dec.blocks.1.cross_attn.k.weight\""},
        {"F16 bias", [](auto& s) { s.type_override["enc.blocks.0.attn.q.bias"] = GGML_TYPE_F16; },
         "whisper: tensor \"enc.blocks.0.attn.q.bias\" type mismatch: expected one of {f32}, got f16"},
        {"Q8_1 matrix", [](auto& s) { s.type_override["dec.blocks.0.ffn.fc1.weight"] = GGML_TYPE_Q8_1; },
         "whisper: tensor \"dec.blocks.0.ffn.fc1.weight\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q8_1"},
        {"BF16 convolution", [](auto& s) { s.type_override["enc.conv.1.weight"] = GGML_TYPE_BF16; },
         "whisper: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"positional table shorter than max_source_positions",
         [](auto& s) {
             // One position short of the 60 that the hyperparameters ask for. Shapes are in ggml
             // order, so the position count is ne[1].
             s.shape_override["enc.pos_emb.weight"] = {64, 59};
         },
         "whisper: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=60, got 59"},
        {"vocabulary wider than vocab_size",
         [](auto& s) {
             // A table larger than needed is refused as well: 97 entries against a vocab_size of
             // 96 shows that the match must be exact.
             s.shape_override["dec.token_embd.weight"] = {64, 97};
         },
         "whisper: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[1]=96, got 97"},
        {"feed-forward width",
         [](auto& s) {
             // The second feed-forward matrix takes the widened vector as input, so its ne[0] must
             // be the feed-forward width 128, not d_model 64.
             s.shape_override["enc.blocks.1.ffn.fc2.weight"] = {64, 64};
         },
         "whisper: tensor \"enc.blocks.1.ffn.fc2.weight\" shape mismatch: expected ne[0]=128, got 64"},
        {"extra dimension",
         [](auto& s) {
             // The first dimension is the right 64, so only the check that all dimensions beyond
             // the expected rank are 1 can catch this one.
             s.shape_override["dec.final_norm.bias"] = {64, 2};
         },
         "whisper: tensor \"dec.final_norm.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"window table missing", [](auto& s) { s.omit.insert("frontend.window"); },
         "whisper: missing tensor \"frontend.window\""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        engine_test::WhisperFixtureConfig config;
        rows[i].change(config);
        GgufFixture f;
        engine_test::fill_whisper_fixture(f, config);
        Opened o;
        open_fixture(f, "bind_" + std::to_string(i) + ".gguf", o);
        WhisperHParams hp;
        // Must come before binding, which takes its expected shapes from hp. Requiring 0 also
        // proves that the hyperparameters are valid in every row, so a refusal below comes from
        // bind_weights.
        ASSERT_EQ(read_hparams(o.gguf, hp), 0);
        LogCapture log;
        WhisperWeights w;
        // Built on the context held by o, which is declared earlier in the loop body and therefore
        // destroyed after the table and w.
        transcribe::TensorTable table(o.ctx, "whisper");
        const transcribe_status st = bind_weights(table, hp, w);
        if (rows[i].message == nullptr) {
            EXPECT_EQ(st, 0) << log.joined();
            EXPECT_EQ(w.enc_layers.size(), 2u);
            // ASSERT here because the next line indexes the second decoder layer; a shorter vector
            // would be read out of bounds.
            ASSERT_EQ(w.dec_layers.size(), 2u);
            EXPECT_NE(w.dec_layers[1].fc2_b, nullptr);
            EXPECT_NE(w.mel_filterbank, nullptr);
        } else {
            EXPECT_EQ(st, 4);
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u) << log.joined();
            EXPECT_EQ(lines[0].text, rows[i].message);
        }
    }
    WhisperHParams hp;
    WhisperWeights w;
    transcribe::TensorTable none(nullptr, "whisper");
    // A table without a context answers 1, as read_hparams does for a null file, even though hp
    // was never filled from a file.
    EXPECT_EQ(bind_weights(none, hp, w), 1);
}

}  // namespace
