// Writes the tiny Fun-ASR-Nano model files the engine's tests load.
#include "engine/testing/funasr_nano_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace engine_test {
namespace {

// The instruction's characters outside ASCII, each spelled by merges.
const char* const kWide[] = {"语", "音", "转", "写", "成", "，", "不",
                             "进", "行", "文", "本", "规", "整", "："};

std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string byte_char(unsigned char b) {
    auto printable = [](unsigned v) { return (v >= 33 && v <= 126) || (v >= 161 && v <= 172) || v >= 174; };
    if (printable(b)) return utf8(b);
    uint32_t n = 0;
    for (unsigned v = 0; v < b; ++v) n += printable(v) ? 0 : 1;
    return utf8(256 + n);
}

std::vector<std::string> merges() {
    std::vector<std::string> out;
    for (const char* w : kWide) {
        const std::string a = byte_char(static_cast<unsigned char>(w[0]));
        const std::string b = byte_char(static_cast<unsigned char>(w[1]));
        const std::string c = byte_char(static_cast<unsigned char>(w[2]));
        for (const std::string& m : {a + " " + b, a + b + " " + c}) {
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
    }
    return out;
}

std::string layer(const char* prefix, int32_t i, const std::string& suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

float scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

}  // namespace

std::string byte_level(const std::string& text) {
    std::string out;
    for (unsigned char b : text) out += byte_char(b);
    return out;
}

std::vector<std::string> funasr_vocabulary() {
    std::vector<std::string> v = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", byte_level("\n"),
                                  "system",        "user",         "assistant"};
    for (const char* c :
         {"s", "y", "t", "e", "m", "Y", "o", "u", "a", "r", "h", "l", "p", "f", "i", "n", "."})
        v.emplace_back(c);
    v.push_back(byte_level(" "));
    for (const std::string& m : merges()) {
        std::string joined = m;
        joined.erase(std::remove(joined.begin(), joined.end(), ' '), joined.end());
        v.push_back(joined);
    }
    return v;
}

int32_t funasr_token(const std::string& piece) {
    const auto v = funasr_vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

void fill_funasr_fixture(transcribe_test::GgufFixture& f, const FunAsrFixtureConfig& c) {
    const std::vector<std::string> tokens = c.tokens.empty() ? funasr_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "funasr_nano");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "qwen2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges", merges());
    f.set_u32("tokenizer.ggml.bos_token_id", FunAsrTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", FunAsrTokens::kEndOfText);
    f.set_str("tokenizer.chat_template", "{{ messages }}");
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const int32_t D = c.d_model, Din = c.num_mels * c.lfr_m, L = 32, P = 48, B = 48, H = 32, I = 48, hd = 8;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.";
    u32(e + "n_blocks", c.n_blocks);
    u32(e + "tp_blocks", c.tp_blocks);
    u32(e + "d_model", D);
    u32(e + "d_input", Din);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "d_ff", c.d_ff);
    u32(e + "kernel_size", c.kernel);
    u32(e + "sanm_shift", 0);
    f.set_str((e + "attention_type").c_str(), "sanm");
    f.set_bool((e + "normalize_before").c_str(), true);
    u32(a + "n_blocks", c.adaptor_blocks);
    u32(a + "encoder_dim", D);
    u32(a + "llm_dim", L);
    u32(a + "pre_ffn_dim", P);
    u32(a + "block_ffn_dim", B);
    u32(a + "n_heads", 4);
    u32(a + "d_head", 8);
    f.set_f32((a + "layer_norm_eps").c_str(), 1e-5f);
    f.set_str((a + "activation").c_str(), "relu");
    u32(a + "downsample_rate", 1);
    f.set_bool((a + "use_low_frame_rate").c_str(), c.low_frame_rate);
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", H);
    u32(d + "intermediate_size", I);
    u32(d + "n_heads", 4);
    u32(d + "n_kv_heads", 2);
    u32(d + "head_dim", hd);
    u32(d + "vocab_size", V);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-6f);
    f.set_f32((d + "rope_theta").c_str(), 1000000.0f);
    f.set_str((d + "activation").c_str(), "silu");
    f.set_str("stt.frontend.type", "kaldi_fbank_lfr");
    u32("stt.frontend.num_mels", c.num_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hamming");
    f.set_str("stt.frontend.normalize", "none");
    f.set_str("stt.frontend.fbank_style", "kaldi_htk");
    f.set_f32("stt.frontend.dither", 0.0f);
    u32("stt.frontend.lfr_m", c.lfr_m);
    u32("stt.frontend.lfr_n", c.lfr_n);

    std::mt19937 rng(c.seed);
    auto put = [&](const std::string& name, std::vector<int64_t> ne, std::vector<float> v) {
        if (c.omit.count(name) == 0) f.add_f32(name.c_str(), ne, v);
    };
    auto normal = [&](const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        put(name, ne, v);
    };
    auto san_m = [&](const std::string& p, int64_t W) {
        normal(p + ".norm_attn.weight", {W}, 0.1f, 1.0f);
        normal(p + ".norm_attn.bias", {W}, 0.1f);
        normal(p + ".attn.qkv.weight", {W, 3 * D}, scale(W));
        normal(p + ".attn.qkv.bias", {3 * D}, 0.1f);
        normal(p + ".attn.out.weight", {D, D}, scale(D));
        normal(p + ".attn.out.bias", {D}, 0.1f);
        normal(p + ".attn.fsmn.weight", {c.kernel, 1, D}, scale(c.kernel));
        normal(p + ".norm_ffn.weight", {D}, 0.1f, 1.0f);
        normal(p + ".norm_ffn.bias", {D}, 0.1f);
        normal(p + ".ffn.fc1.weight", {D, c.d_ff}, scale(D));
        normal(p + ".ffn.fc1.bias", {c.d_ff}, 0.1f);
        normal(p + ".ffn.fc2.weight", {c.d_ff, D}, scale(c.d_ff));
        normal(p + ".ffn.fc2.bias", {D}, 0.1f);
    };
    san_m("enc.encoders0.0", Din);
    for (int32_t i = 0; i + 1 < c.n_blocks; ++i) san_m("enc.encoders." + std::to_string(i), D);
    normal("enc.after_norm.weight", {D}, 0.1f, 1.0f);
    normal("enc.after_norm.bias", {D}, 0.1f);
    for (int32_t i = 0; i < c.tp_blocks; ++i) san_m("enc.tp_encoders." + std::to_string(i), D);
    normal("enc.tp_norm.weight", {D}, 0.1f, 1.0f);
    normal("enc.tp_norm.bias", {D}, 0.1f);
    normal("adaptor.linear1.weight", {D, P}, scale(D));
    normal("adaptor.linear1.bias", {P}, 0.1f);
    normal("adaptor.linear2.weight", {P, L}, scale(P));
    normal("adaptor.linear2.bias", {L}, 0.1f);
    for (int32_t i = 0; i < c.adaptor_blocks; ++i) {
        const char* b = "adaptor.blocks.";
        normal(layer(b, i, "norm_attn.weight"), {L}, 0.1f, 1.0f);
        normal(layer(b, i, "norm_attn.bias"), {L}, 0.1f);
        for (const char* m : {"q", "k", "v", "out"}) {
            normal(layer(b, i, std::string("attn.") + m + ".weight"), {L, L}, scale(L));
            normal(layer(b, i, std::string("attn.") + m + ".bias"), {L}, 0.1f);
        }
        normal(layer(b, i, "norm_ffn.weight"), {L}, 0.1f, 1.0f);
        normal(layer(b, i, "norm_ffn.bias"), {L}, 0.1f);
        normal(layer(b, i, "ffn.fc1.weight"), {L, B}, scale(L));
        normal(layer(b, i, "ffn.fc1.bias"), {B}, 0.1f);
        normal(layer(b, i, "ffn.fc2.weight"), {B, L}, scale(B));
        normal(layer(b, i, "ffn.fc2.bias"), {L}, 0.1f);
    }
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(H) * V);
    for (float& x : embd) x = nd(rng);
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t)
            embd[static_cast<size_t>(t) * H] =
                t == c.rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
    }
    put("dec.token_embd.weight", {H, V}, embd);
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* b = "dec.layers.";
        normal(layer(b, i, "norm_attn.weight"), {H}, 0.1f, 1.0f);
        normal(layer(b, i, "norm_ffn.weight"), {H}, 0.1f, 1.0f);
        normal(layer(b, i, "attn.q.weight"), {H, 4 * hd}, scale(H));
        normal(layer(b, i, "attn.k.weight"), {H, 2 * hd}, scale(H));
        normal(layer(b, i, "attn.v.weight"), {H, 2 * hd}, scale(H));
        if (c.rigged) {
            put(layer(b, i, "attn.o.weight"), {4 * hd, H},
                std::vector<float>(static_cast<size_t>(4 * hd * H)));
        } else {
            normal(layer(b, i, "attn.o.weight"), {4 * hd, H}, scale(4 * hd));
        }
        normal(layer(b, i, "attn.q_norm.weight"), {hd}, 0.1f, 1.0f);
        normal(layer(b, i, "attn.k_norm.weight"), {hd}, 0.1f, 1.0f);
        normal(layer(b, i, "ffn.gate.weight"), {H, I}, scale(H));
        normal(layer(b, i, "ffn.up.weight"), {H, I}, scale(H));
        if (c.rigged) {
            put(layer(b, i, "ffn.down.weight"), {I, H}, std::vector<float>(static_cast<size_t>(I * H)));
        } else {
            normal(layer(b, i, "ffn.down.weight"), {I, H}, scale(I));
        }
    }
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        norm[0] = 1.0f;
        put("dec.output_norm.weight", {H}, norm);
    } else {
        normal("dec.output_norm.weight", {H}, 0.1f, 1.0f);
    }
}

std::string write_funasr_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const FunAsrFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_funasr_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
