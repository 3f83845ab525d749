// The FastConformer blocks, the subsampling and the Shaw block attention
// against an independent PyTorch reference (engine/tests/reference/conformer_ref.py),
// in every cache mode, plus the convolution switches.
#include "engine/core/nn/conformer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/shaw_attention.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/host_pool.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "gguf.h"

namespace {

using namespace transcribe::conformer;
using engine_test::HostTensor;

// One test case: tensors with data in one context, mirrored into a GGUF file
// for the reference under the same names.
class Case {
public:
    // The arena holds 48 MiB and allocates data with each header (no_alloc false), so a tensor can
    // be filled as soon as it is made and a graph run needs no buffers set up first. Nodes that
    // the engine builds through ctx() take their memory from here too.
    explicit Case(uint32_t seed) : rng_(seed) {
        ggml_init_params p{};
        p.mem_size = 48u << 20;
        p.no_alloc = false;
        ctx_ = ggml_init(p);
        gguf_ = gguf_init_empty();
        // The graph lives in the same arena, so it has no release of its own and ends with ctx_.
        // It has room for 16384 nodes, and each compute() call adds to it.
        graph_ = ggml_new_graph_custom(ctx_, 16384, false);
    }
    ~Case() {
        gguf_free(gguf_);
        ggml_free(ctx_);
    }
    // The class owns raw ggml handles, so a copy would free both of them twice. Deleting the copy
    // also leaves no move, which is why tests that keep several cases hold them by unique_ptr.
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_cgraph* graph() const { return graph_; }

    // A named tensor of normal values, shared with the reference.
    ggml_tensor* rand(const char* name, ggml_type type, std::vector<int64_t> ne, float stddev,
                      float mean = 0.0f) {
        ggml_tensor* t = make(name, type, ne);
        // All draws come from one generator, so a tensor's values depend on the seed and on each
        // draw before it. A new draw in the middle of a test changes the tensors drawn after it.
        engine_test::fill_normal(t, rng_, stddev, mean);
        return share(t);
    }
    // Takes the values as floats whatever the tensor's type: the Shaw test passes its I32 indices
    // this way. The count must fit the shape given in ne.
    ggml_tensor* values(const char* name, ggml_type type, std::vector<int64_t> ne,
                        const std::vector<float>& v) {
        ggml_tensor* t = make(name, type, ne);
        engine_test::fill_values(t, v);
        return share(t);
    }
    // A tensor the graph writes (cache destinations), not shared.
    ggml_tensor* output(const char* name, std::vector<int64_t> ne) {
        ggml_tensor* t = make(name, GGML_TYPE_F32, ne);
        // Starting from NaN, a destination that the graph leaves unwritten cannot hold numbers
        // that happen to look right.
        std::vector<float> nan(static_cast<size_t>(ggml_nelements(t)), NAN);
        engine_test::fill_values(t, nan);
        return t;
    }
    // The overload follows the argument's C++ type, and with it the type stored in the file.
    // Callers cast bools to int32_t so that the choice is explicit.
    void set(const char* key, int32_t v) { gguf_set_val_i32(gguf_, key, v); }
    void set(const char* key, float v) { gguf_set_val_f32(gguf_, key, v); }
    void set(const char* key, const char* v) { gguf_set_val_str(gguf_, key, v); }

    // The last argument false writes the tensor data along with the header. ASSERT_TRUE returns
    // from this method only, so after a failed write the test is marked failed but its caller goes
    // on.
    void write(const std::string& path) const { ASSERT_TRUE(gguf_write_to_file(gguf_, path.c_str(), false)); }

    // Expands the case's one graph by out and runs the whole graph, so a second call also
    // recomputes what the first one added. Nodes that out does not depend on run only if something
    // else put them in the graph, as build_block does through LayerOptions::graph.
    void compute(ggml_tensor* out) {
        ggml_build_forward_expand(graph_, out);
        engine_test::compute_on_cpu(ctx_, graph_);
    }

private:
    // The length of ne gives the number of dimensions, and ggml sets the remaining ones to 1. The
    // name matters, since share() files the tensor under it and the reference looks it up by it.
    ggml_tensor* make(const char* name, ggml_type type, const std::vector<int64_t>& ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name);
        return t;
    }
    ggml_tensor* share(ggml_tensor* t) {
        // A name enters the file once. A test that makes several tensors of one name, such as "k"
        // in the flattened-width test, gets usable tensors each time, but only the first is in the
        // file.
        if (gguf_find_tensor(gguf_, ggml_get_name(t)) < 0) gguf_add_tensor(gguf_, t);
        return t;
    }

