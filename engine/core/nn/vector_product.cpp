// A few columns through the CPU back end's dot products, row block by row block:
// the node, its items and shares, the columns' forms, the finished rows and
// the builders. Q8_0 and Q5_K rows four at a time are vector_product_avx2.cpp's.
#include "engine/core/nn/vector_product.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/nn/node_timeline.h"
#include "engine/core/nn/vector_product_kernels.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

constexpr int64_t kMaxColumns = 8;
// An item is a whole number of cache lines of each output column (16 rows)
// and at least 20 KB of weights: each item a thread takes starts a new stream
// of reads, and items of 16 Q5_K rows of 512 (5.5 KB) made the product a
// quarter to a half slower. F32 rows of 512 values make items of 16 rows, so
// that a decoder's smallest matrices (512 rows) still make 32 items: on a
// busy machine the threads that have the CPU then take over the share of one
// the kernel has set aside, where items of 64 rows made only 8, one for each
// thread.
constexpr int64_t kLineRows = 16;
constexpr int64_t kItemBytes = 20 << 10;

constexpr int64_t kItemsPerThread = 32;
static_assert(kItemsPerThread <= ShareCounters::kMaxItemsPerCall);

int64_t item_rows(size_t row_bytes) {
    const int64_t line_bytes = kLineRows * static_cast<int64_t>(row_bytes);
    return kLineRows * std::max<int64_t>(1, (kItemBytes + line_bytes - 1) / line_bytes);
}

// ggml's threads start a node together, and a product of few items for each
// of them ends with the thread that drew one more item than the rest (a 512
// by 512 Q5_K matrix makes 8 items of 64 rows: on 6 threads two take 128 rows
// and the node waits for them). Such a product is cut into one run of whole
// lines for each call instead, no two more than a line apart, while a run
// stays at least half an item long: where the parts are so many that a run
// would fall under half an item, the items are kept.
constexpr int64_t kEvenBelowItemsPerThread = 4;

bool even_runs(int64_t oc, int64_t item, int nth) {
    const int64_t lines = (oc + kLineRows - 1) / kLineRows;
    const int64_t items = (oc + item - 1) / item;
    return nth > 1 && items < kEvenBelowItemsPerThread * nth && 2 * lines * kLineRows >= nth * item;
}

// The rows are dealt out in ShareCounters' contiguous shares: runs of 32 KB
// items handed out to whichever thread asked next made the F32 step's
// products a quarter slower than each thread reading its own run of rows.
// The node's own parameters (slots 6-10 below) stay clear of the counters'.

// The slot of the node's op_params that names the kernel its rows take (a
// RowKernel; the four-row ones are vector_product_avx2.cpp's), and the one
// that says what each finished row gets after its bias (a Finish).
constexpr int kKernelSlot = 7;
constexpr int kFinishSlot = 6;
// What the node makes of src[1] before its products (a Columns): the
// columns as they are; or normalised by the node itself (src[1] the layer
// norm's input, src[4] and src[5] its weight and bias), with the norm's
// epsilon; or one column merged from a one-row attention's blocks (src[1]
// those blocks), the norm's slot then counting the node's runs (MergeRun).
constexpr int kColumnsSlot = 8;
constexpr int kEpsSlot = 9;
constexpr int kRunSlot = kEpsSlot;
// The number of weights whose rows the node stacks (1 to kMaxParts), each
// part's weight and bias (may be null) in the sources kPartSources names:
// ggml gives a node nine, so a node of several parts has no residual and
// its second weight takes the residual's place.
constexpr int kPartsSlot = 10;
static_assert(kPartsSlot < kCallsDoneSlot - ShareCounters::kShares / 2);
constexpr int kMaxParts = 3;
constexpr int kPartSources[kMaxParts][2] = {{0, 2}, {3, 6}, {7, 8}};
enum Finish : int32_t { kPlain = 0, kPlusResidual = 1, kGelu = 2 };
enum Columns : int32_t { kAsGiven = 0, kNormalised = 1, kMerged = 2 };
enum RowKernel : int32_t { kRowByRow = 0, kQ8Rows = 1, kQ5KRows = 2 };

