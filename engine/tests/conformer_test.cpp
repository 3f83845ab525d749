// The FastConformer block against an independent PyTorch reference
// (engine/tests/reference/conformer_ref.py) in every mode: soft-max and flash
// attention, windows and masks, the convolution's norms and paddings, and the
// input, key/value and convolution caches.
#include "engine/core/nn/conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/python_reference.h"
#include "support/conformer_fixture.h"

namespace {

using namespace transcribe::conformer;
using engine_test::Case;
using engine_test::expect_close;
using engine_test::kD;
using engine_test::kHeads;
using engine_test::kKernel;
using engine_test::random_layer;
using engine_test::run_reference;
using engine_test::test_layer_options;

// Which history the block is given. With kInput it gets a cache of earlier inputs and a
// destination for the updated one. With kKeyValue it gets key and value caches with their
// destinations, and still the input cache, but without a destination for it. In both cached modes
// the keys and values span cache_len + t frames.
enum class CacheMode { kNone, kInput, kKeyValue };

struct BlockSetup {
    const char* label;
    int batch = 1;
    int t = 7;
    bool flash = false;
    int32_t flash_kv_type = kFlashKvAuto;
    // Going by the setups' labels, the first flag picks the direct pointwise convolution over
    // im2col and the second does the same for the depthwise one. The last two stay 0 in each
    // setup.
    ConvFlags conv_flags{{1, 0, 0, 0}};
    int conv_norm = 0;
    // Both sides must be 0 or more for the window to size the positional table; -1 means full
    // attention.
    int left = -1, right = -1;  // attention window
    bool mask_mode = false;     // att_mask instead of the window
    bool att_bias = false;
    bool time_mask = false;
    int conv_left = -1, conv_right = -1;
    bool conv_cache = false;
    CacheMode cache = CacheMode::kNone;
    int cache_len = 0;
    bool pos_proj = false;
    ggml_type wtype = GGML_TYPE_F32;
    // Bounds the block output and the after_attn checkpoint only; the caches have fixed bounds in
    // the test.
    float tol = 1e-3f;
};

// What the test compares once the graph has run. The pointers own nothing: the tensors live in the
// Case's ggml context, so the Case must outlive this struct. A null cache destination means that
// setup has none and its comparison is skipped.
struct BuiltBlock {
    ggml_tensor* out = nullptr;
    ggml_tensor* after_attn = nullptr;
    std::vector<std::string> checkpoints;
    ggml_tensor* x_cache_dst = nullptr;
    ggml_tensor* k_cache_dst = nullptr;
    ggml_tensor* v_cache_dst = nullptr;
    ggml_tensor* conv_cache_dst = nullptr;
};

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
    o.graph = c.graph();

    const int64_t s_len = s.cache_len;
    const int64_t t_kv = s.cache == CacheMode::kNone ? t : t + s_len;
    // One positional row per relative offset, from t - 1 back to t - 1 ahead: 13 rows for t = 7.
    // With a cache the past side grows by its length, so t = 7 and cache_len = 5 give t_kv = 12
    // and 18 rows. A window needs left + right + 1 rows, 4 for 2/1. Mask mode keeps the full table
    // even when left and right are set.
    int64_t l = 2 * t - 1;
    if (s.cache != CacheMode::kNone) l = t + t_kv - 1;
    if (s.left >= 0 && s.right >= 0 && !s.mask_mode) l = s.left + s.right + 1;

