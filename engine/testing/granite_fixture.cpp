// Writes the tiny Granite Speech model files the engine's tests load.
#include "engine/testing/granite_fixture.h"

#include <cmath>
#include <random>

namespace engine_test {
namespace {

// The UTF-8 text of a code point below 0x800.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the others
// for 256 + their rank among them.
std::vector<std::string> byte_pieces() {
    std::vector<std::string> pieces(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        pieces[b] = utf8(printable ? b : next++);
    }
    return pieces;
}

class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, const GraniteFixtureConfig& c) : f_(f), c_(c), rng_(c.seed) {}

    void normal(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> d(mean, stddev);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void zeros(const std::string& name, std::vector<int64_t> ne) {
        put(name, ne, std::vector<float>(count(ne)));
    }
    void uniform(const std::string& name, std::vector<int64_t> ne, float lo, float hi) {
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (c_.omit.count(name) != 0) return;
        if (c_.f16.count(name) != 0) {
            f_.add_f16(name.c_str(), ne, v);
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
    const GraniteFixtureConfig& c_;
    std::mt19937 rng_;
};

std::string at(const char* prefix, int32_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

float scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

}  // namespace

std::vector<std::string> granite_vocabulary() {
    std::vector<std::string> v = byte_pieces();
    v.push_back(v[' '] + v[' ']);
    for (const char* s :
         {"<|end_of_text|>", "<|pad|>", "<|audio|>", "<|start_of_role|>", "<|end_of_role|>"}) {
        v.emplace_back(s);
    }
    return v;
}

void fill_granite_fixture(transcribe_test::GgufFixture& f, const GraniteFixtureConfig& c) {
    const std::vector<std::string> tokens = c.tokens.empty() ? granite_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    const std::vector<std::string> bytes = byte_pieces();
    f.set_str("general.architecture", "granite_speech");
    if (!c.variant.empty()) f.set_str("stt.variant", c.variant.c_str());
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", "granite");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges", {bytes[' '] + " " + bytes[' ']});
    f.set_u32("tokenizer.ggml.bos_token_id", GraniteTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", GraniteTokens::kEndOfText);
    if (!c.chat_template.empty()) f.set_str("tokenizer.chat_template", c.chat_template.c_str());
    f.set_bool("stt.capability.word_timestamps", c.word_timestamps);
    f.set_bool("stt.capability.speaker_diarization", c.diarization);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    const int32_t H = c.hidden, E = 2 * H, F = 2 * H, hd = H / c.enc_heads;
    const int32_t C = H * (1 + static_cast<int32_t>(c.cat_layers.size()));
    const int32_t Q = c.prj_hidden, I = 2 * Q, D = c.dec_hidden, G = c.intermediate;
    const int32_t dhd = D / c.dec_heads;
    u32(e + "n_layers", c.enc_layers);
    u32(e + "hidden", H);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "head_dim", hd);
    u32(e + "input_dim", 2 * c.n_mels);
    u32(e + "output_dim", c.ctc_dim);
    u32(e + "feedforward_mult", 2);
    u32(e + "conv_kernel_size", c.conv_kernel);
    u32(e + "conv_expansion", 2);
    u32(e + "max_pos_emb", c.max_pos);
    u32(e + "context_size", c.context);
    if (!c.cat_layers.empty()) f.set_i32_array((e + "cat_hidden_layers").c_str(), c.cat_layers);
    u32(p + "n_layers", c.prj_layers);
    u32(p + "hidden", Q);
    u32(p + "intermediate", I);
    u32(p + "n_heads", c.prj_heads);
    u32(p + "encoder_hidden_size", C);
    u32(p + "cross_attn_frequency", 1);
    f.set_str((p + "hidden_act").c_str(), "gelu");
    f.set_f32((p + "layer_norm_eps").c_str(), 1e-12f);
    u32(p + "max_pos_emb", 2048);
    f.set_str((p + "position_embedding_type").c_str(), "absolute");
    u32(d + "n_layers", c.dec_layers);
    u32(d + "hidden_size", D);
    u32(d + "intermediate_size", G);
    u32(d + "n_heads", c.dec_heads);
    u32(d + "n_kv_heads", c.kv_heads);
    u32(d + "head_dim", dhd);
    f.set_str((d + "hidden_act").c_str(), "silu");
    f.set_f32((d + "rms_norm_eps").c_str(), 1e-5f);
    f.set_f32((d + "rope_theta").c_str(), 10000.0f);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_bool((d + "tie_word_embeddings").c_str(), c.tie_embeddings);
    u32(d + "vocab_size", V);
    f.set_f32((d + "embedding_multiplier").c_str(), 1.5f);
    f.set_f32((d + "logits_scaling").c_str(), 2.0f);
    f.set_f32((d + "attention_multiplier").c_str(), 0.25f);
    f.set_f32((d + "residual_multiplier").c_str(), 0.6f);
    u32("stt.granite.audio_token_id", GraniteTokens::kAudio);
    u32("stt.granite.downsample_rate", c.downsample);
    u32("stt.granite.window_size", c.window);
    f.set_str("stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", c.n_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann_periodic");
    f.set_str("stt.frontend.normalize", "per_utterance");
    f.set_f32("stt.frontend.dither", 0.0f);
    f.set_f32("stt.frontend.pre_emphasis", 0.0f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    f.set_str("stt.frontend.mel_norm", "htk");

    Writer w(f, c);
    w.normal("enc.input_linear.weight", {2 * c.n_mels, H}, scale(2 * c.n_mels));
    w.normal("enc.input_linear.bias", {H}, 0.1f);
    w.normal("enc.ctc_proj.weight", {H, c.ctc_dim}, scale(H));
    w.normal("enc.ctc_proj.bias", {c.ctc_dim}, 0.1f);
    w.normal("enc.ctc_bypass.weight", {c.ctc_dim, H}, 1.0f);
    w.normal("enc.ctc_bypass.bias", {H}, 0.1f);
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
            w.normal(at(b, i, (std::string(norm) + ".weight").c_str()), {H}, 0.1f, 1.0f);
            w.normal(at(b, i, (std::string(norm) + ".bias").c_str()), {H}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.normal(at(b, i, (std::string(ff) + ".up.weight").c_str()), {H, F}, scale(H));
            w.normal(at(b, i, (std::string(ff) + ".up.bias").c_str()), {F}, 0.1f);
            w.normal(at(b, i, (std::string(ff) + ".down.weight").c_str()), {F, H}, scale(F));
            w.normal(at(b, i, (std::string(ff) + ".down.bias").c_str()), {H}, 0.1f);
        }
        w.normal(at(b, i, "attn.q.weight"), {H, H}, scale(H));
        w.normal(at(b, i, "attn.kv.weight"), {H, 2 * H}, scale(H));
        w.normal(at(b, i, "attn.out.weight"), {H, H}, scale(H));
        w.normal(at(b, i, "attn.out.bias"), {H}, 0.1f);
        w.normal(at(b, i, "attn.rel_pos_emb.weight"), {hd, 2 * c.max_pos + 1}, 0.5f);
        w.normal(at(b, i, "conv.pointwise1.weight"), {1, H, 2 * E}, scale(H));
        w.normal(at(b, i, "conv.pointwise1.bias"), {2 * E}, 0.1f);
        w.normal(at(b, i, "conv.depthwise.weight"), {c.conv_kernel, 1, E}, scale(c.conv_kernel));
        w.normal(at(b, i, "conv.bn.weight"), {E}, 0.1f, 1.0f);
        w.normal(at(b, i, "conv.bn.bias"), {E}, 0.1f);
        w.normal(at(b, i, "conv.bn.running_mean"), {E}, 0.1f);
        w.uniform(at(b, i, "conv.bn.running_var"), {E}, 0.5f, 1.5f);
        w.normal(at(b, i, "conv.pointwise2.weight"), {1, E, H}, scale(E));
        w.normal(at(b, i, "conv.pointwise2.bias"), {H}, 0.1f);
    }
    w.normal("proj.query", {Q, 3, 1}, 1.0f);
    w.normal("proj.linear.weight", {Q, D}, scale(Q));
    w.normal("proj.linear.bias", {D}, 0.1f);
    w.normal("proj.qformer.final_norm.weight", {Q}, 0.1f, 1.0f);
    w.normal("proj.qformer.final_norm.bias", {Q}, 0.1f);
    for (int32_t i = 0; i < c.prj_layers; ++i) {
        const char* b = "proj.qformer.blocks.";
        for (const char* name : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q",
                                 "cross_attn.out"}) {
            w.normal(at(b, i, (std::string(name) + ".weight").c_str()), {Q, Q}, scale(Q));
            w.normal(at(b, i, (std::string(name) + ".bias").c_str()), {Q}, 0.1f);
        }
        for (const char* name : {"cross_attn.k", "cross_attn.v"}) {
            w.normal(at(b, i, (std::string(name) + ".weight").c_str()), {C, Q}, scale(C));
            w.normal(at(b, i, (std::string(name) + ".bias").c_str()), {Q}, 0.1f);
        }
        for (const char* norm : {"norm_self_attn", "norm_cross_attn", "norm_ffn"}) {
            w.normal(at(b, i, (std::string(norm) + ".weight").c_str()), {Q}, 0.1f, 1.0f);
            w.normal(at(b, i, (std::string(norm) + ".bias").c_str()), {Q}, 0.1f);
        }
        w.normal(at(b, i, "ffn.up.weight"), {Q, I}, scale(Q));
        w.normal(at(b, i, "ffn.up.bias"), {I}, 0.1f);
        w.normal(at(b, i, "ffn.down.weight"), {I, Q}, scale(I));
        w.normal(at(b, i, "ffn.down.bias"), {Q}, 0.1f);
    }
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(D) * V), out(static_cast<size_t>(D) * V);
    for (float& x : embd) x = nd(w.rng());
    for (float& x : out) x = nd(w.rng()) * scale(D) * 4.0f;
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t) {
            embd[static_cast<size_t>(t) * D] = 1.0f + 0.01f * static_cast<float>(t % 5);
            out[static_cast<size_t>(t) * D] =
                t == c.rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
        }
    }
    w.put("dec.token_embd.weight", {D, V}, embd);
    if (!c.tie_embeddings) w.put("dec.output.weight", {D, V}, out);
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* b = "dec.blocks.";
        w.normal(at(b, i, "norm_attn.weight"), {D}, 0.1f, 1.0f);
        w.normal(at(b, i, "norm_ffn.weight"), {D}, 0.1f, 1.0f);
        w.normal(at(b, i, "attn.q.weight"), {D, dhd * c.dec_heads}, scale(D));
        w.normal(at(b, i, "attn.k.weight"), {D, dhd * c.kv_heads}, scale(D));
        w.normal(at(b, i, "attn.v.weight"), {D, dhd * c.kv_heads}, scale(D));
        w.normal(at(b, i, "ffn.gate.weight"), {D, G}, scale(D));
        w.normal(at(b, i, "ffn.up.weight"), {D, G}, scale(D));
        if (c.rigged) {
            w.zeros(at(b, i, "attn.o.weight"), {dhd * c.dec_heads, D});
            w.zeros(at(b, i, "ffn.down.weight"), {G, D});
        } else {
            w.normal(at(b, i, "attn.o.weight"), {dhd * c.dec_heads, D}, scale(D));
            w.normal(at(b, i, "ffn.down.weight"), {G, D}, scale(G));
        }
    }
    if (c.rigged) {
        std::vector<float> norm(static_cast<size_t>(D), 0.0f);
        norm[0] = 1.0f;
        w.put("dec.output_norm.weight", {D}, norm);
    } else {
        w.normal("dec.output_norm.weight", {D}, 0.1f, 1.0f);
    }
}

std::string write_granite_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                  const GraniteFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_granite_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