// Rows read one after another make one stream, but an item's is short
// (tens of KB) and the processor's own prefetching starts again at each item
// and each page: read row by row, the row kAheadBytes on is fetched as each
// row starts, and an item's first rows as the item starts. Prefetches change
// no result.
constexpr int64_t kAheadBytes = 4096;

void fetch_rows(const char* rows, int64_t n, size_t row_bytes) {
    const int64_t bytes = n * static_cast<int64_t>(row_bytes);
    for (int64_t at = 0; at < bytes; at += 64) __builtin_prefetch(rows + at);
}

// The run of a merging node that a call belongs to. Each call counts
// itself in the node's run slot as it starts (the low kStartedBits), and the
// run's last call to start gives the run number (the high bits) a new value
// and the count back zero: every call of one run reads the same number,
// whatever nth, and ggml's barrier (or the pool's loop) ends a run before the
// next starts. The numbers come from one counter for the whole process, the
// node's first one when the node is made: a graph made again in a reset
// context puts its nodes where the last one's were, and a thread's merge kept
// from the node that stood there before must never pass for this one's. The
// counter wraps after 2^20 runs.
constexpr int kStartedBits = 12;
constexpr uint32_t kStartedMask = (1u << kStartedBits) - 1;

uint32_t fresh_run() {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) << kStartedBits;
}

uint32_t merge_run(ggml_tensor* dst, int nth) {
    GGML_ASSERT(static_cast<uint32_t>(nth) <= kStartedMask);
    std::atomic_ref<int32_t> slot(dst->op_params[kRunSlot]);
    auto word = static_cast<uint32_t>(slot.load(std::memory_order_relaxed));
    for (;;) {
        const uint32_t started = (word & kStartedMask) + 1;
        const uint32_t next =
            started == static_cast<uint32_t>(nth) ? fresh_run() : (word & ~kStartedMask) | started;
        auto expected = static_cast<int32_t>(word);
        if (slot.compare_exchange_weak(expected, static_cast<int32_t>(next), std::memory_order_relaxed))
            return word >> kStartedBits;
        word = static_cast<uint32_t>(expected);
    }
}

// The column a thread last merged: on the helper pool a thread runs several
// calls of a node (kPartsPerPoolThread), and merges the attention's blocks
// for the first of them only.
struct MergedColumn {
    const ggml_tensor* node = nullptr;
    uint32_t run = 0;
    std::vector<float> values;
};

// Where an item's rows go: row r of column c at data + c·column_bytes, as
// float r - first_row. The node's own output (first_row 0), or for an item a
// chain's threads take over from each other the computing thread's own rows,
// copied into the node's by the thread whose result wins.
struct ItemOut {
    char* data;
    size_t column_bytes;
    int64_t first_row;
};

// The memory a thread makes a node's columns in.
struct ColumnBuffers {
    std::vector<float> merged;
    std::vector<float> normalised;
    std::vector<char> converted;
};

// A product node as a thread computes it: its stacked parts, its items laid
// out for `threads` threads, and once made the columns in the dot product's
// type. Reads the node's tensors only.
class ProductPlan {
public:
    ProductPlan(const ggml_tensor* dst, int threads);

