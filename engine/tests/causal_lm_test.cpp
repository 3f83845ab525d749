// The causal language-model decoder blocks against an independent PyTorch
// reference (engine/tests/reference/causal_lm_ref.py) in all five forms, and
// the whole-decoder graphs built over them. The cache, the graphs' tables and
// the gate/up packing are checked in causal_lm_helpers_test.cpp.
#include "engine/core/nn/causal_lm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

using namespace transcribe::causal_lm;
using transcribe::KvCache;
using transcribe_test::LogCapture;

// The sizes are small but keep the shapes apart where it matters. Four query heads of 16 values
// make 64, while two key/value heads make 32, so each key/value head serves two query heads. Most
// tests use a cache of kCtx = 16 positions, which is longer than their prompts.
constexpr int kEmbd = 64;
constexpr int kHeads = 4;
constexpr int kKvHeads = 2;
constexpr int kHeadDim = 16;
constexpr int kFf = 96;
constexpr int kVocab = 32;
constexpr int kLayers = 2;
constexpr int kCtx = 16;

// A two-layer decoder with random weights and the input rows of its
// sequences, mirrored into a GGUF file for the reference.
class Decoder {
public:
    // Builds the weights, then the input rows, then the parameters, and puts the same numbers in
    // the GGUF file so that the reference computes with exactly what the blocks get. Each entry of
    // lengths makes one sequence.
    Decoder(uint32_t seed, bool qk_norm, const std::vector<int>& lengths)
        : m_(seed, 8u << 20), lengths_(lengths) {
        // A standard deviation of 1 / sqrt(64) = 0.125 keeps a product over 64 inputs at about the
        // size of its input, so the values neither vanish nor blow up through the layers.
        const float ws = 1.0f / std::sqrt(static_cast<float>(kEmbd));
        for (int i = 0; i < kLayers; ++i) {
            const std::string l = "l" + std::to_string(i) + ".";
            LayerWeights w;
            w.attn_norm = rand(l + "attn_norm", {kEmbd}, 0.1f, 1.0f);
            w.ffn_norm = rand(l + "ffn_norm", {kEmbd}, 0.1f, 1.0f);
            w.wq = rand(l + "wq", {kEmbd, kHeads * kHeadDim}, ws);
            w.wk = rand(l + "wk", {kEmbd, kKvHeads * kHeadDim}, ws);
            w.wv = rand(l + "wv", {kEmbd, kKvHeads * kHeadDim}, ws);
            w.wo = rand(l + "wo", {kHeads * kHeadDim, kEmbd}, ws);
            // Without these norms the two pointers stay as LayerWeights starts them, and the
            // blocks must do without the step.
            if (qk_norm) {
                w.q_norm = rand(l + "q_norm", {kHeadDim}, 0.1f, 1.0f);
                w.k_norm = rand(l + "k_norm", {kHeadDim}, 0.1f, 1.0f);
            }
            // Gate and up are one matrix of 2 * 96 = 192 rows, the packed form the blocks take.
            w.ffn_gate_up = rand(l + "gate_up", {kEmbd, 2 * kFf}, ws);
            w.ffn_down = rand(l + "down", {kFf, kEmbd}, 1.0f / std::sqrt(static_cast<float>(kFf)));
            layers_.push_back(w);
        }
        norm_ = rand("norm", {kEmbd}, 0.1f, 1.0f);
        head_ = rand("head", {kEmbd, kVocab}, ws);
        // The input rows are stored as tensors for the reference and also copied out as plain
        // values, from which the tests cut the rows they feed to each graph.
        for (size_t s = 0; s < lengths.size(); ++s) {
            ggml_tensor* x = rand("x." + std::to_string(s), {kEmbd, lengths[s]}, 1.0f);
            xs_.push_back(engine_test::tensor_values(x));
        }
        params_.n_head = kHeads;
        params_.n_head_kv = kKvHeads;
        params_.head_dim = kHeadDim;
        params_.rope_n_ctx_orig = 4096;
        params_.rms_eps = 1e-6f;
        params_.rope_freq_base = 10000.0f;
        // The script reads its geometry from these keys. Two of the values come from params_, so
        // the parameters have to be filled in before this point.
        gguf_set_val_i32(m_.gguf(), "n_layers", kLayers);
        gguf_set_val_i32(m_.gguf(), "n_head", kHeads);
        gguf_set_val_i32(m_.gguf(), "n_head_kv", kKvHeads);
        gguf_set_val_i32(m_.gguf(), "head_dim", kHeadDim);
        gguf_set_val_f32(m_.gguf(), "rms_eps", params_.rms_eps);
        gguf_set_val_f32(m_.gguf(), "rope_base", params_.rope_freq_base);
        gguf_set_val_i32(m_.gguf(), "n_seq", static_cast<int32_t>(lengths.size()));
    }

    // The reference logits of each sequence, [kVocab x length] token-major.
    std::vector<std::vector<float>> reference() const {
        // Runs the script over the mirrored file and picks its results by name, "logits.0" for the
        // first sequence and so on. Callers keep the result, as each call runs the script again.
        auto tensors = m_.run_reference("engine/tests/reference/causal_lm_ref.py", "causal");
        std::vector<std::vector<float>> logits;
        for (size_t s = 0; s < lengths_.size(); ++s)
            logits.push_back(tensors["logits." + std::to_string(s)].data);
        return logits;
    }

    const LayerWeights& layer(int i) const { return layers_[static_cast<size_t>(i)]; }
    const BlockParams& params() const { return params_; }
    // Rows first .. first + count - 1 of sequence s's input.
    std::vector<float> rows(size_t s, int first, int count) const {
        // There is no range check: first + count must not exceed the sequence's length. One row
        // from first = 5 is the values 320 to 383.
        const auto& x = xs_[s];
        return std::vector<float>(x.begin() + first * kEmbd, x.begin() + (first + count) * kEmbd);
    }
    ggml_tensor* norm() const { return norm_; }
    ggml_tensor* head() const { return head_; }

private:
    ggml_tensor* rand(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        return m_.random(name, ne, stddev, mean);
    }

