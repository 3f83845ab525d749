// Loading a Fun-ASR-Nano model file (parameters, tokenizer and chat pieces,
// SAN-M encoder, adaptor and decoder weights, packed gate/up projections, the
// filter-bank front end) and opening sessions on it.
#include "engine/models/funasr_nano/funasr_nano_model.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::funasr_nano {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Turns a model file into a loaded model and opens sessions on it. Loading runs in a fixed order,
// since later steps use what earlier ones stored: tokenizer, chat pieces, parameters, weights,
// decoder packing, front end. The parameters are checked as soon as they are read, so the tensor
// binding and the graph builders can rely on sizes that fit together. Failures travel back as
// status codes, and the first one ends the load. The record at the end hands the load, session and
// run entry points to the rest of the engine.
transcribe_status validate(const Hparams& hp) {
    // At least two blocks are needed because the first is kept apart in enc_first and the rest
    // fill enc_layers. The time-pooling count may be zero. An odd kernel has as many frames before
    // its centre as after it.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0) {
        return fail(
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
            "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
            hp.enc_kernel_size);
    }
    // The heads share the width evenly: 512 over 4 heads is 128 each, while 512 over 3 would leave
    // a remainder.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    // A stacked frame is lfr_m mel frames laid end to end, so 80 mels and 7 frames need an input
    // width of 560. The 64-bit product cannot overflow on large values from the file.
    const int64_t stacked = static_cast<int64_t>(hp.fe_num_mels) * hp.fe_lfr_m;
    if (hp.enc_d_input != stacked) {
        return fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                    hp.enc_d_input, hp.fe_num_mels, hp.fe_lfr_m, static_cast<long long>(stacked));
    }
    if (hp.enc_attention_type != "sanm") {
        return fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
    }
    // Unlike the encoder, the adaptor states its head width in the file, so the product is checked
    // against llm_dim, again in 64 bits: 8 heads of 128 need 1024.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 ||
        static_cast<int64_t>(hp.ad_n_heads) * hp.ad_d_head != hp.ad_llm_dim) {
        return fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim,
                    hp.ad_n_heads, hp.ad_d_head);
    }
    if (hp.ad_activation != "relu") {
        return fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                    hp.ad_activation.c_str());
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads,
                       hp.dec_head_dim, hp.dec_intermediate_size})) {
        return fail("funasr_nano: decoder hparams must be positive");
    }
    // Each key/value head serves a whole group of query heads: 16 query heads over 8 key/value
    // heads make groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    // The two strings are names for the same function, so both are accepted.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    }
    // Weights has no separate output head to bind, so an untied model could not be run correctly.
    if (!hp.dec_tie_word_embeddings) {
        return fail(
            "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
            "dec.token_embd.weight as the lm_head)");
    }
    // Adaptor rows take the place of token embeddings in the prompt, so both must have the same
    // width.
    if (hp.ad_llm_dim != hp.dec_hidden_size) {
        return fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim,
                    hp.dec_hidden_size);
    }
    // The adaptor reads the encoder's output rows as its input rows.
    if (hp.ad_encoder_dim != hp.enc_d_model) {
        return fail("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", hp.ad_encoder_dim,
                    hp.enc_d_model);
    }
    // This and the next checks each accept a single value. A file made for another front end could
    // have matching shapes and still load, then get features its weights were not trained on.
    if (hp.fe_type != "kaldi_fbank_lfr")
        return fail("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.fe_window != "hamming")
        return fail("funasr_nano: unsupported frontend window \"%s\"", hp.fe_window.c_str());
    if (hp.fe_normalize != "none") {
        return fail(
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
            "dropped at convert)",
            hp.fe_normalize.c_str());
    }
    if (hp.fe_fbank_style != "kaldi_htk") {
        return fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fe_fbank_style.c_str());
    }
    // Widths the graphs size tensors with, and the rotary embedding's pairs.
    if (!all_positive({hp.ad_pre_ffn_dim, hp.ad_block_ffn_dim, hp.dec_vocab_size,
                       hp.dec_max_position_embeddings, hp.fe_lfr_n}) ||
        hp.dec_head_dim % 2 != 0) {
        return fail(
            "funasr_nano: adaptor or decoder sizes invalid (pre_ffn=%d block_ffn=%d vocab=%d "
            "max_positions=%d head_dim=%d lfr_n=%d)",
            hp.ad_pre_ffn_dim, hp.ad_block_ffn_dim, hp.dec_vocab_size, hp.dec_max_position_embeddings,
            hp.dec_head_dim, hp.fe_lfr_n);
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// W is the width of the rows the layer reads: enc_d_input for the very first layer and enc_d_model
// for the others.
void bind_san_m(TensorTable& b, san_m::LayerWeights& l, const std::string& p, int64_t W, const Hparams& hp) {
    san_m::bind_layer(b, l, p, W, hp.enc_d_model, hp.enc_d_ff, hp.enc_kernel_size);
}

// The format must hold exactly one %d; "enc.encoders.%d" with 3 gives "enc.encoders.3". Names of
// 64 characters or more would be cut short.
std::string prefixed(const char* format, int32_t i) {
    char name[64];
    std::snprintf(name, sizeof name, format, i);
    return name;
}

void build_frontend(FunAsrNanoModel& m) {
    const Hparams& hp = m.hparams;
    FbankFrontendConfig c;
    c.num_mels = hp.fe_num_mels;
    c.sample_rate = hp.fe_sample_rate;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.lfr_m = hp.fe_lfr_m;
    c.lfr_n = hp.fe_lfr_n;
    // Taken from the encoder's input width, which validate has matched to num_mels times lfr_m.
    c.feature_dim = hp.enc_d_input;
    c.upscale_samples = hp.fe_upscale_samples;
    c.apply_cmvn = hp.fe_apply_cmvn;
    if (hp.fe_apply_cmvn) {
        log_printf(kLogWarn,
                   "funasr_nano: stt.frontend.apply_cmvn is set but the file holds no CMVN tables — features "
                   "are used without CMVN");
    }
    // The front end sits in an optional and exists only from here on, so nothing may compute
    // features before the load has finished.
    m.frontend.emplace(std::move(c));
}

// Fills m step by step and returns at the first failure, which leaves m partly filled.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            FunAsrNanoModel& m) {
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    // The chat template is optional: a failed read leaves it empty and the load goes on.
    if (gguf_kv::optional_str(info.gguf, "tokenizer.chat_template", kWho, "", m.chat_template) != 0)
        m.chat_template.clear();
    // Looks the pieces up in the vocabulary, so it has to follow the metadata read that fills it.
    st = causal_lm::lookup_chat_pieces(m.vocab, kWho, m.pieces);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // A reference into the model, so the steps below and the binding callback work on the stored
    // parameters and not on a copy.
    Hparams& hp = m.hparams;
    // Worked out only after the parameters were read and checked, since it divides by some of
    // them.
    m.caps.max_audio_ms = max_audio_ms(hp);
    st = causal_lm::take_vocab(m.vocab, hp, kWho);
    if (st != TRANSCRIBE_OK) return st;

    // The callback gives the loader this family's tensor layout; its status is how a missing or
    // misshaped tensor ends the load.
    st = m.load_weights(info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); });
    if (st != TRANSCRIBE_OK) return st;

    // Works on the decoder weights, so it can only come after they are loaded.
    st = m.pack_decoder(kWho);
    if (st != TRANSCRIBE_OK) return st;
    build_frontend(m);
    return TRANSCRIBE_OK;
}

}  // namespace