    int64_t items() const { return items_; }
    bool even() const { return even_; }
    int64_t columns() const { return columns_; }
    // Item i's rows are [begin(i), end(i)).
    int64_t begin(int64_t item) const {
        return even_ ? std::min(oc_, item * lines_ / threads_ * kLineRows) : item * rows_;
    }
    int64_t end(int64_t item) const { return std::min(oc_, begin(item + 1)); }
    // The columns as the node makes them of its source, in buffers; merged:
    // a merging node's merged column (unread for the others).
    void make_columns(ColumnBuffers& buffers, const float* merged);
    void run_item(int64_t item, const ItemOut& out) const;

private:
    // The stacked weights: part p's rows are the node's rows [first[p], first[p + 1]).
    struct Part {
        const char* rows;
        const float* bias;
    };
    const ggml_tensor* dst_;
    const ggml_tensor* w_;
    int threads_;
    int parts_;
    Part part_[kMaxParts];
    int64_t first_[kMaxParts + 1] = {0};
    int64_t k_ = 0, oc_ = 0, columns_ = 0, rows_ = 0, items_ = 0, lines_ = 0;
    bool even_ = false;
    const ggml_type_traits_cpu* traits_;
    const char* xq_ = nullptr;
    size_t x_row_ = 0;
    const ggml_tensor* residual_;
    Finish finish_;
};

ProductPlan::ProductPlan(const ggml_tensor* dst, int threads)
    : dst_(dst),
      w_(dst->src[0]),
      threads_(threads),
      parts_(std::max<int32_t>(1, dst->op_params[kPartsSlot])) {
    for (int p = 0; p < parts_; ++p) {
        const ggml_tensor* wp = dst->src[kPartSources[p][0]];
        const ggml_tensor* bp = dst->src[kPartSources[p][1]];
        part_[p] = {static_cast<const char*>(wp->data),
                    bp != nullptr ? static_cast<const float*>(bp->data) : nullptr};
        first_[p + 1] = first_[p] + wp->ne[1];
    }
    k_ = w_->ne[0];
    oc_ = first_[parts_];
    columns_ = dst->ne[1];
    rows_ = item_rows(w_->nb[1]);
    // A long product (the vocabulary's) in items of 20 KB would make its
    // threads claim hundreds each, every claim a trip of the counter's line
    // between the cores and every item a new stream: its items grow so that
    // each thread claims at most kItemsPerThread.
    const int64_t spread = (oc_ + kItemsPerThread * threads - 1) / (kItemsPerThread * threads);
    rows_ = std::max(rows_, (spread + kLineRows - 1) / kLineRows * kLineRows);
    items_ = (oc_ + rows_ - 1) / rows_;
    // Even runs: item i of threads is lines [i·lines/threads, (i+1)·lines/threads).
    lines_ = (oc_ + kLineRows - 1) / kLineRows;
    even_ = even_runs(oc_, rows_, threads);
    if (even_) items_ = threads;
    traits_ = ggml_get_type_traits_cpu(w_->type);
    xq_ = static_cast<const char*>(dst->src[1]->data);
    x_row_ = dst->src[1]->nb[1];
    // The residual is added as ggml's addition of it to the biased sum would.
    residual_ = parts_ == 1 ? dst->src[3] : nullptr;
    finish_ = static_cast<Finish>(dst->op_params[kFinishSlot]);
}

void ProductPlan::make_columns(ColumnBuffers& buffers, const float* merged) {
    const ggml_tensor* x = dst_->src[1];
    const auto made = static_cast<Columns>(dst_->op_params[kColumnsSlot]);
    if (made == kMerged) {
        xq_ = reinterpret_cast<const char*>(merged);
        x_row_ = static_cast<size_t>(k_) * sizeof(float);
    } else if (made == kNormalised) {
        // The layer norm's own rows, made by each thread for itself: a few
        // columns cost less than a node's wait.
        float eps = 0.0f;
        std::memcpy(&eps, &dst_->op_params[kEpsSlot], sizeof eps);
        const float* rows_in[kMaxColumns];
        for (int64_t c = 0; c < columns_; ++c)
            rows_in[c] = reinterpret_cast<const float*>(xq_ + c * x->nb[1]);
        buffers.normalised.resize(static_cast<size_t>(k_ * columns_));
        const auto* nw = dst_->src[4] != nullptr ? static_cast<const float*>(dst_->src[4]->data) : nullptr;
        const auto* nb = dst_->src[5] != nullptr ? static_cast<const float*>(dst_->src[5]->data) : nullptr;
        normalise_rows(rows_in, static_cast<int>(columns_), k_, nw, nb, eps, buffers.normalised.data(), k_);
        xq_ = reinterpret_cast<const char*>(buffers.normalised.data());
        x_row_ = static_cast<size_t>(k_) * sizeof(float);
    }
    const ggml_type dot_type = traits_->vec_dot_type;
    if (dot_type != GGML_TYPE_F32) {
        const size_t dot_row = ggml_row_size(dot_type, k_);
        buffers.converted.resize(dot_row * static_cast<size_t>(columns_));
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(dot_type)->from_float;
        for (int64_t c = 0; c < columns_; ++c)
            from_float(reinterpret_cast<const float*>(xq_ + c * x_row_),
                       buffers.converted.data() + c * dot_row, k_);
        x_row_ = dot_row;
        xq_ = buffers.converted.data();
    }
}

