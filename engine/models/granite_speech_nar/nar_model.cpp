// Loading a Granite Speech NAR model file (capabilities, tokenizer,
// parameters and their checks, front end, weights, folded batch norms) and
// opening sessions on it.
#include "engine/models/granite_speech_nar/nar_model.h"

#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::granite_nar {
namespace {

// A value above INT32_MAX reads as negative and fails the checks.
class KeyReader : public gguf_kv::KeyReader {
public:
    explicit KeyReader(const gguf_context* ctx) : gguf_kv::KeyReader(ctx, kWho) {}

    // An optional list; what names it in the message.
    template <typename List>
    void list(const std::string& key, List& out, int (*reader)(const gguf_context*, const char*, List&),
              const char* what) {
        // Once a read has failed, later lists are skipped, so the first error stands.
        if (!ok()) return;
        // Code 2 is the one result treated as an error; any other passes, and the caller's default
        // serves for a list the file does not have.
        if (reader(ctx(), key.c_str(), out) == 2) {
            log_printf(kLogError, "%s: %s wrong type", kWho, what);
            fail_with(TRANSCRIBE_ERR_GGUF_LOAD);
        }
    }
};

using gguf_kv::all_positive;
using gguf_kv::fail;
using gguf_kv::widths_fit;

// What the graphs rely on, or ggml would abort inside them.
transcribe_status validate(const Hparams& hp) {
    // A BPE dimension of 0 is valid and means no BPE head, but the pool window must be at least 1
    // even then.
    if (hp.bpe_pool_window < 1 || hp.bpe_output_dim < 0) {
        return fail("granite_nar: encoder hparams must be positive");
    }
    transcribe_status st = granite_conformer::check_params(hp, hp.fe_num_mels, kWho);
    if (st != TRANSCRIBE_OK) return st;
    // The encoder graph applies the feedback after block L / 2, counted from 1. A single block
    // would give 0, and the character CTC outputs would never be built.
    if (hp.enc_n_layers < 2) {
        return fail("granite_nar: encoder needs at least 2 blocks for its self-conditioning (n_layers=%d)",
                    hp.enc_n_layers);
    }
    if (hp.bpe_output_dim > 0) {
        if (hp.bpe_blank_id < 0 || hp.bpe_blank_id >= hp.bpe_output_dim) {
            return fail("granite_nar: bpe_blank_id (%d) not below bpe_output_dim (%d)", hp.bpe_blank_id,
                        hp.bpe_output_dim);
        }
        // With the blank at class 0 the classes shift down by one onto the vocabulary.
        const int64_t needed = hp.bpe_blank_id == 0 ? hp.bpe_output_dim - 1 : hp.bpe_output_dim;
        // 101 classes with blank 0 need 100 vocabulary entries; with the blank elsewhere no shift
        // applies and all 101 are needed.
        if (needed > hp.dec_vocab) {
            return fail("granite_nar: BPE classes (%d, blank %d) map outside the decoder vocabulary (%d)",
                        hp.bpe_output_dim, hp.bpe_blank_id, hp.dec_vocab);
        }
    }
    // This must precede the remainder below, and the divisions in bind_weights and the projector
    // graph, which would otherwise divide by zero.
    if (!all_positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_mlp_ratio, hp.prj_n_heads, hp.prj_encoder_dim,
                       hp.prj_block_size, hp.prj_downsample_rate, hp.prj_llm_dim})) {
        return fail("granite_nar: projector hparams must be positive");
    }
    // The projector slices each joined encoder row into pieces of encoder_dim, so the pieces line
    // up with the captured blocks only if the two widths agree.
    if (hp.prj_encoder_dim != hp.enc_hidden) {
        return fail("granite_nar: projector encoder_dim (%d) != encoder hidden (%d)", hp.prj_encoder_dim,
                    hp.enc_hidden);
    }
    // The projector reshapes a window of B frames into R x Q. With 15 and 5, Q is 3 and all frames
    // are used; with 15 and 4, Q would be 3 but cover just 12 frames, and the reshape would abort.
    if (hp.prj_block_size % hp.prj_downsample_rate != 0) {
        return fail("granite_nar: projector block_size (%d) not divisible by downsample_rate (%d)",
                    hp.prj_block_size, hp.prj_downsample_rate);
    }
    if (hp.dec_vocab < 1) return fail("granite_nar: decoder hparams must be positive");
    st = granite_decoder::check_params(hp, kWho);
    if (st != TRANSCRIBE_OK) return st;
    // Widened to 64 bits first, so that the products below cannot wrap in 32-bit arithmetic before
    // widths_fit sees them.
    const int64_t d = hp.enc_hidden, n_c = static_cast<int64_t>(hp.layer_indices.size());
    if (!widths_fit({d * hp.enc_ff_mult, 2 * d * hp.enc_conv_expansion, 2 * d, d * n_c,
                     2 * static_cast<int64_t>(hp.enc_max_pos_emb) + 1,
                     static_cast<int64_t>(hp.enc_context_size) * hp.enc_context_size,
                     static_cast<int64_t>(hp.prj_hidden) * hp.prj_mlp_ratio,
                     static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim})) {
        return fail("granite_nar: encoder, projector or decoder widths exceed the supported size");
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// Types accepted for the learned query and position tables; the projector graph casts the
// half-precision ones to F32 before adding them.
constexpr int32_t kTable[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// Builds a numbered tensor name: "prj.blocks.", 2 and "norm_attn.weight" give
// "prj.blocks.2.norm_attn.weight".
std::string at(const char* prefix, int32_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

// Fills the mel configuration partly from the file's parameters and partly with values fixed here
// for the family, then builds m.frontend. It needs hparams that are already read.
transcribe_status build_frontend(const ModelFileInfo& info, GraniteNarModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.num_mels = hp.fe_num_mels;
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The mel range ends at half the sample rate, for instance 8000 Hz at 16000 Hz.
    c.f_max = static_cast<float>(hp.fe_sample_rate) * 0.5f;
    c.window = hp.fe_window;
    c.pad_mode = hp.fe_pad_mode;
    c.normalize = hp.fe_normalize;
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = 0.0f;
    c.ceil_frame_count = false;
    return static_cast<transcribe_status>(build_mel_frontend(c, info.gguf, info.path, kWho, m.frontend));
}

// The order matters: the vocabulary comes before the checks that compare against it, the
// parameters are validated before they size the front end and the weight shapes, and the batch
// norms are folded once the weights are loaded. The first failing step ends the load with its
// status.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            GraniteNarModel& m) {
    set_capability_defaults(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    Hparams& hp = m.hparams;
    st = load_hparams(info.gguf, hp);
    if (st != TRANSCRIBE_OK) return st;
    // The tokenizer's ids replace the ones load_hparams has just read from the text section, so
    // both agree from here on.
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // Decoding uses the end token as its blank and as the filler of the free slots, so a model
    // without one cannot produce text.
    if (hp.eos_id < 0) return fail("granite_nar: tokenizer has no eos_token_id");
    // Token ids index both the tokenizer and the rows of the decoder's logits, so the two sizes
    // must be equal.
    if (m.vocab.n_vocab() != hp.dec_vocab) {
        return fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", m.vocab.n_vocab(),
                    hp.dec_vocab);
    }
    m.caps.max_audio_ms = max_audio_ms(hp);
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    // The binding callback states which tensors are expected and with what shapes, taken from hp;
    // the tensors' context, backends and buffer end up in the model, which keeps them as long as
    // the weights are used.
    st = load_bound_weights(
        info, params, kWho, [&](TensorTable& t) { return bind_weights(t, hp, m.weights); }, m, m.weight_ctx,
        m.backends, m.weight_buffer);
    if (st != TRANSCRIBE_OK) return st;
    return granite_conformer::fold_block_norms(m.backends, m.weights.enc, kWho, m.folded_norms);
}

}  // namespace

// Sets what holds for the family whatever the file says: 16 kHz input, no timestamps, no
// translation and an empty language list. It clears three feature bits and leaves the others as
// they are.
void set_capability_defaults(GraniteNarModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = 0;
    model.set_languages({});
    // The cast comes before the complement, so the mask is 64 bits wide and feature bits above the
    // lower 32 survive.
    model.features &= ~static_cast<uint64_t>(kFeaturePnc | kFeatureItn | kFeatureDiarization);
}

// Reads all keys in one run and checks the reader's status once at the end, then compares values
// across sections. After a failure hp may be partly filled and should not be used.
transcribe_status load_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    KeyReader r(ctx);
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.",
                      t = "stt.granite_nar.text.", f = "stt.frontend.";
    granite_conformer::read_keys(r, e, hp);
    r.u32(e + "bpe_output_dim", hp.bpe_output_dim);
    r.u32(e + "bpe_pool_window", hp.bpe_pool_window);
    // A file without a blank class cannot be decoded: the key is required.
    r.u32(e + "bpe_blank_id", hp.bpe_blank_id);
    r.u32(e + "self_cond_layer", hp.self_cond_layer);
    // Without this key the default of one entry, -1, stays: the last block's output alone.
    r.list(e + "layer_indices", hp.layer_indices, &gguf_kv::try_i32_array, "encoder.layer_indices");
    r.u32(p + "n_layers", hp.prj_n_layers);
    r.u32(p + "hidden", hp.prj_hidden);
    r.u32(p + "mlp_ratio", hp.prj_mlp_ratio);
    r.u32(p + "n_heads", hp.prj_n_heads);
    r.u32(p + "encoder_dim", hp.prj_encoder_dim);
    r.u32(p + "num_encoder_layers", hp.prj_num_encoder_layers);
    r.u32(p + "block_size", hp.prj_block_size);
    r.u32(p + "downsample_rate", hp.prj_downsample_rate);
    r.u32(p + "llm_dim", hp.prj_llm_dim);
    r.f32(p + "layernorm_eps", hp.prj_layernorm_eps);
    // These switches are optional and count as true when the file does not have them.
    r.opt_bool(p + "attn_bias", true, hp.prj_attn_bias);
    r.opt_bool(p + "mlp_bias", true, hp.prj_mlp_bias);
    r.opt_bool("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
    granite_decoder::read_decoder_keys(r, t, {"hidden", "intermediate", true}, hp);
    // These ids are provisional: load_into overwrites bos and eos with the tokenizer's, while
    // pad_id keeps the value read here.
    r.u32(t + "bos_id", hp.bos_id);
    r.u32(t + "eos_id", hp.eos_id);
    r.u32(t + "pad_id", hp.pad_id);
    r.str(f + "type", hp.fe_type);
    r.u32(f + "sample_rate", hp.fe_sample_rate);
    r.u32(f + "num_mels", hp.fe_num_mels);
    r.u32(f + "n_fft", hp.fe_n_fft);
    r.u32(f + "win_length", hp.fe_win_length);
    r.u32(f + "hop_length", hp.fe_hop_length);
    r.str(f + "window", hp.fe_window);
    r.str(f + "normalize", hp.fe_normalize);
    r.opt_str(f + "pad_mode", "reflect", hp.fe_pad_mode);
    r.opt_str(f + "mel_norm", "htk", hp.fe_mel_norm);
    r.list("stt.granite_nar.ctc_chars", hp.ctc_chars, &gguf_kv::try_str_array, "ctc_chars");
    if (r.status() != TRANSCRIBE_OK) return r.status();
    // One layer norm is bound per encoder layer counted here, and one block output is captured per
    // index, so a mismatch would give the projector rows of the wrong width. With the default list
    // the count must be 1.
    if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size())) {
        return fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kWho,
                    hp.prj_num_encoder_layers, hp.layer_indices.size());
    }
    // The projector's output rows are placed in the same sequence as the token embeddings, so both
    // need the decoder's width.
    if (hp.dec_hidden != hp.prj_llm_dim) {
        return fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", kWho, hp.dec_hidden, hp.prj_llm_dim);
    }
    // Runs last because its checks divide and compare values that must all have been read.
    return validate(hp);
}

