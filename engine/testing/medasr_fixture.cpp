// Writes the tiny MedASR model files the engine's tests load.
#include "engine/testing/medasr_fixture.h"

#include <cmath>
#include <numbers>
#include <random>

#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// Binds a fixture and the config's seed and omit set to RandomTensors, so the code below passes
// only names, shapes and value ranges.
class Writer : public RandomTensors {
public:
    Writer(transcribe_test::GgufFixture& f, const MedAsrFixtureConfig& c)
        : RandomTensors(f, c.seed, c.omit) {}
};

}  // namespace

// A piece's position is its id, so the order must agree with MedAsrTokens and the length with
// kVocab: "▁pa" at 5 and "tient" at 6 together spell "patient". A hex escape swallows all hex
// digits that follow it, so a word starting with a to f cannot be typed straight after \x81 in the
// same literal.
std::vector<std::string> medasr_vocabulary() {
    return {"<epsilon>", "<s>", "</s>", "<unk>", "\xE2\x96\x81the", "\xE2\x96\x81pa",
            "tient",     "s",   "a",    "b",     "\xE2\x96\x81",    "c"};
}

size_t medasr_samples_for_frames(int32_t n) {
    // One full window, then one hop for each further frame: n = 1 gives 400 and n = 3 gives 2 *
    // 160 + 400 = 720. n must be at least 1.
    return static_cast<size_t>(n - 1) * 160 + 400;
}

