// Writes the tiny Qwen3-ASR model files the engine's tests load.
#include "engine/testing/qwen3_asr_fixture.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace engine_test {
namespace {

class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, const Qwen3FixtureConfig& c) : f_(f), c_(c), rng_(c.seed) {}

    void normal(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        std::normal_distribution<float> d(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (c_.omit.count(name) != 0) return;
        auto it = c_.type_override.find(name);
        const ggml_type type = it != c_.type_override.end() ? it->second : GGML_TYPE_F32;
        if (type == GGML_TYPE_F16) {
            f_.add_f16(name.c_str(), ne, v);
        } else if (type != GGML_TYPE_F32 && ggml_is_quantized(type) && ne[0] % ggml_blck_size(type) == 0) {
            // ggml's own quantiser, as a converter would write the weights.
            const int64_t rows = static_cast<int64_t>(v.size()) / ne[0];
            std::vector<uint8_t> data(ggml_row_size(type, ne[0]) * static_cast<size_t>(rows));
            ggml_quantize_chunk(type, v.data(), data.data(), 0, rows, ne[0], nullptr);
            f_.add_tensor(name.c_str(), type, ne, data);
        } else {
            f_.add_f32(name.c_str(), ne, v);
        }
    }

private:
    transcribe_test::GgufFixture& f_;
    const Qwen3FixtureConfig& c_;
    std::mt19937 rng_;
};

std::string layer(const char* prefix, int32_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

}  // namespace

std::vector<std::string> qwen3_vocabulary() {
    return {
        "a",
        "b",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "i",
        "l",
        "m",
        "n",
        "o",
        "r",
        "s",
        "t",
        "u",
        "E",
        "F",
        "G",
        "H",
        ".",
        "\xC4\xA0",
        "\xC4\x8A",  // Ġ (space) and Ċ (line feed)
        "la",
        "lan",
        "gu",
        "ag",
        "age",
        "\xC4\xA0G",
        "<|endoftext|>",
        "<|im_start|>",
        "<|im_end|>",
        "system",
        "user",
        "assistant",
        "<|audio_start|>",
        "<|audio_end|>",
        "<|audio_pad|>",
        "<asr_text>",
    };
}

