// Writes the tiny Granite Speech NAR model files the engine's tests load.
#include "engine/testing/granite_nar_fixture.h"

#include <cmath>
#include <random>

namespace engine_test {
namespace {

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

std::vector<std::string> vocabulary() {
    std::vector<std::string> pieces(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        pieces[b] = utf8(printable ? b : next++);
    }
    pieces.emplace_back("<|end_of_text|>");
    pieces.emplace_back("<|pad|>");
    return pieces;
}

std::string at(const char* prefix, int32_t i, const std::string& suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

float scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

}  // namespace

void fill_granite_nar_fixture(transcribe_test::GgufFixture& f, const GraniteNarFixtureConfig& c) {
    const std::vector<std::string> tokens = vocabulary();
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "granite_speech_nar");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("tokenizer.ggml.bos_token_id", GraniteNarTokens::kEndOfText);
    f.set_u32("tokenizer.ggml.eos_token_id", GraniteNarTokens::kEndOfText);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.",
                      t = "stt.granite_nar.text.";
    const int32_t d = c.hidden, heads = 4, hd = d / heads, F = 2 * d, E = 2 * d;
    const int32_t nc = c.layer_indices.empty() ? 1 : static_cast<int32_t>(c.layer_indices.size());
    const int32_t dp = 16, D = 32, I = 48, hq = 4, hkv = 2, dhd = 8, Q = c.block / c.downsample;
    u32(e + "n_layers", c.enc_layers);
    u32(e + "hidden", d);
    u32(e + "n_heads", heads);
    u32(e + "head_dim", hd);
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
    f.set_str("stt.frontend.type", "mel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", c.n_mels);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann_periodic");
    f.set_str("stt.frontend.normalize", "per_utterance");
    f.set_str_array("stt.granite_nar.ctc_chars", {"_", "a", "b"});

