// Loading a SenseVoice model file (parameters, tokenizer, weights, the
// filter-bank front end with the file's CMVN tables) and opening sessions.
#include "engine/models/sensevoice/sensevoice_model.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/sensevoice/sensevoice_run.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::sensevoice {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Turns a model file into a ready SenseVoiceModel and supplies the function table through which
// the engine reaches this family. Loading runs in a fixed order: metadata and tokenizer,
// parameters with their checks, weights, then the front end. Each stage uses what the earlier ones
// stored in the model, so the vocabulary size shapes the CTC head and the loaded CMVN tensors feed
// the front end. The first failing stage ends the load with its status. The constant here caps the
// window and hop lengths a file may ask for.
constexpr int32_t kMaxFrameSamples = 1 << 16;

// Checks run from basic ranges to derived ones, and the first that fails is reported. Later code
// relies on them without testing again: the runs divide by sample_rate, and the graph splits
// d_model among the heads.
transcribe_status validate(const SenseVoiceHParams& hp) {
    // n_blocks includes the separate first layer, so a minimum of 2 leaves at least one layer for
    // the main stack. tp_blocks may be 0, which gives an empty second stack.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 ||
        hp.d_ff < 1 || hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        return fail(
            "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
            "d_ff=%d kernel=%d — kernel must be positive and odd)",
            hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    }
    // Must follow the range check above, which rules out a zero n_heads and so a division by zero.
    if (hp.d_model % hp.n_heads != 0) {
        return fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    if (!all_positive(
            {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.lfr_m, hp.lfr_n}))
        return fail("sensevoice: frontend dimensions must be positive");
    // Computed in 64 bits so that large factors cannot wrap around to a matching value. For
    // example, 80 mel bands with lfr_m 7 require d_input 560, since each low-frame-rate frame
    // joins that many mel frames.
    const int64_t product = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != product) {
        return fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                    hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(product));
    }
    // This and the next four checks refuse a file that names a variant other than the one
    // implemented, instead of running it with different arithmetic and giving wrong text.
    if (hp.attention_type != "sanm") {
        return fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                    hp.attention_type.c_str());
    }
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                    hp.frontend_type.c_str());
    }
    if (hp.window != "hamming") {
        return fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                    hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                    hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk") {
        return fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                    hp.fbank_style.c_str());
    }
    // The front end's transform, window and mel banks grow with the frame:
    // a damaged length would reserve gigabytes before any audio is seen.
    if (hp.win_length > kMaxFrameSamples || hp.hop_length > kMaxFrameSamples) {
        return fail("sensevoice: frontend frame (win_length=%d hop_length=%d) exceeds %d samples",
                    hp.win_length, hp.hop_length, kMaxFrameSamples);
    }
    // The graph picks these rows of the query table with get_rows, which
    // reads out of bounds on an id past the table.
    const std::pair<const char*, int32_t> queries[] = {
        {"lang_auto", hp.lang_auto},         {"lang_zh", hp.lang_zh}, {"lang_en", hp.lang_en},
        {"lang_yue", hp.lang_yue},           {"lang_ja", hp.lang_ja}, {"lang_ko", hp.lang_ko},
        {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn},
    };
    // With 16 query rows the accepted ids are 0 to 15. Checking here, once per load, means the ids
    // can go into the graph at each run without another test.
    for (const auto& [name, id] : queries) {
        if (id < 0 || id >= kQueryRows)
            return fail("sensevoice: query id %s=%d is outside the %d query rows", name, id, kQueryRows);
    }
    return TRANSCRIBE_OK;
}

using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

void bind_sanm_layer(TensorTable& b, const std::string& prefix, int64_t width, const SenseVoiceHParams& hp,
                     SanmLayerWeights& l) {
    san_m::bind_layer(b, l, prefix, width, hp.d_model, hp.d_ff, hp.kernel_size);
}

// Layers are added one by one so a damaged count stops at the first missing
// layer instead of reserving room for it.
void bind_stack(TensorTable& b, const char* prefix, int32_t count, const SenseVoiceHParams& hp,
                std::vector<SanmLayerWeights>& out) {
    out.clear();
    // The failure flag is tested before each layer and again before storing it, so a partly bound
    // layer never enters the vector. A count of 0 gives an empty stack.
    for (int32_t i = 0; i < count && !b.failed(); ++i) {
        SanmLayerWeights l;
        bind_sanm_layer(b, prefix + std::to_string(i), hp.d_model, hp, l);
        if (!b.failed()) out.push_back(l);
    }
}