    std::mt19937 rng_;
    ggml_context* ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

// Runs the reference over (case, out) pairs and returns each out file's tensors.
std::vector<std::map<std::string, HostTensor>> run_reference(const std::vector<std::string>& cases) {
    std::vector<std::string> args;
    std::vector<std::string> outs;
    // Arguments alternate between input and output: for a.gguf the script receives a.gguf and then
    // a.gguf.out.gguf. The output order follows the cases, so result[i] belongs to cases[i].
    for (const std::string& c : cases) {
        args.push_back(c);
        outs.push_back(c + ".out.gguf");
        args.push_back(outs.back());
    }
    // One process serves the whole list, so Python starts once per test instead of once per case.
    // The check is an EXPECT because gtest's ASSERT macros cannot return from a function that
    // yields a value.
    EXPECT_EQ(engine_test::run_python_reference("engine/tests/reference/conformer_ref.py", args), 0);
    std::vector<std::map<std::string, HostTensor>> result;
    for (const std::string& o : outs) result.push_back(engine_test::read_gguf_tensors(o));
    return result;
}

// The sizes fit together: 64 over 4 heads gives 16 per head, and the odd kernel of 9 pads evenly
// with 4 frames on each side.
constexpr int kD = 64;
constexpr int kHeads = 4;
constexpr int kFfn = 128;
constexpr int kKernel = 9;

// The options of the small layers these tests build: their model width,
// heads and convolution kernel, the rest as each test sets it.
LayerOptions test_layer_options() {
    LayerOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    o.conv_kernel = kKernel;
    return o;
}

// What earlier frames are kept as: kInput keeps d-wide frames of the attention's input, kKeyValue
// keeps separate key and value frames. In both modes the keys cover cache_len frames more than the
// queries.
enum class CacheMode { kNone, kInput, kKeyValue };

// One row of the block test. The defaults describe a plain run over 7 frames without window, mask
// or cache, and assigning {} between rows brings them back, so each row states only what differs.
struct BlockSetup {
    const char* label;
    int batch = 1;
    int t = 7;
    bool flash = false;
    int32_t flash_kv_type = kFlashKvAuto;
    // Going by the rows' labels, the first flag picks the direct pointwise convolution and the
    // second the direct depthwise one; with 0 the im2col route is taken.
    ConvFlags conv_flags{{1, 0, 0, 0}};
    // 0 selects batch norm and 1 layer norm.
    int conv_norm = 0;
    // The window counts only when both sides are at least 0, and 0/0 is a real window of the frame
    // alone. With -1 on both sides the attention is full.
    int left = -1, right = -1;  // attention window
    bool mask_mode = false;     // att_mask instead of the window
    bool att_bias = false;
    bool time_mask = false;
    // When conv_cache is set, conv_left is also the cache's length in frames, so it must then be a
    // positive number.
    int conv_left = -1, conv_right = -1;
    bool conv_cache = false;
    CacheMode cache = CacheMode::kNone;
    int cache_len = 0;
    bool pos_proj = false;
    ggml_type wtype = GGML_TYPE_F32;
    // Applies to "out" and "after_attn" only; the caches are compared under fixed tolerances of
    // their own.
    float tol = 1e-3f;
};

// What the test needs after the graph has run. A destination stays null when its mode does not
// write it, and the test skips the comparison then.
struct BuiltBlock {
    ggml_tensor* out = nullptr;
    ggml_tensor* after_attn = nullptr;
    // Names in the order the observer received them, so the test can check the order as well as
    // the set.
    std::vector<std::string> checkpoints;
    ggml_tensor* x_cache_dst = nullptr;
    ggml_tensor* k_cache_dst = nullptr;
    ggml_tensor* v_cache_dst = nullptr;
    ggml_tensor* conv_cache_dst = nullptr;
};

// A block's weights, the matrices of type wt and the rest F32, named as the
// reference reads them.
LayerWeights random_layer(Case& c, ggml_type wt) {
    const int64_t d = kD, dh = kD / kHeads;
    // Keeps activations near unit size: a row of 64 weights with deviation 1/8 against unit inputs
    // sums to a variance of 64 · 1/64 = 1. Without it values would grow with each product and the
    // absolute tolerances would mean little.
    const float ws = 1.0f / std::sqrt(static_cast<float>(d));
    LayerWeights w;
    // Norm scales are drawn around 1 and shifts around 0, near an identity, so that the norms
    // neither wipe out the signal nor flip it. The tensors come back through the two reference
    // parameters.
    auto norm = [&](const char* wn, const char* bn, ggml_tensor*& wp, ggml_tensor*& bp) {
        wp = c.rand(wn, GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        bp = c.rand(bn, GGML_TYPE_F32, {d}, 0.1f);
    };
    norm("ff1_norm_w", "ff1_norm_b", w.ff1_norm_w, w.ff1_norm_b);
    w.ff1_linear1_w = c.rand("ff1_linear1_w", wt, {d, kFfn}, ws);
    w.ff1_linear1_b = c.rand("ff1_linear1_b", GGML_TYPE_F32, {kFfn}, 0.1f);
    // This product sums over 128 inputs instead of 64, so its deviation is 1/√128, about 0.088,
    // for the same unit variance.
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
    // One row of 16 values per head, always F32 even where the matrices are of another type.
    w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {dh, kHeads}, 0.2f);
    w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {dh, kHeads}, 0.2f);
    norm("conv_norm_w", "conv_norm_b", w.conv_norm_w, w.conv_norm_b);
    // A kernel of width 1 with 64 channels in and 128 out; the gate that follows halves them
    // again, which is why the depthwise weight has d channels.
    w.pw1_w = c.rand("pw1_w", wt, {1, d, 2 * d}, ws);
    w.pw1_b = c.rand("pw1_b", GGML_TYPE_F32, {2 * d}, 0.1f);
    // One input channel per kernel makes this depthwise: 64 separate kernels of 9 taps.
    w.dw_w = c.rand("dw_w", wt, {kKernel, 1, d}, 0.3f);
    w.dw_b = c.rand("dw_b", GGML_TYPE_F32, {d}, 0.1f);
    w.pw2_w = c.rand("pw2_w", wt, {1, d, d}, ws);
    w.pw2_b = c.rand("pw2_b", GGML_TYPE_F32, {d}, 0.1f);
    // The parameters of both norms are made in each layer, and conv_norm decides which pair is
    // used. The choice thus leaves the later draws alone.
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

// Draws the weights and inputs, records the settings for the reference and builds the graph
// without running it. The caller writes the file and computes later. built.out is null if the
// block refused its arguments, so the caller must check it.
void build_block(Case& c, const BlockSetup& s, BuiltBlock& built) {
    const int64_t d = kD, b = s.batch, t = s.t;
    LayerWeights w = random_layer(c, s.wtype);
    LayerOptions o = test_layer_options();
    o.flash_kv_type = s.flash_kv_type;
    o.use_flash = s.flash;
    o.conv_flags = s.conv_flags;
    o.conv_norm = s.conv_norm;
    o.att_context_left = s.left;
    o.att_context_right = s.right;
    o.conv_pad_left = s.conv_left;
    o.conv_pad_right = s.conv_right;
    // compute() expands only the output, and the output does not read the cache destinations. The
    // block needs the graph itself to add those writes, or the destinations would keep their NaN.
    o.graph = c.graph();

    const int64_t s_len = s.cache_len;
    // Keys and values span the cached frames followed by the new ones: 7 new frames with 6 cached
    // give 13.
    const int64_t t_kv = s.cache == CacheMode::kNone ? t : t + s_len;
    // One row per distance between two frames, from t - 1 down to -(t - 1): 13 rows for 7 frames.
    int64_t l = 2 * t - 1;
    // With a cache the distances reach further on one side. For 3 new frames and 6 cached ones
    // t_kv is 9, and the table needs 3 + 9 - 1 = 11 rows.
    if (s.cache != CacheMode::kNone) l = t + t_kv - 1;
    // A window needs only the distances inside it: 2/1 gives 4 rows and 0/0 one. The 9/3 window
    // gives 13, as many as the full table of 7 frames, so the row count alone does not tell the
    // two apart. In mask mode the table stays full even though left and right are set.
    if (s.left >= 0 && s.right >= 0 && !s.mask_mode) l = s.left + s.right + 1;

    if (s.mask_mode) {
        o.att_mask_mode = 1;
        // The mask is added to the scores, so 0 leaves a pair open and minus infinity closes it.
        std::vector<float> m(static_cast<size_t>(t_kv * t * b), 0.0f);
        // Closes about a third of the pairs, shifted by the batch index so that a mask applied to
        // the wrong utterance shows. In utterance 0, frame 0 loses keys 1 and 4; in utterance 1 it
        // loses 3 and 6, while key 0, which the pattern also hits, stays open because a frame may
        // always see itself.
        for (int64_t bi = 0; bi < b; ++bi)
            for (int64_t i = 0; i < t; ++i)
                for (int64_t j = 0; j < t_kv; ++j)
                    if ((i + j + bi) % 3 == 1 && i != j)
                        m[static_cast<size_t>((bi * t + i) * t_kv + j)] = -INFINITY;
        // The third dimension is 1, so one mask serves all the heads of an utterance.
        o.att_mask = c.values("att_mask", GGML_TYPE_F32, {t_kv, t, 1, b}, m);
    }
    if (s.att_bias) o.att_bias = c.rand("att_bias", GGML_TYPE_F32, {t_kv, t, 1, b}, 0.5f);
    if (s.time_mask) {
        // Marks the last two frames of the last utterance as padding. With 2 utterances of 7
        // frames these are entries 12 and 13, frames 5 and 6 of the second one; the first keeps
        // all its frames, so mixing up the batch order would show.
        std::vector<float> m(static_cast<size_t>(t * b), 1.0f);
        m[static_cast<size_t>(t * b - 1)] = 0.0f;
        m[static_cast<size_t>(t * b - 2)] = 0.0f;
        o.conv_time_mask = c.values("conv_time_mask", GGML_TYPE_F32, {t, 1, b}, m);
    }
    if (s.conv_cache) {
        // Time comes first here, unlike in the attention caches, whose first dimension is d.
        o.conv_cache = c.rand("conv_cache", GGML_TYPE_F32, {s.conv_left, d, b}, 0.5f);
        // The option and the result take the same tensor, so the test later reads exactly what the
        // block wrote.
        built.conv_cache_dst = o.conv_cache_dst = c.output("conv_cache_dst", {s.conv_left, d, b});
    }
    if (s.cache != CacheMode::kNone) {
        // The key/value mode passes through here as well and has its destination cleared just
        // below.
        o.x_cache = c.rand("x_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        built.x_cache_dst = o.x_cache_dst = c.output("x_cache_dst", {d, s_len, b});
    }
    if (s.cache == CacheMode::kKeyValue) {
        // In key/value mode only the keys and values are written back. With both pointers null the
        // block has no input destination and the test has nothing to compare, while x_cache itself
        // stays set.
        built.x_cache_dst = o.x_cache_dst = nullptr;
        o.k_cache = c.rand("k_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        o.v_cache = c.rand("v_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        built.k_cache_dst = o.k_cache_dst = c.output("k_cache_dst", {d, s_len, b});
        built.v_cache_dst = o.v_cache_dst = c.output("v_cache_dst", {d, s_len, b});
    }

    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, b}, 1.0f);
    ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, l}, 1.0f);
    // A table with the shape of pos, given as already projected. pos is passed either way.
    if (s.pos_proj) o.pos_proj = c.rand("pos_proj", GGML_TYPE_F32, {d, l}, 1.0f);

    // These keys tell the reference what to compute. The flash switch, the key/value type and the
    // convolution flags are left out: they change how the engine gets its result, not what the
    // result should be, so each route is held to the same answer.
    c.set("case", "block");
    c.set("d_model", kD);
    c.set("n_heads", kHeads);
    c.set("conv_kernel", kKernel);
    c.set("att_context_left", static_cast<int32_t>(s.left));
    c.set("att_context_right", static_cast<int32_t>(s.right));
    c.set("att_mask_mode", static_cast<int32_t>(o.att_mask_mode));
    c.set("conv_pad_left", static_cast<int32_t>(s.conv_left));
    c.set("conv_pad_right", static_cast<int32_t>(s.conv_right));
    c.set("conv_norm", static_cast<int32_t>(s.conv_norm));

    // The callback has no captures and gets its state through the user pointer. Both seen and obs
    // are locals, so the block may call the observer only while it builds the graph, before this
    // function returns.
    struct Seen {
        BuiltBlock* built;
    } seen{&built};
    Observer obs;
    obs.user = &seen;
    obs.callback = [](void* user, const char* name, ggml_tensor* node) {
        auto* s2 = static_cast<Seen*>(user);
        s2->built->checkpoints.emplace_back(name);
        // Kept so that a wrong attention can be told from a fault later in the block, which "out"
        // alone would not show.
        if (std::string(name) == "after_attn") s2->built->after_attn = node;
    };
    built.out = block(c.ctx(), x, pos, w, o, &obs);
    // Makes sure that the checkpoint's node is computed with the rest. After a refused block the
    // pointer may be null, and the test then stops at its own check of out.
    if (built.after_attn != nullptr) ggml_build_forward_expand(c.graph(), built.after_attn);
}

