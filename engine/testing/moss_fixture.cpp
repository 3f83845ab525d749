// Writes the tiny MOSS model files the engine's tests load.
#include "engine/testing/moss_fixture.h"

#include <cmath>
#include <random>

#include "engine/testing/audio_encoder_fixture.h"

namespace engine_test {
namespace {

std::string layer(const char* prefix, int32_t i, const std::string& suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

}  // namespace

std::vector<std::string> moss_vocabulary() {
    return {"<unk>",      "<|im_start|>",
            "<|im_end|>", "<|audio|>",
            "user",       "assistant",
            "0",          "1",
            "2",          "3",
            "4",          "5",
            "6",          "7",
            "8",          "9",
            "[",          "]",
            "S",          ".",
            "a",          "b",
            "e",          "h",
            "i",          "l",
            "o",          "r",
            "t",          "y",
            "H",          "!",
            "\xC4\xA0",   "\xC4\x8A",
            "he",         "hel"};
}

int32_t moss_token(const std::string& piece) {
    const auto v = moss_vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

void fill_moss_fixture(transcribe_test::GgufFixture& f, const MossFixtureConfig& c) {
    const std::vector<std::string> tokens = moss_vocabulary();
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "moss");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "qwen2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges", {"h e", "he l"});
    f.set_u32("tokenizer.ggml.eos_token_id", MossTokens::kEos);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.";
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "max_source_positions", c.positions);
    f.set_str((e + "activation").c_str(), "gelu");
    u32("stt.moss.adaptor.input_dim", c.d_model * c.merge);
    u32("stt.moss.audio_merge_size", c.merge);
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", c.d_model);
    u32(d + "intermediate_size", c.intermediate);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", c.head_dim);
    f.set_str((d + "hidden_act").c_str(), "silu");
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-6f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    u32("stt.moss.audio_token_id", MossTokens::kAudio);
    f.set_f32("stt.moss.audio_tokens_per_second", c.tokens_per_second);
    u32("stt.moss.time_marker_every_seconds", 1);
    f.set_i32_array("stt.moss.prompt_prefix_tokens", {MossTokens::kStart, MossTokens::kUser});
    f.set_i32_array("stt.moss.prompt_suffix_tokens",
                    {MossTokens::kEos, MossTokens::kStart, MossTokens::kAssistant});
    std::vector<int32_t> digits;
    for (int32_t i = 0; i < 10; ++i) digits.push_back(MossTokens::kDigit0 + i);
    f.set_i32_array("stt.moss.digit_tokens", digits);
    f.set_str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", c.n_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann_periodic");
    f.set_str("stt.frontend.normalize", "global");
    f.set_f32("stt.frontend.dither", 0.0f);
    f.set_f32("stt.frontend.pre_emphasis", 0.0f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    u32("stt.frontend.n_samples", 2 * c.positions * 160);

    std::mt19937 rng(c.seed);
    auto put = [&](const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f,
                   bool zero = false) {
        if (c.omit.count(name) != 0) return;
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n, 0.0f);
        if (!zero) {
            for (float& x : v) x = dist(rng);
        }
        f.add_f32(name.c_str(), ne, v);
    };
    auto scale = [](int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    const int64_t E = c.d_model, F = c.ffn_dim, M = c.n_mels, H = c.d_model, I = c.intermediate,
                  D = c.head_dim;
    put("enc.conv.0.weight", {3, M, E}, scale(3 * M));
    put("enc.conv.0.bias", {E}, 0.1f);
    put("enc.conv.1.weight", {3, E, E}, scale(3 * E));
    put("enc.conv.1.bias", {E}, 0.1f);
    put("enc.pos_emb.weight", {E, c.positions}, 0.5f);
    put("enc.final_norm.weight", {E}, 0.1f, 1.0f);
    put("enc.final_norm.bias", {E}, 0.1f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        put_audio_encoder_layer([&](const std::string& n, std::vector<int64_t> ne, float sd,
                                    float mean) { put(n, std::move(ne), sd, mean); },
                                i, E, F, false);
    }
    put("adaptor.fc1.weight", {E * c.merge, H}, scale(E * c.merge));
    put("adaptor.fc1.bias", {H}, 0.1f);
    put("adaptor.fc2.weight", {H, H}, scale(H));
    put("adaptor.fc2.bias", {H}, 0.1f);
    put("adaptor.norm_out.weight", {H}, 0.1f, 1.0f);
    put("adaptor.norm_out.bias", {H}, 0.1f);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(H) * V);
    for (float& x : embd) x = nd(rng);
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
        put(layer(b, i, "attn.q.weight"), {H, D * c.dec_heads}, scale(H));
        put(layer(b, i, "attn.k.weight"), {H, D * c.kv_heads}, scale(H));
        put(layer(b, i, "attn.v.weight"), {H, D * c.kv_heads}, scale(H));
        put(layer(b, i, "attn.o.weight"), {D * c.dec_heads, H}, scale(D * c.dec_heads), 0.0f, c.rigged);
        put(layer(b, i, "attn.q_norm.weight"), {D}, 0.1f, 1.0f);
        put(layer(b, i, "attn.k_norm.weight"), {D}, 0.1f, 1.0f);
        put(layer(b, i, "ffn.gate.weight"), {H, I}, scale(H));
        put(layer(b, i, "ffn.up.weight"), {H, I}, scale(H));
        put(layer(b, i, "ffn.down.weight"), {I, H}, scale(I), 0.0f, c.rigged);
    }
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        norm[0] = 1.0f;
        f.add_f32("dec.output_norm.weight", {H}, norm);
    } else {
        put("dec.output_norm.weight", {H}, 0.1f, 1.0f);
    }
}

std::string write_moss_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                               const MossFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_moss_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