void ProductPlan::run_item(int64_t item, const ItemOut& out) const {
    const ggml_tensor* w = w_;
    const int64_t k = k_, columns = columns_;
    const char* xq = xq_;
    const size_t x_row = x_row_;
    // Row r of the node, row r - first[p] of its part p.
    const float* bias = nullptr;
    int64_t base = 0;
    auto put = [&](int64_t c, int64_t r, float sum) {
        float y = bias != nullptr ? sum + bias[r - base] : sum;
        if (residual_ != nullptr)
            y = reinterpret_cast<const float*>(static_cast<const char*>(residual_->data) +
                                               c * residual_->nb[1])[r] +
                y;
        reinterpret_cast<float*>(out.data + c * out.column_bytes)[r - out.first_row] = y;
    };
    const int64_t begin = this->begin(item);
    const int64_t end = this->end(item);
    for (int p = 0; p < parts_; ++p) {
        if (first_[p + 1] <= begin || first_[p] >= end) continue;
        bias = part_[p].bias;
        base = first_[p];
        // The part's rows are as long as the first's: one type and K.
        const char* wd = part_[p].rows;
        int64_t r = std::max(begin, first_[p]);
        const int64_t part_end = std::min(end, first_[p + 1]);
#ifdef KELO_VECTOR_X86
        const int32_t kernel = dst_->op_params[kKernelSlot];
        if (kernel != kRowByRow) {
            const auto dot4 = kernel == kQ8Rows ? &vector_kernels::q8_0_dot4 : &vector_kernels::q5_k_dot4;
            const int64_t blocks = kernel == kQ8Rows ? k / 32 : k / 256;
            // The two groups before those the kernel fetches ahead (RowsAhead in
            // vector_product_avx2.cpp).
            fetch_rows(wd + (r - base) * w->nb[1], std::min<int64_t>(8, part_end - r), w->nb[1]);
            for (; r + 4 <= part_end; r += 4) {
                for (int64_t c = 0; c < columns; ++c) {
                    float sums[4];
                    dot4(wd + (r - base) * w->nb[1], w->nb[1], xq + c * x_row, blocks, sums);
                    for (int i = 0; i < 4; ++i) put(c, r + i, sums[i]);
                }
            }
        }
#endif
        const int64_t ahead = std::max<int64_t>(1, (kAheadBytes + w->nb[1] - 1) / w->nb[1]);
        if (r < part_end) fetch_rows(wd + (r - base) * w->nb[1], std::min(ahead, part_end - r), w->nb[1]);
        for (; r < part_end; ++r) {
            const char* row = wd + (r - base) * w->nb[1];
            if (r + ahead < part_end) fetch_rows(row + ahead * w->nb[1], 1, w->nb[1]);
            for (int64_t c = 0; c < columns; ++c) {
                float sum = 0.0f;
                traits_->vec_dot(static_cast<int>(k), &sum, 0, row, 0, xq + c * x_row, 0, 1);
                put(c, r, sum);
            }
        }
    }
    // Items are whole cache lines of rows, as the activation's own node
    // deals them out, so each value is what that node makes of it.
    if (finish_ == kGelu) {
        for (int64_t c = 0; c < columns; ++c) {
            float* col = reinterpret_cast<float*>(out.data + c * out.column_bytes) + (begin - out.first_row);
            gelu_erf_rows(col, col, end - begin);
        }
    }
}

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const auto made = static_cast<Columns>(dst->op_params[kColumnsSlot]);
    // Every call counts itself, the ones without rows too.
    const uint32_t run = made == kMerged ? merge_run(dst, nth) : 0;
    // The items are laid out for the threads that run the calls: on the
    // helper pool the pool's, whose every thread runs several calls.
    const NodeThread me = node_thread(ith, nth);
    ProductPlan plan(dst, me.threads);
    ShareCounters counter(dst, nth, plan.items(), me.threads);
    // ggml's threads each run their own even run; the pool's threads claim
    // them as they claim items, so that one set aside holds up only its own.
    const bool own_run = plan.even() && !me.on_pool;
    // The attention's blocks merged by each thread for itself, once a run,
    // as the norm's rows are. A thread that claims nothing for many runs
    // must not keep this node's merge until the run numbers (20 bits) come
    // round to it again.
    thread_local MergedColumn merged;
    auto forget_old_merge = [&] {
        if (merged.node == dst && merged.run != run) merged.node = nullptr;
    };
    if (own_run && plan.begin(ith) >= plan.end(ith)) {
        forget_old_merge();
        return;
    }
    // The columns in the dot product's type: converted by each call for
    // itself, K values against its items' rows of K, once it has an item (on
    // the pool most calls find none).
    thread_local ColumnBuffers buffers;
    auto make_columns = [&] {
        if (made == kMerged) {
            const int64_t k = dst->src[0]->ne[0];
            if (merged.node != dst || merged.run != run || merged.values.size() != static_cast<size_t>(k)) {
                merged.values.resize(static_cast<size_t>(k));
                merge_query_attention(dst->src[1], merged.values.data());
                merged.node = dst;
                merged.run = run;
            }
        }
        plan.make_columns(buffers, merged.values.data());
    };
    const ItemOut out{static_cast<char*>(dst->data), dst->nb[1], 0};
    if (own_run) {
        make_columns();
        plan.run_item(ith, out);
        return;
    }
    // This thread's own share first, then what is left of the others'. An
    // even run can be empty: claiming one makes no columns.
    bool columns_made = false;
    int visited = 0;
    for (int64_t item = counter.next(me.index, visited); item >= 0; item = counter.next(me.index, visited)) {
        if (plan.begin(item) >= plan.end(item)) continue;
        if (!columns_made) make_columns();
        columns_made = true;
        plan.run_item(item, out);
    }
    if (!columns_made) forget_old_merge();
}

