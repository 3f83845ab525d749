// Loading a GigaAM model file (parameters, tokenizer, weights, the host copy
// of the output head, the front end with the file's window and filterbank)
// and opening sessions.
#include "engine/models/gigaam/gigaam_model.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/gigaam/gigaam_frontend.h"
#include "engine/models/gigaam/gigaam_run.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::gigaam {
namespace {

using gguf_kv::fail;

using weight_types::kConv;
using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

// Binds the tensors of encoder block i, with shapes taken from hp. Shapes follow ggml's order,
// innermost dimension first: a linear weight is {inputs, outputs}, a convolution kernel {width,
// inputs, outputs}. The binds run on without a check between them; a tensor that cannot be bound
// shows up in b.failed(), which bind_weights reads before it keeps the block.
void bind_block(TensorTable& b, int32_t i, const HParams& hp, BlockWeights& l) {
    const int64_t d = hp.d_model, f = hp.d_ff, c = hp.conv_kernel;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto pair = [&](ggml_tensor*& w, ggml_tensor*& bias, const std::string& name, int64_t width) {
        b.bind(w, p + name + ".weight", kF32, {width});
        b.bind(bias, p + name + ".bias", kF32, {width});
    };
    pair(l.ff1_norm_w, l.ff1_norm_b, "norm_ff1", d);
    b.bind(l.ff1_linear1_w, p + "ff1.linear1.weight", kMatrix, {d, f});
    b.bind(l.ff1_linear1_b, p + "ff1.linear1.bias", kF32, {f});
    b.bind(l.ff1_linear2_w, p + "ff1.linear2.weight", kMatrix, {f, d});
    b.bind(l.ff1_linear2_b, p + "ff1.linear2.bias", kF32, {d});
    pair(l.conv_norm_w, l.conv_norm_b, "norm_conv", d);
    // A kernel of width 1 mixes channels within one frame. It yields 2 * d channels while the
    // kernels after it work on d, so the count is halved in between, as a gated linear unit does.
    b.bind(l.pw1_w, p + "conv.pointwise1.weight", kConv, {1, d, 2 * d});
    b.bind(l.pw1_b, p + "conv.pointwise1.bias", kF32, {2 * d});
    // The middle 1 makes this depthwise: each of the d channels has its own kernel of c values.
    // read_hparams admits only odd c, which keeps the frame count: c = 5 pads 2 frames per side
    // and gives T + 4 - 5 + 1 = T, whereas c = 4 would pad 1 and give T - 1.
    b.bind(l.dw_w, p + "conv.depthwise.weight", kConv, {c, 1, d});
    b.bind(l.dw_b, p + "conv.depthwise.bias", kF32, {d});
    pair(l.conv_ln_w, l.conv_ln_b, "conv.ln", d);
    b.bind(l.pw2_w, p + "conv.pointwise2.weight", kConv, {1, d, d});
    b.bind(l.pw2_b, p + "conv.pointwise2.bias", kF32, {d});
    pair(l.attn_norm_w, l.attn_norm_b, "norm_attn", d);
    // The table holds the addresses of the pointer fields, because the loop must write the bound
    // tensors into l itself. The heads share each d by d matrix, so n_heads does not appear in the
    // shapes.
    const std::pair<const char*, std::pair<ggml_tensor**, ggml_tensor**>> proj[] = {
        {"attn.linear_q", {&l.q_w, &l.q_b}},
        {"attn.linear_k", {&l.k_w, &l.k_b}},
        {"attn.linear_v", {&l.v_w, &l.v_b}},
        {"attn.linear_out", {&l.out_w, &l.out_b}},
    };
    for (const auto& [name, slots] : proj) {
        b.bind(*slots.first, p + name + ".weight", kMatrix, {d, d});
        b.bind(*slots.second, p + name + ".bias", kF32, {d});
    }
    pair(l.ff2_norm_w, l.ff2_norm_b, "norm_ff2", d);
    b.bind(l.ff2_linear1_w, p + "ff2.linear1.weight", kMatrix, {d, f});
    b.bind(l.ff2_linear1_b, p + "ff2.linear1.bias", kF32, {f});
    b.bind(l.ff2_linear2_w, p + "ff2.linear2.weight", kMatrix, {f, d});
    b.bind(l.ff2_linear2_b, p + "ff2.linear2.bias", kF32, {d});
    pair(l.out_norm_w, l.out_norm_b, "norm_out", d);
}

// Builds the mel front end from the window and filterbank stored in the model file. It reads them
// back from loaded tensors, so it can only run after the weights are in place. If a read fails,
// m.frontend stays unset, and session_of in gigaam_run.cpp turns away a session whose model has
// none.
transcribe_status build_frontend(GigaamModel& m) {
    const HParams& hp = m.hparams;
    std::vector<float> window, filterbank;
    if (!read_tensor_f32(m.weights.window, window) || !read_tensor_f32(m.weights.mel_filterbank, filterbank))
        return fail("gigaam: cannot read the front end's tables back");
    return static_cast<transcribe_status>(
        build_mel_frontend(frontend_config(hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length,
                                           hp.hop_length, std::move(window), std::move(filterbank)),
                           nullptr, {}, kWho, m.frontend));
}

// Fills the model in an order where each step feeds a later one: the hyperparameters give
// bind_weights its shapes, and the loaded tensors supply both the host head and the front end's
// tables. The first failure is returned at once.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            GigaamModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = 0;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m.features = kFeature08;
    m.set_languages({});
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // Set after read_common_metadata, so this value stands whatever that call leaves in caps. The
    // limit is advisory: warn_long logs a notice for longer audio and the run goes on.
    m.caps.max_audio_ms = kTrainedWindowMs;

