/*
 * Fills a GGUF fixture with the metadata keys and random weights of a small Sortformer diariser.
 * The path runs from write through fill, which adds the architecture and front-end keys, to
 * fill_diarizer, which can also be called alone to embed a diariser under a name prefix. Tensors
 * go through one Writer whose generator is seeded once, so the values depend on the seed and on
 * the order of the calls. Adding, resizing or moving a tensor therefore changes the values of
 * those drawn after it.
 */
#include "engine/testing/sortformer_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// Draws values and adds them as F32 tensors under the prefix. It keeps references to the fixture
// and the omit list, so both must outlive it.
class Writer {
public:
    Writer(transcribe_test::GgufFixture& f, uint32_t seed, std::string prefix,
           const std::vector<std::string>& omit)
        : f_(f), rng_(seed), prefix_(std::move(prefix)), omit_(omit) {}

    // Takes n values from the shared generator. Normalisation weights pass mean 1 so that they
    // scatter around the neutral scale instead of around zero.
    std::vector<float> normal(size_t n, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng_);
        return v;
    }
    // The omit list is matched against the name before the prefix is added. Callers have drawn the
    // values by then, so leaving a tensor out does not shift the random sequence, and the
    // remaining tensors keep the values they have in the full file.
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values) {
        if (std::find(omit_.begin(), omit_.end(), name) != omit_.end()) return;
        f_.add_f32((prefix_ + name).c_str(), ne, values);
    }
    // The extents are in ggml order, input width first. The deviation 1/sqrt(in) keeps the size of
    // an output roughly independent of the width: 16 inputs give 0.25, 64 give 0.125.
    void matrix(const std::string& name, int64_t in, int64_t out) {
        put(name, {in, out}, normal(static_cast<size_t>(in * out), 1.0f / std::sqrt(static_cast<float>(in))));
    }
    void vec(const std::string& name, int64_t n, float stddev, float mean = 0.0f) {
        put(name, {n}, normal(static_cast<size_t>(n), stddev, mean));
    }

private:
    transcribe_test::GgufFixture& f_;
    std::mt19937 rng_;
    std::string prefix_;
    const std::vector<std::string>& omit_;
};

}  // namespace