// The node's items as a chain's threads take them over from each other:
// each computed into the computing thread's own rows, with the columns it
// makes once a computation, and copied into the node by the one that
// publishes it. The node's counters are never touched: a late holder may
// still compute while the node's next computation runs.
struct ItemThread {
    const ggml_tensor* node = nullptr;
    uint64_t computation = 0;
    std::optional<ProductPlan> plan;
    bool columns_made = false;
    ColumnBuffers buffers;
    int64_t item = -1;
    std::vector<float> rows;
};
thread_local ItemThread t_item;

int64_t product_items(const ggml_tensor* node, int threads) {
    // A timed node's calls are each recorded: it runs as parts.
    if (node_timeline::enabled()) return 0;
    return ProductPlan(node, threads).items();
}

void compute_product_item(const ggml_tensor* node, int threads, uint64_t computation, int64_t item) {
    ItemThread& t = t_item;
    if (t.node != node || t.computation != computation || !t.plan) {
        t.plan.emplace(node, threads);
        t.node = node;
        t.computation = computation;
        t.columns_made = false;
    }
    ProductPlan& plan = *t.plan;
    if (!t.columns_made) {
        if (static_cast<Columns>(node->op_params[kColumnsSlot]) == kMerged) {
            t.buffers.merged.resize(static_cast<size_t>(node->src[0]->ne[0]));
            merge_query_attention(node->src[1], t.buffers.merged.data());
        }
        plan.make_columns(t.buffers, t.buffers.merged.data());
        t.columns_made = true;
    }
    const int64_t begin = plan.begin(item), rows = plan.end(item) - begin;
    t.rows.resize(static_cast<size_t>(std::max<int64_t>(rows, 0) * plan.columns()));
    t.item = item;
    if (rows > 0) plan.run_item(item, {reinterpret_cast<char*>(t.rows.data()), rows * sizeof(float), begin});
}