// The longest audio whose embeddings still leave kTextReserve decoder positions. With blocks of
// 15, rate 5, hop 160, 16000 Hz and 4096 positions, q is 3, (4096 - 256) / 3 gives 1280 windows,
// and 15 * 160 * 1280 * 2000 / 16000 is 384000 ms.
int64_t max_audio_ms(const Hparams& hp) {
    const int64_t b = hp.prj_block_size, r = hp.prj_downsample_rate;
    if (b < 1) return 0;
    // The number of decoder positions one window takes; 3 is kept when the downsample rate is not
    // positive. A rate above the block size would make it 0 and the division below impossible,
    // hence the early return.
    int64_t q = 3;
    if (r >= 1) {
        if (r > b) return 0;
        q = b / r;
    }
    // Requiring more positions than the reserve also keeps the subtraction below from wrapping
    // when it is converted to unsigned. Unusable values give 0 here, as above.
    if (hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_positions <= kTextReserve) return 0;
    // The division rounds down, since a window takes its q positions whole or not at all.
    const uint64_t windows =
        static_cast<uint64_t>(hp.dec_max_positions - kTextReserve) / static_cast<uint64_t>(q);
    // The 2000 is 1000 ms times 2, because an encoder row stacks two mel frames and so spans two
    // hops. Multiplying everything before the one division keeps the rounding loss below a
    // millisecond.
    return static_cast<int64_t>(static_cast<uint64_t>(b) * static_cast<uint64_t>(hp.fe_hop_length) * windows *
                                2000u / static_cast<uint64_t>(hp.fe_sample_rate));
}