    st = load_bound_weights(
        info, params, kWho, [&](TensorTable& t) { return bind_weights(t, m.hparams, m.weights); }, m,
        m.weight_ctx, m.backends, m.weight_buffer);
    if (st != TRANSCRIBE_OK) return st;
    st = prepare_host_head(m.weights, m.hparams, m.head);
    if (st != TRANSCRIBE_OK) return st;
    return build_frontend(m);
}

}  // namespace

// Reads sizes and settings from the file's metadata and refuses combinations the graph cannot run.
// Failures gather in the reader and are looked at once, after the last key, so the code in between
// must cope with fields whose key could not be read. The rotary and mel checks wait until that
// status is known to be good.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    std::string kind;
    r.str("stt.gigaam.head_kind", kind);
    r.check(kind == "rnnt" || kind == "ctc",
            [&] { log_printf(kLogError, "gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str()); });
    // An unknown kind becomes kHeadRnnt here, but the check above has already recorded the
    // failure, so the status test after the last key still ends the load.
    hp.head_kind = kind == "ctc" ? kHeadCtc : kHeadRnnt;
    r.u32("stt.gigaam.encoder.n_layers", hp.n_layers);
    r.u32("stt.gigaam.encoder.d_model", hp.d_model);
    r.u32("stt.gigaam.encoder.n_heads", hp.n_heads);
    r.u32("stt.gigaam.encoder.d_ff", hp.d_ff);
    r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel);
    r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor);
    r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size);
    r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    r.u32("stt.gigaam.encoder.feat_in", hp.feat_in);
    r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model);
    r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type);
    // The test for n_heads > 0 must come first: the condition is evaluated even when the key could
    // not be read, and a remainder by zero is undefined.
    r.check(hp.n_heads > 0 && hp.d_model % hp.n_heads == 0, [&] {
        log_printf(kLogError, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)",
                   hp.d_model, hp.n_heads);
    });
    r.check(hp.self_attention_model == "rotary", [&] {
        log_printf(kLogError, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                   hp.self_attention_model.c_str());
    });
    r.check(hp.conv_norm_type == "layer_norm", [&] {
        log_printf(kLogError, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                   hp.conv_norm_type.c_str());
    });
    // The convolution module pads (kernel - 1) / 2 frames on each side; an
    // even kernel would shorten the sequence and ggml aborts on the residual.
    r.check(hp.conv_kernel % 2 == 1,
            [&] { log_printf(kLogError, "gigaam: encoder conv_kernel (%d) must be odd", hp.conv_kernel); });
    if (hp.head_kind == kHeadCtc) {
        r.u32("stt.gigaam.head.feat_in", hp.head_feat_in);
        r.check(hp.head_feat_in == hp.d_model, [&] {
            log_printf(kLogError, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in,
                       hp.d_model);
        });
        r.u32("stt.gigaam.head.num_classes", hp.head_num_classes);
    } else {
        r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden);
        r.u32("stt.gigaam.predictor.n_layers", hp.pred_n_layers);
        r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab);
        r.u32("stt.gigaam.joint.hidden", hp.joint_hidden);
        r.u32("stt.gigaam.joint.num_classes", hp.joint_num_classes);
        // bind_weights passes joint_num_classes in the predictor's place as well, so the two
        // counts must agree. In a transducer the token chosen by the joint is fed back into the
        // predictor's embedding.
        r.check(hp.pred_vocab == hp.joint_num_classes, [&] {
            log_printf(kLogError, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                       hp.joint_num_classes);
        });
        r.str("stt.gigaam.joint.activation", hp.joint_activation);
    }
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.f32("stt.frontend.dither", hp.dither);
    r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    r.f32("stt.frontend.f_min", hp.f_min);
    r.f32("stt.frontend.f_max", hp.f_max);
    r.opt_bool("stt.frontend.center", false, hp.center);
    r.str("stt.frontend.mel_norm", hp.mel_norm);
    r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    r.f32("stt.frontend.log_clamp_max", hp.log_clamp_max);
    // The first convolution reads the front end's bands: ggml aborts on
    // unequal channel counts.
    r.check(hp.feat_in == hp.num_mels, [&] {
        log_printf(kLogError, "gigaam: encoder feat_in (%d) != frontend num_mels (%d)", hp.feat_in,
                   hp.num_mels);
    });
    if (r.status() != TRANSCRIBE_OK) return r.status();
    // Rotary embeddings turn pairs of a head's values.
    HParamRules rules(kWho);
    // The division is already known to be exact at this point. For example, 768 / 16 gives heads
    // of 48 values, or 24 pairs, while 6 / 2 gives 3 and leaves one value without a partner.
    rules.rope_head_even(hp.d_model, hp.n_heads, "encoder");
    if (rules.failed()) return rules.status();
    // Also refuses a window longer than the transform, which would overrun it.
    return static_cast<transcribe_status>(check_mel_bounds(
        frontend_config(hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, {}, {}), kWho));
}

transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t d = hp.d_model, K = hp.subs_kernel_size;
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, so 320 gives 161. Bins
    // are the inner dimension, which puts the weights of one band side by side.
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels});
    b.bind(w.window, "frontend.window", kF32, {hp.win_length});
    b.bind(w.conv0_w, "enc.pre_encode.conv.0.weight", kConv, {K, hp.feat_in, d});
    b.bind(w.conv0_b, "enc.pre_encode.conv.0.bias", kF32, {d});
    b.bind(w.conv2_w, "enc.pre_encode.conv.2.weight", kConv, {K, d, d});
    b.bind(w.conv2_b, "enc.pre_encode.conv.2.bias", kF32, {d});
    w.blocks.clear();
    // Blocks are added one by one so a damaged count stops at the first
    // missing block instead of reserving room for it.
    for (int32_t i = 0; i < hp.n_layers && !b.failed(); ++i) {
        BlockWeights l;
        bind_block(b, i, hp, l);
        // A block joins the list only while the table is free of failures, so a partly bound
        // record is not kept and the loop condition then stops the count.
        if (!b.failed()) w.blocks.push_back(l);
    }
    if (hp.head_kind == kHeadCtc) {
        b.bind(w.ctc_w, "head.ctc.weight", kConv, {1, d, hp.head_num_classes});
        b.bind(w.ctc_b, "head.ctc.bias", kF32, {hp.head_num_classes});
        return b.status();
    }
    transducer::bind_prediction_joint(
        b, {d, hp.pred_hidden, hp.joint_num_classes, hp.pred_n_layers, hp.joint_hidden, hp.joint_num_classes},
        w);
    // A predictor layer count of zero asks for no layer tensors and so misses none; this test
    // turns that case into a failed load.
    if (!b.failed() && w.pred_layers.empty()) return fail("gigaam: the predictor has no LSTM layer");
    return b.status();
}

// Copies the output head into float vectors, so that the decoder has its weights in host memory
// whatever backend holds the tensors. The tensor data must be loaded first. Resetting out means a
// repeated call does not append LSTM layers to earlier ones.
transcribe_status prepare_host_head(const Weights& w, const HParams& hp, HostHead& out) {
    out = HostHead{};
    // A null tensor leaves its vector empty without a message; one that cannot be converted is
    // logged and its vector cleared, so partly converted values do not remain.
    auto host = [](const ggml_tensor* t, std::vector<float>& v) {
        if (t != nullptr && !read_tensor_f32(t, v)) {
            log_printf(kLogError, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                       ggml_type_name(t->type));
            v.clear();
        }
    };
    if (hp.head_kind == kHeadCtc) {
        host(w.ctc_w, out.ctc_w);
        host(w.ctc_b, out.ctc_b);
        return TRANSCRIBE_OK;
    }
    host(w.pred_embed, out.embed);
    // Each layer adds an entry to all three lists, even where a tensor is null, so index i refers
    // to the same LSTM layer in lstm_wx, lstm_wh and lstm_bias.
    for (const transducer::LstmLayerWeights& l : w.pred_layers) {
        out.lstm_wx.emplace_back();
        out.lstm_wh.emplace_back();
        out.lstm_bias.emplace_back();
        host(l.wx, out.lstm_wx.back());
        host(l.wh, out.lstm_wh.back());
        host(l.bias, out.lstm_bias.back());
    }
    host(w.joint_enc_w, out.joint_enc_w);
    host(w.joint_enc_b, out.joint_enc_b);
    host(w.joint_pred_w, out.joint_pred_w);
    host(w.joint_pred_b, out.joint_pred_b);
    host(w.joint_out_w, out.joint_out_w);
    host(w.joint_out_b, out.joint_out_b);
    return TRANSCRIBE_OK;
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<GigaamModel>(info, families::gigaam, "gigaam-v3-e2e-rnnt", out,
                                      [&](GigaamModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<GigaamSession>(model, families::gigaam, params, out);
}

}  // namespace transcribe::gigaam

namespace transcribe::families {

// The run slot has the record's signature; this family reads no run parameters.
const ArchOps gigaam = {
    .name = "gigaam",
    .load = &::transcribe::gigaam::load,
    .session_init = &::transcribe::gigaam::session_init,
    .run = &::transcribe::gigaam::run,
    .run_batch = &::transcribe::gigaam::run_batch,
};

}  // namespace transcribe::families
