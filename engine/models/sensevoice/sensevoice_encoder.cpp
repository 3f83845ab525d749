// The SenseVoice encoder graph.
#include "engine/models/sensevoice/sensevoice_encoder.h"

#include <cmath>
#include <cstdio>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/san_m.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml.h"

namespace transcribe::sensevoice {
namespace {

// Lays out the computation that turns feature frames and four query ids into CTC
// log-probabilities, as ggml tensors without values. The queries are looked up, joined in front of
// the frames, scaled and given positions. One layer of its own, two stacks with a norm after each,
// and the linear head follow. The inputs are filled by the caller once the graph has been
// allocated, and the returned struct is how it finds them.
constexpr int32_t kGraphNodes = 8192;

// Runs a stack, naming each output and keeping the first, middle and last.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmLayerWeights>& layers,
                       const san_m::AttentionOptions& o, const char* format, ggml_tensor** first,
                       ggml_tensor** mid, ggml_tensor** last) {
    const size_t n = layers.size();
    for (size_t i = 0; i < n; ++i) {
        x = san_m::encoder_layer(ctx, x, layers[i], o);
        char name[64];
        // The format comes from the caller and must hold exactly one %d, which takes the layer
        // index.
        std::snprintf(name, sizeof name, format, static_cast<int>(i));
        name_tensor(x, name);
        if (i == 0) *first = x;
        // Rounds down: 49 layers keep index 24 as the middle, 2 layers keep index 0, so first and
        // middle can be the same tensor. An empty stack never enters the loop and leaves all three
        // pointers null.
        if (i == (n - 1) / 2) *mid = x;
        if (i + 1 == n) *last = x;
    }
    return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                 int32_t n_frames, int32_t n_batch, bool masks) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames < 1 || n_batch < 1) {
        log_printf(kLogError, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), n_frames, n_batch);
        return g;
    }
    const int64_t din = hp.d_input, t = n_frames, tp = n_frames + kPrefixFrames, n = n_batch;

    g.features = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, t, n), "frontend.in");
    san_m::AttentionOptions o;
    o.n_heads = hp.n_heads;
    o.d_model = hp.d_model;
    o.fsmn_kernel = hp.kernel_size;
    // Without masks every position counts as real, which holds for a single utterance or a batch
    // of equal lengths. The caller must fill both masks whenever it gets them.
    if (masks && n > 1) {
        g.attn_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, tp, 1, 1, n), "batch.attn_pad_mask");
        g.conv_mask = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, tp, n), "batch.conv_pad_mask");
        o.att_bias = g.attn_mask;
        o.fsmn_mask = g.conv_mask;
    }
    // The query ids have no batch dimension: one language and one text normalisation choice serve
    // all utterances of a batch.
    g.lid = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    g.positions = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, tp), "pe.in");

    ggml_tensor* lid = name_tensor(ggml_get_rows(ctx, w.embed, g.lid), "enc.prefix.lid_emb");
    ggml_tensor* ee = name_tensor(ggml_get_rows(ctx, w.embed, g.event_emo), "enc.prefix.event_emo_emb");
    ggml_tensor* tn = name_tensor(ggml_get_rows(ctx, w.embed, g.textnorm), "enc.prefix.textnorm_emb");
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), tn, 1);  // [d_input, 4]
    prefix = ggml_reshape_3d(ctx, prefix, din, kPrefixFrames, 1);
    // Concatenation along the frame axis needs equal batch sizes, so the single prefix is copied n
    // times.
    if (n > 1)
        prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, kPrefixFrames, n));
    g.with_prefix = name_tensor(ggml_concat(ctx, prefix, g.features, 1), "enc.input.with_prefix");

    // Scaling comes before the positions are added, so the position values themselves stay
    // unscaled. With d_model 512 the factor is about 22.6.
    ggml_tensor* x = ggml_scale(ctx, g.with_prefix, std::sqrt(static_cast<float>(hp.d_model)));
    x = ggml_add(ctx, x, g.positions);
    g.embed_out = name_tensor(x, "enc.embed.out");

    // This layer stands outside the stack because its input is d_input wide, while the later ones
    // take d_model.
    x = san_m::encoder_layer_first(ctx, x, w.encoders0, o);
    g.encoders0_out = name_tensor(x, "enc.encoders0.0.out");
    x = run_stack(ctx, x, w.encoders, o, "enc.encoders.%d.out", &g.encoders_first, &g.encoders_mid,
                  &g.encoders_last);
    x = layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b);
    g.after_norm = name_tensor(x, "enc.after_norm.out");
    x = run_stack(ctx, x, w.tp_encoders, o, "enc.tp_encoders.%d.out", &g.tp_first, &g.tp_mid, &g.tp_last);
    x = layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b);
    g.tp_norm = name_tensor(x, "enc.tp_norm.out");

    g.logits = name_tensor(linear(ctx, x, w.ctc_w, w.ctc_b), "ctc.logits.raw");
    g.log_probs = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits)), "ctc.log_probs");
    ggml_set_output(g.log_probs);

    for (ggml_tensor* kept :
         {g.features, g.with_prefix, g.embed_out, g.encoders0_out, g.encoders_first, g.encoders_mid,
          g.encoders_last, g.after_norm, g.tp_first, g.tp_mid, g.tp_last, g.tp_norm, g.logits}) {
        // The tp pointers are null when the model has no tp_encoders.
        if (kept != nullptr) debug::keep_for_dump(kept);
    }
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Expanding from log_probs pulls in each tensor it depends on, so the stages need no expansion
    // of their own.
    ggml_build_forward_expand(g.graph, g.log_probs);
    return g;
}

}  // namespace transcribe::sensevoice
