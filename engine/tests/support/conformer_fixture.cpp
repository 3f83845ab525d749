// The conformer tests' shared case, reference run and small layer.
#include "support/conformer_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/testing/python_reference.h"

namespace engine_test {

using namespace transcribe::conformer;

namespace {

// The feed-forward inner width, twice kD.
constexpr int kFfn = 128;

}  // namespace

// With no_alloc false each tensor has its memory as soon as it is made, which is what lets rand
// and values fill it at once. The 48 MiB are fixed: tensors and the graph of up to 16384 nodes all
// come out of them.
Case::Case(uint32_t seed) : rng_(seed) {
    ggml_init_params p{};
    p.mem_size = 48u << 20;
    p.no_alloc = false;
    ctx_ = ggml_init(p);
    gguf_ = gguf_init_empty();
    graph_ = ggml_new_graph_custom(ctx_, 16384, false);
}

// Every tensor and the graph live in ctx_, so pointers handed out by this case end with it.
Case::~Case() {
    gguf_free(gguf_);
    ggml_free(ctx_);
}

// Each call draws on from the same generator, so a tensor's values depend on the seed and on all
// rand calls before it. Adding or moving one changes the tensors drawn after it.
ggml_tensor* Case::rand(const char* name, ggml_type type, std::vector<int64_t> ne, float stddev, float mean) {
    ggml_tensor* t = make(name, type, ne);
    engine_test::fill_normal(t, rng_, stddev, mean);
    return share(t);
}

ggml_tensor* Case::values(const char* name, ggml_type type, std::vector<int64_t> ne,
                          const std::vector<float>& v) {
    ggml_tensor* t = make(name, type, ne);
    engine_test::fill_values(t, v);
    return share(t);
}

ggml_tensor* Case::output(const char* name, std::vector<int64_t> ne) {
    ggml_tensor* t = make(name, GGML_TYPE_F32, ne);
    // NaN marks elements that nothing has written yet, so a destination the graph leaves partly
    // unfilled does not pass for plausible numbers.
    std::vector<float> nan(static_cast<size_t>(ggml_nelements(t)), NAN);
    engine_test::fill_values(t, nan);
    return t;
}

// The argument's C++ type picks the GGUF type: 4 is stored as i32 and 1e-5f as f32. A double
// literal such as 1e-5 fits neither overload better and does not compile.
void Case::set(const char* key, int32_t v) {
    gguf_set_val_i32(gguf_, key, v);
}
void Case::set(const char* key, float v) {
    gguf_set_val_f32(gguf_, key, v);
}
void Case::set(const char* key, const char* v) {
    gguf_set_val_str(gguf_, key, v);
}

void Case::write(const std::string& path) const {
    // The false asks for tensor data as well as metadata. Data is read from the tensors at this
    // moment, so they must be filled and the keys set beforehand.
    ASSERT_TRUE(gguf_write_to_file(gguf_, path.c_str(), false));
}

void Case::compute(ggml_tensor* out) {
    // The graph is kept between calls and only grows: a second compute runs the nodes of the first
    // again along with its own.
    ggml_build_forward_expand(graph_, out);
    engine_test::compute_on_cpu(ctx_, graph_);
}

ggml_tensor* Case::make(const char* name, ggml_type type, const std::vector<int64_t>& ne) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    return t;
}

ggml_tensor* Case::share(ggml_tensor* t) {
    // GGUF names must be unique, so a second tensor of the same name is still made and returned,
    // but the file keeps the first.
    if (gguf_find_tensor(gguf_, ggml_get_name(t)) < 0) gguf_add_tensor(gguf_, t);
    return t;
}

// Each case's output path is its own path with a suffix, so "shaw.gguf" gives
// "shaw.gguf.out.gguf". One process handles all cases, and the results come back in the order of
// the cases.
std::vector<std::map<std::string, HostTensor>> run_reference(const std::vector<std::string>& cases) {
    std::vector<std::string> args;
    std::vector<std::string> outs;
    for (const std::string& c : cases) {
        args.push_back(c);
        outs.push_back(c + ".out.gguf");
        args.push_back(outs.back());
    }
    EXPECT_EQ(engine_test::run_python_reference("engine/tests/reference/conformer_ref.py", args), 0);
    std::vector<std::map<std::string, HostTensor>> result;
    for (const std::string& o : outs) result.push_back(engine_test::read_gguf_tensors(o));
    return result;
}

LayerOptions test_layer_options() {
    LayerOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    o.conv_kernel = kKernel;
    return o;
}

