// The machinery of one Parakeet decoding call: the thread pools and one-node
// graphs of a step's products, the predictor's LSTM step and the joint, the
// projection of every encoder frame, and DecodeSteps over them for stepping
// by hand.
#include "engine/models/parakeet/decoder_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "engine/core/runtime/threads.h"
#include "engine/models/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

namespace {

// Decodes by repeating small matrix products whose graphs are built once and then recomputed with
// fresh inputs. build() lays out every product in one fixed-size ggml context and must succeed
// before any predictor or joint step. After that a step writes into a product's input tensor,
// compute() picks threads, plan and work buffer, and the caller adds biases and nonlinearities to
// the raw output. Encoder frames go through project_frames instead, which makes and frees its own
// context. The products share one work buffer and the cached predictor projection, so a Runtime
// serves one caller at a time.
ggml_context* graph_context(size_t n_floats, size_t n_tensors, size_t n_graphs = 1) {
    ggml_init_params p{};
    // Tensor data lives inside the context because no_alloc is false, and a ggml context does not
    // grow, so n_floats has to count every input and every result placed in it.
    p.mem_size = n_floats * sizeof(float) + n_tensors * (ggml_tensor_overhead() + 64) +
                 n_graphs * ggml_graph_overhead() + 4096;
    p.no_alloc = false;
    return ggml_init(p);
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

// Keeps a reference to d, which must outlive this object. Pools are indexed directly by thread
// count, hence one slot more than n_threads_; slots 0 and 1 stay null.
Runtime::Runtime(const Decoder& d, int32_t n_threads, ThreadGovernor* governor)
    : d_(d),
      n_threads_(std::max(1, n_threads < 1 ? resolve_n_threads(8) : n_threads)),
      own_governor_(n_threads_),
      governor_(governor != nullptr ? governor : &own_governor_),
      pools_(static_cast<size_t>(n_threads_) + 1, nullptr) {}

Runtime::~Runtime() {
    if (ctx_ != nullptr) ggml_free(ctx_);
    for (ggml_threadpool* pool : pools_) {
        if (pool != nullptr) ggml_threadpool_free(pool);
    }
}

// The graph refers to w without copying it, so the decoder's weights must stay alive as long as
// the product does. Callers refill p.in and recompute the same graph.
Runtime::Product Runtime::product(ggml_tensor* w, uint64_t key, int64_t cols) {
    Product p;
    p.in = cols > 1 ? ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, w->ne[0], 1, cols)
                    : ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, w->ne[0]);
    p.out = ggml_mul_mat(ctx_, w, p.in);
    p.graph = ggml_new_graph_custom(ctx_, 4, false);
    ggml_build_forward_expand(p.graph, p.out);
    p.key = key;
    // Counts the weights, not the columns, so a block of 8 frames is threaded exactly when the
    // single-frame product is. With H = 640, a gate matrix of 1280 x 2560 = 3276800 weights passes
    // the 1048576 limit, while a 640 x 640 layer stays on the calling thread.
    p.threaded = n_threads_ > 1 && w->ne[0] * w->ne[1] >= kThreadedStep;
    // Value-initialised plans have n_threads 0, which compute() reads as not planned yet.
    p.plans.resize(static_cast<size_t>(n_threads_) + 1);
    return p;
}

bool Runtime::compute(Product& p) {
    // The governor decides a large product's threads from the machine's load
    // and the product's own timings; one thread needs no pool, so the pool's
    // workers are not woken only to find nothing to do.
    const int32_t n = p.threaded ? threads_for(p.key) : 1;
    ggml_cplan& plan = p.plans[static_cast<size_t>(n)];
    if (plan.n_threads != n) plan = ggml_graph_plan(p.graph, n, pool_for(n));
    // The buffer is shared by all products and may move when it grows, so every run sets work_data
    // again. The size test also has to run each time, since project_frames can leave the buffer
    // smaller than a cached plan needs.
    if (work_.size() < plan.work_size) work_.resize(plan.work_size);
    plan.work_data = work_.data();
    if (!p.threaded) return ggml_graph_compute(p.graph, &plan) == GGML_STATUS_SUCCESS;
    const GraphClock start = GraphClock::now();
    const bool ok = ggml_graph_compute(p.graph, &plan) == GGML_STATUS_SUCCESS;
    // A failed run is not recorded, so its time cannot sway later thread choices.
    if (ok) governor_->record(p.key, n, start.elapsed());
    return ok;
}