void publish_product_item(ggml_tensor* node, int, uint64_t computation, int64_t item) {
    const ItemThread& t = t_item;
    GGML_ASSERT(t.node == node && t.computation == computation && t.item == item);
    const ProductPlan& plan = *t.plan;
    const int64_t begin = plan.begin(item), rows = plan.end(item) - begin;
    if (rows <= 0) return;
    for (int64_t c = 0; c < plan.columns(); ++c)
        std::memcpy(static_cast<char*>(node->data) + c * node->nb[1] + begin * sizeof(float),
                    t.rows.data() + c * rows, static_cast<size_t>(rows) * sizeof(float));
}

constexpr ItemNode kProductItems{&product_items, &compute_product_item, &publish_product_item};

// The product's function, known to the chain as an item node's.
ggml_custom_op_t product_function() {
    static const bool added = [] {
        add_item_node(&node_timeline::timed_node<&product_node>, &kProductItems);
        return true;
    }();
    (void)added;
    return &node_timeline::timed_node<&product_node>;
}

// A node of one weight's product (the only kind a finish goes into).
bool is_vector_product(const ggml_tensor* t) {
    return t != nullptr && t->op == GGML_OP_CUSTOM &&
           custom_op_of(t).fun == &node_timeline::timed_node<&product_node> && t->op_params[kPartsSlot] <= 1;
}

// A node kept as an output (a tensor dump reads it) is computed as it is.
bool kept(const ggml_tensor* t) {
    return (t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0;
}

// What a node makes of its columns' source: how, the norm's epsilon, and
// the norm's weight and bias (either may be null).
struct ColumnsFrom {
    Columns made = kAsGiven;
    float eps = 0.0f;
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;
};

// What a new node makes of its columns, with the norm's epsilon or, for a
// merging node, its first run number.
void set_columns(ggml_tensor* y, const ColumnsFrom& from) {
    y->op_params[kColumnsSlot] = from.made;
    if (from.made == kMerged)
        y->op_params[kRunSlot] = static_cast<int32_t>(fresh_run());
    else
        std::memcpy(&y->op_params[kEpsSlot], &from.eps, sizeof from.eps);
}

// The node over w, x (made into `columns` columns as `from` says) and bias
// (may be null) with a finish, residual as its fourth source.
ggml_tensor* product_node_of(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t columns,
                             ggml_tensor* bias, Finish finish, ggml_tensor* residual, const ColumnsFrom& from,
                             int32_t kernel) {
    ggml_tensor* args[] = {w, x, bias, residual, from.norm_w, from.norm_b};
    int n_args = 2;
    for (int i = 2; i < 6; ++i)
        if (args[i] != nullptr) n_args = i + 1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], columns, 1, 1, args, n_args,
                                    product_function(), GGML_N_TASKS_MAX, nullptr);
    y->op_params[kKernelSlot] = kernel;
    y->op_params[kFinishSlot] = finish;
    set_columns(y, from);
    ggml_format_name(y, "vector product");
    return y;
}