    std::mt19937 rng(c.seed);
    auto put = [&](const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        size_t n = 1;
        for (int64_t x : ne) n *= static_cast<size_t>(x);
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        if (c.omit.count(name) == 0) f.add_f32(name.c_str(), ne, v);
    };
    put("enc.input_linear.weight", {2 * c.n_mels, d}, scale(2 * c.n_mels));
    put("enc.input_linear.bias", {d}, 0.1f);
    put("enc.ctc_proj.weight", {d, c.ctc_dim}, scale(d));
    put("enc.ctc_proj.bias", {c.ctc_dim}, 0.1f);
    put("enc.ctc_bypass.weight", {c.ctc_dim, d}, 1.0f);
    put("enc.ctc_bypass.bias", {d}, 0.1f);
    if (c.bpe_dim > 0) {
        if (c.rig_bpe_class >= 0) {
            std::vector<float> bias(static_cast<size_t>(c.bpe_dim), 0.0f);
            bias[static_cast<size_t>(c.rig_bpe_class)] = 10.0f;
            f.add_f32("enc.ctc_bpe.weight", {d, c.bpe_dim},
                      std::vector<float>(static_cast<size_t>(d * c.bpe_dim)));
            f.add_f32("enc.ctc_bpe.bias", {c.bpe_dim}, bias);
        } else {
            put("enc.ctc_bpe.weight", {d, c.bpe_dim}, 3.0f * scale(d));
            put("enc.ctc_bpe.bias", {c.bpe_dim}, 0.1f);
        }
    }
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        const char* b = "enc.blocks.";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) {
            put(at(b, i, std::string(norm) + ".weight"), {d}, 0.1f, 1.0f);
            put(at(b, i, std::string(norm) + ".bias"), {d}, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            put(at(b, i, std::string(ff) + "_up.weight"), {d, F}, scale(d));
            put(at(b, i, std::string(ff) + "_up.bias"), {F}, 0.1f);
            put(at(b, i, std::string(ff) + "_down.weight"), {F, d}, scale(F));
            put(at(b, i, std::string(ff) + "_down.bias"), {d}, 0.1f);
        }
        put(at(b, i, "attn_q.weight"), {d, d}, scale(d));
        put(at(b, i, "attn_kv.weight"), {d, 2 * d}, scale(d));
        put(at(b, i, "attn_out.weight"), {d, d}, scale(d));
        put(at(b, i, "attn_out.bias"), {d}, 0.1f);
        put(at(b, i, "attn_rel_pos_emb.weight"), {hd, 2 * c.max_pos + 1}, 0.5f);
        put(at(b, i, "conv_pointwise1.weight"), {1, d, 2 * E}, scale(d));
        put(at(b, i, "conv_pointwise1.bias"), {2 * E}, 0.1f);
        put(at(b, i, "conv_depthwise.weight"), {5, 1, E}, scale(5));
        put(at(b, i, "conv_bn.weight"), {E}, 0.1f, 1.0f);
        put(at(b, i, "conv_bn.bias"), {E}, 0.1f);
        put(at(b, i, "conv_bn.running_mean"), {E}, 0.1f);
        put(at(b, i, "conv_bn.running_var"), {E}, 0.1f, 1.0f);
        put(at(b, i, "conv_pointwise2.weight"), {1, E, d}, scale(E));
        put(at(b, i, "conv_pointwise2.bias"), {d}, 0.1f);
    }
    put("prj.layer_projector.weight", {d * nc, dp}, scale(d * nc));
    put("prj.layer_projector.bias", {dp}, 0.1f);
    put("prj.out_norm.weight", {dp}, 0.1f, 1.0f);
    put("prj.out_norm.bias", {dp}, 0.1f);
    put("prj.out_linear.weight", {dp, D}, scale(dp));
    put("prj.out_linear.bias", {D}, 0.1f);
    put("prj.query", {dp, Q, 1}, 0.5f);
    put("prj.window_positions", {dp, c.block, 1}, 0.5f);
    for (int32_t l = 0; l < nc; ++l) {
        put(at("prj.layer_norms.", l, "weight"), {d}, 0.1f, 1.0f);
        put(at("prj.layer_norms.", l, "bias"), {d}, 0.1f);
    }
    for (int32_t i = 0; i < c.prj_layers; ++i) {
        const char* b = "prj.blocks.";
        for (const char* norm : {"norm_attn", "norm_ffn"}) {
            put(at(b, i, std::string(norm) + ".weight"), {dp}, 0.1f, 1.0f);
            put(at(b, i, std::string(norm) + ".bias"), {dp}, 0.1f);
        }
        for (const char* x : {"q", "k", "v", "o"}) {
            put(at(b, i, std::string("cross_attn_") + x + ".weight"), {dp, dp}, scale(dp));
            put(at(b, i, std::string("cross_attn_") + x + ".bias"), {dp}, 0.1f);
        }
        put(at(b, i, "ffn_fc1.weight"), {dp, 2 * dp}, scale(dp));
        put(at(b, i, "ffn_fc1.bias"), {2 * dp}, 0.1f);
        put(at(b, i, "ffn_fc2.weight"), {2 * dp, dp}, scale(2 * dp));
        put(at(b, i, "ffn_fc2.bias"), {dp}, 0.1f);
    }
    put("dec.token_embd.weight", {D, V}, 1.0f);
    for (int32_t i = 0; i < c.dec_layers; ++i) {
        const char* b = "dec.blocks.";
        put(at(b, i, "norm_attn.weight"), {D}, 0.1f, 1.0f);
        put(at(b, i, "norm_ffn.weight"), {D}, 0.1f, 1.0f);
        put(at(b, i, "attn.q.weight"), {D, dhd * hq}, scale(D));
        put(at(b, i, "attn.k.weight"), {D, dhd * hkv}, scale(D));
        put(at(b, i, "attn.v.weight"), {D, dhd * hkv}, scale(D));
        put(at(b, i, "attn.o.weight"), {dhd * hq, D}, scale(dhd * hq));
        put(at(b, i, "ffn.gate.weight"), {D, I}, scale(D));
        put(at(b, i, "ffn.up.weight"), {D, I}, scale(D));
        put(at(b, i, "ffn.down.weight"), {I, D}, scale(I));
    }
    put("dec.output_norm.weight", {D}, 0.1f, 1.0f);
}

std::string write_granite_nar_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const GraniteNarFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_granite_nar_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
