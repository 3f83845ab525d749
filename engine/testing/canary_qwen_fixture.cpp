// Writes the tiny Canary-Qwen model files the engine's tests load.
#include "engine/testing/canary_qwen_fixture.h"

#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/frontend_fixture.h"

namespace engine_test {

// Ids are positions in this list, so a piece inserted in the middle shifts those after it, and the
// special tokens at the front must keep their places. Each result of the merges in
// fill_canary_qwen_fixture needs an entry here. The letters j, q, v, x and z have none.
std::vector<std::string> canary_qwen_vocabulary() {
    return {
        "<|endoftext|>",
        "<|im_start|>",
        "<|im_end|>",
        "<|audio|>",
        "user",
        "assistant",
        "a",
        "b",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "i",
        "k",
        "l",
        "m",
        "n",
        "o",
        "p",
        "r",
        "s",
        "t",
        "u",
        "w",
        "y",
        "T",
        ":",
        ".",
        "\xC4\xA0",
        "\xC4\x8A",  // Ġ (space) and Ċ (line feed)
        "us",
        "use",
        "as",
        "ass",
        "is",
        "ist",
        "an",
        "ant",
        "Tr",
        "the",
        "th",
        "ing",
        "in",
        "on",
        "er",
        "\xC4\xA0t",
    };
}

// Looks in the default list, so the answer does not hold for a file written with the
// configuration's own tokens.
int32_t canary_qwen_token(const std::string& piece) {
    return piece_id(canary_qwen_vocabulary(), piece);
}

void fill_canary_qwen_fixture(transcribe_test::GgufFixture& f, const CanaryQwenFixtureConfig& c) {
    // A list of the test's own replaces the pieces but not the merges below, and the vocabulary
    // size written to the file follows it.
    const std::vector<std::string> tokens = c.tokens.empty() ? canary_qwen_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "canary_qwen");
    // Longer pieces are built step by step: "use" needs "u s" to make "us" and then "us e".
    // Dropping the first merge would put the second out of reach.
    set_bpe_tokenizer(f, "qwen2", tokens,
                      {"u s", "us e", "a s", "as s", "i s", "is t", "a n", "an t", "T r", "t h", "th e",
                       "i n", "in g", "o n", "e r", "\xC4\xA0 t"});
    f.set_u32("tokenizer.ggml.bos_token_id", CanaryQwenTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", CanaryQwenTokens::kEndOfText);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    // The decoder width is derived, not configured, so it cannot disagree with the heads: 4 heads
    // of 8 would give 32. The projection's output takes the same value, which lets encoder frames
    // stand in for token embeddings.
    const int32_t hidden = c.dec_heads * c.head_dim;
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "d_ff", c.d_ff);
    u32(e + "conv_kernel", c.conv_kernel);
    u32(e + "subsampling_factor", 8);
    u32(e + "subsampling_channels", c.channels);
    u32(e + "pos_emb_max_len", 5000);
    u32("stt.canary_qwen.perception.output_dim", hidden);
    f.set_i32("stt.canary_qwen.perception.audio_locator_id", CanaryQwenTokens::kAudio);
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", hidden);
    u32(d + "intermediate_size", c.intermediate);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", c.head_dim);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-6f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    // The 128 mels are fixed here, and the input width of enc.pre_encode.out below relies on them.
    set_frontend_framing(f, {.type = nullptr, .num_mels = 128, .window = nullptr});
    f.set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    f.set_str("stt.frontend.pad_mode", "constant");