    engine_test::MirroredTensors m_;
    std::vector<int> lengths_;
    std::vector<LayerWeights> layers_;
    ggml_tensor* norm_ = nullptr;
    ggml_tensor* head_ = nullptr;
    std::vector<std::vector<float>> xs_;
    BlockParams params_;
};

// One graph with its inputs in a context of its own.
class Graph {
public:
    // The context allocates tensor data too, so inputs can be written as soon as they are made.
    // Intermediate results take their space from the same mem_size, so it must grow with the
    // number of rows.
    explicit Graph(size_t mem_size = 4u << 20) {
        ggml_init_params p{};
        p.mem_size = mem_size;
        ctx_ = ggml_init(p);
        gf_ = ggml_new_graph_custom(ctx_, 1024, false);
    }
    ~Graph() { ggml_free(ctx_); }
    // The destructor frees the context, so a copy would free it twice.
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_cgraph* gf() const { return gf_; }

    ggml_tensor* f32(const std::vector<float>& v, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        engine_test::fill_values(t, v);
        return t;
    }
    // Positions are 32-bit, while the cache slots below are 64-bit. They often hold the same
    // numbers but go into the graph as two tensors.
    ggml_tensor* i32(const std::vector<int32_t>& v) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, static_cast<int64_t>(v.size()));
        std::memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
        return t;
    }
    ggml_tensor* i64(const std::vector<int64_t>& v, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_I64, static_cast<int>(ne.size()), ne.data());
        std::memcpy(t->data, v.data(), v.size() * sizeof(int64_t));
        return t;
    }
    // Takes values already in half precision, as mask_rows and prefill_mask make them.
    ggml_tensor* f16(const std::vector<ggml_fp16_t>& v, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F16, static_cast<int>(ne.size()), ne.data());
        std::memcpy(t->data, v.data(), v.size() * sizeof(ggml_fp16_t));
        return t;
    }
    // Final norm and head over hidden [kEmbd, n] -> logits, token-major.
    std::vector<float> logits(const Decoder& d, ggml_tensor* hidden, int threads = 2) {
        // Runs what follows the last block, then computes the whole graph. The cache writes the
        // blocks added are computed here as well, so a later graph sees this one's keys and values
        // only after this call.
        ggml_tensor* h = ggml_mul(ctx_, ggml_rms_norm(ctx_, hidden, d.params().rms_eps), d.norm());
        ggml_tensor* out = ggml_mul_mat(ctx_, d.head(), h);
        ggml_build_forward_expand(gf_, out);
        engine_test::compute_on_cpu(ctx_, gf_, threads);
        return engine_test::tensor_values(out);
    }

private:
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* gf_ = nullptr;
};

// A mask of `rows` rows of n_kv columns, row r open in columns 0 .. open[r].
std::vector<ggml_fp16_t> mask_rows(int n_kv, const std::vector<int>& open) {
    // All cells start closed and each row is then opened from the left. mask_rows(16, {5, 3})
    // opens six columns in row 0 and four in row 1. An entry of open must stay below n_kv, or the
    // row would run into the next.
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * open.size(), ggml_fp32_to_fp16(-INFINITY));
    for (size_t r = 0; r < open.size(); ++r) {
        for (int c = 0; c <= open[r]; ++c) m[r * n_kv + static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
    }
    return m;
}

// Cuts rows out of token-major logits, kVocab values to a row.
std::vector<float> slice(const std::vector<float>& logits, int first, int count) {
    return std::vector<float>(logits.begin() + first * kVocab, logits.begin() + (first + count) * kVocab);
}

std::vector<int32_t> iota(int first, int count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = first + i;
    return v;
}