// Writes the keys first, then the tensors, both from the same config fields. The two halves must
// change together, or the file's keys no longer describe its tensors.
void fill_medasr_fixture(transcribe_test::GgufFixture& f, const MedAsrFixtureConfig& c) {
    using T = MedAsrTokens;
    f.set_str("general.architecture", "medasr");
    f.set_str("tokenizer.ggml.model", "unigram");
    f.set_str_array("tokenizer.ggml.tokens", medasr_vocabulary());
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.medasr.encoder.";
    u32(e + "n_layers", c.n_layers);
    u32(e + "hidden", c.hidden);
    u32(e + "n_heads", c.n_heads);
    u32(e + "n_kv_heads", c.n_heads);
    // Integer division, 16 / 2 = 8 by default. n_heads must be nonzero, and hidden a multiple of
    // it for the heads to add up to the full width.
    u32(e + "head_dim", c.hidden / c.n_heads);
    u32(e + "intermediate", c.intermediate);
    f.set_str((e + "hidden_act").c_str(), "silu");
    u32(e + "conv_kernel", c.conv_kernel);
    f.set_f32((e + "conv_residual_w0").c_str(), c.conv_residual_w0);
    f.set_f32((e + "conv_residual_w1").c_str(), 1.0f);
    f.set_f32((e + "ff_residual_w0").c_str(), 1.0f);
    f.set_f32((e + "ff_residual_w1").c_str(), c.ff_residual_w1);
    f.set_f32((e + "layer_norm_eps").c_str(), 1e-5f);
    u32(e + "max_pos_emb", c.max_pos_emb);
    f.set_f32((e + "batch_norm_momentum").c_str(), 0.1f);
    f.set_f32((e + "rope_theta").c_str(), 10000.0f);
    f.set_str((e + "rope_type").c_str(), "default");
    u32(e + "num_mel_bins", c.num_mels);
    u32(e + "sub_kernel", c.sub_kernel);
    u32(e + "sub_stride", 2);
    u32(e + "sub_channels", c.sub_channels);
    // Stands for conv_0 and conv_1 below; a higher count would need further tensors.
    u32(e + "sub_n_layers", 2);
    u32("stt.medasr.ctc.vocab_size", T::kVocab);
    u32("stt.medasr.ctc.blank_id", T::kBlank);
    set_frontend_framing(f, {.num_mels = c.num_mels, .normalize = "none"});
    // medasr_samples_for_frames relies on this: it counts whole windows of real samples, with
    // nothing added at the edges.
    f.set_str("stt.frontend.pad_mode", "none");
    f.set_str("stt.frontend.mel_norm", "slaney");
    f.set_f32("stt.frontend.log_clamp_min", 1e-5f);
    f.set_f32("stt.frontend.mel_lower_hz", 125.0f);
    f.set_f32("stt.frontend.mel_upper_hz", 7500.0f);

    Writer w(f, c);
    const int64_t d = c.hidden, I = c.intermediate, K = c.sub_kernel, S = c.sub_channels;
    // Non-negative filterbank weights on one row of bands per bin; a Hann window.
    w.uniform("frontend.mel_filterbank", {c.num_mels, 257}, 0.0f, 0.01f);
    std::vector<float> window(400);
    // Dividing by 399, one less than the length, makes the window symmetric: entries 0 and 399 are
    // both 0.
    for (size_t j = 0; j < window.size(); ++j)
        window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / 399.0));
    w.put("frontend.window", {400}, window);
    w.normal("enc.subsampling.dense_0.weight", {c.num_mels, d}, 0.1f);
    w.normal("enc.subsampling.dense_0.bias", {d}, 0.1f);
    // The scale's argument is the number of inputs each output sums, here K taps times d channels:
    // 3 * 16 = 48 by default.
    w.normal("enc.subsampling.conv_0.weight", {K, d, d}, fan_in_scale(K * d));
    w.normal("enc.subsampling.conv_0.bias", {d}, 0.1f);
    w.normal("enc.subsampling.conv_1.weight", {K, d, S}, fan_in_scale(K * d));
    w.normal("enc.subsampling.conv_1.bias", {S}, 0.1f);
    w.normal("enc.subsampling.dense_1.weight", {S, d}, fan_in_scale(S));
    w.normal("enc.subsampling.dense_1.bias", {d}, 0.1f);
    for (int32_t i = 0; i < c.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        w.normal(p + "norm_ff1.weight", {d}, 0.1f, 1.0f);
        w.normal(p + "ff1_up.weight", {d, I}, fan_in_scale(d));
        w.normal(p + "ff1_down.weight", {I, d}, fan_in_scale(I));
        w.normal(p + "norm_attn.weight", {d}, 0.1f, 1.0f);
        for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_o"})
            w.normal(p + m + ".weight", {d, d}, fan_in_scale(d));
        w.normal(p + "norm_conv.weight", {d}, 0.1f, 1.0f);
        // Gives 2 * d channels while the depthwise kernel below has d, so the width has to halve
        // between them: 32 to 16 by default.
        w.normal(p + "conv_pointwise1.weight", {1, d, 2 * d}, fan_in_scale(d));
        w.normal(p + "conv_depthwise.weight", {c.conv_kernel, 1, d}, 0.3f);
        w.normal(p + "conv_pointwise2.weight", {1, d, d}, fan_in_scale(d));
        // With an epsilon of 1e-5 the variance becomes 4 and the deviation 2, so this norm maps x
        // to (x - 0.5) / 2 * 2 + 1 = x + 0.5, which is easy to check by hand.
        if (c.plain_batch_norm && i == 0) {
            const size_t n = static_cast<size_t>(d);
            w.put(p + "conv_bn.weight", {d}, std::vector<float>(n, 2.0f));
            w.put(p + "conv_bn.bias", {d}, std::vector<float>(n, 1.0f));
            w.put(p + "conv_bn.running_mean", {d}, std::vector<float>(n, 0.5f));
            w.put(p + "conv_bn.running_var", {d}, std::vector<float>(n, 3.99999f));
        } else {
            w.normal(p + "conv_bn.weight", {d}, 0.1f, 1.0f);
            w.normal(p + "conv_bn.bias", {d}, 0.1f);
            w.normal(p + "conv_bn.running_mean", {d}, 0.1f);
            // Drawn from a positive range, because a variance cannot be negative and its root is
            // taken.
            w.uniform(p + "conv_bn.running_var", {d}, 0.5f, 1.5f);
        }
        w.normal(p + "norm_ff2.weight", {d}, 0.1f, 1.0f);
        w.normal(p + "ff2_up.weight", {d, I}, fan_in_scale(d));
        w.normal(p + "ff2_down.weight", {I, d}, fan_in_scale(I));
        w.normal(p + "norm_post.weight", {d}, 0.1f, 1.0f);
    }
    w.normal("enc.out_norm.weight", {d}, 0.1f, 1.0f);
    // An id of 0 or more rigs the projection, the blank included. With rig_token 4 the logits are
    // 2 at id 4 and -1 elsewhere, whatever the encoder computes. The id indexes bias directly, so
    // it must be below kVocab.
    if (c.rig_token >= 0) {
        w.put("ctc.proj.weight", {1, d, T::kVocab},
              std::vector<float>(static_cast<size_t>(d) * T::kVocab, 0.0f));
        std::vector<float> bias(T::kVocab, -1.0f);
        bias[static_cast<size_t>(c.rig_token)] = 2.0f;
        w.put("ctc.proj.bias", {T::kVocab}, bias);
    } else {
        w.normal("ctc.proj.weight", {1, d, T::kVocab}, fan_in_scale(d));
        w.normal("ctc.proj.bias", {T::kVocab}, 0.3f);
    }
}

std::string write_medasr_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const MedAsrFixtureConfig& config) {
    transcribe_test::GgufFixture f;
    fill_medasr_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
