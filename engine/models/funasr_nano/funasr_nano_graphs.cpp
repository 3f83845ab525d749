// Encoder, adaptor, decoder graphs and prompt of the Fun-ASR-Nano family.
#include "engine/models/funasr_nano/funasr_nano_graphs.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::funasr_nano {
namespace {

// Builds the encoder and adaptor compute graphs and lays out the token prompt that the decoder is
// prefilled with. The two graph builders only record nodes in the caller's context: the caller
// then allocates the graph, fills the input tensors, computes, and reads the output tensor. A
// returned struct whose graph is null means that the build failed. Intermediate tensors go through
// one naming helper and stay in the returned struct, so that dumps can read them after the
// compute. The encoder's output rows are the adaptor's input rows, and audio_token_count gives the
// number of placeholders build_prompt is to reserve for them.
ggml_tensor* kept(ggml_tensor* t, const char* name) {
    return debug::keep_for_dump(name_tensor(t, name));
}

// A stack of SAN-M layers named like the encoder's dumps expect.
ggml_tensor* layer_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<san_m::LayerWeights>& layers,
                         const san_m::AttentionOptions& o, const char* prefix, ggml_tensor** first,
                         ggml_tensor** mid, ggml_tensor** last) {
    // An empty stack hands x back unchanged and leaves all three taps null, so readers of the taps
    // must test for null.
    const int32_t c = static_cast<int32_t>(layers.size());
    for (int32_t i = 0; i < c; ++i) {
        x = san_m::encoder_layer(ctx, x, layers[static_cast<size_t>(i)], o);
        char name[64];
        std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
        if (i == 0) *first = kept(x, name);
        if (c > 1 && i == c / 2) *mid = kept(x, name);
        // The last layer gets its own tap only when it is not already the middle one. With 50
        // layers the taps are 0, 25 and 49; with 2 layers, index 1 is the middle (2 / 2) and last
        // stays null.
        if (c > 1 && i == c - 1 && i != c / 2) *last = kept(x, name);
    }
    return x;
}

ggml_tensor* adaptor_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    return ggml_add(ctx, mul_mat_w(ctx, w, x), b);
}

}  // namespace

