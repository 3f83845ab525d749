// Writes the tiny Voxtral Realtime model files the engine's tests load.
#include "engine/testing/voxtral_realtime_fixture.h"

#include <cmath>
#include <random>

namespace engine_test {
namespace {

std::string layer(const char* prefix, int32_t i, const std::string& suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

}  // namespace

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
    std::vector<int32_t> types(tokens.size(), 1);
    for (int32_t id : {0, 1, 2, RealtimeTokens::kPad}) types[static_cast<size_t>(id)] = 3;
    f.set_str("general.architecture", "voxtral_realtime");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "qwen2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_i32_array("tokenizer.ggml.token_type", types);
    f.set_str_array("tokenizer.ggml.merges", {"t h", "th e", "h e", "a n", "i n", "o n", "e r"});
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
    u32(p + "input_dim", c.d_model * c.downsample);
    f.set_str((p + "hidden_act").c_str(), "gelu");
    u32(p + "audio_length_per_tok", c.length_per_tok);
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", c.hidden);
    u32(d + "intermediate_size", c.intermediate);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", c.head_dim);
    f.set_str((d + "hidden_act").c_str(), "silu");
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-5f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    u32(d + "sliding_window", c.dec_window);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    u32(t + "default_num_delay_tokens", c.delay);
    f.set_f32((t + "embed_theta").c_str(), 10000.0f);
    u32(t + "embed_dim", c.hidden);
    u32(t + "ada_hidden", c.ada_hidden);
    f.set_str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", c.n_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann_periodic");
    f.set_str("stt.frontend.normalize", "global");
    f.set_f32("stt.frontend.global_log_mel_max", 1.5f);
    f.set_f32("stt.frontend.dither", 0.0f);
    f.set_f32("stt.frontend.pre_emphasis", 0.0f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);

    std::mt19937 rng(c.seed);
    auto values = [&](size_t n, float stddev, float mean) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    };
    auto put = [&](const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f,
                   bool zero = false) {
        if (c.omit.count(name) != 0) return;
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        std::vector<float> v = values(n, stddev, mean);
        if (zero) v.assign(n, 0.0f);
        f.add_f32(name.c_str(), ne, v);
    };
    auto scale = [](int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    const int64_t E = c.d_model, A = c.d_model, F = c.ffn_dim, M = c.n_mels, H = c.hidden, I = c.intermediate,
                  Q = static_cast<int64_t>(c.dec_heads) * c.head_dim,
                  K = static_cast<int64_t>(c.kv_heads) * c.head_dim, R = c.ada_hidden;
    put("enc.conv.0.weight", {3, M, E}, scale(3 * M));
    put("enc.conv.0.bias", {E}, 0.1f);
    put("enc.conv.1.weight", {3, E, E}, scale(3 * E));
    put("enc.conv.1.bias", {E}, 0.1f);
    put("enc.final_norm.weight", {E}, 0.1f, 1.0f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        put(layer(b, i, "norm_attn.weight"), {E}, 0.1f, 1.0f);
        put(layer(b, i, "attn.q.weight"), {E, A}, scale(E));
        put(layer(b, i, "attn.q.bias"), {A}, 0.1f);
        put(layer(b, i, "attn.k.weight"), {E, A}, scale(E));
        put(layer(b, i, "attn.v.weight"), {E, A}, scale(E));
        put(layer(b, i, "attn.v.bias"), {A}, 0.1f);
        put(layer(b, i, "attn.out.weight"), {A, E}, scale(A));
        put(layer(b, i, "attn.out.bias"), {E}, 0.1f);
        put(layer(b, i, "norm_ffn.weight"), {E}, 0.1f, 1.0f);
        put(layer(b, i, "ffn.gate.weight"), {E, F}, scale(E));
        put(layer(b, i, "ffn.up.weight"), {E, F}, scale(E));
        put(layer(b, i, "ffn.down.weight"), {F, E}, scale(F));
        put(layer(b, i, "ffn.down.bias"), {E}, 0.1f);
    }
    put("proj.linear_1.weight", {E * c.downsample, H}, scale(E * c.downsample));
    if (c.omit.count("proj.linear_2.weight") == 0) {
        std::vector<float> w2 = values(static_cast<size_t>(H * H), scale(H), 0.0f);
        if (c.rigged) std::fill_n(w2.begin(), H, 0.0f);  // no audio in component 0
        f.add_f32("proj.linear_2.weight", {H, H}, w2);
    }
    std::vector<float> embd = values(static_cast<size_t>(H) * V, 1.0f, 0.0f);
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t) {
            embd[static_cast<size_t>(t) * H] =
                t == c.rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
        }
    }
    if (c.omit.count("dec.token_embd.weight") == 0) f.add_f32("dec.token_embd.weight", {H, V}, embd);
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* b = "dec.blocks.";
        put(layer(b, i, "norm_attn.weight"), {H}, 0.1f, 1.0f);
        put(layer(b, i, "norm_ffn.weight"), {H}, 0.1f, 1.0f);
        put(layer(b, i, "attn.q.weight"), {H, Q}, scale(H));
        put(layer(b, i, "attn.k.weight"), {H, K}, scale(H));
        put(layer(b, i, "attn.v.weight"), {H, K}, scale(H));
        put(layer(b, i, "attn.o.weight"), {Q, H}, scale(Q), 0.0f, c.rigged);
        put(layer(b, i, "ffn.gate.weight"), {H, I}, scale(H));
        put(layer(b, i, "ffn.up.weight"), {H, I}, scale(H));
        put(layer(b, i, "ffn.down.weight"), {I, H}, scale(I), 0.0f, c.rigged);
        put(layer(b, i, "ada.linear_1.weight"), {H, R}, scale(H));
        put(layer(b, i, "ada.linear_2.weight"), {R, H}, 0.3f * scale(R));
    }
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        norm[0] = 1.0f;
        f.add_f32("dec.output_norm.weight", {H}, norm);
    } else {
        put("dec.output_norm.weight", {H}, 0.1f, 1.0f);
    }
    if (c.omit.count("dec.time_embed.inv_freq") == 0) {
        std::vector<float> inv(static_cast<size_t>(H / 2));
        for (size_t i = 0; i < inv.size(); ++i) {
            inv[i] = std::pow(10000.0f, -2.0f * static_cast<float>(i) / static_cast<float>(H));
        }
        f.add_f32("dec.time_embed.inv_freq", {H / 2}, inv);
    }
}

std::string write_realtime_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                   const RealtimeFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_realtime_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