// Compares by the largest absolute difference over all elements. The label goes into the messages
// because one test runs many setups.
void expect_close(const std::map<std::string, HostTensor>& ref, const char* name, const ggml_tensor* t,
                  float tol, const char* label) {
    auto it = ref.find(name);
    // Stops before the missing entry is dereferenced. The assertion leaves only this helper, so
    // the caller goes on to its other comparisons.
    ASSERT_NE(it, ref.end()) << label << ": reference gave no " << name;
    const float err = engine_test::max_abs_diff(engine_test::tensor_values(t), it->second.data);
    EXPECT_LE(err, tol) << label << ": " << name;
}

// Runs in two passes: it first builds and writes all the cases, then runs the reference once over
// all the files, and only then computes and compares. The cases must therefore stay alive between
// the passes, since the built tensors live in their arenas.
TEST(ConformerBlock, AgreesWithReferenceInEveryMode) {
    const std::vector<BlockSetup> setups = [] {
        std::vector<BlockSetup> v;
        BlockSetup s;
        s.label = "full, soft-max, batch norm, direct pointwise";
        v.push_back(s);
        s = {};
        s.label = "full, soft-max, layer norm, im2col pointwise";
        s.conv_flags = ConvFlags{{0, 0, 0, 0}};
        s.conv_norm = 1;
        v.push_back(s);
        s = {};
        s.label = "full, flash (auto K/V type), batch of 2, direct depthwise, time mask, bias";
        s.batch = 2;
        s.flash = true;
        s.conv_flags = ConvFlags{{1, 1, 0, 0}};
        s.time_mask = true;
        s.att_bias = true;
        v.push_back(s);
        s = {};
        s.label = "full, flash with F16 K/V, batch of 2, im2col depthwise";
        s.batch = 2;
        s.flash = true;
        s.flash_kv_type = GGML_TYPE_F16;
        s.tol = 3e-3f;  // keys and values rounded to F16
        v.push_back(s);
        s = {};
        s.label = "window 2/1, soft-max";
        s.left = 2;
        s.right = 1;
        v.push_back(s);
        s = {};
        s.label = "window 0/0, soft-max";
        s.t = 5;
        // The smallest window: the table has a single row and each frame attends to itself alone.
        s.left = 0;
        s.right = 0;
        v.push_back(s);
        s = {};
        s.label = "window 9/3 wider than the input, flash";
        s.left = 9;
        s.right = 3;
        s.flash = true;
        v.push_back(s);
        s = {};
        s.label = "mask mode, soft-max, batch of 2";
        s.batch = 2;
        s.mask_mode = true;
        // The window is set on purpose beside the mask. The mask alone must decide, and the
        // positional table keeps its full 13 rows.
        s.left = 1;
        s.right = 1;
        v.push_back(s);
        s = {};
        s.label = "projected positional table";
        s.pos_proj = true;
        v.push_back(s);
        s = {};
        s.label = "input cache, batch of 2, causal conv with conv cache";
        s.batch = 2;
        s.cache = CacheMode::kInput;
        s.cache_len = 5;
        // Eight frames on the left and none on the right: with a kernel of 9 each output sees its
        // own frame and the 8 before it. The cache supplies those 8 at the start of the chunk.
        s.conv_left = kKernel - 1;
        s.conv_right = 0;
        s.conv_cache = true;
        s.conv_flags = ConvFlags{{1, 1, 0, 0}};
        v.push_back(s);
        s = {};
        s.label = "input cache longer than the chunk, conv padded 6/2 without cache";
        s.t = 3;
        // Six cached frames against a chunk of three: the new cache is longer than the chunk, so
        // the chunk alone cannot fill it.
        s.cache = CacheMode::kInput;
        s.cache_len = 6;
        // 6 + 2 equals the kernel's width less one, so the number of frames stays the same, with
        // uneven padding and no cache.
        s.conv_left = 6;
        s.conv_right = 2;
        v.push_back(s);
        s = {};
        s.label = "key/value cache, causal conv with conv cache";
        s.cache = CacheMode::kKeyValue;
        s.cache_len = 6;
        s.conv_left = kKernel - 1;
        s.conv_right = 0;
        s.conv_cache = true;
        v.push_back(s);
        s = {};
        s.label = "F16 weights, flash";
        s.wtype = GGML_TYPE_F16;
        s.flash = true;
        s.tol = 3e-3f;  // activations meet F16 weights in F16
        v.push_back(s);
        return v;
    }();

    std::vector<std::unique_ptr<Case>> cases;
    std::vector<BuiltBlock> built(setups.size());
    std::vector<std::string> files;
    for (size_t i = 0; i < setups.size(); ++i) {
        // Each setup has its own seed, so the cases do not share weights or inputs.
        cases.push_back(std::make_unique<Case>(1234u + static_cast<uint32_t>(i)));
        build_block(*cases[i], setups[i], built[i]);
        // Checked before the file is written, so a refused setup is reported under its label and
        // never reaches the reference.
        ASSERT_NE(built[i].out, nullptr) << setups[i].label;
        files.push_back(engine_test::scratch_path("block_" + std::to_string(i) + ".gguf"));
        cases[i]->write(files.back());
    }
    const auto refs = run_reference(files);
    ASSERT_EQ(refs.size(), setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        const BlockSetup& s = setups[i];
        cases[i]->compute(built[i].out);
        expect_close(refs[i], "out", built[i].out, s.tol, s.label);
        expect_close(refs[i], "after_attn", built[i].after_attn, s.tol, s.label);
        // These limits do not loosen with s.tol: a case that rounds its attention to F16 still has
        // to write its caches closely. The input cache is held to 1e-5, the others to 1e-4.
        if (built[i].x_cache_dst) expect_close(refs[i], "x_cache_dst", built[i].x_cache_dst, 1e-5f, s.label);
        if (built[i].k_cache_dst) expect_close(refs[i], "k_cache_dst", built[i].k_cache_dst, 1e-4f, s.label);
        if (built[i].v_cache_dst) expect_close(refs[i], "v_cache_dst", built[i].v_cache_dst, 1e-4f, s.label);
        if (built[i].conv_cache_dst)
            expect_close(refs[i], "conv_cache_dst", built[i].conv_cache_dst, 1e-4f, s.label);
        // The five names must come once each and in this order under each setting, so optional
        // paths may neither add a checkpoint nor drop one.
        EXPECT_EQ(built[i].checkpoints,
                  (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}))
            << s.label;
    }
}