ggml_threadpool* Runtime::pool_for(int32_t n) {
    if (n <= 1 || n > n_threads_) return nullptr;
    // A reference to the slot, so a new pool is kept for later calls and freed by the destructor.
    // If creation fails the slot stays null and the next call tries again.
    ggml_threadpool*& pool = pools_[static_cast<size_t>(n)];
    if (pool == nullptr) {
        ggml_threadpool_params params = ggml_threadpool_params_default(n);
        pool = new_cpu_threadpool(params);
    }
    return pool;
}

int32_t Runtime::threads_for(uint64_t key) {
    const int32_t n = governor_->choose(key);
    return pool_for(n) != nullptr ? n : 1;
}

bool Runtime::build() {
    if (d_.ctx == nullptr || d_.pred_layers < 1 || d_.pred_hidden < 1) return false;
    const size_t H = static_cast<size_t>(d_.pred_hidden);
    const size_t J = static_cast<size_t>(d_.joint_hidden);
    const size_t N = static_cast<size_t>(d_.joint_outputs);
    const size_t n_layers = static_cast<size_t>(d_.pred_layers);
    // Total columns of the 2-, 4- and 8-frame blocks: 2 + 4 + 8 = 14, each needing J input and N
    // output floats.
    const size_t block_cols = 2 + 4 + kMaxFrames;
    // Each LSTM layer takes 2H in and 4H out, the predictor projection H + J, and the single-frame
    // output layer J + N. That makes n_layers + 5 products, with one graph and two new tensors
    // each. Adding a product means raising all three totals.
    ctx_ = graph_context(n_layers * 6 * H + H + 2 * J + N + block_cols * (J + N), 2 * n_layers + 10,
                         n_layers + 5);
    if (ctx_ == nullptr) return false;
    // Keys must be distinct, or timings of different products would mix. With two layers the
    // offsets are 1 and 2 for the layers, 3 for the predictor projection, 4 for the output layer
    // and 5 to 7 for the blocks; offset 0 is the encoder projection.
    for (size_t l = 0; l < n_layers; ++l) layers_.push_back(product(d_.w_gates[l], kKeys + 1 + l));
    pred_proj_ = product(d_.pred_w, kKeys + 1 + n_layers);
    joint_out_ = product(d_.out_w, kKeys + 2 + n_layers);
    for (int64_t cols = 2; cols <= kMaxFrames; cols *= 2)
        joint_blocks_.push_back(product(d_.out_w, kKeys + 3 + n_layers + joint_blocks_.size(), cols));
    pred_part_.resize(J);
    return true;
}

bool project_frames(ggml_tensor* w, ggml_tensor* b, const float* enc, int32_t n_frames, int32_t d_enc,
                    int32_t n_threads, ggml_threadpool* pool, std::vector<uint8_t>& work,
                    std::vector<float>& out) {
    const int64_t n_out = w->ne[1];
    // Per frame: d_enc floats of input, n_out for the product and n_out for the sum with the bias.
    ggml_context* ctx =
        graph_context(static_cast<size_t>(n_frames) * static_cast<size_t>(d_enc + 2 * n_out), 8);
    if (ctx == nullptr) return false;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_enc, n_frames);
    std::memcpy(x->data, enc, ggml_nbytes(x));
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
    work.resize(plan.work_size);
    plan.work_data = work.data();
    const bool ok = ggml_graph_compute(graph, &plan) == GGML_STATUS_SUCCESS;
    if (ok) {
        out.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(n_out));
        // y lies in ctx, so its values are copied out before the context is freed.
        std::memcpy(out.data(), y->data, out.size() * sizeof(float));
    }
    ggml_free(ctx);
    return ok;
}