int32_t qwen3_token(const std::string& piece) {
    const auto v = qwen3_vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

void fill_qwen3_fixture(transcribe_test::GgufFixture& f, const Qwen3FixtureConfig& c) {
    using T = Qwen3Tokens;
    const std::vector<std::string> tokens = c.tokens.empty() ? qwen3_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "qwen3_asr");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "qwen2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges", {"l a", "la n", "g u", "a g", "ag e", "\xC4\xA0 G"});
    f.set_u32("tokenizer.ggml.eos_token_id", T::kImEnd);
    f.set_str("tokenizer.chat_template", "{{ messages }}");

    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "downsample_hidden", c.downsample_hidden);
    u32(e + "output_dim", c.hidden);
    u32(e + "max_source_positions", 1500);
    u32(e + "n_window", c.n_window);
    u32(e + "n_window_infer", 400);
    u32(e + "conv_chunksize", 500);
    f.set_str((e + "activation").c_str(), "gelu");
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", c.hidden);
    u32(d + "intermediate_size", c.intermediate);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", c.head_dim);
    f.set_str((d + "hidden_act").c_str(), "silu");
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-6f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    // Sections covering head_dim / 2 rotary pairs.
    const int32_t half = c.head_dim / 2;
    u32(d + "rope_mrope_section_t", half - 2 * (half / 4));
    u32(d + "rope_mrope_section_h", half / 4);
    u32(d + "rope_mrope_section_w", half / 4);
    f.set_bool((d + "rope_mrope_interleaved").c_str(), true);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_bool((d + "tie_word_embeddings").c_str(), true);
    u32(d + "vocab_size", V);
    u32("stt.qwen3_asr.audio_token_id", T::kAudioPad);
    u32("stt.qwen3_asr.audio_start_token_id", T::kAudioStart);
    u32("stt.qwen3_asr.audio_end_token_id", T::kAudioEnd);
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
    f.set_str("stt.frontend.pad_mode", "reflect");
    f.set_u32("stt.frontend.chunk_length", 30);

    Writer w(f, c);
    const int64_t E = c.d_model, F = c.ffn_dim, C = c.downsample_hidden, H = c.hidden, I = c.intermediate;
    const int64_t M3 = (((c.n_mels + 1) / 2 + 1) / 2 + 1) / 2;
    const int64_t D = c.head_dim;
    auto scale = [](int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    w.normal("enc.conv.0.weight", {3, 3, 1, C}, 0.3f);
    w.normal("enc.conv.0.bias", {C}, 0.1f);
    w.normal("enc.conv.1.weight", {3, 3, C, C}, scale(9 * C));
    w.normal("enc.conv.1.bias", {C}, 0.1f);
    w.normal("enc.conv.2.weight", {3, 3, C, C}, scale(9 * C));
    w.normal("enc.conv.2.bias", {C}, 0.1f);
    w.normal("enc.conv_out.weight", {C * M3, E}, scale(C * M3));
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* p = "enc.blocks.";
        w.normal(layer(p, i, "norm_attn.weight"), {E}, 0.1f, 1.0f);
        w.normal(layer(p, i, "norm_attn.bias"), {E}, 0.1f);
        for (const char* m : {"q", "k", "v", "out"}) {
            w.normal(layer(p, i, (std::string("attn.") + m + ".weight").c_str()), {E, E}, scale(E));
            w.normal(layer(p, i, (std::string("attn.") + m + ".bias").c_str()), {E}, 0.1f);
        }
        w.normal(layer(p, i, "norm_ffn.weight"), {E}, 0.1f, 1.0f);
        w.normal(layer(p, i, "norm_ffn.bias"), {E}, 0.1f);
        w.normal(layer(p, i, "ffn.fc1.weight"), {E, F}, scale(E));
        w.normal(layer(p, i, "ffn.fc1.bias"), {F}, 0.1f);
        w.normal(layer(p, i, "ffn.fc2.weight"), {F, E}, scale(F));
        w.normal(layer(p, i, "ffn.fc2.bias"), {E}, 0.1f);
    }
    w.normal("enc.ln_post.weight", {E}, 0.1f, 1.0f);
    w.normal("enc.ln_post.bias", {E}, 0.1f);
    w.normal("enc.proj1.weight", {E, E}, scale(E));
    w.normal("enc.proj1.bias", {E}, 0.1f);
    w.normal("enc.proj2.weight", {E, H}, scale(E));
    w.normal("enc.proj2.bias", {H}, 0.1f);

    // The embeddings: random, or for a rigged model with component 0 holding
    // a positive profile that peaks at rig_token.
    std::mt19937 rng(c.seed + 1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(H) * V);
    for (float& x : embd) x = nd(rng);
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t) {
            embd[static_cast<size_t>(t) * H] =
                t == c.rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
        }
    }
    w.put("dec.token_embd.weight", {H, V}, embd);
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* p = "dec.blocks.";
        w.normal(layer(p, i, "norm_attn.weight"), {H}, 0.1f, 1.0f);
        w.normal(layer(p, i, "norm_ffn.weight"), {H}, 0.1f, 1.0f);
        w.normal(layer(p, i, "attn.q.weight"), {H, D * c.dec_heads}, scale(H));
        w.normal(layer(p, i, "attn.k.weight"), {H, D * c.kv_heads}, scale(H));
        w.normal(layer(p, i, "attn.v.weight"), {H, D * c.kv_heads}, scale(H));
        if (c.rigged) {
            w.put(layer(p, i, "attn.o.weight"), {D * c.dec_heads, H},
                  std::vector<float>(static_cast<size_t>(D * c.dec_heads * H), 0.0f));
        } else {
            w.normal(layer(p, i, "attn.o.weight"), {D * c.dec_heads, H}, scale(D * c.dec_heads));
        }
        w.normal(layer(p, i, "attn.q_norm.weight"), {D}, 0.1f, 1.0f);
        w.normal(layer(p, i, "attn.k_norm.weight"), {D}, 0.1f, 1.0f);
        w.normal(layer(p, i, "ffn.gate.weight"), {H, I}, scale(H));
        w.normal(layer(p, i, "ffn.up.weight"), {H, I}, scale(H));
        if (c.rigged) {
            w.put(layer(p, i, "ffn.down.weight"), {I, H},
                  std::vector<float>(static_cast<size_t>(I * H), 0.0f));
        } else {
            w.normal(layer(p, i, "ffn.down.weight"), {I, H}, scale(I));
        }
    }
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        norm[0] = 1.0f;
        w.put("dec.output_norm.weight", {H}, norm);
    } else {
        w.normal("dec.output_norm.weight", {H}, 0.1f, 1.0f);
    }
}

std::string write_qwen3_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                const Qwen3FixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_qwen3_fixture(f, config);
    return f.write(dir.file(name));
}

std::vector<float> qwen3_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 30.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