// The queries come from a tensor of their own, 4 frames against 12 frames of keys and values. The
// table then needs 4 + 12 - 1 = 15 rows; 14 must be refused with a message, and 15 must work.
TEST(ConformerAttention, RectangularCallNeedsTqPlusTkvMinusOnePositions) {
    Case c(7);
    // No bias is set apart from the two positional ones, so the projections run without any here.
    LayerWeights w;
    w.q_w = c.rand("q_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.k_w = c.rand("k_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.v_w = c.rand("v_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.pos_w = c.rand("pos_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
    w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    LayerOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, 12, 1}, 1.0f);
    ggml_tensor* q = c.rand("q", GGML_TYPE_F32, {kD, 4, 1}, 1.0f);

    // The refusal is reported on stderr. The capture has to be ended by reading it before the
    // checks below, so that their own messages are not swallowed.
    testing::internal::CaptureStderr();
    ggml_tensor* pos14 = c.rand("pos14", GGML_TYPE_F32, {kD, 14}, 1.0f);
    EXPECT_EQ(rel_pos_mhsa(c.ctx(), x, pos14, w, o, q, nullptr, nullptr), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 14 != T_q + T_kv - 1 = 15\n"),
              std::string::npos)
        << err;

    ggml_tensor* pos15 = c.rand("pos15", GGML_TYPE_F32, {kD, 15}, 1.0f);
    ggml_tensor* a = rel_pos_mhsa(c.ctx(), x, pos15, w, o, q, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    // The output has the length of the queries, 4, not the 12 frames of x.
    EXPECT_EQ(a->ne[0], kD);
    EXPECT_EQ(a->ne[1], 4);
}

// q, k and v joined into one matrix (and their biases into one vector) take
// one product, and the block's output keeps every bit of the three products
// apart, on any thread count.
TEST(ConformerAttention, JoinedProjectionsKeepEveryBit) {
    struct Row {
        const char* label;
        ggml_type wt;
        bool biased;
        bool flash;
        int64_t batch;
    };
    const Row rows[] = {
        {"F32, biases, flash", GGML_TYPE_F32, true, true, 1},
        {"F32, no biases, soft-max, batch of 2", GGML_TYPE_F32, false, false, 2},
        {"F16, biases, flash, batch of 2", GGML_TYPE_F16, true, true, 2},
        // Quantised q, k and v without copies beside them take ggml's own product.
        {"Q8_0, biases, flash", GGML_TYPE_Q8_0, true, true, 1},
    };
    const int64_t d = kD, t = 40;  // enough frames for the blocked product
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Case c(91);
        // Only the joined matrix is quantised. Q8_0 packs values in blocks of 32, and this layer
        // has weights with rows of 9 and 1 values, which cannot be split into such blocks.
        LayerWeights apart = random_layer(c, ggml_is_quantized(r.wt) ? GGML_TYPE_F32 : r.wt);
        // The 192 output rows are q's 64, then k's, then v's. This order is what third() cuts by.
        ggml_tensor* qkv_w = c.rand("qkv_w", r.wt, {d, 3 * d}, 1.0f / std::sqrt(static_cast<float>(d)));
        ggml_tensor* qkv_b = r.biased ? c.rand("qkv_b", GGML_TYPE_F32, {3 * d}, 0.1f) : nullptr;
        // The third i of the joined rows, as the loader leaves them.
        const auto third = [&](ggml_tensor* joined, int64_t i) -> ggml_tensor* {
            if (joined == nullptr) return nullptr;
            // Offsets count whole rows in bytes, so they also hold for a quantised type. In F32 a
            // row of 64 takes 256 bytes, and the matrix for k starts at 64 · 256 = 16384; in the
            // bias vector k starts at 64 · 4 = 256.
            if (ggml_n_dims(joined) == 1)
                return ggml_view_1d(c.ctx(), joined, d, static_cast<size_t>(i * d) * joined->nb[0]);
            return ggml_view_2d(c.ctx(), joined, d, d, joined->nb[1],
                                static_cast<size_t>(i * d) * joined->nb[1]);
        };
        // The separate weights are views into the joined tensors, so both forms read the same
        // bytes. In the rows without biases third() returns null and clears the biases that
        // random_layer drew.
        apart.q_w = third(qkv_w, 0);
        apart.k_w = third(qkv_w, 1);
        apart.v_w = third(qkv_w, 2);
        apart.q_b = third(qkv_b, 0);
        apart.k_b = third(qkv_b, 1);
        apart.v_b = third(qkv_b, 2);
        // The joined layer keeps its separate views beside the joined tensors, so the counts below
        // can show that the block really leaves them unread.
        LayerWeights joined = apart;
        joined.qkv_w = qkv_w;
        joined.qkv_b = qkv_b;

        LayerOptions o = test_layer_options();
        o.use_flash = r.flash;
        o.conv_flags = ConvFlags{{1, 0, 0, 0}};
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, r.batch}, 1.0f);
        ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, 2 * t - 1}, 1.0f);
        // Each form gets its own graph so that its products can be counted and run apart. The two
        // share x, pos and the weights.
        ggml_cgraph* apart_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_cgraph* joined_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_tensor* apart_out = block(c.ctx(), x, pos, apart, o, nullptr);
        ggml_tensor* joined_out = block(c.ctx(), x, pos, joined, o, nullptr);
        ASSERT_NE(apart_out, nullptr);
        ASSERT_NE(joined_out, nullptr);
        ggml_build_forward_expand(apart_graph, apart_out);
        ggml_build_forward_expand(joined_graph, joined_out);

        // The products that read each weight: three apart, one joined.
        const auto products_of = [](ggml_cgraph* g, const ggml_tensor* w) {
            int n = 0;
            // Takes the weight to be the first source of its product. A view also has its parent
            // as first source, so a leftover view of qkv_w in the joined graph would be counted as
            // well.
            for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += ggml_graph_node(g, i)->src[0] == w ? 1 : 0;
            return n;
        };
        EXPECT_EQ(products_of(apart_graph, apart.q_w) + products_of(apart_graph, apart.k_w) +
                      products_of(apart_graph, apart.v_w),
                  3);
        EXPECT_EQ(products_of(joined_graph, qkv_w), 1);
        EXPECT_EQ(products_of(joined_graph, apart.q_w) + products_of(joined_graph, apart.k_w) +
                      products_of(joined_graph, apart.v_w),
                  0);

        engine_test::compute_on_cpu(c.ctx(), apart_graph, 3);
        // Copied out once, so the joined runs are compared with fixed values.
        const std::vector<float> want = engine_test::tensor_values(apart_out);
        for (const int threads : {1, 3, 8}) {
            // Runs again over the same memory for each thread count. The vectors must be equal
            // without tolerance, because splitting the work among threads must not change how the
            // sums are rounded.
            engine_test::compute_on_cpu(c.ctx(), joined_graph, threads);
            EXPECT_EQ(engine_test::tensor_values(joined_out), want) << threads << " threads";
        }
    }
}

// The position scores in bands of query rows keep every bit of the one
// product over all positions, at frame counts whose even split into four
// leaves a last band too short for the blocked product (200: fewer bands
// then) and at parakeet's 376; the attention reads the bands themselves.
TEST(ConformerAttention, PositionScoresInBandsKeepEveryBitOfTheOneProduct) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD;
    for (const int64_t t : {200, 376}) {
        SCOPED_TRACE(testing::Message() << "T " << t);
        // Declared outside the inner loop: the first run, unbanded on one thread, sets it, and all
        // later runs of this length, banded or not, must equal it.
        std::vector<float> want;
        for (const bool banded : {false, true}) {
            Case c(93);  // the same weights and input for both
            const LayerWeights w = random_layer(c, GGML_TYPE_F32);
            LayerOptions o = test_layer_options();
            o.use_flash = true;
            o.banded_positions = banded;
            o.conv_flags = ConvFlags{{1, 0, 0, 0}};
            ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
            ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, 2 * t - 1}, 1.0f);
            ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
            ggml_tensor* out = block(c.ctx(), x, pos, w, o, nullptr);
            ASSERT_NE(out, nullptr);
            ggml_build_forward_expand(graph, out);
            // The bands of scores the attention reads (its sources from the
            // fourth on): one for the one product. The attention writes the
            // output projection's columns itself: its plain node and that
            // product's own layout of them stay out of the graph.
            int bands = 0, laid_out = 0;
            for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
                const ggml_tensor* n = ggml_graph_node(graph, i);
                const std::string name = ggml_get_name(n);
                // The name without "as columns" belongs to the form whose output the projection
                // would have to lay out itself.
                EXPECT_NE(name, "attention");
                // Counts the readers of the columns, which must be the output projection alone.
                if (n->src[1] != nullptr && std::string(ggml_get_name(n->src[1])) == "attention as columns")
                    ++laid_out;
                if (name != "attention as columns") continue;
                // The bands follow three other sources and end at the first empty slot, or at
                // ggml's limit of sources per node.
                for (int j = 3; j < GGML_MAX_SRC && n->src[j] != nullptr; ++j) ++bands;
            }
            // At 200 frames an even split would give bands of 50 rows and three are used instead;
            // at 376 the split into four holds, with 94 rows each.
            EXPECT_EQ(bands, banded ? (t == 200 ? 3 : 4) : 1);
            EXPECT_EQ(laid_out, 1) << "the output projection reads the attention's columns";
            for (const int threads : {1, 3, 8}) {
                engine_test::compute_on_cpu(c.ctx(), graph, threads);
                if (want.empty()) want = engine_test::tensor_values(out);
                EXPECT_EQ(engine_test::tensor_values(out), want) << threads << " threads";
            }
        }
    }
}

// The sine table of relative positions centre - i at row i, as the loaders
// fill it: sin(q·f_k) at 2k, cos(q·f_k) at 2k + 1.
std::vector<float> sine_table(int64_t d, int64_t centre, int64_t rows) {
    std::vector<float> table(static_cast<size_t>(d * rows));
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t k = 0; k < d / 2; ++k) {
            // The frequency falls as k grows: with d = 64 it is 1 at k = 0 and about 0.00013 at k
            // = 31.
            const float f = std::exp(static_cast<float>(2 * k) * (-9.2103405f / static_cast<float>(d)));
            const float q = static_cast<float>(centre - i);
            table[static_cast<size_t>(i * d + 2 * k)] = std::sin(q * f);
            table[static_cast<size_t>(i * d + 2 * k + 1)] = std::cos(q * f);
        }
    return table;
}

// Every tensor the graph computes into its own memory filled with NaN (all
// bits set, a NaN in F32 and F16 alike), so that a value a run fails to
// write shows instead of the one an earlier run left.
void fill_nodes_with_nan(ggml_cgraph* graph) {
    // Weights and inputs are leaves of the graph, not nodes, so this loop does not touch them.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* n = ggml_graph_node(graph, i);
        // A view has no memory of its own. Filling it would wipe the tensor behind it, which may
        // be a weight or an input that no run writes again.
        if (n->view_src == nullptr && n->data != nullptr) std::memset(n->data, 0xFF, ggml_nbytes(n));
    }
}

