// Writes the tiny Granite Speech NAR model files the engine's tests load.
#include "engine/testing/granite_nar_fixture.h"

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {
namespace {

// GraniteNarTokens fixes end-of-text at id 256 and pad at 257. That holds only while the
// byte-level pieces number 256 and these two are appended after them in this order.
std::vector<std::string> vocabulary() {
    std::vector<std::string> pieces = byte_level_pieces();
    pieces.emplace_back("<|end_of_text|>");
    pieces.emplace_back("<|pad|>");
    return pieces;
}

}  // namespace

// Writes the keys first and the tensors second, both from the same locals, so a shape cannot drift
// from the key that describes it. A size changed here has to reach both halves; the literal 5 of
// the convolution kernel is written out in each.
void fill_granite_nar_fixture(transcribe_test::GgufFixture& f, const GraniteNarFixtureConfig& c) {
    const std::vector<std::string> tokens = vocabulary();
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "granite_speech_nar");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("tokenizer.ggml.bos_token_id", GraniteNarTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", GraniteNarTokens::kEndOfText);
    // The cast keeps the bit pattern, so a knob of -1 is stored as 4294967295.
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.",
                      t = "stt.granite_nar.text.";
    // With the default hidden of 32 this gives hd = 8 and F = E = 64. hidden has to be a multiple
    // of the 4 heads, or heads * hd falls short of the d-wide query and output matrices.
    const int32_t d = c.hidden, heads = 4, hd = d / heads, F = 2 * d, E = 2 * d;
    // Counts the encoder layers fed to the projector. The default {2, -1} gives 2; an empty list
    // leaves its key out below, and the projector is then sized for one layer.
    const int32_t nc = c.layer_indices.empty() ? 1 : static_cast<int32_t>(c.layer_indices.size());
    // Integer division gives Q: a block of 6 rows at downsample 2 has 3 queries, and a block of 7
    // would still have 3. On the text side hq * dhd = 32 equals D, while the key and value heads
    // span only 2 * 8 = 16.
    const int32_t dp = 16, D = 32, I = 48, hq = 4, hkv = 2, dhd = 8, Q = c.block / c.downsample;
    u32(e + "n_layers", c.enc_layers);
    u32(e + "hidden", d);
    u32(e + "n_heads", heads);
    u32(e + "head_dim", hd);
    // Two mel frames are stacked into one encoder row, so 16 bins make an input of 32.
    u32(e + "input_dim", 2 * c.n_mels);
    u32(e + "output_dim", c.ctc_dim);
    u32(e + "bpe_output_dim", c.bpe_dim);
    u32(e + "bpe_pool_window", c.bpe_pool);
    u32(e + "bpe_blank_id", c.bpe_blank);
    u32(e + "self_cond_layer", 7);
    u32(e + "feedforward_mult", 2);
    u32(e + "conv_kernel_size", 5);
    u32(e + "conv_expansion", 2);
    u32(e + "max_pos_emb", c.max_pos);
    u32(e + "context_size", c.context);
    // Written as a signed array because an entry may be negative, as the default -1 is.
    if (!c.layer_indices.empty()) f.set_i32_array((e + "layer_indices").c_str(), c.layer_indices);
    u32(p + "n_layers", c.prj_layers);
    u32(p + "hidden", dp);
    u32(p + "mlp_ratio", 2);
    u32(p + "n_heads", 2);
    u32(p + "encoder_dim", d);
    u32(p + "num_encoder_layers", nc);
    u32(p + "block_size", c.block);
    u32(p + "downsample_rate", c.downsample);
    u32(p + "llm_dim", D);
    f.set_f32((p + "layernorm_eps").c_str(), 1e-6f);
    u32(t + "n_layers", c.dec_layers);
    u32(t + "hidden", D);
    u32(t + "intermediate", I);
    u32(t + "n_heads", hq);
    u32(t + "n_kv_heads", hkv);
    u32(t + "head_dim", dhd);
    f.set_str((t + "hidden_act").c_str(), "silu");
    f.set_f32((t + "rms_norm_eps").c_str(), 1e-5f);
    f.set_f32((t + "rope_theta").c_str(), 10000.0f);
    u32(t + "max_position_embeddings", c.max_positions);
    u32(t + "vocab_size", V);
    f.set_f32((t + "embedding_multiplier").c_str(), 1.5f);
    f.set_f32((t + "logits_scaling").c_str(), 2.0f);
    f.set_f32((t + "attention_multiplier").c_str(), 0.3f);
    f.set_f32((t + "residual_multiplier").c_str(), 0.5f);
    u32(t + "bos_id", 0);
    u32(t + "eos_id", 0);
    u32(t + "pad_id", GraniteNarTokens::kPad);
    set_mel_frontend(f, c.n_mels, "per_utterance");
    f.set_str_array("stt.granite_nar.ctc_chars", {"_", "a", "b"});

    RandomTensors w(f, c.seed, c.omit);
    // The mean defaults to 0. The norm weights below pass 1, which keeps their scales close to one
    // and their offsets close to zero.
    auto put = [&](const std::string& name, const std::vector<int64_t>& ne, float stddev, float mean = 0.0f) {
        w.normal(name, ne, stddev, mean);
    };
    // Shapes follow ggml's order, innermost extent first, so a matrix reads {inputs, outputs}. The
    // spread is taken from the input count, here the 32 stacked mel values.
    put("enc.input_linear.weight", {2 * c.n_mels, d}, fan_in_scale(2 * c.n_mels));
    put("enc.input_linear.bias", {d}, 0.1f);
    put("enc.ctc_proj.weight", {d, c.ctc_dim}, fan_in_scale(d));
    put("enc.ctc_proj.bias", {c.ctc_dim}, 0.1f);
    // The reverse shape of ctc_proj: it takes the ctc_dim outputs back to the hidden width.
    put("enc.ctc_bypass.weight", {c.ctc_dim, d}, 1.0f);
    put("enc.ctc_bypass.bias", {d}, 0.1f);
    // A bpe_dim of 0 writes neither tensor of this head, though its keys above are still written.
    if (c.bpe_dim > 0) {
        // With zero weights the head's output is its bias whatever the encoder produced. For class
        // 3 of 20 each row scores 10 at index 3 and 0 elsewhere, so 3 wins each time. The class
        // must be below bpe_dim, since it indexes the bias directly.
        if (c.rig_bpe_class >= 0) {
            std::vector<float> bias(static_cast<size_t>(c.bpe_dim), 0.0f);
            bias[static_cast<size_t>(c.rig_bpe_class)] = 10.0f;
            f.add_f32("enc.ctc_bpe.weight", {d, c.bpe_dim},
                      std::vector<float>(static_cast<size_t>(d * c.bpe_dim)));
            f.add_f32("enc.ctc_bpe.bias", {c.bpe_dim}, bias);
        } else {
            // Three times the usual spread sets the class scores further apart than a plain fan-in
            // scale would.
            put("enc.ctc_bpe.weight", {d, c.bpe_dim}, 3.0f * fan_in_scale(d));
            put("enc.ctc_bpe.bias", {c.bpe_dim}, 0.1f);
        }
    }
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
            put(layer_name(b, i, std::string(norm) + ".weight"), {d}, 0.1f, 1.0f);
            put(layer_name(b, i, std::string(norm) + ".bias"), {d}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            put(layer_name(b, i, std::string(ff) + "_up.weight"), {d, F}, fan_in_scale(d));
            put(layer_name(b, i, std::string(ff) + "_up.bias"), {F}, 0.1f);
            put(layer_name(b, i, std::string(ff) + "_down.weight"), {F, d}, fan_in_scale(F));
            put(layer_name(b, i, std::string(ff) + "_down.bias"), {d}, 0.1f);
        }
        put(layer_name(b, i, "attn_q.weight"), {d, d}, fan_in_scale(d));
        // Keys and values share one matrix, hence 2 * d = 64 outputs beside the query's 32.
        put(layer_name(b, i, "attn_kv.weight"), {d, 2 * d}, fan_in_scale(d));
        put(layer_name(b, i, "attn_out.weight"), {d, d}, fan_in_scale(d));
        put(layer_name(b, i, "attn_out.bias"), {d}, 0.1f);
        // One row for each relative distance from -max_pos to max_pos: 6 gives 13 rows. Each row
        // is hd wide, the width of a single head.
        put(layer_name(b, i, "attn_rel_pos_emb.weight"), {hd, 2 * c.max_pos + 1}, 0.5f);
        // Gives 2 * E = 128 channels where the depthwise step takes E = 64, as a gated linear unit
        // halves them in between.
        put(layer_name(b, i, "conv_pointwise1.weight"), {1, d, 2 * E}, fan_in_scale(d));
        put(layer_name(b, i, "conv_pointwise1.bias"), {2 * E}, 0.1f);
        // The first extent must equal the conv_kernel_size key written above. The middle extent of
        // 1 makes it one filter per channel.
        put(layer_name(b, i, "conv_depthwise.weight"), {5, 1, E}, fan_in_scale(5));
        put(layer_name(b, i, "conv_bn.weight"), {E}, 0.1f, 1.0f);
        put(layer_name(b, i, "conv_bn.bias"), {E}, 0.1f);
        put(layer_name(b, i, "conv_bn.running_mean"), {E}, 0.1f);
        // Variances are drawn around 1 with a spread of 0.1, so zero lies ten deviations away and
        // the normalization's division stays finite.
        put(layer_name(b, i, "conv_bn.running_var"), {E}, 0.1f, 1.0f);
        put(layer_name(b, i, "conv_pointwise2.weight"), {1, E, d}, fan_in_scale(E));
        put(layer_name(b, i, "conv_pointwise2.bias"), {d}, 0.1f);
    }
    // The chosen layers are joined along their width: 2 layers of 32 give 64 inputs.
    put("prj.layer_projector.weight", {d * nc, dp}, fan_in_scale(d * nc));
    put("prj.layer_projector.bias", {dp}, 0.1f);
    put("prj.out_norm.weight", {dp}, 0.1f, 1.0f);
    put("prj.out_norm.bias", {dp}, 0.1f);
    put("prj.out_linear.weight", {dp, D}, fan_in_scale(dp));
    put("prj.out_linear.bias", {D}, 0.1f);
    // The query has one row per output of a window (3), the positions below one per input row (6).
    put("prj.query", {dp, Q, 1}, 0.5f);
    put("prj.window_positions", {dp, c.block, 1}, 0.5f);
    for (int32_t l = 0; l < nc; ++l) {
        put(layer_name("prj.layer_norms.", l, "weight"), {d}, 0.1f, 1.0f);
        put(layer_name("prj.layer_norms.", l, "bias"), {d}, 0.1f);
    }
    for (int32_t i = 0; i < c.prj_layers; ++i) {
        const char* b = "prj.blocks.";
        for (const char* norm : {"norm_attn", "norm_ffn"}) {
            put(layer_name(b, i, std::string(norm) + ".weight"), {dp}, 0.1f, 1.0f);
            put(layer_name(b, i, std::string(norm) + ".bias"), {dp}, 0.1f);
        }
        for (const char* x : {"q", "k", "v", "o"}) {
            put(layer_name(b, i, std::string("cross_attn_") + x + ".weight"), {dp, dp}, fan_in_scale(dp));
            put(layer_name(b, i, std::string("cross_attn_") + x + ".bias"), {dp}, 0.1f);
        }
        put(layer_name(b, i, "ffn_fc1.weight"), {dp, 2 * dp}, fan_in_scale(dp));
        put(layer_name(b, i, "ffn_fc1.bias"), {2 * dp}, 0.1f);
        put(layer_name(b, i, "ffn_fc2.weight"), {2 * dp, dp}, fan_in_scale(2 * dp));
        put(layer_name(b, i, "ffn_fc2.bias"), {dp}, 0.1f);
    }
    put("dec.token_embd.weight", {D, V}, 1.0f);
    // These sizes repeat the text keys above and must stay equal to them.
    put_decoder_blocks(w, {.layers = c.dec_layers,
                           .hidden = D,
                           .intermediate = I,
                           .heads = hq,
                           .kv_heads = hkv,
                           .head_dim = dhd});
    put("dec.output_norm.weight", {D}, 0.1f, 1.0f);
}

std::string write_granite_nar_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const GraniteNarFixtureConfig& config) {
    return write_filled(dir, name, &fill_granite_nar_fixture, config);
}

}  // namespace engine_test