    if (s.mask_mode) {
        o.att_mask_mode = 1;
        // An additive mask: 0 keeps a key, minus infinity removes it from the soft-max.
        std::vector<float> m(static_cast<size_t>(t_kv * t * b), 0.0f);
        // Adding bi gives each batch item its own pattern, so mixing up items would show: query 0
        // loses keys 1 and 4 in item 0 but 3 and 6 in item 1. The diagonal stays open, so no query
        // loses all its keys, which would turn its soft-max into NaN.
        for (int64_t bi = 0; bi < b; ++bi)
            for (int64_t i = 0; i < t; ++i)
                for (int64_t j = 0; j < t_kv; ++j)
                    if ((i + j + bi) % 3 == 1 && i != j)
                        m[static_cast<size_t>((bi * t + i) * t_kv + j)] = -INFINITY;
        o.att_mask = c.values("att_mask", GGML_TYPE_F32, {t_kv, t, 1, b}, m);
    }
    if (s.att_bias) o.att_bias = c.rand("att_bias", GGML_TYPE_F32, {t_kv, t, 1, b}, 0.5f);
    if (s.time_mask) {
        std::vector<float> m(static_cast<size_t>(t * b), 1.0f);
        // The last two entries belong to the last batch item: with t = 7 and a batch of 2 they are
        // 12 and 13, its frames 5 and 6. Item 0 stays unmasked.
        m[static_cast<size_t>(t * b - 1)] = 0.0f;
        m[static_cast<size_t>(t * b - 2)] = 0.0f;
        o.conv_time_mask = c.values("conv_time_mask", GGML_TYPE_F32, {t, 1, b}, m);
    }
    if (s.conv_cache) {
        // Time is the innermost extent here, unlike the other caches, which put d first. The
        // length is conv_left, so a setup with conv_cache must also set conv_left.
        o.conv_cache = c.rand("conv_cache", GGML_TYPE_F32, {s.conv_left, d, b}, 0.5f);
        built.conv_cache_dst = o.conv_cache_dst = c.output("conv_cache_dst", {s.conv_left, d, b});
    }
    if (s.cache != CacheMode::kNone) {
        o.x_cache = c.rand("x_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        built.x_cache_dst = o.x_cache_dst = c.output("x_cache_dst", {d, s_len, b});
    }
    if (s.cache == CacheMode::kKeyValue) {
        // Clears both pointers set just above, so the block gets no destination for the input
        // cache and the test skips that comparison.
        built.x_cache_dst = o.x_cache_dst = nullptr;
        o.k_cache = c.rand("k_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        o.v_cache = c.rand("v_cache", GGML_TYPE_F32, {d, s_len, b}, 1.0f);
        built.k_cache_dst = o.k_cache_dst = c.output("k_cache_dst", {d, s_len, b});
        built.v_cache_dst = o.v_cache_dst = c.output("v_cache_dst", {d, s_len, b});
    }

    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, b}, 1.0f);
    ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, l}, 1.0f);
    if (s.pos_proj) o.pos_proj = c.rand("pos_proj", GGML_TYPE_F32, {d, l}, 1.0f);

    // The settings the reference reads beside the tensors. The flash choice, its K/V type and the
    // convolution flags are not recorded: they select how the block computes, and the result must
    // agree with the same reference either way.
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

    struct Seen {
        BuiltBlock* built;
    } seen{&built};
    Observer obs;
    obs.user = &seen;
    // A lambda without captures, so its state travels through the user pointer. That points at a
    // local, so the observer must not be called after this function returns.
    obs.callback = [](void* user, const char* name, ggml_tensor* node) {
        auto* s2 = static_cast<Seen*>(user);
        s2->built->checkpoints.emplace_back(name);
        if (std::string(name) == "after_attn") s2->built->after_attn = node;
    };
    built.out = block(c.ctx(), x, pos, w, o, &obs);
    // The test reads this tensor after the run, so it is put in the graph explicitly; ggml does
    // not add a node twice.
    if (built.after_attn != nullptr) ggml_build_forward_expand(c.graph(), built.after_attn);
}

TEST(ConformerBlock, AgreesWithReferenceInEveryMode) {
    const std::vector<BlockSetup> setups = [] {
        std::vector<BlockSetup> v;
        BlockSetup s;
        s.label = "full, soft-max, batch norm, direct pointwise";
        v.push_back(s);
        // Resetting before each setup keeps one mode's options from leaking into the next.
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
        s.left = 0;
        s.right = 0;
        v.push_back(s);
        s = {};
        s.label = "window 9/3 wider than the input, flash";
        // 9 + 3 + 1 is 13 rows, as many as full attention has for t = 7, but they cover 9 frames
        // back to 3 ahead instead of 6 each way.
        s.left = 9;
        s.right = 3;
        s.flash = true;
        v.push_back(s);
        s = {};
        s.label = "mask mode, soft-max, batch of 2";
        s.batch = 2;
        s.mask_mode = true;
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
        s.conv_left = kKernel - 1;
        s.conv_right = 0;
        s.conv_cache = true;
        s.conv_flags = ConvFlags{{1, 1, 0, 0}};
        v.push_back(s);
        s = {};
        s.label = "input cache longer than the chunk, conv padded 6/2 without cache";
        s.t = 3;
        s.cache = CacheMode::kInput;
        s.cache_len = 6;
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

    // All cases stay alive through both loops, because the reference runs once over all the files
    // before any graph is computed.
    std::vector<std::unique_ptr<Case>> cases;
    std::vector<BuiltBlock> built(setups.size());
    std::vector<std::string> files;
    for (size_t i = 0; i < setups.size(); ++i) {
        // The seed follows the position in the list, so inserting a setup changes the random
        // values of those after it.
        cases.push_back(std::make_unique<Case>(1234u + static_cast<uint32_t>(i)));
        build_block(*cases[i], setups[i], built[i]);
        ASSERT_NE(built[i].out, nullptr) << setups[i].label;
        files.push_back(engine_test::scratch_path("block_" + std::to_string(i) + ".gguf"));
        cases[i]->write(files.back());
    }
    const auto refs = run_reference(files);
    // Stops the test here, since the loop below indexes refs by setup.
    ASSERT_EQ(refs.size(), setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        const BlockSetup& s = setups[i];
        cases[i]->compute(built[i].out);
        expect_close(refs[i], "out", built[i].out, s.tol, s.label);
        expect_close(refs[i], "after_attn", built[i].after_attn, s.tol, s.label);
        // These bounds ignore s.tol. The setups with the looser 3e-3 use no cache.
        if (built[i].x_cache_dst) expect_close(refs[i], "x_cache_dst", built[i].x_cache_dst, 1e-5f, s.label);
        if (built[i].k_cache_dst) expect_close(refs[i], "k_cache_dst", built[i].k_cache_dst, 1e-4f, s.label);
        if (built[i].v_cache_dst) expect_close(refs[i], "v_cache_dst", built[i].v_cache_dst, 1e-4f, s.label);
        if (built[i].conv_cache_dst)
            expect_close(refs[i], "conv_cache_dst", built[i].conv_cache_dst, 1e-4f, s.label);
        // Compares names and order, so a checkpoint that is missing, repeated or moved fails.
        EXPECT_EQ(built[i].checkpoints,
                  (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}))
            << s.label;
    }
}

}  // namespace