// The prefix applies to tensor names but not to keys, so two diarisers written into one fixture
// would set the same stt.sortformer keys.
void SortformerFixture::fill_diarizer(transcribe_test::GgufFixture& f, const std::string& prefix) const {
    f.set_u32("stt.sortformer.max_speakers", static_cast<uint32_t>(speakers));
    f.set_u32("stt.sortformer.frame_hop", 1280);
    f.set_u32("stt.sortformer.encoder.n_layers", static_cast<uint32_t>(enc_layers));
    f.set_u32("stt.sortformer.encoder.d_model", static_cast<uint32_t>(d_model));
    f.set_u32("stt.sortformer.encoder.n_heads", static_cast<uint32_t>(n_heads));
    f.set_u32("stt.sortformer.encoder.d_ff", static_cast<uint32_t>(d_ff));
    f.set_u32("stt.sortformer.encoder.conv_kernel", static_cast<uint32_t>(conv_kernel));
    f.set_u32("stt.sortformer.encoder.subsampling_factor", 8);
    f.set_u32("stt.sortformer.encoder.subsampling_channels", static_cast<uint32_t>(channels));
    f.set_u32("stt.sortformer.encoder.feat_in", static_cast<uint32_t>(n_mels));
    f.set_u32("stt.sortformer.encoder.pos_emb_max_len", 5000);
    f.set_str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
    f.set_u32("stt.sortformer.transformer.n_layers", static_cast<uint32_t>(tf_layers));
    f.set_u32("stt.sortformer.transformer.d_model", static_cast<uint32_t>(tf_d_model));
    f.set_u32("stt.sortformer.transformer.n_heads", static_cast<uint32_t>(tf_heads));
    f.set_u32("stt.sortformer.transformer.d_ff", static_cast<uint32_t>(tf_d_ff));
    f.set_str("stt.sortformer.transformer.activation", "relu");
    // The key is written only when the flag is set; a default fixture has no such key.
    if (pre_ln) f.set_bool("stt.sortformer.transformer.pre_ln", true);
    // The four stream lengths are written even at their default of 0, so the keys are present in
    // the file either way.
    f.set_u32("stt.sortformer.stream.chunk_len", static_cast<uint32_t>(chunk_len));
    f.set_u32("stt.sortformer.stream.spkcache_len", static_cast<uint32_t>(spkcache_len));
    f.set_u32("stt.sortformer.stream.fifo_len", static_cast<uint32_t>(fifo_len));
    f.set_u32("stt.sortformer.stream.spkcache_update_period", static_cast<uint32_t>(update_period));

    Writer w(f, seed, prefix, omit);
    const int64_t C = channels, D = d_model, F = d_ff, H = n_heads, K = conv_kernel;
    int64_t m3 = n_mels;
    // Each step halves the mel count, rounding up, once for each of the three strided convolutions
    // behind the subsampling factor of 8. The default 16 goes 16, 8, 4, 2, which with 8 channels
    // makes the input of the output projection 8 * 2 = 16 wide.
    for (int i = 0; i < 3; ++i) m3 = (m3 - 1) / 2 + 1;
    const std::string pe = "enc.pre_encode.";
    // Depthwise 3x3 kernels: one input channel for each of the C filters, hence 9 * C values.
    for (const char* conv : {"conv.0", "conv.2", "conv.5"}) {
        w.put(pe + conv + ".weight", {3, 3, 1, C}, w.normal(static_cast<size_t>(9 * C), 0.3f));
        w.vec(pe + conv + ".bias", C, 0.1f);
    }
    // Pointwise 1x1 kernels that mix the C channels, hence C * C values.
    for (const char* conv : {"conv.3", "conv.6"}) {
        w.put(pe + conv + ".weight", {1, 1, C, C}, w.normal(static_cast<size_t>(C * C), 0.3f));
        w.vec(pe + conv + ".bias", C, 0.1f);
    }
    w.matrix(pe + "out.weight", C * m3, D);
    w.vec(pe + "out.bias", D, 0.1f);
    for (int32_t i = 0; i < enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.vec(p + norm + ".weight", D, 0.1f, 1.0f);
            w.vec(p + norm + ".bias", D, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            w.matrix(p + ff + ".linear1.weight", D, F);
            w.vec(p + ff + ".linear1.bias", F, 0.05f);
            w.matrix(p + ff + ".linear2.weight", F, D);
            w.vec(p + ff + ".linear2.bias", D, 0.05f);
        }
        for (const char* lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.matrix(p + "attn." + lin + ".weight", D, D);
            w.vec(p + "attn." + lin + ".bias", D, 0.05f);
        }
        w.matrix(p + "attn.linear_pos.weight", D, D);
        // The bias is split by head, 32 / 4 = 8 values for each of 4 heads by default. The D
        // values drawn fill this shape only if d_model is a multiple of n_heads, which must not be
        // zero.
        w.put(p + "attn.pos_bias_u", {D / H, H}, w.normal(static_cast<size_t>(D), 0.1f));
        w.put(p + "attn.pos_bias_v", {D / H, H}, w.normal(static_cast<size_t>(D), 0.1f));
        // This has 2 * D output channels although the depthwise kernel below takes D, as in a
        // Conformer block, where a gated linear unit halves the channels in between.
        w.put(p + "conv.pointwise1.weight", {1, D, 2 * D}, w.normal(static_cast<size_t>(2 * D * D), 0.18f));
        w.vec(p + "conv.pointwise1.bias", 2 * D, 0.05f);
        w.put(p + "conv.depthwise.weight", {K, 1, D}, w.normal(static_cast<size_t>(K * D), 0.3f));
        w.vec(p + "conv.depthwise.bias", D, 0.05f);
        w.put(p + "conv.pointwise2.weight", {1, D, D}, w.normal(static_cast<size_t>(D * D), 0.18f));
        w.vec(p + "conv.pointwise2.bias", D, 0.05f);
        w.vec(p + "conv.bn.weight", D, 0.1f, 1.0f);
        w.vec(p + "conv.bn.bias", D, 0.1f);
        w.vec(p + "conv.bn.running_mean", D, 0.1f);
        std::vector<float> var = w.normal(static_cast<size_t>(D), 0.2f, 1.0f);
        // Batch normalisation divides by the root of the variance, so it must stay well above
        // zero. A rare low draw such as 0.1 is raised to 0.3.
        for (float& v : var) v = std::max(v, 0.3f);
        w.put(p + "conv.bn.running_var", {D}, var);
    }
    const int64_t Hh = tf_d_model, Ff = tf_d_ff, S = speakers;
    // Bridges the two widths, from the encoder's d_model to the transformer's tf_d_model (32 to 24
    // by default).
    w.matrix("diar.encoder_proj.weight", D, Hh);
    w.vec("diar.encoder_proj.bias", Hh, 0.1f);
    for (int32_t i = 0; i < tf_layers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        w.vec(p + "norm_1.weight", Hh, 0.1f, 1.0f);
        w.vec(p + "norm_1.bias", Hh, 0.1f);
        for (const char* lin : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            w.matrix(p + lin + ".weight", Hh, Hh);
            w.vec(p + lin + ".bias", Hh, 0.05f);
        }
        w.vec(p + "norm_2.weight", Hh, 0.1f, 1.0f);
        w.vec(p + "norm_2.bias", Hh, 0.1f);
        w.matrix(p + "ff.in.weight", Hh, Ff);
        w.vec(p + "ff.in.bias", Ff, 0.05f);
        w.matrix(p + "ff.out.weight", Ff, Hh);
        w.vec(p + "ff.out.bias", Hh, 0.05f);
    }
    w.matrix("diar.fc1.weight", Hh, Hh);
    w.vec("diar.fc1.bias", Hh, 0.1f);
    w.matrix("diar.single_spk_head.weight", Hh, S);
    std::vector<float> bias = w.normal(static_cast<size_t>(S), 0.3f);
    // The shift is added after the draw, so it leaves the other weights as they were. The loop
    // ends at the shorter list: a shift of {5} moves speaker 0 alone, and entries beyond the
    // speaker count are ignored.
    for (size_t i = 0; i < bias.size() && i < head_bias_shift.size(); ++i) bias[i] += head_bias_shift[i];
    w.put("diar.single_spk_head.bias", {S}, bias);
    // This head takes inputs of twice the transformer width, 48 by default, and its bias gets no
    // shift.
    w.matrix("diar.spk_head.weight", 2 * Hh, S);
    w.vec("diar.spk_head.bias", S, 0.1f);
}

// The empty prefix gives the tensors their plain names, as a stand-alone file has them.
void SortformerFixture::fill(transcribe_test::GgufFixture& f) const {
    f.set_str("general.architecture", "sortformer");
    set_frontend_framing(f, {.type = nullptr, .num_mels = n_mels});
    f.set_f32("stt.frontend.dither", 1e-5f);
    f.set_f32("stt.frontend.pre_emphasis", 0.97f);
    fill_diarizer(f, "");
}

std::string SortformerFixture::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

}  // namespace engine_test
