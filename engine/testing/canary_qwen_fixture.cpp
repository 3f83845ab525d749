// Writes the tiny Canary-Qwen model files the engine's tests load.
#include "engine/testing/canary_qwen_fixture.h"

#include <cmath>
#include <random>

namespace engine_test {
namespace {

class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, const CanaryQwenFixtureConfig& c) : f_(f), c_(c), rng_(c.seed) {}

    void normal(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> d(mean, stddev);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void uniform(const std::string& name, std::vector<int64_t> ne, float lo, float hi) {
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void zeros(const std::string& name, std::vector<int64_t> ne) {
        put(name, ne, std::vector<float>(count(ne)));
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, std::vector<float> v) {
        if (c_.omit.count(name) != 0) return;
        if (c_.bf16_values) {
            for (float& x : v) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
        }
        auto it = c_.type_override.find(name);
        const ggml_type type = it != c_.type_override.end() ? it->second : GGML_TYPE_F32;
        if (type == GGML_TYPE_F16) {
            f_.add_f16(name.c_str(), ne, v);
        } else if (type == GGML_TYPE_BF16) {
            std::vector<uint8_t> raw(v.size() * sizeof(ggml_bf16_t));
            auto* out = reinterpret_cast<ggml_bf16_t*>(raw.data());
            for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp32_to_bf16(v[i]);
            f_.add_tensor(name.c_str(), GGML_TYPE_BF16, ne, raw);
        } else {
            f_.add_f32(name.c_str(), ne, v);
        }
    }
    std::mt19937& rng() { return rng_; }

private:
    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        return n;
    }
    transcribe_test::GgufFixture& f_;
    const CanaryQwenFixtureConfig& c_;
    std::mt19937 rng_;
};

std::string block(const char* prefix, int32_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

float scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

}  // namespace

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

int32_t canary_qwen_token(const std::string& piece) {
    const auto v = canary_qwen_vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

void fill_canary_qwen_fixture(transcribe_test::GgufFixture& f, const CanaryQwenFixtureConfig& c) {
    const std::vector<std::string> tokens = c.tokens.empty() ? canary_qwen_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "canary_qwen");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "qwen2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges",
                    {"u s", "us e", "a s", "as s", "i s", "is t", "a n", "an t", "T r", "t h", "th e", "i n",
                     "in g", "o n", "e r", "\xC4\xA0 t"});
    f.set_u32("tokenizer.ggml.bos_token_id", CanaryQwenTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", CanaryQwenTokens::kEndOfText);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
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
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", 128);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    f.set_str("stt.frontend.pad_mode", "constant");
    f.set_str("stt.frontend.normalize", "per_feature");

    Writer w(f, c);
    const int64_t D = c.d_model, C = c.channels, F = c.d_ff, K = c.conv_kernel, Hd = c.d_model / c.enc_heads;
    const int64_t H = hidden, I = c.intermediate, KV = static_cast<int64_t>(c.kv_heads) * c.head_dim;
    const std::string pe = "enc.pre_encode.";
    w.normal(pe + "conv.0.weight", {3, 3, 1, C}, scale(9));
    w.normal(pe + "conv.0.bias", {C}, 0.1f);
    w.normal(pe + "conv.2.weight", {3, 3, 1, C}, scale(9));
    w.normal(pe + "conv.2.bias", {C}, 0.1f);
    w.normal(pe + "conv.3.weight", {1, 1, C, C}, scale(C));
    w.normal(pe + "conv.3.bias", {C}, 0.1f);
    w.normal(pe + "conv.5.weight", {3, 3, 1, C}, scale(9));
    w.normal(pe + "conv.5.bias", {C}, 0.1f);
    w.normal(pe + "conv.6.weight", {1, 1, C, C}, scale(C));
    w.normal(pe + "conv.6.bias", {C}, 0.1f);
    w.normal(pe + "out.weight", {C * 16, D}, scale(C * 16));
    w.normal(pe + "out.bias", {D}, 0.1f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.normal(block(b, i, (std::string(norm) + ".weight").c_str()), {D}, 0.1f, 1.0f);
            w.normal(block(b, i, (std::string(norm) + ".bias").c_str()), {D}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.normal(block(b, i, (std::string(ff) + ".linear1.weight").c_str()), {D, F}, scale(D));
            w.normal(block(b, i, (std::string(ff) + ".linear1.bias").c_str()), {F}, 0.1f);
            w.normal(block(b, i, (std::string(ff) + ".linear2.weight").c_str()), {F, D}, scale(F));
            w.normal(block(b, i, (std::string(ff) + ".linear2.bias").c_str()), {D}, 0.1f);
        }
        for (const char* lin : {"q", "k", "v", "out"}) {
            w.normal(block(b, i, (std::string("attn.linear_") + lin + ".weight").c_str()), {D, D}, scale(D));
            w.normal(block(b, i, (std::string("attn.linear_") + lin + ".bias").c_str()), {D}, 0.1f);
        }
        w.normal(block(b, i, "attn.linear_pos.weight"), {D, D}, scale(D));
        w.normal(block(b, i, "attn.pos_bias_u"), {Hd, c.enc_heads}, 0.1f);
        w.normal(block(b, i, "attn.pos_bias_v"), {Hd, c.enc_heads}, 0.1f);
        w.normal(block(b, i, "conv.pointwise1.weight"), {1, D, 2 * D}, scale(D));
        w.normal(block(b, i, "conv.pointwise1.bias"), {2 * D}, 0.1f);
        w.normal(block(b, i, "conv.depthwise.weight"), {K, 1, D}, scale(K));
        w.normal(block(b, i, "conv.depthwise.bias"), {D}, 0.1f);
        w.normal(block(b, i, "conv.pointwise2.weight"), {1, D, D}, scale(D));
        w.normal(block(b, i, "conv.pointwise2.bias"), {D}, 0.1f);
        w.normal(block(b, i, "conv.bn.weight"), {D}, 0.1f, 1.0f);
        w.normal(block(b, i, "conv.bn.bias"), {D}, 0.1f);
        w.normal(block(b, i, "conv.bn.running_mean"), {D}, 0.1f);
        w.uniform(block(b, i, "conv.bn.running_var"), {D}, 0.5f, 1.5f);
    }
    w.normal("enc.proj.weight", {D, H}, scale(D));
    w.normal("enc.proj.bias", {H}, 0.1f);

    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(H) * V);
    for (float& x : embd) x = nd(w.rng());
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t)
            embd[static_cast<size_t>(t) * H] =
                t == c.rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
    }
    w.put("dec.token_embd.weight", {H, V}, embd);
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        norm[0] = 1.0f;
        w.put("dec.output_norm.weight", {H}, norm);
    } else {
        w.normal("dec.output_norm.weight", {H}, 0.1f, 1.0f);
    }
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* b = "dec.blocks.";
        w.normal(block(b, i, "norm_attn.weight"), {H}, 0.1f, 1.0f);
        w.normal(block(b, i, "norm_ffn.weight"), {H}, 0.1f, 1.0f);
        w.normal(block(b, i, "attn.q.weight"), {H, H}, scale(H));
        w.normal(block(b, i, "attn.k.weight"), {H, KV}, scale(H));
        w.normal(block(b, i, "attn.v.weight"), {H, KV}, scale(H));
        if (c.rigged) {
            w.zeros(block(b, i, "attn.o.weight"), {H, H});
        } else {
            w.normal(block(b, i, "attn.o.weight"), {H, H}, scale(H));
        }
        w.normal(block(b, i, "attn.q_norm.weight"), {c.head_dim}, 0.1f, 1.0f);
        w.normal(block(b, i, "attn.k_norm.weight"), {c.head_dim}, 0.1f, 1.0f);
        w.normal(block(b, i, "ffn.gate.weight"), {H, I}, scale(H));
        w.normal(block(b, i, "ffn.up.weight"), {H, I}, scale(H));
        if (c.rigged) {
            w.zeros(block(b, i, "ffn.down.weight"), {I, H});
        } else {
            w.normal(block(b, i, "ffn.down.weight"), {I, H}, scale(I));
        }
    }
}

std::string write_canary_qwen_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const CanaryQwenFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_canary_qwen_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