LayerWeights random_layer(Case& c, ggml_type wt) {
    const int64_t d = kD, dh = kD / kHeads;
    // With 64 inputs this is 1/8, which keeps a product with unit-variance input at about unit
    // variance. Matrices that read kFfn inputs use 1/sqrt(128), about 0.088, for the same reason.
    const float ws = 1.0f / std::sqrt(static_cast<float>(d));
    LayerWeights w;
    // Gains are drawn around 1 and shifts around 0, so each norm stays close to the identity
    // scale.
    auto norm = [&](const char* wn, const char* bn, ggml_tensor*& wp, ggml_tensor*& bp) {
        wp = c.rand(wn, GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        bp = c.rand(bn, GGML_TYPE_F32, {d}, 0.1f);
    };
    norm("ff1_norm_w", "ff1_norm_b", w.ff1_norm_w, w.ff1_norm_b);
    // ggml puts the input width first, so this maps d to kFfn and linear2 maps it back.
    w.ff1_linear1_w = c.rand("ff1_linear1_w", wt, {d, kFfn}, ws);
    w.ff1_linear1_b = c.rand("ff1_linear1_b", GGML_TYPE_F32, {kFfn}, 0.1f);
    w.ff1_linear2_w = c.rand("ff1_linear2_w", wt, {kFfn, d}, 1.0f / std::sqrt(static_cast<float>(kFfn)));
    w.ff1_linear2_b = c.rand("ff1_linear2_b", GGML_TYPE_F32, {d}, 0.1f);
    norm("attn_norm_w", "attn_norm_b", w.attn_norm_w, w.attn_norm_b);
    w.q_w = c.rand("q_w", wt, {d, d}, ws);
    w.q_b = c.rand("q_b", GGML_TYPE_F32, {d}, 0.1f);
    w.k_w = c.rand("k_w", wt, {d, d}, ws);
    w.k_b = c.rand("k_b", GGML_TYPE_F32, {d}, 0.1f);
    w.v_w = c.rand("v_w", wt, {d, d}, ws);
    w.v_b = c.rand("v_b", GGML_TYPE_F32, {d}, 0.1f);
    w.out_w = c.rand("out_w", wt, {d, d}, ws);
    w.out_b = c.rand("out_b", GGML_TYPE_F32, {d}, 0.1f);
    w.pos_w = c.rand("pos_w", wt, {d, d}, ws);
    // One vector of dh = 64 / 4 = 16 values for each head.
    w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {dh, kHeads}, 0.2f);
    w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {dh, kHeads}, 0.2f);
    norm("conv_norm_w", "conv_norm_b", w.conv_norm_w, w.conv_norm_b);
    // Kernel width 1, d channels in and 2d out; pw2 takes d again, so the channels are halved in
    // between.
    w.pw1_w = c.rand("pw1_w", wt, {1, d, 2 * d}, ws);
    w.pw1_b = c.rand("pw1_b", GGML_TYPE_F32, {2 * d}, 0.1f);
    // Depthwise: one filter of kKernel taps for each of the d channels, hence the 1 in the middle.
    w.dw_w = c.rand("dw_w", wt, {kKernel, 1, d}, 0.3f);
    w.dw_b = c.rand("dw_b", GGML_TYPE_F32, {d}, 0.1f);
    w.pw2_w = c.rand("pw2_w", wt, {1, d, d}, ws);
    w.pw2_b = c.rand("pw2_b", GGML_TYPE_F32, {d}, 0.1f);
    // Both this pair and conv_ln are always drawn, since the layer's options are not known here.
    w.bn_scale = c.rand("bn_scale", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.bn_shift = c.rand("bn_shift", GGML_TYPE_F32, {d}, 0.1f);
    w.conv_ln_w = c.rand("conv_ln_w", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.conv_ln_b = c.rand("conv_ln_b", GGML_TYPE_F32, {d}, 0.1f);
    norm("ff2_norm_w", "ff2_norm_b", w.ff2_norm_w, w.ff2_norm_b);
    w.ff2_linear1_w = c.rand("ff2_linear1_w", wt, {d, kFfn}, ws);
    w.ff2_linear1_b = c.rand("ff2_linear1_b", GGML_TYPE_F32, {kFfn}, 0.1f);
    w.ff2_linear2_w = c.rand("ff2_linear2_w", wt, {kFfn, d}, 1.0f / std::sqrt(static_cast<float>(kFfn)));
    w.ff2_linear2_b = c.rand("ff2_linear2_b", GGML_TYPE_F32, {d}, 0.1f);
    norm("out_norm_w", "out_norm_b", w.out_norm_w, w.out_norm_b);
    return w;
}

void expect_close(const std::map<std::string, HostTensor>& ref, const char* name, const ggml_tensor* t,
                  float tol, const char* label) {
    auto it = ref.find(name);
    // Stops here on a missing name, because the next line reads through the iterator.
    ASSERT_NE(it, ref.end()) << label << ": reference gave no " << name;
    const float err = engine_test::max_abs_diff(engine_test::tensor_values(t), it->second.data);
    EXPECT_LE(err, tol) << label << ": " << name;
}

}  // namespace engine_test