// Names each tensor with its accepted types and its shape, and points the fields of w at them.
// Shapes follow ggml order, so a matrix is listed as input width, then output width. A failure is
// remembered in b, ends the loops and comes back as the final status.
transcribe_status bind_weights(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t d = hp.enc_hidden;
    const int64_t dp = hp.prj_hidden, de = hp.prj_encoder_dim, nc = hp.prj_num_encoder_layers;
    const int64_t B = hp.prj_block_size, Q = hp.prj_block_size / hp.prj_downsample_rate;
    granite_conformer::bind_stem(b, hp, w);
    // Without the head both pointers keep their null default, and build_encoder_graph tests bpe_w
    // to leave the branch out.
    if (hp.bpe_output_dim > 0) {
        b.bind(w.bpe_w, "enc.ctc_bpe.weight", kMatrix, {d, hp.bpe_output_dim});
        b.bind(w.bpe_b, "enc.ctc_bpe.bias", kVector, {hp.bpe_output_dim});
    }
    granite_conformer::bind_blocks(b, w.enc, hp.enc_n_layers, granite_conformer::shape_of(hp), '_');
    // The input width is that of the encoder's cat_out: one slice of de for each captured layer.
    b.bind(w.layer_projector_w, "prj.layer_projector.weight", kMatrix, {de * nc, dp});
    b.bind(w.layer_projector_b, "prj.layer_projector.bias", kVector, {dp});
    b.bind(w.out_norm_w, "prj.out_norm.weight", kVector, {dp});
    b.bind(w.out_norm_b, "prj.out_norm.bias", kVector, {dp});
    b.bind(w.out_linear_w, "prj.out_linear.weight", kMatrix, {dp, hp.prj_llm_dim});
    b.bind(w.out_linear_b, "prj.out_linear.bias", kVector, {hp.prj_llm_dim});
    // One row per query of a window. The table has no window dimension of its own, so the same
    // rows are added in all windows.
    b.bind(w.query, "prj.query", kTable, {dp, Q, 1});
    b.bind(w.window_positions, "prj.window_positions", kTable, {dp, B, 1});
    // Emptied first so that a second binding does not append: the projector graph takes the number
    // of layers from the size of layer_norm_w.
    w.layer_norm_w.clear();
    w.layer_norm_b.clear();
    for (int32_t i = 0; i < nc && !b.failed(); ++i) {
        // emplace_back adds a null pointer and returns a reference to it, which bind receives as
        // the slot to fill. Weights and biases grow in step, so index i refers to the same layer
        // in both.
        b.bind(w.layer_norm_w.emplace_back(), at("prj.layer_norms.", i, "weight"), kVector, {de});
        b.bind(w.layer_norm_b.emplace_back(), at("prj.layer_norms.", i, "bias"), kVector, {de});
    }
    w.qformer.clear();
    for (int32_t i = 0; i < hp.prj_n_layers && !b.failed(); ++i) {
        QFormerBlock& l = w.qformer.emplace_back();
        const char* p = "prj.blocks.";
        // The feed-forward part widens to h and comes back to dp; dp is 64-bit, so the product is
        // computed in that width. The attention projections are square because queries and frames
        // share the width dp.
        const int64_t h = dp * hp.prj_mlp_ratio;
        b.bind(l.norm_attn_w, at(p, i, "norm_attn.weight"), kVector, {dp});
        b.bind(l.norm_attn_b, at(p, i, "norm_attn.bias"), kVector, {dp});
        b.bind(l.q_w, at(p, i, "cross_attn_q.weight"), kMatrix, {dp, dp});
        b.bind(l.q_b, at(p, i, "cross_attn_q.bias"), kVector, {dp});
        b.bind(l.k_w, at(p, i, "cross_attn_k.weight"), kMatrix, {dp, dp});
        b.bind(l.k_b, at(p, i, "cross_attn_k.bias"), kVector, {dp});
        b.bind(l.v_w, at(p, i, "cross_attn_v.weight"), kMatrix, {dp, dp});
        b.bind(l.v_b, at(p, i, "cross_attn_v.bias"), kVector, {dp});
        b.bind(l.out_w, at(p, i, "cross_attn_o.weight"), kMatrix, {dp, dp});
        b.bind(l.out_b, at(p, i, "cross_attn_o.bias"), kVector, {dp});
        b.bind(l.norm_ffn_w, at(p, i, "norm_ffn.weight"), kVector, {dp});
        b.bind(l.norm_ffn_b, at(p, i, "norm_ffn.bias"), kVector, {dp});
        b.bind(l.fc1_w, at(p, i, "ffn_fc1.weight"), kMatrix, {dp, h});
        b.bind(l.fc1_b, at(p, i, "ffn_fc1.bias"), kVector, {h});
        b.bind(l.fc2_w, at(p, i, "ffn_fc2.weight"), kMatrix, {h, dp});
        b.bind(l.fc2_b, at(p, i, "ffn_fc2.bias"), kVector, {dp});
    }
    granite_decoder::bind_decoder(b, hp, w);
    return b.status();
}

