// Loading a Voxtral model file (parameters, tokenizer and control tokens,
// front end, weights, packed gate/up projections) and opening sessions on it.
#include "engine/models/voxtral/voxtral_model.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/voxtral/voxtral_graphs.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::voxtral {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Real models have a few dozen blocks a stack.
constexpr int32_t kMaxLayers = 1024;

// Checks the relations that later arithmetic and tensor shapes lean on; read_hparams calls it
// last, so a bad file fails before its weights are bound. The all_positive tests must stay ahead
// of the divisions that use their values, or a zero count would divide by zero.
transcribe_status validate(const Hparams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins,
                       hp.enc_max_source_positions})) {
        return fail("voxtral: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                    hp.enc_d_model / hp.enc_n_heads);
    }
    if (!all_positive({hp.proj_downsample_factor, hp.proj_input_dim})) {
        return fail("voxtral: projector hparams must be positive");
    }
    // The product is formed in 64 bits so that it cannot wrap into a false match. With d_model
    // 1280 and a factor of 4, input_dim must be 5120, the row length bind_tensors expects of the
    // first projector matrix.
    const int64_t stacked = static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                    static_cast<long long>(stacked));
    }
    // A remainder would be dropped by the integer division in window_geometry: 1500 positions at a
    // factor of 4 give exactly 375 tokens, whereas 1502 would lose two positions.
    if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0) {
        return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                    hp.enc_max_source_positions, hp.proj_downsample_factor);
    }
    if (const transcribe_status st = causal_lm::check_decoder_hparams(hp, kWho); st != TRANSCRIBE_OK)
        return st;
    // Each layer's weight slots are made before the tensors are looked up: a
    // forged count would ask for gigabytes of them.
    if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
        return fail("voxtral: %d encoder and %d decoder layers; at most %d each are supported",
                    hp.enc_n_layers, hp.dec_n_layers, kMaxLayers);
    }
    if (hp.enc_activation != "gelu") {
        return fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                    hp.proj_hidden_act.c_str());
    }
    if (hp.fe_type != "mel") return fail("voxtral: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    return TRANSCRIBE_OK;
}

using weight_types::kMatrix;
using weight_types::kVector;

