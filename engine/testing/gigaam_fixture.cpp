// Writes the tiny GigaAM model files the engine's tests load.
#include "engine/testing/gigaam_fixture.h"

#include <cmath>
#include <numbers>
#include <random>

#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// Fills a GGUF fixture with a complete tiny GigaAM model: metadata, a tokenizer, the frontend
// tensors, the encoder blocks and then either a CTC head or an RNN-T predictor and joint. The
// sizes written as metadata and the tensor extents come from the same config, so the two agree
// unless a test changes one afterwards. The Writer adds to the random tensor helper a head whose
// answer does not depend on its input: with zero weights only the bias is left, 2 for the chosen
// class and -1 for the others. It keeps a reference to the config, which must outlive it.
class Writer : public RandomTensors {
public:
    Writer(transcribe_test::GgufFixture& f, const GigaamFixtureConfig& c)
        : RandomTensors(f, c.seed, c.omit), c_(c) {}

    void rigged(const std::string& weight, const std::string& bias, const std::vector<int64_t>& ne,
                int64_t classes) {
        zeros(weight, ne);
        std::vector<float> b(static_cast<size_t>(classes), -1.0f);
        // rig_class indexes the bias directly, so it must lie from 0 to classes - 1; the callers
        // below use this path only for values of at least 0.
        b[static_cast<size_t>(c_.rig_class)] = 2.0f;
        put(bias, {classes}, b);
    }

private:
    const GigaamFixtureConfig& c_;
};

}  // namespace

// A token's id is its position here, so the order must match GigaamTokens: "▁a" at 1, "be" at 4,
// the blank at 9. The literals are split after \x81 because a and b are hex digits and would
// otherwise be read as part of the escape.
std::vector<std::string> gigaam_vocabulary() {
    return {"<unk>",
            "\xE2\x96\x81"
            "a",
            "\xE2\x96\x81"
            "b",
            "c",
            "be",
            "\xE2\x96\x81",
            "d",
            "e",
            "f",
            "<blk>"};
}

// The first frame needs a full window of 400 samples and each further one adds a hop of 160: n = 1
// gives 400, n = 3 gives 2 * 160 + 400 = 720. This count relies on frames that are not centred, as
// stt.frontend.center is set below.
size_t gigaam_samples_for_frames(int32_t n) {
    return static_cast<size_t>(n - 1) * 160 + 400;
}