// The cast is unchecked, so the session must have been opened on a GraniteNarModel. The result is
// const because sessions share the model.
const GraniteNarModel& model_of(const GraniteNarSession& session) {
    return *static_cast<const GraniteNarModel*>(session.model);
}

// load_model_as is given the family record and a callback; the callback runs load_into on the new
// model, and its status decides the outcome.
transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<GraniteNarModel>(info, families::granite_speech_nar, "granite-speech-nar", out,
                                          [&](GraniteNarModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<GraniteNarSession>(model, families::granite_speech_nar, params, out,
                                              [](GraniteNarSession& s, const transcribe_model&) {
                                                  // The two flags are set per session when it is
                                                  // opened, so a later change of the environment does
                                                  // not reach open sessions.
                                                  apply_flash_attn_env(s.use_flash_enc, s.use_flash_dec);
                                              });
}

}  // namespace transcribe::granite_nar

namespace transcribe::families {

// The family's entry points in one record. load and session_init also pass this record to their
// helpers, which ties the models and sessions they create to this family.
const ArchOps granite_speech_nar = {
    .name = "granite_speech_nar",
    .load = &::transcribe::granite_nar::load,
    .session_init = &::transcribe::granite_nar::session_init,
    .run = &::transcribe::granite_nar::run,
};

}  // namespace transcribe::families