// Bounds are tested before the tables are read into c, and the front end is made only after both
// succeed. An engaged m.frontend therefore means a configured one, which is what SingleRun::run
// tests for before it encodes.
transcribe_status build_frontend(const ModelFileInfo& info, VoxtralModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_config_of(hp);
    if (const std::string bad = mel_config_bounds_error(c); !bad.empty()) {
        return fail("voxtral: front end %s", bad.c_str());
    }
    if (read_mel_tables(info.gguf, info.path, kWho, c) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    m.frontend.emplace(c);
    return TRANSCRIBE_OK;
}

// Finds the control tokens by their text, so the vocabulary has to be read first. The bos and eos
// ids come from the tokenizer's own fields instead, where a negative value counts as absent and
// fails the load.
transcribe_status resolve_control_tokens(VoxtralModel& m) {
    const transcribe_status st = causal_lm::lookup_pieces(m.vocab,
                                                          {{"[INST]", &m.control.inst},
                                                           {"[BEGIN_AUDIO]", &m.control.begin_audio},
                                                           {"[/INST]", &m.control.inst_end},
                                                           {"[TRANSCRIBE]", &m.control.transcribe}},
                                                          kWho, "control token");
    if (st != TRANSCRIBE_OK) return st;
    m.control.bos = m.vocab.bos_id;
    m.control.eos = m.vocab.eos_id;
    if (m.control.bos < 0 || m.control.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_OK;
}

// Ids the graphs feed to ggml_get_rows must index the embedding table, and a
// window must hold samples and frames, or a run would have nothing to encode.
transcribe_status check_ranges(const Hparams& hp) {
    const std::pair<const char*, int32_t> ids[] = {
        {"audio_token_id", hp.audio_token_id}, {"bos", hp.bos_id}, {"eos", hp.eos_id}};
    for (const auto& [name, id] : ids) {
        // Valid ids run from 0 to dec_vocab_size - 1, so an id equal to the size is already one
        // row past the table.
        if (id < 0 || id >= hp.dec_vocab_size) {
            return fail("voxtral: %s=%d is outside the vocabulary of %d tokens", name, id, hp.dec_vocab_size);
        }
    }
    const WindowGeometry g = window_geometry(hp);
    // The ceiling is 7,680,000 samples, 480 seconds at 16 kHz. It bounds the zero-filled buffer
    // that encode allocates in whole windows even for a very short clip, and it also rejects a
    // count that window_geometry clamped to INT32_MAX.
    if (g.samples < 1 || g.frames < 1 || g.samples > 16 * 480000) {
        return fail("voxtral: a window of %d samples and %d mel frames cannot be encoded", g.samples,
                    g.frames);
    }
    return TRANSCRIBE_OK;
}

// Fills the model in dependency order and stops at the first failure: the vocabulary comes before
// the control tokens looked up in it, and checked parameters come before the front end and the
// tensor shapes built from them.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            VoxtralModel& m) {
    set_capabilities(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    Hparams& hp = m.hparams;
    m.caps.max_audio_ms = max_audio_ms(hp);
    st = causal_lm::take_vocab(m.vocab, hp, kWho);
    if (st != TRANSCRIBE_OK) return st;
    st = resolve_control_tokens(m);
    if (st != TRANSCRIBE_OK) return st;
    st = check_ranges(hp);
    if (st != TRANSCRIBE_OK) return st;
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    st = m.load_weights(info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); });
    if (st != TRANSCRIBE_OK) return st;

    return m.pack_decoder(kWho);
}

}  // namespace

// Gives check_ranges and encode the same window size. Where the file states no sample or frame
// count, it is derived: 30 s at 16000 Hz gives 480000 samples, and a hop of 160 then gives 3000
// frames. A frame or token count that cannot be derived is 0.
WindowGeometry window_geometry(const Hparams& hp) {
    WindowGeometry g;
    const int64_t seconds = hp.fe_chunk_length >= 1 ? hp.fe_chunk_length : 30;
    const int64_t samples = hp.fe_n_samples >= 1 ? hp.fe_n_samples : seconds * hp.fe_sample_rate;
    // The 64-bit product is clamped rather than cut to 32 bits, where it could wrap to a small or
    // negative length. The derived frame count uses g.samples, so this has to be set first.
    g.samples = static_cast<int32_t>(std::min<int64_t>(samples, INT32_MAX));
    g.frames = hp.fe_nb_max_frames >= 1 ? hp.fe_nb_max_frames
                                        : (hp.fe_hop_length >= 1 ? g.samples / hp.fe_hop_length : 0);
    g.tokens = hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1
                   ? hp.enc_max_source_positions / hp.proj_downsample_factor
                   : 0;
    return g;
}

// Reads the keys in one pass without testing each, since the reader keeps its status until the
// end. validate runs only after a successful read, so a failed one returns the reader's status
// instead of showing up as a non-positive value.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    r.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.voxtral.encoder.d_model", hp.enc_d_model);
    r.u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim);
    r.u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.voxtral.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.voxtral.encoder.max_source_positions", hp.enc_max_source_positions);
    r.str("stt.voxtral.encoder.activation", hp.enc_activation);
    r.u32("stt.voxtral.projector.downsample_factor", hp.proj_downsample_factor);
    r.u32("stt.voxtral.projector.input_dim", hp.proj_input_dim);
    r.str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act);
    causal_lm::read_decoder_keys(r, "stt.voxtral.decoder.", hp);
    r.str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act);
    r.opt_bool("stt.voxtral.decoder.tie_word_embeddings", false, hp.dec_tie_word_embeddings);
    r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
    read_mel_frontend_keys(r, hp, "slaney");
    read_mel_window_keys(r, hp);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