// The parameter says whether queries and keys are normalised. The cache is a member because tests
// run several graphs over it in turn, each one reading what earlier ones stored.
class CausalBlocks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu_ = ggml_backend_cpu_init(); }
    void TearDown() override {
        // The cache's buffer came from the back end, so it goes first.
        kv_free(cache_);
        ggml_backend_free(cpu_);
    }
    // Gives the test an empty cache and drops the one before. A graph refers to the cache tensors
    // that exist when it is built, so call this before building a graph and not between building
    // and computing it.
    void init_cache(int32_t kv_type, int32_t n_seq = 1) {
        kv_free(cache_);
        ASSERT_TRUE(kv_init_batched(cache_, cpu_, kCtx, kKvHeads, kHeadDim, kLayers, n_seq, kv_type));
    }

    // The whole sequence (or the given rows) in one prefill graph.
    std::vector<float> prefill(const Decoder& d, int t, uint32_t flags,
                               const std::vector<float>* rows = nullptr) {
        // Long prompts need a larger context because results are kept in it: at 600 rows the mask
        // alone takes 600 x 600 x 2 = 720,000 bytes.
        Graph g(t > kCtx ? size_t{64} << 20 : size_t{4} << 20);
        ggml_tensor* x = g.f32(rows != nullptr ? *rows : d.rows(0, 0, t), {kEmbd, t});
        // Row i sees columns 0 to i. The mask is only t columns wide, as a prefill starts at
        // position 0 with no past.
        std::vector<int> open(static_cast<size_t>(t));
        for (int i = 0; i < t; ++i) open[static_cast<size_t>(i)] = i;
        ggml_tensor* mask = g.f16(mask_rows(t, open), {t, t});
        ggml_tensor* pos = g.i32(iota(0, t));
        for (int il = 0; il < kLayers; ++il) {
            // Only the last layer may drop all rows but the final one. An earlier layer must hand
            // on every row, because the next layer computes its keys and values from them, so just
            // the flash flag is passed to it.
            const uint32_t f = il == kLayers - 1 ? flags : (flags & kFlash);
            x = block_prefill(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, t, mask, pos,
                              prefill_flags(f, 0), 1);
            // A block that refuses its arguments returns null, and the empty result carries that
            // to the caller.
            if (x == nullptr) return {};
        }
        return g.logits(d, x);
    }

    // Positions first .. first + t - 1 through block_chunk (or block_step for
    // one token) over the whole cache width.
    std::vector<float> chunk(const Decoder& d, int first, int t, uint32_t flags) {
        // Continues a sequence whose first positions are already in the cache. The mask spans all
        // kCtx columns, so unused slots have to be closed. For three rows from position 3, the
        // first row is open in columns 0 to 3 and the last in 0 to 5.
        Graph g;
        ggml_tensor* x = g.f32(d.rows(0, first, t), {kEmbd, t});
        std::vector<ggml_fp16_t> m(static_cast<size_t>(kCtx) * t);
        EXPECT_TRUE(prefill_mask(m.data(), kCtx, t, first));
        ggml_tensor* mask = g.f16(m, {kCtx, t});
        ggml_tensor* pos = g.i32(iota(first, t));
        // Row i of the sequence is stored in slot i, so the positions serve as slots too once
        // widened to 64 bits.
        const std::vector<int32_t> positions = iota(first, t);
        const std::vector<int64_t> slots(positions.begin(), positions.end());
        ggml_tensor* idx = g.i64(slots, {t});
        for (int il = 0; il < kLayers; ++il) {
            // One row takes the step block, which has no row count among its arguments. The two
            // are expected to give the same logits for the same position.
            x = t == 1 ? block_step(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, kCtx, mask, pos,
                                    idx, flags)
                       : block_chunk(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, t, kCtx, mask,
                                     pos, idx, flags);
            if (x == nullptr) return {};
        }
        return g.logits(d, x);
    }

    // Chunks run in order, since each one attends to the keys of those before. Seven rows in
    // chunks of three run as 3, 3 and 1, so the last one goes through block_step.
    std::vector<float> in_chunks(const Decoder& d, int total, int size, uint32_t flags) {
        std::vector<float> all;
        for (int first = 0; first < total; first += size) {
            const std::vector<float> part = chunk(d, first, std::min(size, total - first), flags);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    ggml_backend_t cpu_ = nullptr;
    KvCache cache_;
};

// Runs the same seven rows as one prefill, as single steps and as chunks, with and without flash
// attention, and holds each result against the reference. Every way of cutting a prompt must give
// the same logits.
TEST_P(CausalBlocks, SingleSequenceFormsMatchTheReference) {
    const bool qk_norm = GetParam();
    constexpr int kT = 7;
    Decoder d(qk_norm ? 21 : 22, qk_norm, {kT});
    const std::vector<float> ref = d.reference()[0];
    ASSERT_EQ(ref.size(), static_cast<size_t>(kT * kVocab));

    for (uint32_t flash : {0u, kFlash}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        init_cache(GGML_TYPE_F32);
        const std::vector<float> whole = prefill(d, kT, flash);
        EXPECT_LE(engine_test::max_abs_diff(whole, ref), 1e-3f);
        // The prefill starts at position 0 again and writes the same rows over the earlier ones,
        // so the cache needs no reset here.
        const std::vector<float> last = prefill(d, kT, flash | kLastRowOnly);
        EXPECT_LE(engine_test::max_abs_diff(last, slice(ref, kT - 1, 1)), 1e-3f) << "last row only";

        // Every chunk size starts from an empty cache, so keys left by the previous run can't hide
        // a slot that was not written.
        for (int size : {1, 3, kT}) {
            init_cache(GGML_TYPE_F32);
            EXPECT_LE(engine_test::max_abs_diff(in_chunks(d, kT, size, flash), ref), 1e-3f)
                << "chunks of " << size;
        }
    }
    // The two attention paths are held to each other more tightly, 1e-4, than either is to the
    // reference, 1e-3.
    init_cache(GGML_TYPE_F32);
    const std::vector<float> plain = in_chunks(d, kT, 1, 0);
    init_cache(GGML_TYPE_F32);
    EXPECT_LE(engine_test::max_abs_diff(in_chunks(d, kT, 1, kFlash), plain), 1e-4f) << "flash equals plain";

    // Keys and values rounded to half precision move the logits a little.
    init_cache(GGML_TYPE_F16);
    // Rounding to half precision is real loss, so the bound is ten times wider than for the F32
    // cache.
    EXPECT_LE(engine_test::max_abs_diff(in_chunks(d, kT, 1, kFlash), ref), 1e-2f) << "F16 cache";
    init_cache(GGML_TYPE_F16);
    EXPECT_LE(engine_test::max_abs_diff(prefill(d, kT, 0), ref), 1e-2f) << "F16 cache, plain prefill";
}

// A decoder step over a cache longer than the keys ggml's flash node
// computes on one thread gives the same logits, bit for bit, on every thread
// count: a thread count chosen by timing must not change the tokens.
TEST_P(CausalBlocks, AStepOverALongCacheGivesTheSameBitsOnEveryThreadCount) {
    // The prompt fills 600 of 640 slots and the test then steps at position 600, so the step
    // attends to 601 keys and 39 columns stay closed.
    constexpr int kPast = 600;
    constexpr int kLongCtx = 640;
    Decoder d(GetParam() ? 23 : 24, GetParam(), {kPast + 1});
    kv_free(cache_);
    ASSERT_TRUE(kv_init_batched(cache_, cpu_, kLongCtx, kKvHeads, kHeadDim, kLayers, 1, GGML_TYPE_F16));
    // The prefill runs once, and all the steps below share the cache it filled.
    ASSERT_FALSE(prefill(d, kPast, kFlash).empty());

    // Each call writes slot 600 again from the same input row and reads the same 600 keys before
    // it, so the calls can be repeated on one cache and differ only in their thread count.
    const auto step = [&](int threads) {
        Graph g;
        ggml_tensor* x = g.f32(d.rows(0, kPast, 1), {kEmbd, 1});
        std::vector<ggml_fp16_t> m(kLongCtx);
        EXPECT_TRUE(prefill_mask(m.data(), kLongCtx, 1, kPast));
        ggml_tensor* mask = g.f16(m, {kLongCtx, 1});
        ggml_tensor* pos = g.i32({kPast});
        ggml_tensor* idx = g.i64({kPast}, {1});
        for (int il = 0; il < kLayers; ++il) {
            x = block_step(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, kLongCtx, mask, pos, idx,
                           kFlash);
            if (x == nullptr) return std::vector<float>{};
        }
        return g.logits(d, x, threads);
    };
    const std::vector<float> one = step(1);
    ASSERT_EQ(one.size(), static_cast<size_t>(kVocab));
    // The allowed difference is exactly zero. Even a rounding difference could change which token
    // is the largest when two logits are close.
    for (int threads : {2, 3, 8, 5})
        EXPECT_EQ(engine_test::max_abs_diff(step(threads), one), 0.0f) << threads << " threads";
}

// Two sequences of different length share one cache and one graph, and each must get the logits it
// would get alone. The third sequence only supplies rows of junk for the padding.
TEST_P(CausalBlocks, BatchedFormsMatchSingleSequencesWithRaggedLengths) {
    const bool qk_norm = GetParam();
    // Sequence 0 has 7 tokens, sequence 1 five; both are prefilled over five
    // positions (sequence 1's last two are padding it overwrites later), then
    // step on from their own positions.
    Decoder d(qk_norm ? 31 : 32, qk_norm, {7, 5, 2});
    const auto ref = d.reference();
    init_cache(GGML_TYPE_F32, 2);

    constexpr int kT = 5;
    {
        Graph g;
        // The rows are laid out sequence by sequence: five of sequence 0, then three of sequence 1
        // and two of junk.
        std::vector<float> x0 = d.rows(0, 0, kT);
        const std::vector<float> pad = d.rows(2, 0, 2);  // junk rows
        std::vector<float> x1 = d.rows(1, 0, 3);
        x1.insert(x1.end(), pad.begin(), pad.end());
        x0.insert(x0.end(), x1.begin(), x1.end());
        ggml_tensor* x = g.f32(x0, {kEmbd, kT, 2});
        // Both sequences use this one mask. It is causal, so sequence 1's rows 0 to 2 never see
        // the junk in rows 3 and 4.
        ggml_tensor* mask = g.f16(mask_rows(kT, {0, 1, 2, 3, 4}), {kT, kT});
        ggml_tensor* pos = g.i32(iota(0, kT));
        std::vector<int64_t> slots;
        // Slots count from 0 within each sequence, so the list is 0 to 4 twice and not 0 to 9.
        for (int s = 0; s < 2; ++s) {
            for (int i = 0; i < kT; ++i) slots.push_back(i);
        }
        ggml_tensor* idx = g.i64(slots, {kT, 2});
        for (int il = 0; il < kLayers; ++il) {
            x = block_prefill_batched(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, kT, 2, mask,
                                      pos, idx, kFlash);
            ASSERT_NE(x, nullptr);
        }
        ASSERT_EQ(x->ne[1], kT);
        ASSERT_EQ(x->ne[2], 2);
        // Flattening [64, 5, 2] to [64, 10] lets the shared final step run over both sequences.
        // Row i of sequence 1 is then row 5 + i.
        const std::vector<float> logits = g.logits(d, ggml_reshape_2d(g.ctx(), x, kEmbd, 2 * kT));
        EXPECT_LE(engine_test::max_abs_diff(slice(logits, 0, kT), slice(ref[0], 0, kT)), 1e-3f)
            << "prefill, sequence 0";
        EXPECT_LE(engine_test::max_abs_diff(slice(logits, kT, 3), slice(ref[1], 0, 3)), 1e-3f)
            << "prefill, sequence 1 before its padding";
    }
    // Sequence 0 steps at positions 5 and 6 and sequence 1 at 3 and 4. The first step overwrites
    // the junk in slot 3 while that in slot 4 is still there. The mask hides it, as sequence 1 is
    // open only up to column 3.
    for (int step = 0; step < 2; ++step) {
        Graph g;
        const int p0 = kT + step, p1 = 3 + step;
        std::vector<float> rows = d.rows(0, p0, 1);
        const std::vector<float> r1 = d.rows(1, p1, 1);
        rows.insert(rows.end(), r1.begin(), r1.end());
        ggml_tensor* x = g.f32(rows, {kEmbd, 2});
        // Each sequence needs a row of its own here, because the two have reached different
        // positions. The mask is therefore [16, 1, 1, 2], with the sequence in the last dimension.
        ggml_tensor* mask = g.f16(mask_rows(kCtx, {p0, p1}), {kCtx, 1, 1, 2});
        ggml_tensor* pos = g.i32({p0, p1});
        ggml_tensor* idx = g.i64({p0, p1}, {1, 2});
        for (int il = 0; il < kLayers; ++il) {
            x = block_step_batched(g.ctx(), g.gf(), x, d.layer(il), d.params(), cache_, il, kCtx, 2, mask,
                                   pos, idx, kFlash);
            ASSERT_NE(x, nullptr);
        }
        const std::vector<float> logits = g.logits(d, x);
        EXPECT_LE(engine_test::max_abs_diff(slice(logits, 0, 1), slice(ref[0], p0, 1)), 1e-3f)
            << "step " << step;
        EXPECT_LE(engine_test::max_abs_diff(slice(logits, 1, 1), slice(ref[1], p1, 1)), 1e-3f)
            << "step " << step;
    }

    // The batched forms have no plain path.
    Graph g;
    LogCapture log;
    ggml_tensor* x = g.f32(d.rows(0, 0, 2), {kEmbd, 2});
    // The arguments have the shapes the steps above used. Only the flags differ, 0 in place of
    // kFlash, so that is what is refused.
    EXPECT_EQ(block_step_batched(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache_, 0, kCtx, 2,
                                 g.f16(mask_rows(kCtx, {0, 0}), {kCtx, 1, 1, 2}), g.i32({0, 0}),
                                 g.i64({0, 0}, {1, 2}), 0),
              nullptr);
    EXPECT_TRUE(log.has("causal_lm block_step_batched: non-flash path unsupported", 3));
}

// Every test of the fixture runs twice, and the suffix in its name tells which form failed.
INSTANTIATE_TEST_SUITE_P(QkNorm, CausalBlocks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithQkNorms" : "WithoutQkNorms"; });

// A graph of the whole decoder with its tensors on the CPU back end, so its
// inputs are set as a session sets them.
class DecoderGraph {
public:
    // The back end is borrowed: the fixture frees it after the graphs are gone. With no_alloc the
    // context holds descriptions only, so nothing has data until allocate has run.
    explicit DecoderGraph(ggml_backend_t cpu) : cpu_(cpu) {
        ggml_init_params p{};
        p.mem_size = size_t{16} << 20;
        p.no_alloc = true;
        ctx_ = ggml_init(p);
    }
    ~DecoderGraph() {
        // Some tests only check that a graph is refused and never allocate, so there may be no
        // allocator to free.
        if (alloc_ != nullptr) ggml_gallocr_free(alloc_);
        ggml_free(ctx_);
    }
    DecoderGraph(const DecoderGraph&) = delete;
    DecoderGraph& operator=(const DecoderGraph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    // Call once, after the graph is complete and before any input is set. Only tensors the graph
    // reaches get memory.
    void allocate(ggml_cgraph* gf) {
        alloc_ = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc_, gf));
    }
    // The buffer check catches an input the graph doesn't use, and the size check catches a wrong
    // element type or row count before anything is written.
    template <class T>
    static void set(ggml_tensor* t, const std::vector<T>& v) {
        ASSERT_NE(t->buffer, nullptr) << ggml_get_name(t) << " is no input of the graph";
        ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T)) << ggml_get_name(t);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    // Computes the graph and reads the logits back. Every input must have been set first, as
    // allocation alone gives them no values.
    std::vector<float> logits(ggml_cgraph* gf, ggml_tensor* logits) {
        EXPECT_EQ(ggml_backend_graph_compute(cpu_, gf), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(ggml_nelements(logits)));
        ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

private:
    ggml_backend_t cpu_;
    ggml_context* ctx_ = nullptr;
    ggml_gallocr_t alloc_ = nullptr;
};

// A layer as a file binds it, from the blocks' view of it.
DecoderLayerTensors file_layer(const LayerWeights& w) {
    // Only pointers are copied. The tensors stay with the Decoder they came from, which has to
    // outlive the result.
    DecoderLayerTensors l;
    l.norm_attn = w.attn_norm;
    l.norm_ffn = w.ffn_norm;
    l.q = w.wq;
    l.k = w.wk;
    l.v = w.wv;
    l.o = w.wo;
    l.q_norm = w.q_norm;
    l.k_norm = w.k_norm;
    l.gate_up = w.ffn_gate_up;
    l.down = w.ffn_down;
    return l;
}

// The whole-prompt graphs place a prompt's audio rows between its token rows
// (spans) or wherever a keep row says (dense), in one graph or in chunks,
// and reach the logits the blocks reach over the same rows; a family's names
// reach its inputs and its messages.
TEST_P(CausalBlocks, WholePromptGraphsPlaceAudioRowsAsTheBlocksDo) {
    // The prompt is two token rows, three audio rows and 7 - 2 - 3 = 2 token rows.
    constexpr int kT = 7, kPrefix = 2, kAudio = 3, kSuffix = kT - kPrefix - kAudio;
    Decoder d(GetParam() ? 41 : 42, GetParam(), {kT});
    // This graph is never computed. It serves as storage for the token embeddings, which the
    // decoder graphs read.
    Graph table;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(kEmbd) * kVocab);
    for (float& v : embd) v = normal(rng);
    std::vector<DecoderLayerTensors> layers(kLayers);
    for (int i = 0; i < kLayers; ++i) layers[static_cast<size_t>(i)] = file_layer(d.layer(i));
    transcribe::causal_lm::Decoder dec;
    dec.token_embd = table.f32(embd, {kEmbd, kVocab});
    dec.output_norm = d.norm();
    dec.head = d.head();
    // The decoder holds a pointer into the vector, so layers must neither go away nor grow while
    // dec is in use.
    dec.layers = layers.data();
    dec.n_layers = kLayers;
    dec.hidden = kEmbd;
    dec.vocab = kVocab;
    dec.block = d.params();

    // Token rows at 0, 1, 5, 6 and audio rows (the fixture's input rows) at 2 .. 4.
    const std::vector<int32_t> ids = {3, 17, 0, 0, 0, 9, 30};
    const std::vector<float> audio = d.rows(0, kPrefix, kAudio);
    // Three views of one prompt: rows is the finished mix the blocks get, dense has audio rows in
    // place and zeros elsewhere, and keep is 1 for a token row and 0 for an audio row. Row 3 is
    // audio row 1, so keep[3] is 0.
    std::vector<float> rows(static_cast<size_t>(kEmbd) * kT), dense(rows.size(), 0.0f), keep(kT, 1.0f);
    for (int r = 0; r < kT; ++r) {
        const bool is_audio = r >= kPrefix && r < kPrefix + kAudio;
        const float* src = is_audio ? &audio[static_cast<size_t>(r - kPrefix) * kEmbd]
                                    : &embd[static_cast<size_t>(ids[static_cast<size_t>(r)]) * kEmbd];
        std::copy_n(src, kEmbd, rows.begin() + r * kEmbd);
        if (is_audio) {
            std::copy_n(src, kEmbd, dense.begin() + r * kEmbd);
            keep[static_cast<size_t>(r)] = 0.0f;
        }
    }
    init_cache(GGML_TYPE_F32);
    // The expected logits come from the blocks, already checked against the reference, so the
    // graphs are compared with C++ results and the bound can be 1e-4.
    const std::vector<float> ref = slice(prefill(d, kT, 0, &rows), kT - 1, 1);
    ASSERT_EQ(ref.size(), static_cast<size_t>(kVocab));

    // The family's name opens its messages, audio_in names the input tensor, audio_count is the
    // word used for the row count in errors, and needs_audio refuses a prompt without audio rows.
    const PrefillNames names = {
        .who = "fam", .audio_in = "dec.enc_out", .audio_count = "T_enc", .needs_audio = true};
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(kT) * kT);
    ASSERT_TRUE(prefill_mask(mask.data(), kT, kT, 0));
    for (const bool is_dense : {false, true}) {
        // Both flag sets are compared with the last row's logits alone: a prefill graph gives
        // every row's only when kAllLogits asks for them.
        for (const uint32_t flags : {0u, kFlash | kLastRowOnly}) {
            SCOPED_TRACE(std::string(is_dense ? "dense" : "spans") + (flags != 0 ? ", flash, last row" : ""));
            init_cache(GGML_TYPE_F32);
            DecoderGraph g(cpu_);
            const PrefillGraph p =
                is_dense
                    ? build_prefill_graph_dense(g.ctx(), dec, cache_, kT, flags, names)
                    : build_prefill_graph(g.ctx(), dec, cache_, kT, kAudio, kPrefix, kSuffix, flags, names);
            ASSERT_NE(p.graph, nullptr);
            EXPECT_STREQ(ggml_get_name(p.audio_in), "dec.enc_out");
            // Only the dense form has a keep input. The span form knows from its three counts
            // where the audio lies.
            EXPECT_EQ(p.keep != nullptr, is_dense);
            g.allocate(p.graph);
            DecoderGraph::set(p.input_ids, ids);
            DecoderGraph::set(p.audio_in, is_dense ? dense : audio);
            if (is_dense) DecoderGraph::set(p.keep, keep);
            DecoderGraph::set(p.positions, iota(0, kT));
            DecoderGraph::set(p.attn_mask, mask);
            EXPECT_LE(engine_test::max_abs_diff(g.logits(p.graph, p.logits), ref), 1e-4f);
        }
        SCOPED_TRACE(is_dense ? "dense chunks" : "spans chunks");
        init_cache(GGML_TYPE_F32);
        std::vector<float> last;
        // Splits the prompt at row 4, in the middle of the audio, so that an audio span has to
        // continue across two graphs.
        for (const int first : {0, 4}) {
            const int t = first == 0 ? 4 : kT - 4;
            // The prompt's spans are cut to the chunk, and max with 0 handles a span that ended
            // earlier. Rows 0 to 3 give 2 prefix, 2 audio and 0 suffix rows. Rows 4 to 6 give 0, 1
            // and 2, the prefix being min(2, 7) - 4 = -2 before the cut.
            const int pre = std::max(std::min(kPrefix, first + t) - first, 0);
            const int aud = std::max(std::min(kPrefix + kAudio, first + t) - std::max(kPrefix, first), 0);
            DecoderGraph g(cpu_);
            const ChunkGraph c =
                is_dense ? build_chunk_graph_dense(g.ctx(), dec, cache_, t, first + t, true, first > 0, names)
                         : build_chunk_graph(g.ctx(), dec, cache_, t, first + t, pre, aud, t - pre - aud,
                                             true, first > 0, names);
            ASSERT_NE(c.graph, nullptr);
            EXPECT_STREQ(ggml_get_name(c.audio_in), "dec.chunk.enc_out");
            g.allocate(c.graph);
            // Copies count rows of the given width from any of the vectors, keeping the element
            // type. Token ids and keep flags have width 1.
            const auto part = [&](const auto& v, size_t width, int from, int count) {
                return std::vector<typename std::decay_t<decltype(v)>::value_type>(
                    v.begin() + from * static_cast<ptrdiff_t>(width),
                    v.begin() + (from + count) * static_cast<ptrdiff_t>(width));
            };
            DecoderGraph::set(c.input_ids, part(ids, 1, first, t));
            if (is_dense) {
                EXPECT_STREQ(ggml_get_name(c.keep), "dec.chunk.keep_mask");
                DecoderGraph::set(c.audio_in, part(dense, kEmbd, first, t));
                DecoderGraph::set(c.keep, part(keep, 1, first, t));
            } else {
                // The span form takes only the audio rows inside the chunk, counted from the start
                // of the audio. The second chunk begins at 4 - 2 = 2, the third audio row.
                DecoderGraph::set(c.audio_in, part(audio, kEmbd, std::max(kPrefix, first) - kPrefix, aud));
            }
            ASSERT_TRUE(set_chunk_inputs(c, first, t));
            // A chunk without logits still has to be computed, because the chunk after it reads
            // the keys and values it stores.
            if (c.logits != nullptr) {
                last = g.logits(c.graph, c.logits);
            } else {
                EXPECT_EQ(ggml_backend_graph_compute(cpu_, c.graph), GGML_STATUS_SUCCESS);
            }
        }
        EXPECT_LE(engine_test::max_abs_diff(last, ref), 1e-4f);
    }

    LogCapture log;
    DecoderGraph g(cpu_);
    // A prefix of seven rows and no audio adds up to the prompt, so only needs_audio makes this an
    // error. The same call passes below once that is off.
    EXPECT_EQ(build_prefill_graph(g.ctx(), dec, cache_, kT, 0, kT, 0, 0, names).graph, nullptr);
    EXPECT_TRUE(log.has("fam decoder: invalid arg (T_prompt=7, T_enc=0)", 3)) << log.joined();
    PrefillNames optional = names;
    optional.needs_audio = false;
    EXPECT_NE(build_prefill_graph(g.ctx(), dec, cache_, kT, 0, kT, 0, 0, optional).graph, nullptr)
        << "a prompt of tokens alone";
    // The spans must cover the chunk exactly, and 2 + 1 + 2 is five rows for a chunk of four.
    EXPECT_EQ(build_chunk_graph(g.ctx(), dec, cache_, 4, 4, 2, 1, 2, true, false, names).graph, nullptr);
    EXPECT_TRUE(log.has("fam decoder: chunk segments 2+1+2 != T_chunk(4)", 3)) << log.joined();

    // A chunk's inputs are set only for the rows and the width its graph has.
    DecoderGraph cg(cpu_);
    const ChunkGraph c = build_chunk_graph(cg.ctx(), dec, cache_, 4, 4, 4, 0, 0, true, false, names);
    ASSERT_NE(c.graph, nullptr);
    cg.allocate(c.graph);
    const auto positions = [&] {
        std::vector<int32_t> v(4);
        ggml_backend_tensor_get(c.positions, v.data(), 0, v.size() * sizeof(int32_t));
        return v;
    };
    // The positions are set to 9 before each refused call, and a refusal must leave them so. A
    // half-written set of inputs could otherwise be computed by mistake.
    const std::vector<int32_t> unset(4, 9);
    // Row counts of 3 and 5 both fail against a graph of four rows, so a shorter chunk is no
    // exception. The last two have the right count but a bad range: 1 + 4 passes the width of
    // four, and -1 lies before the cache.
    const struct {
        int32_t first, t_chunk;
        const char* message;
    } refused[] = {
        {0, 3, "causal_lm chunk inputs: T_chunk=3 but the graph holds 4 rows"},
        {0, 5, "causal_lm chunk inputs: T_chunk=5 but the graph holds 4 rows"},
        {1, 4, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=4 n_past=1)"},
        {-1, 4, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=4 n_past=-1)"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message);
        DecoderGraph::set(c.positions, unset);
        EXPECT_FALSE(set_chunk_inputs(c, r.first, r.t_chunk));
        EXPECT_TRUE(log.has(r.message, 3)) << log.joined();
        EXPECT_EQ(positions(), unset);
    }
    ASSERT_TRUE(set_chunk_inputs(c, 0, 4));
    EXPECT_EQ(positions(), iota(0, 4));
}

