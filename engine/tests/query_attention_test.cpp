// Attention of one query row (a decoder step) against the numpy reference
// (engine/tests/reference/attention_ref.py), computed bit for bit the same on
// any thread count and by the plain and the vector loops, storing the step's
// own key and value as ggml's set_rows would, and the shapes it leaves to
// ggml's flash node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace {

using transcribe::flash_attention;

enum class Mask { none, shared, per_head, tail, per_head_tail };

struct Case {
    const char* name;
    int d, dv, n_k, heads, kv_heads;
    ggml_type kv_type;
    Mask mask;
    bool strided;  // keys and values read through a view with heads interleaved, as a cache holds them
};

// Key counts below, on and across the node's blocks and ggml's split
// threshold (512), grouped heads, half-precision caches, masks shared or per
// head with a head masked out entirely, a mask that hides only the last keys
// (whole blocks keep every key, one block some), values narrower than keys,
// grouped heads over such a mask, a per-head mask that keeps whole blocks for
// one head and not for the other, and widths that leave the vector loops a
// remainder.
const Case kCases[] = {
    {"cross", 64, 64, 1500, 8, 8, GGML_TYPE_F16, Mask::none, true},
    {"self_short", 64, 64, 5, 6, 6, GGML_TYPE_F16, Mask::shared, true},
    {"grouped", 128, 128, 700, 16, 8, GGML_TYPE_F32, Mask::shared, false},
    {"block_edge", 32, 32, 256, 4, 4, GGML_TYPE_F32, Mask::none, false},
    {"masked_heads", 48, 48, 530, 4, 2, GGML_TYPE_F16, Mask::per_head, false},
    {"value_width", 64, 40, 129, 3, 3, GGML_TYPE_F32, Mask::none, true},
    {"tail_masked", 64, 64, 300, 8, 8, GGML_TYPE_F16, Mask::tail, true},
    {"odd_widths", 24, 13, 200, 4, 2, GGML_TYPE_F16, Mask::shared, false},
    {"grouped_tail", 128, 128, 700, 16, 8, GGML_TYPE_F32, Mask::tail, false},
    {"heads_tail", 64, 64, 600, 4, 2, GGML_TYPE_F16, Mask::per_head_tail, true},
};

constexpr float kInf = std::numeric_limits<float>::infinity();

float max_abs(const std::vector<float>& v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

struct Inputs {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr;
    float scale = 0.0f;
};

ggml_tensor* kv_tensor(engine_test::MirroredTensors& m, const std::string& name, int64_t width,
                       const Case& c) {
    ggml_tensor* t = ggml_new_tensor_4d(m.ctx(), c.kv_type, width, c.n_k, c.kv_heads, 1);
    ggml_set_name(t, name.c_str());
    engine_test::fill_normal(t, m.rng(), 1.0f);
    m.mirror(t);
    return t;
}

// A view of t's values stored as a cache stores them: the heads of one
// position side by side.
ggml_tensor* as_cache_view(ggml_context* ctx, ggml_tensor* t) {
    ggml_tensor* stored = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [D, H, n_k]
    return ggml_permute(ctx, stored, 0, 2, 1, 3);                            // [D, n_k, H], strided
}

// An F16 mask wider than the keys, with scattered -inf (or -inf on the last
// 70 keys alone); on a per-head mask the second head sees no key at all, and
// on a per-head tail mask the even heads lose only the last 70 keys and the
// odd ones scattered keys.
ggml_tensor* make_mask(engine_test::MirroredTensors& m, const Case& c, const std::string& name) {
    const bool per_head = c.mask == Mask::per_head || c.mask == Mask::per_head_tail;
    const int64_t heads = per_head ? c.heads : 1;
    ggml_tensor* t = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F16, c.n_k + 5, 1, heads, 1);
    ggml_set_name(t, name.c_str());
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < values.size(); ++i) {
        const int64_t head = static_cast<int64_t>(i) / (c.n_k + 5);
        const auto key = static_cast<int64_t>(i) % (c.n_k + 5);
        const bool tail = c.mask == Mask::tail || (c.mask == Mask::per_head_tail && head % 2 == 0);
        const bool masked = tail ? key >= c.n_k - 70 : i % 7 == 3 || (c.mask == Mask::per_head && head == 1);
        values[i] = masked ? -kInf : dist(m.rng());
    }
    engine_test::fill_values(t, values);
    m.mirror(t);
    return t;
}