// product's node again with a finish, and residual as its fourth source.
ggml_tensor* product_again(ggml_context* ctx, const ggml_tensor* product, Finish finish,
                           ggml_tensor* residual) {
    ColumnsFrom from{static_cast<Columns>(product->op_params[kColumnsSlot]), 0.0f, product->src[4],
                     product->src[5]};
    if (from.made == kNormalised) std::memcpy(&from.eps, &product->op_params[kEpsSlot], sizeof from.eps);
    return product_node_of(ctx, product->src[0], product->src[1], product->ne[1], product->src[2], finish,
                           residual, from, product->op_params[kKernelSlot]);
}

}  // namespace

namespace {

// Whether w·x (+ bias) fits the node, with the kernel its rows take.
bool fits(const ggml_tensor* w, const ggml_tensor* x, const ggml_tensor* bias, RowKernel* kernel) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[1] < 1 ||
        x->ne[1] > kMaxColumns || x->ne[2] != 1 || x->ne[3] != 1 || w->ne[2] != 1 || w->ne[3] != 1 ||
        w->nb[0] != ggml_type_size(w->type) || w->nb[1] < ggml_row_size(w->type, w->ne[0]))
        return false;
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
    if (traits == nullptr || traits->vec_dot == nullptr || traits->nrows != 1) return false;
    const ggml_type dot_type = traits->vec_dot_type;
    if (w->ne[0] % ggml_blck_size(w->type) != 0 || w->ne[0] % ggml_blck_size(dot_type) != 0) return false;
    if (dot_type != GGML_TYPE_F32 && ggml_get_type_traits_cpu(dot_type)->from_float == nullptr) return false;
    if (!fits_row_bias(bias, w->ne[1])) return false;
    // Q8_0 and Q5_K weights take four rows at a time where the CPU back end's
    // own dot product is the AVX2 one, whose bits each row's sum keeps.
    *kernel = kRowByRow;
    if (ggml_cpu_has_avx2() != 0 && cpu_kernels() != CpuKernels::portable) {
        if (w->type == GGML_TYPE_Q8_0 && dot_type == GGML_TYPE_Q8_0 &&
            ggml_type_size(GGML_TYPE_Q8_0) == static_cast<size_t>(vector_kernels::kQ8Bytes))
            *kernel = kQ8Rows;
        else if (w->type == GGML_TYPE_Q5_K && dot_type == GGML_TYPE_Q8_K &&
                 ggml_type_size(GGML_TYPE_Q5_K) == static_cast<size_t>(vector_kernels::kQ5KBytes) &&
                 ggml_type_size(GGML_TYPE_Q8_K) == static_cast<size_t>(vector_kernels::kQ8KBytes))
            *kernel = kQ5KRows;
    }
    return true;
}

// Columns that a layer norm node just made are normalised in the product's
// own pass instead, from the norm's input: true, with its epsilon, where x
// is such a norm.
bool norm_to_fuse(const ggml_tensor* x, float* eps) {
    return is_fused_layer_norm(x, eps) && !kept(x) && x->src[0]->type == GGML_TYPE_F32 &&
           x->src[0]->nb[0] == sizeof(float) && ggml_are_same_shape(x, x->src[0]);
}

// Every thread of the product merges all heads of all blocks for itself,
// where the merge node shares the heads out and costs the threads one wait:
// the merge is fused only up to this many of the blocks' sums (blocks times
// heads times head width). On 6 of ggml's threads on an EPYC (AVX2) the
// fused merge ahead of a Q5_K product made 1 block of 8 to 20 heads of 64
// 4-8% faster, 3 blocks of 8 heads 2% faster, 4 blocks of 8 heads 0-3%
// either way (a step's self-attention span of 256), but 5 blocks of 8 heads
// 3-5% slower and 24 blocks (the cross-attention's 1500 keys) 6-9% slower;
// on the helper pool it paid up to about twice as many (4 blocks of 8 heads
// 4-14% faster).
constexpr int64_t kMergeInProductMaxSums = 2048;

