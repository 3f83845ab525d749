// Shared by the parakeet benchmarks: a random-weight model of
// parakeet-tdt-0.6b geometry (24 blocks, d 1024, 8 heads, d_ff 4096, kernel
// 9, 256 subsampling channels, 128 mels, predictor 2 x 640, joint 640, 8192
// tokens + blank, durations 0-4). KELO_BENCH_PARAKEET_LAYERS shrinks the
// stack and KELO_BENCH_PARAKEET_SECONDS the audio; KELO_BENCH_PARAKEET_BLANK
// adds to the blank's joint bias, so that the decoder meets runs of blanks as
// on speech with pauses (random weights otherwise emit on nearly every step),
// and KELO_BENCH_PARAKEET_HEAD=rnnt gives the model a plain RNN-T head.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace parakeet_bench {

struct Geometry {
    int layers = 24, d = 1024, heads = 8, ffn = 4096, kernel = 9, channels = 256, mels = 128;
    int pred = 640, joint = 640, vocab = 8193, seconds = 30;
    float blank_bias = 0.0f;
    bool rnnt = false;
    int extra() const { return rnnt ? 0 : 5; }  // the duration outputs
};

inline Geometry geometry() {
    Geometry g;
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_LAYERS")) g.layers = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_SECONDS")) g.seconds = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_BLANK")) g.blank_bias = std::strtof(v, nullptr);
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_HEAD")) g.rnnt = std::string(v) == "rnnt";
    return g;
}