// A decoder layer as a family may extend it, so that the graphs must step
// over its own size from one layer to the next.
struct ExtendedLayer : DecoderLayerTensors {
    // The extra pointers make the struct larger than its base. Stepping through an array of these
    // by the base's size would land in the middle of a layer.
    ggml_tensor* extra[3] = {};
};

// What decoder_of reads of a family's weights and parameters.
struct ConditionedWeights {
    // decoder_of reads these members by name, from types it knows only as template arguments, so
    // renaming one here breaks the build.
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output_norm = nullptr;
    std::vector<ExtendedLayer> dec_layers;
};
struct ConditionedHparams {
    // These repeat the Decoder fixture's own geometry, norm epsilon and rotary base. If the two
    // drift apart, the graphs no longer compute what the blocks do.
    int32_t dec_n_heads = kHeads, dec_n_kv_heads = kKvHeads, dec_head_dim = kHeadDim;
    int32_t dec_max_position_embeddings = 4096, dec_n_layers = kLayers;
    float dec_rms_norm_eps = 1e-6f, dec_rope_theta = 10000.0f;
    int64_t dec_hidden_size = kEmbd, dec_vocab_size = kVocab;
};

// A decoder conditioned on more than its tokens: every row adds an audio row
// to its token's embedding, and each layer's feed-forward norm comes from a
// table in place of its own (here all ones). The dense prefill (its last
// row's logits or every row's), the verify graph and the step graph reach the
// logits the blocks reach over the same rows with the table's norms.
TEST_P(CausalBlocks, ConditionedDecoderAddsAudioRowsAndTakesItsNormsFromTheTable) {
    // The blocks get the finished sums of token and audio rows and the layers' real norms. The
    // graphs get the parts and have to form the same thing themselves.
    constexpr int kT = 6;
    Decoder d(GetParam() ? 43 : 44, GetParam(), {kT});
    Graph table;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> embd(static_cast<size_t>(kEmbd) * kVocab), norms;
    for (float& v : embd) v = normal(rng);
    // A norm of all ones stands in each layer in place of its real one. A graph that used it and
    // not the table would miss the expected logits.
    ggml_tensor* ones = table.f32(std::vector<float>(kEmbd, 1.0f), {kEmbd});
    ConditionedWeights w;
    w.token_embd = table.f32(embd, {kEmbd, kVocab});
    w.output_norm = d.norm();
    w.dec_layers.resize(kLayers);
    for (int i = 0; i < kLayers; ++i) {
        const LayerWeights& lw = d.layer(i);
        ExtendedLayer& l = w.dec_layers[static_cast<size_t>(i)];
        static_cast<DecoderLayerTensors&>(l) = file_layer(lw);
        l.norm_ffn = ones;
        // The real norms are appended in layer order, so column i of the [64, 2] table belongs to
        // layer i.
        const std::vector<float> norm = engine_test::tensor_values(lw.ffn_norm);
        norms.insert(norms.end(), norm.begin(), norm.end());
    }
    transcribe::causal_lm::Decoder dec = decoder_of(w, ConditionedHparams{}, d.head());
    ASSERT_EQ(dec.layer_stride, sizeof(ExtendedLayer));
    // These two are set by hand after decoder_of has filled in the rest, since that call builds
    // the whole value.
    dec.audio_added = true;
    dec.ffn_norms = table.f32(norms, {kEmbd, kLayers});

    const std::vector<int32_t> ids = {3, 17, 5, 0, 9, 30};
    const std::vector<float> audio = d.rows(0, 0, kT);
    std::vector<float> rows(audio.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Here i / 64 is the row and i % 64 the place in it. Value 130 is row 2, place 2: the
        // token there is 5, so the sum takes embd[5 * 64 + 2] and audio[130].
        rows[i] = embd[static_cast<size_t>(ids[i / kEmbd]) * kEmbd + i % kEmbd] + audio[i];
    }
    init_cache(GGML_TYPE_F32);
    const std::vector<float> ref = prefill(d, kT, 0, &rows);
    ASSERT_EQ(ref.size(), static_cast<size_t>(kVocab) * kT);
    std::vector<int32_t> ref_best(kT);
    for (int r = 0; r < kT; ++r) {
        const auto row = ref.begin() + r * kVocab;
        // The most likely token of each row, to be compared with the argmax the verify graph
        // computes itself.
        ref_best[static_cast<size_t>(r)] = static_cast<int32_t>(std::max_element(row, row + kVocab) - row);
    }
    const auto part = [](const auto& v, int width, int from, int count) {
        return std::vector<typename std::decay_t<decltype(v)>::value_type>(
            v.begin() + from * width, v.begin() + (from + count) * width);
    };
    const PrefillNames names = {.who = "fam"};
    // Crosses both attention paths with both amounts of logits. With kAllLogits all six rows are
    // compared, otherwise only the last.
    for (const uint32_t flags : {0u, kFlash, kAllLogits, kFlash | kAllLogits}) {
        SCOPED_TRACE(flags);
        const bool all = (flags & kAllLogits) != 0;
        init_cache(GGML_TYPE_F32);
        DecoderGraph g(cpu_);
        const PrefillGraph p = build_prefill_graph_dense(g.ctx(), dec, cache_, kT, flags, names);
        ASSERT_NE(p.graph, nullptr);
        // Audio is added to every row, so there is no choice between token and audio and no keep
        // input.
        EXPECT_EQ(p.keep, nullptr);
        g.allocate(p.graph);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(kT) * kT);
        ASSERT_TRUE(prefill_mask(mask.data(), kT, kT, 0));
        DecoderGraph::set(p.input_ids, ids);
        DecoderGraph::set(p.audio_in, audio);
        DecoderGraph::set(p.positions, iota(0, kT));
        DecoderGraph::set(p.attn_mask, mask);
        EXPECT_LE(engine_test::max_abs_diff(g.logits(p.graph, p.logits), all ? ref : slice(ref, kT - 1, 1)),
                  1e-4f);
    }
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "verify, flash" : "verify");
        init_cache(GGML_TYPE_F32);
        DecoderGraph g(cpu_);
        // The verify graph takes several rows at once over the full cache width and gives logits
        // for every one, so each proposed token can be checked against the decoder's own choice.
        const ChunkGraph v = build_verify_graph(g.ctx(), dec, cache_, kT, kCtx, flash, "fam");
        ASSERT_NE(v.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(v.audio_in), "verify.audio");
        g.allocate(v.graph);
        DecoderGraph::set(v.input_ids, ids);
        DecoderGraph::set(v.audio_in, audio);
        ASSERT_TRUE(set_chunk_inputs(v, 0, kT));
        EXPECT_LE(engine_test::max_abs_diff(g.logits(v.graph, v.logits), ref), 1e-4f);
        std::vector<int32_t> best(kT);
        // The argmax is a result of the same computation, so it can be read only after logits has
        // run the graph.
        ggml_backend_tensor_get(v.argmax, best.data(), 0, best.size() * sizeof(int32_t));
        EXPECT_EQ(best, ref_best);
    }
    SCOPED_TRACE("prefill then step");
    init_cache(GGML_TYPE_F32);
    DecoderGraph pg(cpu_);
    // Prefills the first five rows and leaves the sixth for the step graph. The cache is not reset
    // in between, as the step needs those five keys and values.
    const PrefillGraph p = build_prefill_graph_dense(pg.ctx(), dec, cache_, kT - 1, 0, names);
    ASSERT_NE(p.graph, nullptr);
    pg.allocate(p.graph);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(kT - 1) * (kT - 1));
    ASSERT_TRUE(prefill_mask(mask.data(), kT - 1, kT - 1, 0));
    DecoderGraph::set(p.input_ids, part(ids, 1, 0, kT - 1));
    DecoderGraph::set(p.audio_in, part(audio, kEmbd, 0, kT - 1));
    DecoderGraph::set(p.positions, iota(0, kT - 1));
    DecoderGraph::set(p.attn_mask, mask);
    // Reading the logits also runs the prefill, and that has to happen before the step is
    // computed.
    EXPECT_LE(engine_test::max_abs_diff(pg.logits(p.graph, p.logits), slice(ref, kT - 2, 1)), 1e-4f);
    DecoderGraph sg(cpu_);
    const StepGraph st = build_step_graph(sg.ctx(), dec, cache_, kCtx, true, "fam");
    ASSERT_NE(st.graph, nullptr);
    sg.allocate(st.graph);
    // Each input holds the one row at position 5. It is stored in slot 5, and its mask opens
    // columns 0 to 5 of 16, which takes in the slot the step itself writes.
    DecoderGraph::set(st.input_id, part(ids, 1, kT - 1, 1));
    DecoderGraph::set(st.audio, part(audio, kEmbd, kT - 1, 1));
    DecoderGraph::set(st.position, iota(kT - 1, 1));
    DecoderGraph::set(st.kv_idx, std::vector<int64_t>{kT - 1});
    DecoderGraph::set(st.mask, mask_rows(kCtx, {kT - 1}));
    EXPECT_LE(engine_test::max_abs_diff(sg.logits(st.graph, st.logits), slice(ref, kT - 1, 1)), 1e-4f);
}