    RandomTensors w(f, c.seed, c.omit, c.type_override);
    if (c.bf16_values) w.round_through_bf16();
    // Hd is the width of one encoder head, so d_model must be a multiple of enc_heads.
    const int64_t D = c.d_model, C = c.channels, F = c.d_ff, K = c.conv_kernel, Hd = c.d_model / c.enc_heads;
    const int64_t H = hidden;
    const std::string pe = "enc.pre_encode.";
    // The fan-in is 9 because each 3x3 filter sees a single input channel; the 1x1 kernels of
    // conv.3 and conv.6 see C channels and are scaled by that.
    w.normal(pe + "conv.0.weight", {3, 3, 1, C}, fan_in_scale(9));
    w.normal(pe + "conv.0.bias", {C}, 0.1f);
    w.normal(pe + "conv.2.weight", {3, 3, 1, C}, fan_in_scale(9));
    w.normal(pe + "conv.2.bias", {C}, 0.1f);
    w.normal(pe + "conv.3.weight", {1, 1, C, C}, fan_in_scale(C));
    w.normal(pe + "conv.3.bias", {C}, 0.1f);
    w.normal(pe + "conv.5.weight", {3, 3, 1, C}, fan_in_scale(9));
    w.normal(pe + "conv.5.bias", {C}, 0.1f);
    w.normal(pe + "conv.6.weight", {1, 1, C, C}, fan_in_scale(C));
    w.normal(pe + "conv.6.bias", {C}, 0.1f);
    // Three halvings turn 128 mels into 16 rows, and each row has C channels, so 8 channels would
    // give 128 inputs.
    w.normal(pe + "out.weight", {C * 16, D}, fan_in_scale(C * 16));
    w.normal(pe + "out.bias", {D}, 0.1f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.normal(layer_name(b, i, std::string(norm) + ".weight"), {D}, 0.1f, 1.0f);
            w.normal(layer_name(b, i, std::string(norm) + ".bias"), {D}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.normal(layer_name(b, i, std::string(ff) + ".linear1.weight"), {D, F}, fan_in_scale(D));
            w.normal(layer_name(b, i, std::string(ff) + ".linear1.bias"), {F}, 0.1f);
            w.normal(layer_name(b, i, std::string(ff) + ".linear2.weight"), {F, D}, fan_in_scale(F));
            w.normal(layer_name(b, i, std::string(ff) + ".linear2.bias"), {D}, 0.1f);
        }
        for (const char* lin : {"q", "k", "v", "out"}) {
            w.normal(layer_name(b, i, std::string("attn.linear_") + lin + ".weight"), {D, D},
                     fan_in_scale(D));
            w.normal(layer_name(b, i, std::string("attn.linear_") + lin + ".bias"), {D}, 0.1f);
        }
        // The position projection has no bias of its own; the two pos_bias tensors hold one row
        // per head instead.
        w.normal(layer_name(b, i, "attn.linear_pos.weight"), {D, D}, fan_in_scale(D));
        w.normal(layer_name(b, i, "attn.pos_bias_u"), {Hd, c.enc_heads}, 0.1f);
        w.normal(layer_name(b, i, "attn.pos_bias_v"), {Hd, c.enc_heads}, 0.1f);
        // The doubled output feeds a gate that halves it again, which is why the depthwise and
        // second pointwise kernels have D channels.
        w.normal(layer_name(b, i, "conv.pointwise1.weight"), {1, D, 2 * D}, fan_in_scale(D));
        w.normal(layer_name(b, i, "conv.pointwise1.bias"), {2 * D}, 0.1f);
        // Each depthwise output sees K frames of one channel, so the scale comes from K and not
        // from D.
        w.normal(layer_name(b, i, "conv.depthwise.weight"), {K, 1, D}, fan_in_scale(K));
        w.normal(layer_name(b, i, "conv.depthwise.bias"), {D}, 0.1f);
        w.normal(layer_name(b, i, "conv.pointwise2.weight"), {1, D, D}, fan_in_scale(D));
        w.normal(layer_name(b, i, "conv.pointwise2.bias"), {D}, 0.1f);
        w.normal(layer_name(b, i, "conv.bn.weight"), {D}, 0.1f, 1.0f);
        w.normal(layer_name(b, i, "conv.bn.bias"), {D}, 0.1f);
        w.normal(layer_name(b, i, "conv.bn.running_mean"), {D}, 0.1f);
        // Batch normalisation divides by the root of the variance, so the values are drawn from
        // 0.5 to 1.5, where none can be zero or negative.
        w.uniform(layer_name(b, i, "conv.bn.running_var"), {D}, 0.5f, 1.5f);
    }
    // Maps encoder frames of width D to the decoder's width H. It is written even when the two are
    // equal.
    w.normal("enc.proj.weight", {D, H}, fan_in_scale(D));
    w.normal("enc.proj.bias", {H}, 0.1f);

    // H and V are passed along because they were derived above: the width from the heads, the row
    // count from the token list actually written.
    put_tied_decoder(w, c, H, V, true);
}

std::string write_canary_qwen_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const CanaryQwenFixtureConfig& config) {
    // Hands over the fill function itself, so a file written here has the same content as one a
    // test fills directly from the same configuration.
    return write_filled(dir, name, &fill_canary_qwen_fixture, config);
}

}  // namespace engine_test