// A position weight split into the columns the table's sines meet and those
// its cosines meet gives the whole weight's attention to the products'
// rounding: from the table's halves, whose products take the rows from the
// centre down only, and from the whole table where the layer is given no
// halves or another table's; the same bits on any thread count, each run
// over outputs filled with NaN. Splitting the weight again leaves it split
// as it was.
TEST(ConformerAttention, SplitPositionWeightGivesTheWholeWeightsAttention) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD, t = 40, l = 2 * t - 1;
    struct Row {
        const char* label;
        int64_t halves_of;  // rows of the table whose halves the layer is given, 0 none
        bool split_twice;
    };
    // The last two rows give the layer halves that do not belong to its table. It must notice this
    // and fall back to the whole table rather than use them.
    const Row rows[] = {
        {"from the table's halves", l, false},
        {"from the table's halves, the weight split twice", l, true},
        {"from the whole table", 0, false},
        {"from the whole table, given a longer table's halves", l + 2, false},
        {"from the whole table, given another table's halves of its length", -l, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Case c(97);
        const LayerWeights whole = random_layer(c, GGML_TYPE_F32);
        LayerWeights split = whole;
        // A copy with the same values, so that whatever the split does to this weight's data
        // leaves the one in whole as drawn.
        split.pos_w = c.values("pos_w_split", GGML_TYPE_F32, {d, d}, engine_test::tensor_values(whole.pos_w));
        ggml_init_params meta_params{};
        // Holds tensor headers only, with no data. The split weight's header lives here, so the
        // context has to last until the final run and is freed at the end of the row.
        meta_params.mem_size = 2 * ggml_tensor_overhead();
        meta_params.no_alloc = true;
        ggml_context* meta = ggml_init(meta_params);
        ASSERT_TRUE(split_position_weight(meta, split));
        if (r.split_twice) {
            ggml_tensor* halves = split.pos_w_halves;
            // Splitting moves columns about, so a second split that really ran would scramble
            // them. The copy shows that the data is unchanged, and the pointer that no new header
            // was made.
            const std::vector<float> once = engine_test::tensor_values(split.pos_w);
            ASSERT_TRUE(split_position_weight(meta, split));
            EXPECT_EQ(split.pos_w_halves, halves);
            ASSERT_EQ(engine_test::tensor_values(split.pos_w), once);
        }
        LayerOptions o = test_layer_options();
        o.use_flash = true;
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
        // The table of 79 rows is centred on row 39, its middle, which is what makes halves
        // possible.
        ggml_tensor* pos = c.values("pos", GGML_TYPE_F32, {d, l}, sine_table(d, t - 1, l));
        // The reference attention is built before the halves enter the options, so it uses the
        // whole weight with the whole table.
        ggml_tensor* want = rel_pos_mhsa(c.ctx(), x, pos, whole, o, nullptr, nullptr, nullptr);
        if (r.halves_of != 0) {
            // The sign marks the row with a foreign table: -79 gives a new tensor of 79 rows
            // centred on 39. Its values equal those of pos, so the layer can reject its halves
            // only by knowing which tensor they were made from.
            const int64_t n = r.halves_of < 0 ? -r.halves_of : r.halves_of;
            ggml_tensor* table =
                r.halves_of == l ? pos : c.values("other", GGML_TYPE_F32, {d, n}, sine_table(d, n / 2, n));
            o.pos_halves = position_halves(c.ctx(), table, n / 2);
            ASSERT_NE(o.pos_halves, nullptr);
        }
        ggml_tensor* got = rel_pos_mhsa(c.ctx(), x, pos, split, o, nullptr, nullptr, nullptr);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(got, nullptr);
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(graph, got);
        // One product of the split weight, over as many table rows as the halves have or the table.
        int products = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const ggml_tensor* n = ggml_graph_node(graph, i);
            // Any node whose first source is the split weight counts as its product.
            if (n->src[0] != split.pos_w_halves) continue;
            ++products;
            // From the halves the product covers the 40 rows from the centre down, 39 to 78;
            // otherwise all 79.
            EXPECT_EQ(n->ne[1], r.halves_of == l ? t : l);
        }
        EXPECT_EQ(products, 1);
        // A graph of its own, so that neither the count above nor the NaN fill below touches the
        // expected result.
        ggml_cgraph* want_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(want_graph, want);
        engine_test::compute_on_cpu(c.ctx(), want_graph, 3);
        const std::vector<float> want_values = engine_test::tensor_values(want);
        std::vector<float> first;
        for (const int threads : {1, 3, 8}) {
            fill_nodes_with_nan(graph);
            engine_test::compute_on_cpu(c.ctx(), graph, threads);
            const std::vector<float> got_values = engine_test::tensor_values(got);
            ASSERT_EQ(got_values.size(), want_values.size());
            // Against the whole weight a small tolerance is needed, because the split products add
            // in another order and round differently.
            for (size_t i = 0; i < got_values.size(); ++i)
                ASSERT_NEAR(got_values[i], want_values[i], 2e-5f) << i << ", " << threads << " threads";
            // Between thread counts the results must be equal exactly. The first run becomes the
            // measure for the other two.
            if (first.empty()) first = got_values;
            EXPECT_EQ(got_values, first) << threads << " threads";
        }
        ggml_free(meta);
    }
}

// The halves of a table come only from one centred on its middle row: a
// window wider on one side has as many rows as a centred one of its length
// but mirrors about another row.
TEST(ConformerAttention, PositionHalvesRefuseATableCentredElsewhere) {
    Case c(98);
    struct Row {
        int64_t rows, centre;
        bool halves;
    };
    // Halves need an odd row count with the centre in the middle, that is rows = 2 · centre + 1. 7
    // with 3 and 1 with 0 fit. The middle of 77 rows is 38, not 70, that of 5 is 2, and 8 rows
    // have no middle row at all.
    const Row rows[] = {{7, 3, true},  {1, 0, true},  {77, 70, false},
                        {5, 3, false}, {8, 3, false}, {8, 4, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rows << " rows, centre " << r.centre);
        ggml_tensor* pos = c.values("pos", GGML_TYPE_F32, {kD, r.rows}, sine_table(kD, r.centre, r.rows));
        ggml_tensor* halves = position_halves(c.ctx(), pos, r.centre);
        EXPECT_EQ(halves != nullptr, r.halves);
        if (halves != nullptr) {
            // The centre row and those on one side of it: 4 of 7 rows.
            EXPECT_EQ(halves->ne[1], r.centre + 1);
        }
    }
}

// Layers that read one computed table with split weights and no halves share
// one node of its planes: each layer then makes only its own product and the
// sum of its two planes.
TEST(ConformerAttention, LayersWithoutHalvesShareTheTablesPlanes) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD, t = 12, l = 2 * t;  // even: no halves
    Case c(99);
    ggml_init_params meta_params{};
    // Room for four headers; the three layers below each need one for their split weight.
    meta_params.mem_size = 4 * ggml_tensor_overhead();
    meta_params.no_alloc = true;
    ggml_context* meta = ggml_init(meta_params);
    std::vector<LayerWeights> layers;
    for (int i = 0; i < 3; ++i) {
        LayerWeights w = random_layer(c, GGML_TYPE_F32);
        ASSERT_TRUE(split_position_weight(meta, w));
        layers.push_back(w);
    }
    // 24 rows, one more than the 23 that 12 frames need, so the table has no middle row to mirror
    // about.
    ggml_tensor* input = c.values("pos", GGML_TYPE_F32, {d, l}, sine_table(d, t, l));
    // Through the view the table is the result of an operation, not a plain input of the graph.
    ggml_tensor* pos = ggml_view_2d(c.ctx(), input, d, l, input->nb[1], 0);
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
    LayerOptions o = test_layer_options();
    o.use_flash = true;
    o.att_mask_mode = 0;
    ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 8192, false);
    for (const LayerWeights& w : layers) {
        // Each layer reads the output of the one before, so all three stay in the graph of the
        // last one, while they all use the same table.
        x = rel_pos_mhsa(c.ctx(), x, pos, w, o, nullptr, nullptr, nullptr);
        ASSERT_NE(x, nullptr);
    }
    ggml_build_forward_expand(graph, x);
    std::vector<const ggml_tensor*> planes, read;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(graph, i);
        if (std::string(ggml_get_name(n)) == "sine planes") planes.push_back(n);
        // Finds each layer's product by its split weight and notes what the product reads as its
        // second source.
        for (const LayerWeights& w : layers)
            if (n->src[0] == w.pos_w_halves) read.push_back(n->src[1]);
    }
    // One node of planes for three layers; a second one would mean that a layer had laid the table
    // out again.
    ASSERT_EQ(planes.size(), 1u);
    ASSERT_EQ(read.size(), layers.size());
    for (const ggml_tensor* r : read) EXPECT_EQ(r, planes[0]) << "a layer's product reads its own planes";
    ggml_free(meta);
}