// A column that a one-row attention's merge node just made (seen whole,
// through a view of all of it) is merged in the product's own pass instead,
// from the attention's blocks, where they are few: those blocks where x is
// such a column, else null.
ggml_tensor* blocks_to_merge(const ggml_tensor* x) {
    const ggml_tensor* merge = x->view_src != nullptr && x->view_offs == 0 ? x->view_src : x;
    if (!is_query_attention_merge(merge) || kept(merge) || x->ne[1] != 1 ||
        ggml_nelements(x) != ggml_nelements(merge) || !ggml_is_contiguous(x))
        return nullptr;
    const ggml_tensor* blocks = merge->src[0];
    if ((blocks->ne[0] - 2) * blocks->ne[1] * blocks->ne[2] > kMergeInProductMaxSums) return nullptr;
    return merge->src[0];
}

// What the node over x makes of it, with the source it reads for that.
ColumnsFrom columns_from(ggml_tensor* x, ggml_tensor** source) {
    ColumnsFrom from;
    *source = x;
    if (norm_to_fuse(x, &from.eps)) {
        from = {kNormalised, from.eps, x->src[1], x->src[2]};
        *source = x->src[0];
    } else if (ggml_tensor* blocks = blocks_to_merge(x)) {
        from.made = kMerged;
        *source = blocks;
    }
    return from;
}

}  // namespace

ggml_tensor* vector_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    RowKernel kernel = kRowByRow;
    if (!fits(w, x, bias, &kernel)) return nullptr;
    ggml_tensor* source = nullptr;
    const ColumnsFrom from = columns_from(x, &source);
    return product_node_of(ctx, w, source, x->ne[1], bias, kPlain, nullptr, from, kernel);
}

ggml_tensor* vector_products(ggml_context* ctx, ggml_tensor* const* w, ggml_tensor* const* bias, int n,
                             ggml_tensor* x) {
    if (n < 1 || n > kMaxParts) return nullptr;
    RowKernel kernel = kRowByRow;
    int64_t rows = 0;
    for (int p = 0; p < n; ++p) {
        RowKernel part_kernel = kRowByRow;
        if (!fits(w[p], x, bias[p], &part_kernel)) return nullptr;
        if (p > 0 && (w[p]->type != w[0]->type || w[p]->nb[1] != w[0]->nb[1] || part_kernel != kernel))
            return nullptr;
        kernel = part_kernel;
        rows += w[p]->ne[1];
    }
    ggml_tensor* source = nullptr;
    const ColumnsFrom from = columns_from(x, &source);
    ggml_tensor* args[9] = {};
    args[1] = source;
    args[4] = from.norm_w;
    args[5] = from.norm_b;
    int n_args = 2;
    for (int p = 0; p < n; ++p) {
        args[kPartSources[p][0]] = w[p];
        args[kPartSources[p][1]] = bias[p];
    }
    for (int i = 2; i < 9; ++i)
        if (args[i] != nullptr) n_args = i + 1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], 1, 1, args, n_args,
                                    product_function(), GGML_N_TASKS_MAX, nullptr);
    y->op_params[kKernelSlot] = kernel;
    y->op_params[kFinishSlot] = kPlain;
    y->op_params[kPartsSlot] = n;
    set_columns(y, from);
    ggml_format_name(y, "vector product");
    return y;
}

ggml_tensor* vector_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual) {
    if (!is_vector_product(product) || kept(product) || product->op_params[kFinishSlot] != kPlain)
        return nullptr;
    if (residual->type != GGML_TYPE_F32 || !ggml_are_same_shape(residual, product) ||
        residual->nb[0] != sizeof(float))
        return nullptr;
    return product_again(ctx, product, kPlusResidual, residual);
}

ggml_tensor* vector_product_gelu(ggml_context* ctx, ggml_tensor* product) {
    if (!is_vector_product(product) || kept(product) || product->op_params[kFinishSlot] != kPlain ||
        !ggml_is_contiguous(product))
        return nullptr;
    return product_again(ctx, product, kGelu, nullptr);
}

}  // namespace transcribe