// `pool` makes the helper pool current for a one-thread run, whose node is
// then cut into the pool's parts.
std::vector<float> compute(ggml_context* ctx, ggml_cgraph* g, ggml_tensor* out, int threads,
                           transcribe::WorkPool* pool = nullptr) {
    // Every value must be written again: stale ones would hide skipped work.
    auto* o = static_cast<float*>(out->data);
    std::fill(o, o + ggml_nelements(out), std::numeric_limits<float>::quiet_NaN());
    // So must the blocks' results the merge reads: stale ones would hide a
    // block left uncomputed.
    for (ggml_tensor* src : out->src) {
        if (src == nullptr || std::strcmp(src->name, "query_attention.blocks") != 0) continue;
        auto* p = static_cast<float*>(src->data);
        std::fill(p, p + ggml_nelements(src), std::numeric_limits<float>::quiet_NaN());
    }
    transcribe::WorkPoolScope scope(pool);
    engine_test::compute_on_cpu(ctx, g, threads);
    return engine_test::tensor_values(out);
}

TEST(QueryAttention, MatchesTheReferenceAndGivesTheSameBitsOnEveryThreadCount) {
    engine_test::MirroredTensors m(5, size_t{256} << 20);
    // Pools of four, eight and twelve threads: each pool thread runs several
    // of the node's calls and claims its items from its own share first, two
    // threads of the twelve starting on each of the first four shares.
    transcribe::WorkPool pool(3), wide(7), wider(11);
    std::map<std::string, Inputs> inputs;
    std::string names;
    for (const Case& c : kCases) {
        const std::string n = c.name;
        Inputs& in = inputs[n];
        in.q = m.random(n + ".q", {c.d, 1, c.heads, 1}, 1.0f);
        in.k = kv_tensor(m, n + ".k", c.d, c);
        in.v = kv_tensor(m, n + ".v", c.dv, c);
        if (c.mask != Mask::none) in.mask = make_mask(m, c, n + ".mask");
        in.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        gguf_set_val_f32(m.gguf(), (n + ".scale").c_str(), in.scale);
        names += (names.empty() ? "" : ",") + n;
    }
    gguf_set_val_str(m.gguf(), "cases", names.c_str());
    const auto ref = m.run_reference("engine/tests/reference/attention_ref.py", "query_attention");

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Inputs& in = inputs[c.name];
        const auto it = ref.find(std::string(c.name) + ".out");
        ASSERT_NE(it, ref.end());
        const std::vector<float>& want = it->second.data;
        ASSERT_EQ(want.size(), static_cast<size_t>(c.dv) * c.heads);

        ggml_tensor* k = c.strided ? as_cache_view(m.ctx(), in.k) : in.k;
        ggml_tensor* v = c.strided ? as_cache_view(m.ctx(), in.v) : in.v;
        ggml_tensor* out = flash_attention(m.ctx(), in.q, k, v, in.mask, in.scale);
        EXPECT_EQ(out->op, GGML_OP_CUSTOM);
        ASSERT_EQ(out->ne[0], c.dv);
        ASSERT_EQ(out->ne[1], c.heads);
        ASSERT_EQ(out->ne[2], 1);
        ggml_cgraph* g = ggml_new_graph(m.ctx());
        ggml_build_forward_expand(g, out);

        const std::vector<float> one = compute(m.ctx(), g, out, 1);
        EXPECT_LE(engine_test::max_abs_diff(one, want), 2e-5f * max_abs(want));
        if (c.mask == Mask::per_head) {
            // The head that sees no key gives zeros, as ggml's node does.
            for (int d = 0; d < c.dv; ++d) EXPECT_EQ(one[static_cast<size_t>(c.dv + d)], 0.0f);
        }
        for (int threads = 2; threads <= 8; ++threads)
            EXPECT_EQ(engine_test::max_abs_diff(compute(m.ctx(), g, out, threads), one), 0.0f)
                << threads << " threads";
        // On the helper pool, twice: its parts, not ggml's threads, deal out
        // the blocks, and start afresh each computation.
        for (transcribe::WorkPool* p : {&pool, &wide, &wider})
            for (int run = 0; run < 2; ++run)
                EXPECT_EQ(engine_test::max_abs_diff(compute(m.ctx(), g, out, 1, p), one), 0.0f)
                    << "pool of " << p->threads();

        // The vector loops give the plain loops' bits, so a processor
        // without them decodes the same tokens.
        ggml_tensor* plain =
            flash_attention(m.ctx(), in.q, k, v, in.mask, in.scale, transcribe::AttentionKernel::portable);
        ggml_cgraph* gp = ggml_new_graph(m.ctx());
        ggml_build_forward_expand(gp, plain);
        EXPECT_EQ(engine_test::max_abs_diff(compute(m.ctx(), gp, plain, 3), one), 0.0f) << "plain loops";
    }
}