int32_t audio_token_count(int32_t t_lfr, bool low_frame_rate) {
    if (t_lfr < 1) return 0;
    // Rounds up, so a partial group of eight still gets a token: 8 frames give 7 / 8 + 1 = 1, 9
    // frames give 2, and 100 frames give 13.
    return low_frame_rate ? (t_lfr - 1) / 8 + 1 : t_lfr;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_lfr) {
    EncoderGraph g;
    if (ctx == nullptr || t_lfr <= 0) {
        log_printf(kLogError, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                   static_cast<void*>(ctx), t_lfr);
        return g;
    }
    ggml_tensor* features = graph_input(ctx, GGML_TYPE_F32, {hp.enc_d_input, t_lfr}, "frontend.in");
    g.features_in = kept(features, "frontend.fbank.lfr.cmvn.out");
    // The positions are an input of the same shape as the features; the caller has to fill both
    // before computing.
    g.pos_in = graph_input(ctx, GGML_TYPE_F32, {hp.enc_d_input, t_lfr}, "pe.in");
    // The scale comes from the model width although the rows are still enc_d_input wide here; only
    // the features are scaled, not the positions.
    ggml_tensor* x =
        ggml_add(ctx, ggml_scale(ctx, features, std::sqrt(static_cast<float>(hp.enc_d_model))), g.pos_in);
    g.embed_out = kept(x, "enc.embed.out");
    san_m::AttentionOptions o;
    o.n_heads = hp.enc_n_heads;
    o.d_model = hp.enc_d_model;
    o.fsmn_kernel = hp.enc_kernel_size;
    o.use_flash = true;
    // This layer stands apart from the stack because its weights are bound for rows of
    // enc_d_input, while those of the stacked layers take rows of enc_d_model.
    x = san_m::encoder_layer_first(ctx, x, w.enc_first, o);
    g.first_out = kept(x, "enc.encoders0.0.out");
    x = layer_stack(ctx, x, w.enc_layers, o, "enc.encoders", &g.layer0_out, &g.layer_mid_out,
                    &g.layer_last_out);
    x = layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b);
    g.after_norm_out = kept(x, "enc.after_norm.out");
    // With no time-pooling blocks this returns x as it is, and the second norm below is applied
    // directly to the first norm's output.
    x = layer_stack(ctx, x, w.tp_layers, o, "enc.tp_encoders", &g.tp0_out, &g.tp_mid_out, &g.tp_last_out);
    x = layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b);
    g.tp_norm_out = kept(x, "enc.tp_norm.out");
    g.out = g.tp_norm_out;
    // Marking the tensor as an output keeps the allocator from reusing its memory for later nodes,
    // so it can still be read after the compute.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "funasr_nano encoder: ggml_new_graph_custom failed");
        // A fresh struct drops the tensors recorded so far, so a caller never sees an output
        // without a graph.
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_in) {
    AdaptorGraph g;
    if (ctx == nullptr || t_in <= 0) {
        log_printf(kLogError, "funasr_nano adaptor: invalid arg (T_in=%d)", t_in);
        return g;
    }
    g.in = graph_input(ctx, GGML_TYPE_F32, {hp.ad_encoder_dim, t_in}, "adaptor.enc_in");
    ggml_tensor* y = adaptor_linear(ctx, w.linear1_w, g.in, w.linear1_b);
    g.linear1_out = kept(y, "adaptor.linear1.out");
    y = adaptor_linear(ctx, w.linear2_w, ggml_relu(ctx, y), w.linear2_b);
    g.linear2_out = kept(y, "adaptor.linear2.out");
    const int64_t n = hp.ad_n_heads;
    const float eps = hp.ad_layer_norm_eps;
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        const AdaptorBlock& b = w.adaptor_blocks[i];
        // Each block normalises before its sublayer and adds the result to the unnormalised y, so
        // y itself carries the residual path through all blocks.
        ggml_tensor* h = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, eps), b.norm_attn_w), b.norm_attn_b);
        // Captures h, so queries, keys and values are all projected from the same normalised rows.
        auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) {
            return heads_first(ctx, adaptor_linear(ctx, wt, h, bias), n);  // [d, T, n]
        };
        ggml_tensor* a = heads_attention(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b), heads(b.v_w, b.v_b),
                                         nullptr, true);
        y = ggml_add(ctx, y, adaptor_linear(ctx, b.out_w, a, b.out_b));
        ggml_tensor* f = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, eps), b.norm_ffn_w), b.norm_ffn_b);
        f = adaptor_linear(ctx, b.fc2_w, ggml_relu(ctx, adaptor_linear(ctx, b.fc1_w, f, b.fc1_b)), b.fc2_b);
        y = ggml_add(ctx, y, f);
        if (i == 0) g.block0_out = kept(y, "adaptor.blocks.0.out");
    }
    g.out = kept(y, "adaptor.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return AdaptorGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Cuts text at each chat marker, tokenizes the pieces between and pushes the marker's id from
// pieces. Ids are appended, not replaced, and those added before a failure stay in the vector.
transcribe_status encode_with_specials(const Tokenizer& vocab, const ChatPieces& pieces,
                                       std::string_view text, std::vector<int32_t>& ids) {
    static const std::string kStart = "<|im_start|>";
    static const std::string kEnd = "<|im_end|>";
    std::vector<int32_t> part;
    auto plain = [&](std::string_view t) -> transcribe_status {
        // Empty pieces arise when text starts with a marker or two markers touch; they add
        // nothing.
        if (t.empty()) return TRANSCRIBE_OK;
        if (const int32_t st = vocab.encode(t, &part); st != 0) return static_cast<transcribe_status>(st);
        ids.insert(ids.end(), part.begin(), part.end());
        return TRANSCRIBE_OK;
    };
    while (!text.empty()) {
        const size_t s = text.find(kStart), e = text.find(kEnd);
        if (s == std::string_view::npos && e == std::string_view::npos) return plain(text);
        // A marker that is not found yields npos, the largest size_t, so the comparison still
        // picks the one that is present.
        const bool end_first = e < s;
        const size_t at = end_first ? e : s;
        if (transcribe_status st = plain(text.substr(0, at)); st != TRANSCRIBE_OK) return st;
        ids.push_back(end_first ? pieces.im_end : pieces.im_start);
        // Dropping the text up to and including the marker shortens it on each pass, so the loop
        // ends. The string "<|im_end|>\n<|im_start|>assistant\n" becomes im_end, the ids of the
        // newline, im_start, then the ids of "assistant\n".
        text.remove_prefix(at + (end_first ? kEnd.size() : kStart.size()));
    }
    return TRANSCRIBE_OK;
}

transcribe_status build_prompt(const Tokenizer& vocab, const ChatPieces& pieces, const char* language,
                               bool itn_on, int32_t t_audio, std::vector<int32_t>& ids, int32_t& prefix) {
    // A null or empty language gives the plain transcription request; otherwise the caller's
    // string is put into the instruction as it stands.
    std::string instruction = language != nullptr && *language != '\0' ? std::string("语音转写成") + language
                                                                       : std::string("语音转写");
    // Without inverse text normalisation the instruction gains a clause asking for none, so the
    // switch acts through the prompt alone.
    if (!itn_on) instruction += "，不进行文本规整";
    instruction += "：";
    const std::string head =
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + instruction;
    ids.clear();
    if (transcribe_status st = encode_with_specials(vocab, pieces, head, ids); st != TRANSCRIBE_OK) return st;
    // Taken before the placeholders go in, so prefix is the index of the first one. With 30 ids in
    // front and 13 audio tokens, the placeholders are at 30 to 42.
    prefix = static_cast<int32_t>(ids.size());
    // A negative t_audio counts as zero, because the cast to size_t would otherwise turn it into a
    // huge count.
    ids.insert(ids.end(), static_cast<size_t>(t_audio > 0 ? t_audio : 0), 0);
    // Closes the user's turn and opens the assistant's, so the first token generated is the start
    // of the transcript.
    return encode_with_specials(vocab, pieces, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

}  // namespace transcribe::funasr_nano