bool Runtime::enc_proj(const float* enc, int32_t n_frames, std::vector<float>& out) {
    // One product over every frame: the governor's contention limit decides
    // its threads (it has no timings of it to tune by).
    const int32_t n = threads_for(kEncProjKey);
    const GraphClock start = GraphClock::now();
    const bool ok = project_frames(d_.enc_w, d_.enc_b, enc, n_frames, d_.d_enc, n, pool_for(n), work_, out);
    if (ok) governor_->record(kEncProjKey, n, start.elapsed());
    return ok;
}

// candidate must already have the decoder's layer count and width, because its vectors are written
// in place. current is only read, so the caller can drop the candidate and step from the same
// state again. The returned reference points into candidate.
const std::vector<float>& Runtime::predictor_step(int32_t token, const LstmState& current,
                                                  LstmState& candidate) {
    const size_t H = static_cast<size_t>(d_.pred_hidden);
    float* x = layers_.front().x();
    // An id outside 0 to vocab - 1, such as -1, feeds a zero vector in place of an embedding row.
    if (token < 0 || token >= d_.vocab) {
        std::fill(x, x + H, 0.0f);
    } else {
        std::memcpy(x, d_.embed.data() + static_cast<size_t>(token) * H, H * sizeof(float));
    }
    for (size_t l = 0; l < layers_.size(); ++l) {
        Product& p = layers_[l];
        // Layer 0 already has its input; each higher layer takes the h just computed below it. The
        // second half is the layer's own h from the previous step, and this order must match the
        // [Wx, Wh] rows that build_decoder packs.
        if (l > 0) std::memcpy(p.x(), candidate.h[l - 1].data(), H * sizeof(float));
        std::memcpy(p.x() + H, current.h[l].data(), H * sizeof(float));
        compute(p);
        // Gates i, f, g, o in four runs of H.
        const float* s = p.y();
        const auto* b = static_cast<const float*>(d_.bias[l]->data);
        const float* c = current.c[l].data();
        float* c_new = candidate.c[l].data();
        float* h_new = candidate.h[l].data();
        for (size_t j = 0; j < H; ++j) {
            const float i_g = sigmoid(s[j] + b[j]);
            const float f_g = sigmoid(s[H + j] + b[H + j]);
            const float g_g = std::tanh(s[2 * H + j] + b[2 * H + j]);
            const float o_g = sigmoid(s[3 * H + j] + b[3 * H + j]);
            // The forget gate scales the old cell and the input gate scales the new value. For H =
            // 640 and unit 5, the four sums come from s[5], s[645], s[1285] and s[1925].
            const float cell = f_g * c[j] + i_g * g_g;
            c_new[j] = cell;
            h_new[j] = o_g * std::tanh(cell);
        }
    }
    return candidate.h.back();
}

void Runtime::project_prediction(const std::vector<float>& g) {
    const size_t H = static_cast<size_t>(d_.pred_hidden);
    const size_t J = static_cast<size_t>(d_.joint_hidden);
    // Compares raw bytes, so reuse happens just for a bit-identical g. The flag comes first
    // because projected_g_ is empty until the first projection.
    if (have_projected_ && std::memcmp(projected_g_.data(), g.data(), H * sizeof(float)) == 0) return;
    projected_g_.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(H));
    std::memcpy(pred_proj_.x(), g.data(), H * sizeof(float));
    compute(pred_proj_);
    const float* y = pred_proj_.y();
    const auto* b = static_cast<const float*>(d_.pred_b->data);
    for (size_t j = 0; j < J; ++j) pred_part_[j] = y[j] + b[j];
    have_projected_ = true;
}