// Reads all keys through one reader and looks at its status once at the end, so single reads need
// no check. The caller must not use hp unless the status is OK.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.";
    r.u32((e + "n_blocks").c_str(), hp.enc_n_blocks);
    r.u32((e + "tp_blocks").c_str(), hp.enc_tp_blocks);
    r.u32((e + "d_model").c_str(), hp.enc_d_model);
    r.u32((e + "d_input").c_str(), hp.enc_d_input);
    r.u32((e + "n_heads").c_str(), hp.enc_n_heads);
    r.u32((e + "d_ff").c_str(), hp.enc_d_ff);
    r.u32((e + "kernel_size").c_str(), hp.enc_kernel_size);
    r.u32((e + "sanm_shift").c_str(), hp.enc_sanm_shift);
    r.str((e + "attention_type").c_str(), hp.enc_attention_type);
    // The optional flags carry their default in the call, so a file without the key still loads.
    r.opt_bool((e + "normalize_before").c_str(), true, hp.enc_normalize_before);
    r.u32((a + "n_blocks").c_str(), hp.ad_n_blocks);
    r.u32((a + "encoder_dim").c_str(), hp.ad_encoder_dim);
    r.u32((a + "llm_dim").c_str(), hp.ad_llm_dim);
    r.u32((a + "pre_ffn_dim").c_str(), hp.ad_pre_ffn_dim);
    r.u32((a + "block_ffn_dim").c_str(), hp.ad_block_ffn_dim);
    r.u32((a + "n_heads").c_str(), hp.ad_n_heads);
    r.u32((a + "d_head").c_str(), hp.ad_d_head);
    r.f32((a + "layer_norm_eps").c_str(), hp.ad_layer_norm_eps);
    r.str((a + "activation").c_str(), hp.ad_activation);
    r.u32((a + "downsample_rate").c_str(), hp.ad_downsample_rate);
    // Decides between eight frames per audio token and one, and so affects both the prompt length
    // and the longest audio the model reports.
    r.opt_bool((a + "use_low_frame_rate").c_str(), true, hp.use_low_frame_rate);
    causal_lm::read_decoder_keys(r, d, hp);
    r.opt_bool((d + "tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings);
    r.str((d + "activation").c_str(), hp.dec_activation);
    read_frontend_head_keys(r, hp);
    r.str("stt.frontend.fbank_style", hp.fe_fbank_style);
    r.f32("stt.frontend.dither", hp.fe_dither);
    r.opt_bool("stt.frontend.upscale_samples", true, hp.fe_upscale_samples);
    r.opt_bool("stt.frontend.snip_edges", true, hp.fe_snip_edges);
    r.u32("stt.frontend.lfr_m", hp.fe_lfr_m);
    r.u32("stt.frontend.lfr_n", hp.fe_lfr_n);
    r.opt_bool("stt.frontend.apply_cmvn", false, hp.fe_apply_cmvn);
    // Comes before validate so that a failed read is reported as such, not as a zero or empty
    // value that fails a check.
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

// Longest audio whose tokens fit beside the reserved prompt text and output; 0 means that no
// length could be worked out.
int64_t max_audio_ms(const Hparams& hp) {
    // Needs at least 305 positions, so that one is left for audio, and keeps the subtraction and
    // the division below from going wrong.
    if (hp.dec_max_position_embeddings < kReservedPositions + 1 || hp.fe_hop_length < 1 ||
        hp.fe_sample_rate < 1 || hp.fe_lfr_n < 1) {
        return 0;
    }
    // With 2048 positions, 1744 are left, which at eight frames each cover 13952 stacked frames.
    const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - kReservedPositions) *
                            (hp.use_low_frame_rate ? 8u : 1u);
    // Multiplies everything before the one division, so rounding happens once. With a hop of 160,
    // lfr_n 6 and 16000 Hz a stacked frame is 60 ms, and 13952 frames give 837120 ms.
    return static_cast<int64_t>(tokens * static_cast<uint64_t>(hp.fe_hop_length) *
                                static_cast<uint64_t>(hp.fe_lfr_n) * 1000u /
                                static_cast<uint64_t>(hp.fe_sample_rate));
}

// Points each weight at its tensor by name, type and shape. Errors gather in the table, so most
// binds go unchecked and the status is read at a few points and at the end.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    // The products are 64-bit. Q need not equal H, because the decoder's head width is a parameter
    // of its own, and K is smaller than Q when key/value heads are shared.
    const int64_t D = hp.enc_d_model, E = hp.ad_encoder_dim, P = hp.ad_pre_ffn_dim, L = hp.ad_llm_dim,
                  B = hp.ad_block_ffn_dim, H = hp.dec_hidden_size,
                  Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim,
                  K = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, h = hp.dec_head_dim,
                  I = hp.dec_intermediate_size, V = hp.dec_vocab_size;
    bind_san_m(b, w.enc_first, "enc.encoders0.0", hp.enc_d_input, hp);
    // The count is tested before the vector is sized by it, so a bad number in the file cannot
    // cause a huge allocation.
    if (!b.count_fits(hp.enc_n_blocks - 1, "encoder blocks")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // One block fewer than the file states, since the first is enc_first: 50 blocks give names 0
    // to 48 here. After an earlier failure the vector stays empty and the loop does not run.
    w.enc_layers.assign(b.failed() ? 0 : static_cast<size_t>(hp.enc_n_blocks - 1), san_m::LayerWeights{});
    for (size_t i = 0; i < w.enc_layers.size() && !b.failed(); ++i)
        bind_san_m(b, w.enc_layers[i], prefixed("enc.encoders.%d", static_cast<int32_t>(i)), D, hp);
    b.bind(w.after_norm_w, "enc.after_norm.weight", kVector, {D});
    b.bind(w.after_norm_b, "enc.after_norm.bias", kVector, {D});
    if (!b.count_fits(hp.enc_tp_blocks, "time-pooling blocks")) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.tp_layers.assign(b.failed() ? 0 : static_cast<size_t>(hp.enc_tp_blocks), san_m::LayerWeights{});
    for (size_t i = 0; i < w.tp_layers.size() && !b.failed(); ++i)
        bind_san_m(b, w.tp_layers[i], prefixed("enc.tp_encoders.%d", static_cast<int32_t>(i)), D, hp);
    b.bind(w.tp_norm_w, "enc.tp_norm.weight", kVector, {D});
    b.bind(w.tp_norm_b, "enc.tp_norm.bias", kVector, {D});
    // Shapes list the row length first, so {E, P} takes rows of E to rows of P, and its bias has
    // length P.
    b.bind(w.linear1_w, "adaptor.linear1.weight", kMatrix, {E, P});
    b.bind(w.linear1_b, "adaptor.linear1.bias", kVector, {P});
    b.bind(w.linear2_w, "adaptor.linear2.weight", kMatrix, {P, L});
    b.bind(w.linear2_b, "adaptor.linear2.bias", kVector, {L});
    if (!b.count_fits(hp.ad_n_blocks, "adaptor blocks")) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.adaptor_blocks.assign(b.failed() ? 0 : static_cast<size_t>(hp.ad_n_blocks), AdaptorBlock{});
    for (size_t i = 0; i < w.adaptor_blocks.size() && !b.failed(); ++i) {
        AdaptorBlock& a = w.adaptor_blocks[i];
        const std::string p = prefixed("adaptor.blocks.%d", static_cast<int32_t>(i));
        bind_audio_encoder_block(b, a, p, L, B, true);
    }
    if (b.failed()) return b.status();
    // The file format fixes these messages; the row below then binds it.
    if (transcribe_status st =
            causal_lm::check_token_table(b, H, V, kWho, "type ", " or rank it cannot be used with");
        st != TRANSCRIBE_OK)
        return st;
    // This one table is both the token embedding and the output head, one row of H values per
    // vocabulary entry.
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.layers.", {H, Q, K, I, h},
                                  "funasr_nano: ffn gate/up dtype mismatch at layer %d");
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
    return b.status();
}