// Needs the weights in place, because the CMVN shift and scale are read from the loaded tensors,
// not from the parameters.
transcribe_status build_frontend(SenseVoiceModel& m) {
    const SenseVoiceHParams& hp = m.hparams;
    FbankFrontendConfig c;
    c.num_mels = hp.num_mels;
    c.sample_rate = hp.sample_rate;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.lfr_m = hp.lfr_m;
    c.lfr_n = hp.lfr_n;
    // The width each output frame will have. It equals num_mels × lfr_m by the check in validate,
    // and it is also the length with which the two CMVN tables were bound.
    c.feature_dim = hp.d_input;
    c.upscale_samples = hp.upscale_samples;
    c.apply_cmvn = true;
    if (!read_tensor_f32(m.weights.cmvn_shift, c.cmvn_shift) ||
        !read_tensor_f32(m.weights.cmvn_scale, c.cmvn_scale))
        return fail("sensevoice: cannot read the CMVN tables back");
    // The configuration with its tables is moved into the front end, so c must not be used
    // afterwards.
    m.frontend = std::make_unique<FbankFrontend>(std::move(c));
    return TRANSCRIBE_OK;
}

transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            SenseVoiceModel& m) {
    set_capabilities(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // The vocabulary size has no key among the parameters; it is the tokenizer's count. It has to
    // be set before the weights are bound, since it is a dimension of the CTC head and its bias.
    m.hparams.vocab_size = m.vocab.n_vocab();
    m.caps.max_audio_ms = kTrainedWindowMs;

    // The first callback binds the tensors and the second then names the matrices that may be
    // replaced by copies. Both work on m.weights, so the slots must be collected only after
    // binding has finished filling the layer vectors.
    st = load_bound_weights_with_copies(
        info, params, kWho, [&](TensorTable& t) { return build_sensevoice_weights(t, m.hparams, m.weights); },
        [&] { return batched_product_slots(m.weights); }, m, m.weight_ctx, m.backends, m.weight_buffer,
        m.requant_ctx, m.requant_buffer);
    if (st != TRANSCRIBE_OK) return st;
    return build_frontend(m);
}

}  // namespace

// Returns addresses of the pointers inside w, not the tensors themselves, so that a loader can
// swap in a copy and the graph builder picks it up. The addresses point into the elements of the
// layer vectors: adding or removing a layer afterwards would leave them dangling.
std::vector<ggml_tensor**> batched_product_slots(SenseVoiceWeights& w) {
    std::vector<ggml_tensor**> slots = {&w.ctc_w};
    san_m::add_product_slots(w.encoders0, slots);
    for (SanmLayerWeights& l : w.encoders) san_m::add_product_slots(l, slots);
    for (SanmLayerWeights& l : w.tp_encoders) san_m::add_product_slots(l, slots);
    return slots;
}

// The context and the backend buffer of the copies are separate allocations, so each is released
// on its own. A model without copies has both null.
SenseVoiceModel::~SenseVoiceModel() {
    if (requant_ctx != nullptr) ggml_free(requant_ctx);
    safe_buffer_free(requant_buffer);
}

// The reads follow one another without a test in between; the reader's status is looked at once at
// the end. Validation runs only when that status is good, so it never judges values that failed to
// load.
transcribe_status read_hparams(const gguf_context* ctx, SenseVoiceHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    r.u32("stt.sensevoice.encoder.n_blocks", hp.n_blocks);
    r.u32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks);
    r.u32("stt.sensevoice.encoder.d_model", hp.d_model);
    r.u32("stt.sensevoice.encoder.d_input", hp.d_input);
    r.u32("stt.sensevoice.encoder.n_heads", hp.n_heads);
    r.u32("stt.sensevoice.encoder.d_ff", hp.d_ff);
    r.u32("stt.sensevoice.encoder.kernel_size", hp.kernel_size);
    r.u32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift);
    r.str("stt.sensevoice.encoder.attention_type", hp.attention_type);
    // The opt_bool keys may be absent from the file, and true is then the value used.
    r.opt_bool("stt.sensevoice.encoder.normalize_before", true, hp.normalize_before);
    r.u32("stt.sensevoice.special.lang_auto", hp.lang_auto);
    r.u32("stt.sensevoice.special.lang_zh", hp.lang_zh);
    r.u32("stt.sensevoice.special.lang_en", hp.lang_en);
    r.u32("stt.sensevoice.special.lang_yue", hp.lang_yue);
    r.u32("stt.sensevoice.special.lang_ja", hp.lang_ja);
    r.u32("stt.sensevoice.special.lang_ko", hp.lang_ko);
    r.u32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech);
    r.u32("stt.sensevoice.special.withitn", hp.withitn);
    r.u32("stt.sensevoice.special.woitn", hp.woitn);
    r.str("stt.frontend.type", hp.frontend_type);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.str("stt.frontend.fbank_style", hp.fbank_style);
    r.f32("stt.frontend.dither", hp.dither);
    r.opt_bool("stt.frontend.upscale_samples", true, hp.upscale_samples);
    r.opt_bool("stt.frontend.snip_edges", true, hp.snip_edges);
    r.u32("stt.frontend.lfr_m", hp.lfr_m);
    r.u32("stt.frontend.lfr_n", hp.lfr_n);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