// Reads pred_part_, so project_prediction must have run for the wanted g. Any activation name
// other than relu or sigmoid gets tanh.
void Runtime::activate(const float* proj, float* z) const {
    const size_t J = static_cast<size_t>(d_.joint_hidden);
    for (size_t j = 0; j < J; ++j) z[j] = proj[j] + pred_part_[j];
    if (d_.activation == "relu") {
        for (size_t j = 0; j < J; ++j) z[j] = std::max(z[j], 0.0f);
    } else if (d_.activation == "sigmoid") {
        for (size_t j = 0; j < J; ++j) z[j] = sigmoid(z[j]);
    } else {
        for (size_t j = 0; j < J; ++j) z[j] = std::tanh(z[j]);
    }
}

void Runtime::joint_step(const float* proj, const std::vector<float>& g, std::vector<float>& logits) {
    project_prediction(g);
    activate(proj, joint_out_.x());
    compute(joint_out_);
    const size_t N = static_cast<size_t>(d_.joint_outputs);
    logits.resize(N);
    const float* y = joint_out_.y();
    const auto* b = static_cast<const float*>(d_.out_b->data);
    for (size_t j = 0; j < N; ++j) logits[j] = y[j] + b[j];
}

// n must not exceed kMaxFrames, since there is no wider block to pick. proj holds n rows of J
// floats back to back.
void Runtime::joint_frames(const float* proj, int32_t n, const std::vector<float>& g,
                           std::vector<float>& logits) {
    if (n <= 1) {
        joint_step(proj, g, logits);
        return;
    }
    const size_t J = static_cast<size_t>(d_.joint_hidden);
    const size_t N = static_cast<size_t>(d_.joint_outputs);
    // The narrowest block that holds n frames; its spare columns are zero.
    size_t which = 0;
    while ((int32_t{2} << which) < n) ++which;
    Product& p = joint_blocks_[which];
    const size_t cols = size_t{2} << which;
    project_prediction(g);
    float* z = p.x();
    for (size_t f = 0; f < static_cast<size_t>(n); ++f) activate(proj + f * J, z + f * J);
    // The input tensor keeps its contents between calls, so spare columns would otherwise hold
    // activations of earlier frames. Their outputs are computed but never copied to logits.
    std::fill(z + static_cast<size_t>(n) * J, z + cols * J, 0.0f);
    compute(p);
    logits.resize(static_cast<size_t>(n) * N);
    const float* y = p.y();
    const auto* b = static_cast<const float*>(d_.out_b->data);
    for (size_t f = 0; f < static_cast<size_t>(n); ++f) {
        for (size_t j = 0; j < N; ++j) logits[f * N + j] = y[f * N + j] + b[j];
    }
}

struct DecodeSteps::Impl {
    Impl(const Decoder& d, int32_t n_threads) : rt(d, n_threads) {}
    Runtime rt;
};

DecodeSteps::DecodeSteps(const Decoder& d, int32_t n_threads) : impl_(std::make_unique<Impl>(d, n_threads)) {
    // A CTC head has no predictor or joint to build, so it is ruled out before build() runs.
    // Without impl_, enc_proj returns false, and the step methods must not be called.
    if (d.head_kind == kHeadCtc || !impl_->rt.build()) impl_.reset();
}

DecodeSteps::~DecodeSteps() = default;

bool DecodeSteps::enc_proj(const float* enc, int32_t n_frames, std::vector<float>& out) {
    return impl_ != nullptr && impl_->rt.enc_proj(enc, n_frames, out);
}

const std::vector<float>& DecodeSteps::predictor_step(int32_t token, const LstmState& current,
                                                      LstmState& candidate) {
    return impl_->rt.predictor_step(token, current, candidate);
}

void DecodeSteps::joint_step(const float* projected, const std::vector<float>& g,
                             std::vector<float>& logits) {
    impl_->rt.joint_step(projected, g, logits);
}

void DecodeSteps::joint_frames(const float* projected, int32_t n, const std::vector<float>& g,
                               std::vector<float>& logits) {
    impl_->rt.joint_frames(projected, n, g, logits);
}

}  // namespace transcribe::parakeet