// Cheap deterministic values of about the given scale: random normal draws
// for 600 M weights would take longer than the run being measured.
inline std::vector<float> values(size_t n, float scale, uint32_t& state) {
    std::vector<float> v(n);
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

// The encoder's floating-point work over g's audio (a multiply-add counts
// two): the subsampling convolutions, and per block the two feed-forward
// modules, the attention products over content and 2T - 1 relative
// positions, and the convolution module.
inline double encoder_gflop(const Geometry& g) {
    const double D = g.d, F = g.ffn, C = g.channels;
    auto half = [](double x) { return std::floor((x - 1) / 2) + 1; };  // a 3-wide stride-2 convolution
    double t = g.seconds * 100.0 + 1, f = g.mels, w = 0;
    t = half(t), f = half(f);
    w += 2 * 9 * C * t * f;
    for (int i = 0; i < 2; ++i) {
        t = half(t), f = half(f);
        w += 2 * 9 * C * t * f + 2 * C * C * t * f;  // depthwise, pointwise
    }
    w += 2 * C * f * D * t;
    const double p = 2 * t - 1;
    const double block = 2 * (2 * 2 * t * D * F)                      // feed-forward modules
                         + 4 * 2 * t * D * D + 2 * p * D * D          // q, k, v, out; positions
                         + 2 * 2 * t * t * D + 2 * t * p * D          // scores, values; position scores
                         + 2 * t * D * 3 * D + 2 * t * D * g.kernel;  // pointwise, depthwise
    return (w + g.layers * block) * 1e-9;
}

// The model of geometry g; the encoder's matrices (the feed-forward,
// attention and subsampling output products) are stored as matrix_type.
inline std::string write_model(const transcribe_test::TempDir& dir, const Geometry& g,
                               ggml_type matrix_type = GGML_TYPE_F32) {
    transcribe_test::GgufFixture f;
    f.set_str("general.architecture", "parakeet").set_str("stt.parakeet.head_kind", g.rnnt ? "rnnt" : "tdt");
    const std::pair<const char*, int> enc[] = {
        {"n_layers", g.layers},
        {"d_model", g.d},
        {"n_heads", g.heads},
        {"d_ff", g.ffn},
        {"conv_kernel", g.kernel},
        {"subsampling_factor", 8},
        {"subsampling_channels", g.channels},
        {"pos_emb_max_len", 5000},
    };
    for (const auto& [k, v] : enc)
        f.set_u32(("stt.parakeet.encoder." + std::string(k)).c_str(), static_cast<uint32_t>(v));
    f.set_bool("stt.parakeet.encoder.xscaling", true);
    f.set_u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(g.pred));
    f.set_u32("stt.parakeet.predictor.n_layers", 2);
    f.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(g.vocab));
    f.set_u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(g.joint));
    f.set_u32("stt.parakeet.joint.num_extra_outputs", static_cast<uint32_t>(g.extra()));
    f.set_str("stt.parakeet.joint.activation", "relu");
    if (!g.rnnt) f.set_i32_array("stt.parakeet.tdt.durations", {0, 1, 2, 3, 4});
    f.set_str("stt.frontend.type", "mel").set_u32("stt.frontend.num_mels", static_cast<uint32_t>(g.mels));
    f.set_u32("stt.frontend.sample_rate", 16000).set_u32("stt.frontend.n_fft", 512);
    f.set_u32("stt.frontend.win_length", 400).set_u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann").set_str("stt.frontend.normalize", "per_feature");
    f.set_f32("stt.frontend.dither", 1e-5f).set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f).set_f32("stt.frontend.f_max", 8000.0f);
    std::vector<std::string> tokens;
    for (int i = 0; i < g.vocab - 1; ++i) tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    f.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", tokens);

    uint32_t state = 1;
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        f.add_f32(name.c_str(), ne, values(n, scale, state));
    };
    // A matrix of the encoder's products, quantised from the same values.
    auto matrix = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
        if (matrix_type == GGML_TYPE_F32) return add(name, ne, scale);
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        const std::vector<float> v = values(n, scale, state);
        std::vector<uint8_t> data(ggml_row_size(matrix_type, ne[0]) * (n / static_cast<size_t>(ne[0])));
        ggml_quantize_chunk(matrix_type, v.data(), data.data(), 0, static_cast<int64_t>(n) / ne[0], ne[0],
                            nullptr);
        f.add_tensor(name.c_str(), matrix_type, ne, data);
    };
    auto ones = [&](const std::string& name, int64_t n) {
        f.add_f32(name.c_str(), {n}, std::vector<float>(n, 1.0f));
    };
    const int64_t C = g.channels, D = g.d, F = g.ffn;
    const int64_t f3 = ((g.mels - 1) / 2 / 2) / 2 + 1;
    for (int i : {0, 2, 5}) {
        add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, C}, 0.3f);
        add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {C}, 0.01f);
    }
    for (int i : {3, 6}) {
        add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, C, C}, 1.0f / std::sqrt(float(C)));
        add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {C}, 0.01f);
    }
    matrix("enc.pre_encode.out.weight", {C * f3, D}, 1.0f / std::sqrt(float(C * f3)));
    add("enc.pre_encode.out.bias", {D}, 0.01f);
    const float s_d = 1.0f / std::sqrt(float(D)), s_f = 1.0f / std::sqrt(float(F));
    for (int l = 0; l < g.layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones(p + n + ".weight", D);
            add(p + n + ".bias", {D}, 0.01f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            matrix(p + ff + ".linear1.weight", {D, F}, s_d);
            matrix(p + ff + ".linear2.weight", {F, D}, s_f);
        }
        for (const char* a : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            matrix(p + "attn." + a + ".weight", {D, D}, s_d);
        add(p + "attn.pos_bias_u", {D / g.heads, g.heads}, 0.1f);
        add(p + "attn.pos_bias_v", {D / g.heads, g.heads}, 0.1f);
        add(p + "conv.pointwise1.weight", {1, D, 2 * D}, s_d);
        add(p + "conv.depthwise.weight", {g.kernel, 1, D}, 0.3f);
        add(p + "conv.pointwise2.weight", {1, D, D}, s_d);
        ones(p + "conv.bn.weight", D);
        add(p + "conv.bn.bias", {D}, 0.01f);
        add(p + "conv.bn.running_mean", {D}, 0.01f);
        ones(p + "conv.bn.running_var", D);
    }
    const int64_t H = g.pred, J = g.joint, V = g.vocab;
    add("pred.embed.weight", {H, V}, 1.0f);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        add(p + "Wx", {H, 4 * H}, 1.0f / std::sqrt(float(H)));
        add(p + "Wh", {H, 4 * H}, 1.0f / std::sqrt(float(H)));
        add(p + "bias", {4 * H}, 0.1f);
    }
    add("joint.enc.weight", {D, J}, s_d);
    add("joint.enc.bias", {J}, 0.1f);
    add("joint.pred.weight", {H, J}, 1.0f / std::sqrt(float(H)));
    add("joint.pred.bias", {J}, 0.1f);
    const int64_t outputs = V + g.extra();
    add("joint.out.weight", {J, outputs}, 2.0f / std::sqrt(float(J)));
    std::vector<float> out_bias = values(static_cast<size_t>(outputs), 0.1f, state);
    out_bias[static_cast<size_t>(V - 1)] += g.blank_bias;
    f.add_f32("joint.out.bias", {outputs}, out_bias);
    return f.write(dir.file(std::string("parakeet-0.6b-") + ggml_type_name(matrix_type) + ".gguf"));
}

}  // namespace parakeet_bench