// A step's attention over its cache that stores the step's own key and value
// first: the same bits as ggml's set_rows then the attention, and the same
// cache after, for rows in the first, a middle and the last block (and one
// past the keys, which stores nothing), on any thread count.
TEST(QueryAttention, StoresTheStepsRowsAsSetRowsWouldBeforeReadingThem) {
    constexpr int64_t kHead = 64, kHeads = 8, kPositions = 200;
    transcribe::WorkPool pool(3);
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const int64_t row : {0, 70, 199, 200}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ", row " + std::to_string(row));
            engine_test::HostContext host(size_t{32} << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(static_cast<uint32_t>(row) + 3 * type);
            // Two caches of the same values, one for each way; each a view
            // of its first `kPositions` rows of heads side by side.
            ggml_tensor* caches[2][2];
            ggml_tensor* first_k = ggml_new_tensor_2d(ctx, type, kHead * kHeads, kPositions + 8);
            ggml_tensor* first_v = ggml_new_tensor_2d(ctx, type, kHead * kHeads, kPositions + 8);
            engine_test::fill_normal(first_k, rng, 1.0f);
            engine_test::fill_normal(first_v, rng, 1.0f);
            for (auto& c : caches) {
                c[0] = ggml_dup_tensor(ctx, first_k);
                c[1] = ggml_dup_tensor(ctx, first_v);
                std::memcpy(c[0]->data, first_k->data, ggml_nbytes(first_k));
                std::memcpy(c[1]->data, first_v->data, ggml_nbytes(first_v));
            }
            auto heads_of = [&](ggml_tensor* cache) {
                return ggml_view_3d(ctx, cache, kHead, kPositions, kHeads, cache->nb[1], kHead * cache->nb[0],
                                    0);
            };
            ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHead, 1, kHeads);
            ggml_tensor* k_row = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHead * kHeads);
            ggml_tensor* v_row = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHead * kHeads);
            for (ggml_tensor* t : {q, k_row, v_row}) engine_test::fill_normal(t, rng, 1.0f);
            ggml_tensor* at = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
            std::memcpy(at->data, &row, sizeof row);
            // Every key up to the row and a few past it in.
            ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kPositions, 1);
            for (int64_t j = 0; j < kPositions; ++j)
                static_cast<ggml_fp16_t*>(mask->data)[j] = ggml_fp32_to_fp16(j <= row + 3 ? 0.0f : -kInf);

            ggml_cgraph* apart = ggml_new_graph(ctx);
            if (row < kPositions) {
                ggml_tensor* kr =
                    ggml_view_2d(ctx, caches[0][0], kHead * kHeads, kPositions, caches[0][0]->nb[1], 0);
                ggml_tensor* vr =
                    ggml_view_2d(ctx, caches[0][1], kHead * kHeads, kPositions, caches[0][1]->nb[1], 0);
                ggml_build_forward_expand(apart, ggml_set_rows(ctx, kr, k_row, at));
                ggml_build_forward_expand(apart, ggml_set_rows(ctx, vr, v_row, at));
            }
            ggml_tensor* want =
                flash_attention(ctx, q, heads_of(caches[0][0]), heads_of(caches[0][1]), mask, 0.125f);
            ggml_build_forward_expand(apart, want);
            const std::vector<float> expected = compute(ctx, apart, want, 3);
            const std::vector<float> k_after = engine_test::tensor_values(caches[0][0]);
            const std::vector<float> v_after = engine_test::tensor_values(caches[0][1]);

            for (const auto kernel :
                 {transcribe::AttentionKernel::best, transcribe::AttentionKernel::portable}) {
                ggml_tensor* got = transcribe::flash_attention_storing(ctx, q, heads_of(caches[1][0]),
                                                                       heads_of(caches[1][1]), mask, 0.125f,
                                                                       k_row, v_row, at, kernel);
                ASSERT_NE(got, nullptr);
                ggml_cgraph* g = ggml_new_graph(ctx);
                ggml_build_forward_expand(g, got);
                // 0: one ggml thread with the helper pool.
                for (const int threads : {1, 3, 8, 0}) {
                    // Each run from the cache as it was, so that a row the
                    // node failed to store shows.
                    std::memcpy(caches[1][0]->data, first_k->data, ggml_nbytes(first_k));
                    std::memcpy(caches[1][1]->data, first_v->data, ggml_nbytes(first_v));
                    EXPECT_EQ(compute(ctx, g, got, std::max(threads, 1), threads == 0 ? &pool : nullptr),
                              expected)
                        << threads << " threads";
                    EXPECT_EQ(engine_test::tensor_values(caches[1][0]), k_after) << threads << " threads";
                    EXPECT_EQ(engine_test::tensor_values(caches[1][1]), v_after) << threads << " threads";
                }
            }
        }
    }
}