// The convolution module whose gated node writes the second pointwise
// product's columns itself: the bits of the gated node's output laid out by
// the product, alone and over a batch, with neither the gated output nor its
// layout computed.
TEST(ConformerConvModule, GatedOutputWrittenAsTheProductsColumnsKeepsEveryBit) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD;
    for (const int64_t batch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "B " << batch);
        Case c(95);
        const LayerWeights w = random_layer(c, GGML_TYPE_F32);
        LayerOptions o = test_layer_options();
        o.conv_flags = ConvFlags{{1, 1, 0, 0}};
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, 50, batch}, 1.0f);
        ggml_tensor* got = conv_module(c.ctx(), x, w, o);
        // The same steps with the gated output laid out by the product.
        ggml_tensor* y = transcribe::linear(c.ctx(), x, ggml_reshape_2d(c.ctx(), w.pw1_w, d, 2 * d), w.pw1_b);
        ggml_tensor* g =
            transcribe::gated_depthwise_silu(c.ctx(), w.dw_w, y, kKernel / 2, w.dw_b, w.bn_scale, w.bn_shift);
        ASSERT_NE(g, nullptr);
        ggml_tensor* want = transcribe::linear(c.ctx(), g, ggml_reshape_2d(c.ctx(), w.pw2_w, d, d), w.pw2_b);
        // Holds the module alone. With the expected steps in it too, the plain gated node would be
        // found and the counts would be wrong.
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(graph, got);
        // One layout of columns, x's for the first product.
        int written = 0, laid_out = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const std::string name = ggml_get_name(ggml_graph_node(graph, i));
            // Names are the only mark that tells which form of a node was built, so renaming a
            // node in the engine means changing them here as well.
            written += name == "gated depthwise conv as columns" ? 1 : 0;
            laid_out += name == "f32 product columns" ? 1 : 0;
            EXPECT_NE(name, "gated depthwise conv");
        }
        EXPECT_EQ(written, 1);
        EXPECT_EQ(laid_out, 1);
        engine_test::compute_on_cpu(c.ctx(), graph, 3);
        ggml_cgraph* want_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(want_graph, want);
        engine_test::compute_on_cpu(c.ctx(), want_graph, 3);
        const std::vector<float> want_values = engine_test::tensor_values(want);
        // Runs the module again for each thread count over the memory of the run before and
        // demands equal values.
        for (const int threads : {1, 3, 8}) {
            engine_test::compute_on_cpu(c.ctx(), graph, threads);
            EXPECT_EQ(engine_test::tensor_values(got), want_values) << threads << " threads";
        }
    }
}

// Weights in host memory keep the flash attention's keys and values F32 where
// the CPU's own attention kernels run, whatever the weights' type: the F16
// cast would send the attention to ggml's flash node instead.
TEST(ConformerAttention, AutomaticKeyValueTypeFollowsTheWeightsAndKernels) {
    struct Row {
        ggml_type wtype;
        const char* kernels;  // TRANSCRIBE_CPU_KERNELS
        bool own_attention;   // false: ggml's flash node over F16 keys and values
    };
    const Row rows[] = {
        {GGML_TYPE_F32, nullptr, true},
        {GGML_TYPE_F16, nullptr, true},
        {GGML_TYPE_BF16, nullptr, true},
        {GGML_TYPE_F16, "portable", false},
    };
    for (const Row& r : rows) {
        // Set for this row only. It must come before cpu_kernels() and the graph are asked for, as
        // both depend on the choice of kernels.
        transcribe_test::ScopedEnv env("TRANSCRIBE_CPU_KERNELS", r.kernels);
        const bool vector_kernels = transcribe::cpu_kernels() != transcribe::CpuKernels::portable;
        if (r.kernels == nullptr && !vector_kernels) continue;  // the portable row covers this CPU
        Case c(11);
        LayerWeights w;
        w.q_w = c.rand("q_w", r.wtype, {kD, kD}, 0.1f);
        w.k_w = c.rand("k_w", r.wtype, {kD, kD}, 0.1f);
        w.v_w = c.rand("v_w", r.wtype, {kD, kD}, 0.1f);
        w.pos_w = c.rand("pos_w", r.wtype, {kD, kD}, 0.1f);
        w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
        w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
        w.out_w = c.rand("out_w", r.wtype, {kD, kD}, 0.1f);
        LayerOptions o;
        o.d_model = kD;
        o.n_heads = kHeads;
        o.use_flash = true;
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, 40, 1}, 1.0f);
        // 79 rows for 40 frames, 2 · 40 - 1.
        ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {kD, 79}, 1.0f);
        // Asks for the type directly first; the nodes counted below then show that the attention
        // acts on it.
        EXPECT_EQ(auto_flash_kv_type(w.k_w), r.own_attention ? GGML_TYPE_F32 : GGML_TYPE_F16)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
        ggml_tensor* a = rel_pos_mhsa(c.ctx(), x, pos, w, o, nullptr, nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        ggml_build_forward_expand(c.graph(), a);
        int flash = 0, own = 0;
        for (int i = 0; i < ggml_graph_n_nodes(c.graph()); ++i) {
            const ggml_tensor* n = ggml_graph_node(c.graph(), i);
            if (n->op == GGML_OP_FLASH_ATTN_EXT) {
                ++flash;
                // The second source of ggml's flash node holds the keys.
                EXPECT_EQ(n->src[1]->type, GGML_TYPE_F16);
            }
            // The node itself, or the same writing the next product's columns.
            const std::string name = n->name;
            if (n->op == GGML_OP_CUSTOM && (name == "attention" || name == "attention as columns")) ++own;
        }
        // Exactly one attention of either kind must be in the graph, so the two counts are checked
        // apart.
        EXPECT_EQ(flash, r.own_attention ? 0 : 1)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
        EXPECT_EQ(own, r.own_attention ? 1 : 0)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
    }
    // Weights whose data is not in host memory (a device's buffer) keep F16.
    Case c(12);
    ggml_tensor* k_w = c.rand("k_w", GGML_TYPE_F16, {kD, kD}, 0.1f);
    // Clearing the pointer makes the weight look like one in device memory. The arena still owns
    // the bytes, so nothing is lost.
    k_w->data = nullptr;
    EXPECT_EQ(auto_flash_kv_type(k_w), GGML_TYPE_F16);
}

// The CPU's buffers keep F32 keys and values for the CPU's own attention; a
// device's host buffer (pinned memory the CPU can read, attention run on the
// device) keeps F16 like the device's own memory.
TEST(ConformerFlash, OnlyTheCpuDevicesBuffersCountAsTheCpus) {
    transcribe_test::ScopedEnv env("TRANSCRIBE_CPU_KERNELS", nullptr);
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable) {
        GTEST_SKIP() << "this CPU runs the portable kernels, which take F16 from any buffer";
    }
    Case c(13);
    // One tensor serves all the rows: its data stays in the case's arena and only its buffer
    // pointer changes, so the answer can differ only through the buffer.
    ggml_tensor* k_w = c.rand("k_w", GGML_TYPE_F16, {kD, kD}, 0.1f);
    const std::shared_ptr<transcribe::HostPool> pool = transcribe::HostPool::create();
    // 64 bytes are enough, since the weight is never placed in the buffer and only the buffer's
    // kind matters.
    ggml_backend_buffer_t cpu_buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    ggml_backend_buffer_t pool_buffer = ggml_backend_buft_alloc_buffer(pool->type(), 64);
    transcribe_test::DeviceHostBuffer pinned;
    // The pinned buffer also reports itself as host memory, so that property alone cannot tell it
    // from the CPU's own. The last row depends on this.
    ASSERT_TRUE(ggml_backend_buffer_is_host(pinned.buffer()));
    const struct {
        const char* label;
        ggml_backend_buffer_t buffer;
        ggml_type kv;
    } rows[] = {
        {"the CPU's buffer", cpu_buffer, GGML_TYPE_F32},
        {"the host pool's buffer", pool_buffer, GGML_TYPE_F32},
        {"a GPU's host buffer", pinned.buffer(), GGML_TYPE_F16},
    };
    for (const auto& r : rows) {
        ASSERT_NE(r.buffer, nullptr) << r.label;
        k_w->buffer = r.buffer;
        EXPECT_EQ(auto_flash_kv_type(k_w), r.kv) << r.label;
    }
    // Detached first, so the tensor does not point at a buffer that has been freed.
    k_w->buffer = nullptr;
    ggml_backend_buffer_free(pool_buffer);
    ggml_backend_buffer_free(cpu_buffer);
}

// Subsampling: channels 8, 80 mel bands, output width 64.
struct PreEncodeSetup {
    const char* label;
    int batch;
    int t;
    bool causal;
    bool direct_dw;
    bool masks;
    // Three halvings of the frames. With symmetric padding 100 goes to 50, 25 and 13. The causal
    // form pads one more and gives n/2 + 1, rounded down: 100 goes to 51, 26 and 14, and 37 to 19,
    // 10 and 6.
    int expect_t;
    bool front;  // the first layer and the next depthwise one in one node
};