// A wrong geometry has to come back as null with a message, since ggml's own checks abort the
// process. Each call below changes one thing against a cache of four positions and two layers.
TEST(CausalBlocksChecks, GeometryTheCoreOwnsIsCheckedBeforeGgml) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    Decoder d(5, false, {4});
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu, 4, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F32));
    LogCapture log;
    Graph g;
    ggml_tensor* x = g.f32(d.rows(0, 0, 1), {kEmbd, 1});
    ggml_tensor* pos = g.i32({0});
    ggml_tensor* idx = g.i64({0}, {1});
    // Mask and span agree with each other at eight columns, so it is the cache's length of four
    // that is exceeded.
    ggml_tensor* wide = g.f16(mask_rows(8, {0}), {8, 1});
    EXPECT_EQ(block_step(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache, 0, 8, wide, pos, idx, 0), nullptr)
        << "an attention span beyond the cache";
    ggml_tensor* mask = g.f16(mask_rows(4, {0}), {4, 1});
    // Layers count from 0, so index 2 is one past the last.
    EXPECT_EQ(block_step(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache, kLayers, 4, mask, pos, idx, 0),
              nullptr)
        << "a layer the cache does not hold";
    // The flags also carry a slot number that moves the layer's place in the cache. The layer
    // index 1 is valid by itself, so the sum has to be checked and not just the index.
    EXPECT_EQ(block_prefill(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache, 1, 1, mask, pos,
                            prefill_flags(0, 1), 1),
              nullptr)
        << "slot 1 + layer 1 is region 2 of two";
    // The shape is right and only the element type is wrong: the blocks take half-precision masks.
    EXPECT_EQ(block_step(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache, 0, 4,
                         g.f32(std::vector<float>(4), {4, 1}), pos, idx, 0),
              nullptr)
        << "an F32 mask";
    // One message for each of the four refusals, counted before the good call below.
    EXPECT_EQ(log.count_containing("causal_lm"), 4) << log.joined();
    // The same graph, cache and inputs pass once the arguments are right, so the refusals came
    // from what was changed and left the graph usable.
    EXPECT_NE(block_step(g.ctx(), g.gf(), x, d.layer(0), d.params(), cache, 0, 4, mask, pos, idx, 0),
              nullptr);
    kv_free(cache);
    ggml_backend_free(cpu);
}

}  // namespace