transcribe_status build_sensevoice_weights(TensorTable& b, const SenseVoiceHParams& hp,
                                           SenseVoiceWeights& w) {
    if (b.failed()) return b.status();
    // Binding compares shapes, so an unset vocabulary size would otherwise surface as a puzzling
    // mismatch on the CTC head.
    if (hp.vocab_size <= 0) {
        return fail("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                    hp.vocab_size);
    }
    const int64_t d = hp.d_model, din = hp.d_input;
    b.bind(w.cmvn_shift, "frontend.cmvn.shift", kF32, {din});
    b.bind(w.cmvn_scale, "frontend.cmvn.scale", kF32, {din});
    b.bind(w.embed, "enc.embed.weight", kF32, {din, kQueryRows});
    // Only this layer is bound with input width d_input; those in the stacks take d_model on both
    // sides.
    bind_sanm_layer(b, "enc.encoders0.0", din, hp, w.encoders0);
    // One less than n_blocks because the first layer is bound above. With n_blocks 50 the names
    // run from enc.encoders.0 to enc.encoders.48.
    bind_stack(b, "enc.encoders.", hp.n_blocks - 1, hp, w.encoders);
    b.bind(w.after_norm_w, "enc.after_norm.weight", kF32, {d});
    b.bind(w.after_norm_b, "enc.after_norm.bias", kF32, {d});
    bind_stack(b, "enc.tp_encoders.", hp.tp_blocks, hp, w.tp_encoders);
    b.bind(w.tp_norm_w, "enc.tp_norm.weight", kF32, {d});
    b.bind(w.tp_norm_b, "enc.tp_norm.bias", kF32, {d});
    b.bind(w.ctc_w, "ctc.head.weight", kMatrix, {d, hp.vocab_size});
    b.bind(w.ctc_b, "ctc.head.bias", kF32, {hp.vocab_size});
    return b.status();
}

// The comparison is exact and case-sensitive: "yue" gives lang_yue, while "YUE" and "auto" match
// no entry and fall through to lang_auto.
int32_t language_query_id(const SenseVoiceHParams& hp, const char* language) {
    if (language == nullptr) return hp.lang_auto;
    const std::pair<const char*, int32_t> codes[] = {
        {"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
        {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech},
    };
    for (const auto& [code, id] : codes) {
        if (std::strcmp(language, code) == 0) return id;
    }
    return hp.lang_auto;
}

// Fills in what is the same for each model of the family. The audio limit is added by load_into
// once the metadata has been read.
void set_capabilities(SenseVoiceModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.features = kFeatureItn | kFeature08;
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    // The lambda carries params into load_into, as the shared loader is not handed them itself.
    return load_model_as<SenseVoiceModel>(info, families::sensevoice, "sensevoice-small", out,
                                          [&](SenseVoiceModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<SenseVoiceSession>(model, families::sensevoice, params, out);
}

}  // namespace transcribe::sensevoice

namespace transcribe::families {

// The entries for this family; the designated initialisers must keep the order in which ArchOps
// declares its members.
const ArchOps sensevoice = {
    .name = "sensevoice",
    .load = &::transcribe::sensevoice::load,
    .session_init = &::transcribe::sensevoice::session_init,
    .run = &::transcribe::sensevoice::run,
    .run_batch = &::transcribe::sensevoice::run_batch,
};

}  // namespace transcribe::families