// An unchecked downcast: it holds only for sessions opened on this family's model, as init_context
// does.
const FunAsrNanoModel& model_of(const FunAsrNanoSession& session) {
    return *static_cast<const FunAsrNanoModel*>(session.model);
}

// Sets what is the same for every file of the family; max_audio_ms is left to load_into, which
// needs the parameters.
void set_capabilities(FunAsrNanoModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.caps.lang_detect = 0;
    model.caps.streaming = 0;
    model.set_languages({});
    // Adds the flag and keeps those already set.
    model.features |= kFeatureItn;
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<FunAsrNanoModel>(info, families::funasr_nano, "fun-asr-nano-2512", out,
                                          [&](FunAsrNanoModel& m) {
                                              // Runs before load_into, so whatever the file
                                              // supplies is written over these fixed values and
                                              // not the reverse.
                                              set_capabilities(m);
                                              return load_into(info, params, m);
                                          });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<FunAsrNanoSession, FunAsrNanoModel>(model, families::funasr_nano, params,
                                                                       true, 2048, kWho, out);
}

bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model) {
    return session.ensure_scheduler(model.backends, "funasr_nano run");
}

// The session's limit is worked out together with the positions the decoder was built for, so both
// are passed on.
int32_t context_limit(const FunAsrNanoSession& session) {
    return causal_lm::context_limit(session, model_of(session).hparams.dec_max_position_embeddings);
}

}  // namespace transcribe::funasr_nano

namespace transcribe::families {

const ArchOps funasr_nano = {
    .name = "funasr_nano",
    .load = &::transcribe::funasr_nano::load,
    .session_init = &::transcribe::funasr_nano::init_context,
    .run = &::transcribe::funasr_nano::run,
    .run_batch = &::transcribe::funasr_nano::run_batch,
};

}  // namespace transcribe::families