// Converts the free decoder positions into audio time. With 3000 frames, a hop of 160 and 16000 Hz
// a window lasts 30000 ms; at 375 tokens a window, 131072 positions less 464 reserved give 30000 *
// 130608 / 375 = 10448640 ms. A result of 0 means that the parameters give no usable limit.
int64_t max_audio_ms(const Hparams& hp) {
    // A factor above the position count would make per_window 0, so it is caught here together
    // with a zero sample rate, the other divisor.
    if (hp.enc_max_source_positions < 1 || hp.proj_downsample_factor < 1 ||
        hp.proj_downsample_factor > hp.enc_max_source_positions || hp.fe_nb_max_frames < 1 ||
        hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 ||
        hp.dec_max_position_embeddings <= kReservedPositions) {
        return 0;
    }
    const uint64_t window_ms = static_cast<uint64_t>(hp.fe_nb_max_frames) *
                               static_cast<uint64_t>(hp.fe_hop_length) * 1000u /
                               static_cast<uint64_t>(hp.fe_sample_rate);
    const uint64_t per_window =
        static_cast<uint64_t>(hp.enc_max_source_positions / hp.proj_downsample_factor);
    return static_cast<int64_t>(
        window_ms * static_cast<uint64_t>(hp.dec_max_position_embeddings - kReservedPositions) / per_window);
}

// Shapes are in ggml order, row length first: {H, V} is V rows of H values, so a token's id is the
// row of its embedding. The single status returned at the end covers the binds before it.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, M = hp.enc_num_mel_bins,
                  P = hp.enc_max_source_positions;
    const int64_t H = hp.dec_hidden_size, I = hp.dec_intermediate_size, D = hp.dec_head_dim;
    const int64_t V = hp.dec_vocab_size;
    bind_audio_encoder(b, w, {hp.enc_n_layers, M, E, F, P}, "enc.ln_post");
    b.bind(w.proj1_w, "proj.linear_1.weight", kMatrix, {hp.proj_input_dim, H});
    b.bind(w.proj2_w, "proj.linear_2.weight", kMatrix, {H, H});
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
    b.bind(w.output, "dec.output.weight", kMatrix, {H, V});
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.blocks.",
                                  {H, D * hp.dec_n_heads, D * hp.dec_n_kv_heads, I, 0},
                                  "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)");
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
    return b.status();
}

// The cast is unchecked, so the session must already be known to belong to this family; run gets
// it through run_session first.
const VoxtralModel& model_of(const VoxtralSession& session) {
    return *static_cast<const VoxtralModel*>(session.model);
}

void set_capabilities(VoxtralModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 1;
    model.features &= ~(kFeaturePnc | kFeatureItn | kFeatureDiarization);
    model.set_languages({});
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<VoxtralModel>(info, families::voxtral, "voxtral-mini-3b-2507", out,
                                       [&](VoxtralModel& m) { return load_into(info, params, m); });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<VoxtralSession, VoxtralModel>(model, families::voxtral, params, true, 4096,
                                                                 kWho, out);
}

// The context may be replaced, so graphs and tensors built in the old one must not be used after
// this call. SingleRun builds a new graph after each call for that reason.
transcribe_status new_compute_ctx(VoxtralSession& session, size_t mib) {
    return session.reuse_batch_ctx(mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model) {
    return session.ensure_scheduler(model.backends, "voxtral run");
}

}  // namespace transcribe::voxtral

namespace transcribe::families {

const ArchOps voxtral = {
    .name = "voxtral",
    .load = &::transcribe::voxtral::load,
    .session_init = &::transcribe::voxtral::init_context,
    .run = &::transcribe::voxtral::run,
    .run_batch = &::transcribe::voxtral::run_batch,
};

}  // namespace transcribe::families