TEST(ConformerPreEncode, AgreesWithReferenceAndCountsFrames) {
    const std::vector<PreEncodeSetup> setups = {
        {"symmetric, im2col", 1, 100, false, false, false, 13, false},
        {"symmetric, direct depthwise, batch of 2 with masks", 2, 100, false, true, true, 13, false},
        {"symmetric, direct depthwise, batch of 2", 2, 100, false, true, false, 13, true},
        {"causal, im2col", 1, 100, true, false, false, 14, false},
        {"causal, direct depthwise, masks", 2, 37, true, true, true, 6, false},
    };
    // 32 channels: enough for the blocked product, which takes the pointwise
    // convolutions of a single image straight from its pixels (batches of two
    // go through patches).
    constexpr int64_t kC = 32, kMels = 80;
    std::vector<std::unique_ptr<Case>> cases;
    std::vector<ggml_tensor*> outs;
    std::vector<std::string> files;
    for (size_t i = 0; i < setups.size(); ++i) {
        const PreEncodeSetup& s = setups[i];
        cases.push_back(std::make_unique<Case>(99u + static_cast<uint32_t>(i)));
        Case& c = *cases.back();
        const int64_t f3 = s.causal ? 11 : 10;  // 80 -> 40 -> 20 -> 10, or 41 -> 21 -> 11
        PreEncodeWeights w;
        w.conv0_w = c.rand("conv0_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv0_b = c.rand("conv0_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv2_w = c.rand("conv2_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv2_b = c.rand("conv2_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv3_w = c.rand("conv3_w", GGML_TYPE_F32, {1, 1, kC, kC}, 0.3f);
        w.conv3_b = c.rand("conv3_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv5_w = c.rand("conv5_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv5_b = c.rand("conv5_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv6_w = c.rand("conv6_w", GGML_TYPE_F32, {1, 1, kC, kC}, 0.3f);
        w.conv6_b = c.rand("conv6_b", GGML_TYPE_F32, {kC}, 0.1f);
        // The remaining bands and the channels are flattened into one row: 32 · 10 = 320 values,
        // or 32 · 11 = 352 in the causal form.
        w.out_w = c.rand("out_w", GGML_TYPE_F32, {kC * f3, kD}, 0.05f);
        w.out_b = c.rand("out_b", GGML_TYPE_F32, {kD}, 0.1f);
        ggml_tensor* mel = c.rand("mel", GGML_TYPE_F32, {s.t, kMels, 1, s.batch}, 1.0f);
        // Direct pointwise is always on here; the third flag picks the direct depthwise route and
        // the fourth the causal padding.
        ConvFlags flags{
            {1, static_cast<uint8_t>(0), static_cast<uint8_t>(s.direct_dw), static_cast<uint8_t>(s.causal)}};
        // pre_encode makes the mask tensors and returns them through this struct, so their values
        // can only be set after the call. Where a row has no masks a null pointer is passed.
        PreEncodeMasks masks;
        ggml_tensor* out = pre_encode(c.ctx(), w, mel, flags, "enc.pre", "test", s.masks ? &masks : nullptr);
        ASSERT_NE(out, nullptr) << s.label;
        EXPECT_EQ(out->ne[0], kD) << s.label;
        EXPECT_EQ(out->ne[1], s.expect_t) << s.label;
        EXPECT_EQ(out->ne[2], s.batch) << s.label;
        EXPECT_STREQ(ggml_get_name(out), "enc.pre.out");
        // The front's node takes both layers' kernels; the portable kernels
        // keep the layers apart.
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(graph, out);
        const ggml_tensor* dw = ggml_graph_get_tensor(graph, "enc.pre.conv2");
        ASSERT_NE(dw, nullptr) << s.label;
        // In the joined form one node has the first layer's kernel and the depthwise one among its
        // sources. With the layers apart, the node reads its input from an earlier node.
        const bool front = dw->src[0] == w.conv0_w && dw->src[2] == w.conv2_w;
        EXPECT_EQ(front, s.front && transcribe::cpu_kernels() != transcribe::CpuKernels::portable) << s.label;
        if (s.masks) {
            // The last frames of the second utterance count as padding.
            for (auto [m, name] :
                 {std::pair{masks.s1, "mask_s1"}, {masks.s2, "mask_s2"}, {masks.s3, "mask_s3"}}) {
                ASSERT_NE(m, nullptr);
                EXPECT_TRUE(m->flags & GGML_TENSOR_FLAG_INPUT);
                std::vector<float> v(static_cast<size_t>(ggml_nelements(m)), 1.0f);
                const int64_t t_s = m->ne[1];
                // Clears the last third of the second utterance, whose frames start at index t_s.
                // With 50 frames that is 50 - 16 = 34 to 49.
                for (int64_t k = t_s - t_s / 3; k < t_s; ++k) v[static_cast<size_t>(t_s + k)] = 0.0f;
                // The values are needed twice: under a short name in the file for the reference,
                // and in the tensor that pre_encode made, which the graph reads.
                c.values(name, GGML_TYPE_F32, {1, t_s, 1, s.batch}, v);
                engine_test::fill_values(m, v);
            }
            EXPECT_STREQ(ggml_get_name(masks.s1), "pre_encode.valid_mask.s1");
            EXPECT_STREQ(ggml_get_name(masks.s3), "pre_encode.valid_mask.s3");
        }
        c.set("case", "pre_encode");
        c.set("causal", static_cast<int32_t>(s.causal));
        outs.push_back(out);
        files.push_back(engine_test::scratch_path("pre_encode_" + std::to_string(i) + ".gguf"));
        // Comes after the masks and settings, because the file holds only what has been shared by
        // then.
        c.write(files.back());
    }
    const auto refs = run_reference(files);
    for (size_t i = 0; i < setups.size(); ++i) {
        cases[i]->compute(outs[i]);
        expect_close(refs[i], "out", outs[i], 1e-3f, setups[i].label);
    }
}

// Four channels and 80 bands halved three times to 10 give 40 values per frame, while out_w takes
// 41. The call must return null and log both numbers, not build a product that cannot work.
TEST(ConformerPreEncode, FlattenedWidthMismatchIsNull) {
    Case c(5);
    PreEncodeWeights w;
    for (ggml_tensor** k : {&w.conv0_w, &w.conv2_w, &w.conv5_w})
        *k = c.rand("k", GGML_TYPE_F32, {3, 3, 1, 4}, 0.3f);
    w.conv3_w = c.rand("p3", GGML_TYPE_F32, {1, 1, 4, 4}, 0.3f);
    w.conv6_w = c.rand("p6", GGML_TYPE_F32, {1, 1, 4, 4}, 0.3f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {41, kD}, 0.1f);
    ggml_tensor* mel = c.rand("mel", GGML_TYPE_F32, {20, 80, 1, 1}, 1.0f);
    transcribe_test::LogCapture log;
    EXPECT_EQ(pre_encode(c.ctx(), w, mel, ConvFlags{}, nullptr, "canary", nullptr), nullptr);
    EXPECT_TRUE(log.has("canary encoder: pre_encode_in mismatch: F'*C=40 but out_w expects 41", 3))
        << log.joined();
    // Without a name for the model the message falls back to "conformer".
    EXPECT_EQ(pre_encode(c.ctx(), w, mel, ConvFlags{}, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("conformer encoder: pre_encode_in mismatch: F'*C=40 but out_w expects 41", 3));
}

TEST(ShawBlockAttention, AgreesWithReferenceWithPadding) {
    // Ten frames in blocks of 4 need 3 blocks, so 2 frames are padding. Inside a block the
    // distances run from -3 to 3, which makes 7 embeddings.
    constexpr int kBlock = 4, kBlocks = 3, kTEnc = 10, kB = 2, kDh = 16, kRel = 2 * kBlock - 1;
    constexpr int64_t kH = kHeads * kDh;
    Case c(31);
    granite_conformer::ShawAttnWeights w;
    w.norm_w = c.rand("norm_w", GGML_TYPE_F32, {kD}, 0.1f, 1.0f);
    w.norm_b = c.rand("norm_b", GGML_TYPE_F32, {kD}, 0.1f);
    w.q_w = c.rand("q_w", GGML_TYPE_F32, {kD, kH}, 0.125f);
    // Keys and values come from one matrix, so it has twice the output width.
    w.kv_w = c.rand("kv_w", GGML_TYPE_F32, {kD, 2 * kH}, 0.125f);
    w.rel_emb = c.rand("rel_emb", GGML_TYPE_F32, {kDh, kRel}, 0.5f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {kH, kD}, 0.125f);
    w.out_b = c.rand("out_b", GGML_TYPE_F32, {kD}, 0.1f);
    std::vector<float> idx;
    // Maps each pair of query i and key j to its embedding. Adding 3 makes the distance an index
    // from 0 (i = 0, j = 3) to 6 (i = 3, j = 0).
    for (int i = 0; i < kBlock; ++i)
        for (int j = 0; j < kBlock; ++j) idx.push_back(static_cast<float>(i - j + kBlock - 1));
    ggml_tensor* rel_idx = c.values("rel_idx", GGML_TYPE_I32, {kBlock * kBlock}, idx);
    // Padded keys of the last block are masked out.
    std::vector<float> mask(static_cast<size_t>(kBlock * kBlock * kBlocks * kB), 0.0f);
    // n runs over the blocks of both utterances, 0 to 5, and the last block of each is 2 and 5.
    // There the keys from 10 - 4 · 2 = 2 on are padding, so columns 2 and 3 close for all queries.
    // Columns 0 and 1 stay open, so no row is closed completely.
    for (int n = 0; n < kBlocks * kB; ++n)
        if (n % kBlocks == kBlocks - 1)
            for (int i = 0; i < kBlock; ++i)
                for (int j = kTEnc - kBlock * (kBlocks - 1); j < kBlock; ++j)
                    mask[static_cast<size_t>((n * kBlock + i) * kBlock + j)] = -INFINITY;
    ggml_tensor* block_mask = c.values("block_mask", GGML_TYPE_F32, {kBlock, kBlock, kBlocks * kB}, mask);
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, kTEnc, kB}, 1.0f);
    // Made with output() to keep it out of the reference's file, then set to zero because output()
    // fills with NaN.
    ggml_tensor* zero = c.output("zero_pad", {kD, kBlock * kBlocks - kTEnc, kB});
    engine_test::fill_values(zero, std::vector<float>(static_cast<size_t>(ggml_nelements(zero)), 0.0f));

    transcribe_test::LogCapture log;
    // The blocks cover 12 frames and the input has 10, so the padding tensor is required and
    // leaving it out must give null and a message.
    EXPECT_EQ(granite_conformer::shaw_block_attn(c.ctx(), x, nullptr, rel_idx, block_mask, w, kHeads, kDh,
                                                 1e-5f, kBlock, kBlocks, kTEnc),
              nullptr);
    EXPECT_TRUE(log.has("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc", 3));

    ggml_tensor* out = granite_conformer::shaw_block_attn(c.ctx(), x, zero, rel_idx, block_mask, w, kHeads,
                                                          kDh, 1e-5f, kBlock, kBlocks, kTEnc);
    ASSERT_NE(out, nullptr);
    // The 2 padding frames are cut off again at the end.
    EXPECT_EQ(out->ne[1], kTEnc);
    c.set("case", "shaw");
    c.set("n_heads", kHeads);
    c.set("d_head", kDh);
    c.set("block", kBlock);
    c.set("n_blocks", kBlocks);
    c.set("eps", 1e-5f);
    const std::string file = engine_test::scratch_path("shaw.gguf");
    c.write(file);
    const auto refs = run_reference({file});
    c.compute(out);
    expect_close(refs[0], "out", out, 1e-3f, "shaw");
}

// Sets or clears environment variables for one scope.
class EnvGuard {
public:
    // Keeps the pointers to the names, not copies, so the names must outlive the guard; the
    // callers pass string literals. A null value means that the variable is removed.
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [k, v] : vars) {
            names_.push_back(k);
            if (v != nullptr)
                setenv(k, v, 1);
            else
                unsetenv(k);
        }
    }
    ~EnvGuard() {
        // Each name is unset at the end, also one that had a value before the guard. Code after
        // the scope sees none of them.
        for (const char* k : names_) unsetenv(k);
    }

private:
    std::vector<const char*> names_;
};

TEST(ConvSwitches, DirectPointwiseAndDirectChoice) {
    struct Row {
        const char* on;
        const char* off;
        const char* backend;
        bool pointwise;
    };
    // Without switches the backend decides: Vulkan does not take the direct route, while CPU,
    // Metal and a null name do. A "1" in the first variable wins even against a "1" in the second,
    // and in these rows "0" or an empty string leaves the default in place.
    const Row rows[] = {
        {nullptr, nullptr, "CPU", true},
        {nullptr, nullptr, "Metal", true},
        {nullptr, nullptr, "Vulkan0", false},
        {nullptr, nullptr, nullptr, true},
        {nullptr, "1", "CPU", false},
        {"1", "1", "Vulkan0", true},
        {"0", nullptr, "Vulkan0", false},
        {nullptr, "0", "CPU", true},
        {"", "", "CPU", true},
    };
    for (const Row& r : rows) {
        // Lives for one pass of the loop, so no setting carries over to the next row.
        EnvGuard env{{"TRANSCRIBE_CONV_DIRECT_PW", r.on}, {"TRANSCRIBE_CONV_NO_DIRECT_PW", r.off}};
        EXPECT_EQ(transcribe::use_direct_pointwise_conv(r.backend), r.pointwise)
            << (r.on ? r.on : "-") << " " << (r.off ? r.off : "-") << " " << (r.backend ? r.backend : "null");
    }

    struct Choice {
        const char* on;
        const char* off;
        bool def;
        bool expect;
    };
    // The same precedence with the default handed in by the caller: a "1" for on beats a "1" for
    // off, and "0" leaves def as it is.
    const Choice choices[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {nullptr, "1", true, false},
        {"1", "1", false, true},        {"0", nullptr, false, false},     {nullptr, "0", true, true},
    };
    for (const Choice& ch : choices) {
        EnvGuard env{{"TRANSCRIBE_CONV_DIRECT_DW", ch.on}, {"TRANSCRIBE_CONV_NO_DIRECT_DW", ch.off}};
        EXPECT_EQ(transcribe::conv_direct_choice("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                 ch.def),
                  ch.expect);
    }
}

// The convolution helpers against direct loops: stride, padding, dilation.
TEST(ConvHelpers, ConvolutionsMatchDirectLoops) {
    Case c(3);
    constexpr int64_t kT = 11, kIc = 3, kOc = 5, kK = 3;
    for (int64_t n : {1, 2}) {
        ggml_tensor* k = c.rand("k", GGML_TYPE_F32, {kK, kIc, kOc}, 0.5f);
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kT, kIc, n}, 1.0f);
        // Stride 2, padding 1, dilation 2.
        ggml_tensor* y = transcribe::conv1d_im2col(c.ctx(), k, x, 2, 1, 2);
        ggml_tensor* kd = c.rand("kd", GGML_TYPE_F32, {kK, 1, kIc}, 0.5f);
        // Stride 2, padding 2, dilation 1, with one kernel for each of the 3 channels.
        ggml_tensor* yd = transcribe::conv1d_depthwise(c.ctx(), kd, x, 2, 2, 1);
        c.compute(y);
        // The graph already holds y, so this run computes y again with the same result.
        c.compute(yd);
        const auto kv = engine_test::tensor_values(k), xv = engine_test::tensor_values(x);
        const auto kdv = engine_test::tensor_values(kd);
        // A kernel of 3 with dilation 2 spans 5 frames: (11 + 2 - 4 - 1) / 2 + 1 = 5 outputs.
        const int64_t t_out = (kT + 2 - 2 * (kK - 1) - 1) / 2 + 1;
        ASSERT_EQ(y->ne[0], t_out);
        ASSERT_EQ(y->ne[1], kOc);
        ASSERT_EQ(y->ne[2], n);
        const auto yv = engine_test::tensor_values(y);
        // Reads the input with zeros outside its 11 frames, which stands for the padding in both
        // loops below.
        auto xat = [&](int64_t b, int64_t ic, int64_t ti) {
            return (ti < 0 || ti >= kT) ? 0.0f : xv[static_cast<size_t>((b * kIc + ic) * kT + ti)];
        };
        for (int64_t b = 0; b < n; ++b)
            for (int64_t oc = 0; oc < kOc; ++oc)
                for (int64_t to = 0; to < t_out; ++to) {
                    // Output to starts at frame 2 · to - 1 and steps by the dilation: output 0
                    // reads frames -1, 1 and 3, and output 4 reads 7, 9 and 11, where -1 and 11
                    // are padding. The kernel is not reversed.
                    float acc = 0.0f;
                    for (int64_t ic = 0; ic < kIc; ++ic)
                        for (int64_t kk = 0; kk < kK; ++kk)
                            acc += kv[static_cast<size_t>((oc * kIc + ic) * kK + kk)] *
                                   xat(b, ic, to * 2 - 1 + kk * 2);
                    EXPECT_NEAR(yv[static_cast<size_t>((b * kOc + oc) * t_out + to)], acc, 1e-4f);
                }
        // Without dilation the kernel spans 3 frames: (11 + 4 - 3) / 2 + 1 = 7 outputs.
        const int64_t td = (kT + 4 - kK) / 2 + 1;
        ASSERT_EQ(yd->ne[0], td);
        const auto ydv = engine_test::tensor_values(yd);
        for (int64_t b = 0; b < n; ++b)
            for (int64_t ch = 0; ch < kIc; ++ch)
                for (int64_t to = 0; to < td; ++to) {
                    // Each channel sums only its own input. Output 0 reads frames -2, -1 and 0,
                    // and output 6 reads 10, 11 and 12, so both ends reach two frames into the
                    // padding.
                    float acc = 0.0f;
                    for (int64_t kk = 0; kk < kK; ++kk)
                        acc += kdv[static_cast<size_t>(ch * kK + kk)] * xat(b, ch, to * 2 - 2 + kk);
                    EXPECT_NEAR(ydv[static_cast<size_t>((b * kIc + ch) * td + to)], acc, 1e-4f);
                }
    }
}

}  // namespace
