// Writes the tiny Voxtral Realtime model files the engine's tests load.
#include "engine/testing/voxtral_realtime_fixture.h"

#include <algorithm>
#include <cmath>

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {

// The order fixes the ids: after the three special pieces come 28 characters from 3 to 30, so
// [STREAMING_PAD] lands on 32 and th on 33. A piece added further up would shift the ids used in
// fill_realtime_fixture.
std::vector<std::string> realtime_vocabulary() {
    std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz.,")) v.push_back(std::string(1, c));
    v.push_back("\xC4\xA0");
    v.push_back("[STREAMING_PAD]");
    for (const char* s : {"th", "the", "he", "an", "in", "on", "er"}) v.push_back(s);
    return v;
}

void fill_realtime_fixture(transcribe_test::GgufFixture& f, const RealtimeFixtureConfig& c) {
    const std::vector<std::string> tokens = realtime_vocabulary();
    const int32_t V = static_cast<int32_t>(tokens.size());
    // In GGUF, type 1 is a normal token and 3 a control token; the special pieces must be marked
    // so that they are not taken for text.
    std::vector<int32_t> types(tokens.size(), 1);
    for (int32_t id : {0, 1, 2, RealtimeTokens::kPad}) types[static_cast<size_t>(id)] = 3;
    f.set_str("general.architecture", "voxtral_realtime");
    // Each merge needs both its parts and its result in the vocabulary: t h gives th, and th e
    // then gives the.
    set_bpe_tokenizer(f, "qwen2", tokens, {"t h", "th e", "h e", "a n", "i n", "o n", "e r"});
    f.set_i32_array("tokenizer.ggml.token_type", types);
    f.set_u32("tokenizer.ggml.bos_token_id", RealtimeTokens::kBos);
    f.set_u32("tokenizer.ggml.eos_token_id", RealtimeTokens::kEos);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    const int32_t enc_head = c.d_model / c.enc_heads;
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "n_kv_heads", c.enc_heads);
    u32(e + "head_dim", enc_head);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "max_position_embeddings", 8192);
    u32(e + "sliding_window", c.enc_window);
    f.set_f32((e + "rope_theta").c_str(), 10000.0f);
    f.set_f32((e + "rms_norm_eps").c_str(), 1e-5f);
    f.set_str((e + "hidden_act").c_str(), "silu");
    u32(p + "downsample_factor", c.downsample);
    // Has to equal the input width of proj.linear_1.weight written below.
    u32(p + "input_dim", c.d_model * c.downsample);
    f.set_str((p + "hidden_act").c_str(), "gelu");
    u32(p + "audio_length_per_tok", c.length_per_tok);
    set_decoder_keys(f, d, decoder_shape(c, c.hidden, false), 1e-5f, 1000000.0f);
    u32(d + "sliding_window", c.dec_window);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    u32(t + "default_num_delay_tokens", c.delay);
    f.set_f32((t + "embed_theta").c_str(), 10000.0f);
    u32(t + "embed_dim", c.hidden);
    u32(t + "ada_hidden", c.ada_hidden);
    set_mel_frontend(f, c.n_mels, "global");
    f.set_f32("stt.frontend.global_log_mel_max", 1.5f);

    RandomTensors w(f, c.seed, c.omit);
    // ggml lists the input dimension first, so {E, A} maps E to A. E and A are equal here, but the
    // two names tell the direction of each matrix.
    const int64_t E = c.d_model, A = c.d_model, F = c.ffn_dim, H = c.hidden, R = c.ada_hidden;
    put_mel_conv_stem(w, c.n_mels, E);
    w.normal("enc.final_norm.weight", {E}, 0.1f, 1.0f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        auto name = [&](const char* suffix) { return layer_name("enc.blocks.", i, suffix); };
        w.normal(name("norm_attn.weight"), {E}, 0.1f, 1.0f);
        w.normal(name("attn.q.weight"), {E, A}, fan_in_scale(E));
        w.normal(name("attn.q.bias"), {A}, 0.1f);
        // k has no bias, while q, v and out each have one.
        w.normal(name("attn.k.weight"), {E, A}, fan_in_scale(E));
        w.normal(name("attn.v.weight"), {E, A}, fan_in_scale(E));
        w.normal(name("attn.v.bias"), {A}, 0.1f);
        w.normal(name("attn.out.weight"), {A, E}, fan_in_scale(A));
        w.normal(name("attn.out.bias"), {E}, 0.1f);
        w.normal(name("norm_ffn.weight"), {E}, 0.1f, 1.0f);
        w.normal(name("ffn.gate.weight"), {E, F}, fan_in_scale(E));
        w.normal(name("ffn.up.weight"), {E, F}, fan_in_scale(E));
        w.normal(name("ffn.down.weight"), {F, E}, fan_in_scale(F));
        w.normal(name("ffn.down.bias"), {E}, 0.1f);
    }
    w.normal("proj.linear_1.weight", {E * c.downsample, H}, fan_in_scale(E * c.downsample));
    // An omitted tensor is skipped before its values are drawn.
    if (!w.omitted("proj.linear_2.weight")) {
        std::vector<float> w2 = w.draw(static_cast<size_t>(H * H), fan_in_scale(H));
        // The first H floats are the weights that feed output 0. With them at zero, no audio
        // embedding can add to the component the rigged output relies on.
        if (c.rigged) std::fill_n(w2.begin(), H, 0.0f);  // no audio in component 0
        w.put("proj.linear_2.weight", {H, H}, w2);
    }
    // No separate output matrix is written, so the rigged profile has to go into the embeddings
    // themselves, unlike in the fixture with a dec.output.weight.
    w.put("dec.token_embd.weight", {H, V}, decoder_embeddings(w, H, V, c.rigged, c.rig_token));
    // The callback adds two matrices per decoder block, going from H to ada_hidden and back to H.
    put_decoder_blocks(w, decoder_shape(c, H, false), [&](int32_t i) {
        w.normal(layer_name("dec.blocks.", i, "ada.linear_1.weight"), {H, R}, fan_in_scale(H));
        w.normal(layer_name("dec.blocks.", i, "ada.linear_2.weight"), {R, H}, 0.3f * fan_in_scale(R));
    });
    put_output_norm(w, "dec.output_norm.weight", H, c.rigged);
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t i = 0; i < inv.size(); ++i) {
        // Falls from 1 at i = 0: with H 32, i = 8 gives 10000 to the power -0.5, or 0.01. The base
        // and H must agree with embed_theta and embed_dim above.
        inv[i] = std::pow(10000.0f, -2.0f * static_cast<float>(i) / static_cast<float>(H));
    }
    w.put("dec.time_embed.inv_freq", {H / 2}, inv);
}

std::string write_realtime_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                   const RealtimeFixtureConfig& config) {
    return write_filled(dir, name, &fill_realtime_fixture, config);
}

}  // namespace engine_test