// It stores only rows of the cache's width into a position, and leaves to the
// caller what flash_attention gives ggml's node.
TEST(QueryAttention, StoresOnlyWhatFitsTheCache) {
    engine_test::HostContext host(size_t{4} << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 4);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 100, 4);
    ggml_tensor* row = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256);
    ggml_tensor* at = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
    EXPECT_NE(transcribe::flash_attention_storing(ctx, q, k, k, nullptr, 0.125f, row, row, at), nullptr);
    EXPECT_EQ(transcribe::flash_attention_storing(ctx, q, k, k, nullptr, 0.125f,
                                                  ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 255), row, at),
              nullptr)
        << "a row of another width";
    EXPECT_EQ(transcribe::flash_attention_storing(ctx, q, k, k, nullptr, 0.125f, row, row,
                                                  ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1)),
              nullptr)
        << "an I32 position";
    EXPECT_EQ(transcribe::flash_attention_storing(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 2, 4), k, k,
                                                  nullptr, 0.125f, row, row, at),
              nullptr)
        << "two query rows";
    // A cache in a device's own memory: the CPU node cannot store into it in place.
    transcribe_test::DeviceHostBuffer device(false);
    ASSERT_FALSE(ggml_backend_buffer_is_host(device.buffer()));
    k->buffer = device.buffer();
    EXPECT_EQ(transcribe::flash_attention_storing(ctx, q, k, k, nullptr, 0.125f, row, row, at), nullptr)
        << "a cache in a device's memory";
    EXPECT_EQ(
        transcribe::flash_attention_storing(ctx, q, ggml_view_3d(ctx, k, 64, 50, 4, k->nb[1], k->nb[2], 0), k,
                                            nullptr, 0.125f, row, row, at),
        nullptr)
        << "a view of a cache in a device's memory";
    k->buffer = nullptr;
}

// Several query rows, a batch, or keys of a quantised type keep ggml's node,
// whose rows do not depend on the thread count.
TEST(QueryAttention, OtherShapesAndTypesTakeGgmlsFlashNode) {
    engine_test::MirroredTensors m(9, size_t{16} << 20);
    struct Other {
        const char* name;
        int64_t n_q, batch;
        ggml_type kv_type;
    };
    const Other others[] = {
        {"two_rows", 2, 1, GGML_TYPE_F16},
        {"batch", 1, 2, GGML_TYPE_F16},
        {"quantised", 1, 1, GGML_TYPE_Q8_0},
    };
    for (const Other& o : others) {
        SCOPED_TRACE(o.name);
        ggml_tensor* q = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F32, 64, o.n_q, 4, o.batch);
        ggml_tensor* k = ggml_new_tensor_4d(m.ctx(), o.kv_type, 64, 600, 4, o.batch);
        ggml_tensor* v = ggml_new_tensor_4d(m.ctx(), o.kv_type, 64, 600, 4, o.batch);
        ggml_tensor* out = flash_attention(m.ctx(), q, k, v, nullptr, 0.125f);
        EXPECT_EQ(out->op, GGML_OP_FLASH_ATTN_EXT);
        EXPECT_EQ(ggml_flash_attn_ext_get_prec(out), GGML_PREC_F32);
    }
}

}  // namespace