// Adds to f without writing a file, so a test can still change or remove keys before calling
// write. The config is not checked for consistency.
void fill_gigaam_fixture(transcribe_test::GgufFixture& f, const GigaamFixtureConfig& c) {
    using T = GigaamTokens;
    f.set_str("general.architecture", "gigaam");
    f.set_str("tokenizer.ggml.model", "unigram");
    f.set_str_array("tokenizer.ggml.tokens", gigaam_vocabulary());
    auto u32 = [&](const char* key, int32_t v) { f.set_u32(key, static_cast<uint32_t>(v)); };
    f.set_str("stt.gigaam.head_kind", c.ctc ? "ctc" : "rnnt");
    u32("stt.gigaam.encoder.n_layers", c.n_layers);
    u32("stt.gigaam.encoder.d_model", c.d_model);
    u32("stt.gigaam.encoder.n_heads", c.n_heads);
    u32("stt.gigaam.encoder.d_ff", c.d_ff);
    u32("stt.gigaam.encoder.conv_kernel", c.conv_kernel);
    u32("stt.gigaam.encoder.subsampling_factor", 4);
    u32("stt.gigaam.encoder.subs_kernel_size", c.subs_kernel);
    u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
    u32("stt.gigaam.encoder.feat_in", c.num_mels);
    f.set_str("stt.gigaam.encoder.self_attention_model", "rotary");
    f.set_str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    // Only the keys of the chosen head are written; the tensors further down split on the same
    // flag.
    if (c.ctc) {
        u32("stt.gigaam.head.feat_in", c.d_model);
        u32("stt.gigaam.head.num_classes", T::kVocab);
    } else {
        u32("stt.gigaam.predictor.hidden", c.pred_hidden);
        u32("stt.gigaam.predictor.n_layers", c.pred_layers);
        u32("stt.gigaam.predictor.vocab", T::kVocab);
        u32("stt.gigaam.joint.hidden", c.joint_hidden);
        u32("stt.gigaam.joint.num_classes", T::kVocab);
        f.set_str("stt.gigaam.joint.activation", "relu");
    }
    set_frontend_framing(f, {.type = "gigaam_logmel", .num_mels = c.num_mels, .normalize = "none"});
    // Without dither no random noise enters the features, so the same samples give the same frames
    // on every run.
    f.set_f32("stt.frontend.dither", 0.0f);
    f.set_f32("stt.frontend.pre_emphasis", 0.0f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
    f.set_bool("stt.frontend.center", false);
    f.set_str("stt.frontend.mel_norm", "htk");
    f.set_f32("stt.frontend.log_clamp_min", 1e-9f);
    f.set_f32("stt.frontend.log_clamp_max", 1e9f);

    Writer w(f, c);
    const int64_t d = c.d_model, F = c.d_ff, K = c.subs_kernel;
    w.uniform("frontend.mel_filterbank", {257, c.num_mels}, 0.0f, 0.01f);
    // A periodic Hann window: dividing by 400 instead of 399 puts the 0 at j = 0 and the peak of 1
    // at j = 200, with no second 0 at the end.
    std::vector<float> window(400);
    for (size_t j = 0; j < window.size(); ++j)
        window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / 400.0));
    w.put("frontend.window", {400}, window);
    // Extents run fastest first: kernel, input channels, output channels. An output sums over
    // kernel times input channels, 3 * 8 = 24 values by default, which is the count given to
    // fan_in_scale.
    w.normal("enc.pre_encode.conv.0.weight", {K, c.num_mels, d}, fan_in_scale(K * c.num_mels));
    w.normal("enc.pre_encode.conv.0.bias", {d}, 0.1f);
    w.normal("enc.pre_encode.conv.2.weight", {K, d, d}, fan_in_scale(K * d));
    w.normal("enc.pre_encode.conv.2.bias", {d}, 0.1f);
    for (int32_t i = 0; i < c.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        auto norm = [&](const std::string& name) {
            w.normal(p + name + ".weight", {d}, 0.1f, 1.0f);
            w.normal(p + name + ".bias", {d}, 0.1f);
        };
        auto ffn = [&](const std::string& name) {
            w.normal(p + name + ".linear1.weight", {d, F}, fan_in_scale(d));
            w.normal(p + name + ".linear1.bias", {F}, 0.1f);
            w.normal(p + name + ".linear2.weight", {F, d}, fan_in_scale(F));
            w.normal(p + name + ".linear2.bias", {d}, 0.1f);
        };
        norm("norm_ff1");
        ffn("ff1");
        norm("norm_conv");
        // Twice the channels go out (16 to 32 by default) while the depthwise convolution below
        // takes d, as a gated unit that halves them requires.
        w.normal(p + "conv.pointwise1.weight", {1, d, 2 * d}, fan_in_scale(d));
        w.normal(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
        // The middle extent is 1 because each of the d channels is filtered on its own.
        w.normal(p + "conv.depthwise.weight", {c.conv_kernel, 1, d}, 0.3f);
        w.normal(p + "conv.depthwise.bias", {d}, 0.1f);
        norm("conv.ln");
        w.normal(p + "conv.pointwise2.weight", {1, d, d}, fan_in_scale(d));
        w.normal(p + "conv.pointwise2.bias", {d}, 0.1f);
        norm("norm_attn");
        for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.normal(p + "attn." + m + ".weight", {d, d}, fan_in_scale(d));
            w.normal(p + "attn." + m + ".bias", {d}, 0.1f);
        }
        norm("norm_ff2");
        ffn("ff2");
        norm("norm_out");
    }
    if (c.ctc) {
        if (c.rig_class >= 0) {
            w.rigged("head.ctc.weight", "head.ctc.bias", {1, d, T::kVocab}, T::kVocab);
        } else {
            w.normal("head.ctc.weight", {1, d, T::kVocab}, fan_in_scale(d));
            w.normal("head.ctc.bias", {T::kVocab}, 0.3f);
        }
        // A CTC model ends here, so it holds no pred or joint tensors.
        return;
    }
    const int64_t H = c.pred_hidden, J = c.joint_hidden;
    w.normal("pred.embed.weight", {H, T::kVocab}, 1.0f);
    for (int32_t i = 0; i < c.pred_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // The four LSTM gates are stacked in one matrix, so H inputs give 4 * H rows, 8 to 32 by
        // default. The embedding has width H as well, which lets every layer share these extents.
        w.normal(p + "Wx", {H, 4 * H}, fan_in_scale(H));
        w.normal(p + "Wh", {H, 4 * H}, fan_in_scale(H));
        w.normal(p + "bias", {4 * H}, 0.1f);
    }
    // Encoder and predictor are both projected to J so that the joint can combine them.
    w.normal("joint.enc.weight", {d, J}, fan_in_scale(d));
    w.normal("joint.enc.bias", {J}, 0.1f);
    w.normal("joint.pred.weight", {H, J}, fan_in_scale(H));
    w.normal("joint.pred.bias", {J}, 0.1f);
    // When rig_class is not the blank, no joint step ever answers blank, so a greedy decoder
    // leaves a frame only through its own limit on symbols.
    if (c.rig_class >= 0) {
        w.rigged("joint.out.weight", "joint.out.bias", {J, T::kVocab}, T::kVocab);
    } else {
        w.normal("joint.out.weight", {J, T::kVocab}, fan_in_scale(J));
        w.normal("joint.out.bias", {T::kVocab}, 0.3f);
    }
}

std::string write_gigaam_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const GigaamFixtureConfig& config) {
    // f holds the tensor bytes until write has put them in the file.
    transcribe_test::GgufFixture f;
    fill_gigaam_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
