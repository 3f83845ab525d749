// Parakeet's decoder: host copies of the head weights, the per-call predictor
// and joint products on thread pools, and the TDT, RNN-T and CTC greedy loops.
#include "engine/models/parakeet/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/thread_governor.h"
#include "engine/core/runtime/threads.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::parakeet {

void LstmState::reset(int32_t n_layers, int32_t width) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(width), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(width), 0.0f));
}

bool LstmState::shaped(int32_t n_layers, int32_t width) const {
    if (h.size() != static_cast<size_t>(n_layers) || c.size() != static_cast<size_t>(n_layers)) return false;
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i].size() != static_cast<size_t>(width) || c[i].size() != static_cast<size_t>(width))
            return false;
    }
    return true;
}

Decoder::~Decoder() {
    if (ctx != nullptr) ggml_free(ctx);
}

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

bool read_f32(const ggml_tensor* t, const char* name, std::vector<float>& out) {
    if (t == nullptr) {
        log_printf(kLogError, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    if (!read_tensor_f32(t, out)) {
        log_printf(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", name,
                   ggml_type_name(t->type));
        return false;
    }
    return true;
}

// A host tensor in the decoder's context holding values.
ggml_tensor* host_tensor(ggml_context* ctx, const std::vector<float>& values, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ne1 > 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1)
                             : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
    std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

bool make_context(Decoder& d, size_t n_floats, size_t n_tensors) {
    ggml_init_params p{};
    p.mem_size = n_floats * sizeof(float) + n_tensors * (ggml_tensor_overhead() + 64) + 1024;
    p.no_alloc = false;
    d.ctx = ggml_init(p);
    return d.ctx != nullptr;
}

transcribe_status build_ctc(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
    d.ctc_classes = hp.ctc_vocab;
    d.blank_id = hp.ctc_vocab - 1;
    d.d_enc = hp.d_model;
    std::vector<float> weight, bias;
    if (!read_f32(w.ctc_w, "head.ctc.weight", weight) || !read_f32(w.ctc_b, "head.ctc.bias", bias))
        return kBad;
    const size_t want = static_cast<size_t>(d.ctc_classes) * static_cast<size_t>(d.d_enc);
    if (weight.size() != want) {
        log_printf(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                   weight.size(), want);
        return kBad;
    }
    if (bias.size() != static_cast<size_t>(d.ctc_classes)) {
        log_printf(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", bias.size(),
                   d.ctc_classes);
        return kBad;
    }
    if (!make_context(d, want + bias.size(), 2)) return TRANSCRIBE_ERR_BACKEND;
    d.ctc_w = host_tensor(d.ctx, weight, d.d_enc, d.ctc_classes);
    d.ctc_b = host_tensor(d.ctx, bias, d.ctc_classes, 1);
    d.durations.clear();
    d.max_symbols = 0;
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status build_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
    d.head_kind = hp.head_kind;
    if (hp.head_kind == kHeadCtc) return build_ctc(hp, w, d);

    const int32_t H = hp.pred_hidden;
    d.pred_hidden = H;
    d.vocab = hp.pred_vocab;
    d.pred_layers = hp.pred_n_layers;
    if (!read_f32(w.pred_embed, "pred.embed.weight", d.embed)) return kBad;
    const size_t embed_want = static_cast<size_t>(d.vocab) * static_cast<size_t>(H);
    if (d.embed.size() != embed_want) {
        log_printf(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   d.embed.size(), embed_want);
        return kBad;
    }
    const size_t gate = 4 * static_cast<size_t>(H);
    std::vector<std::vector<float>> wx(static_cast<size_t>(d.pred_layers)), wh(wx.size()), bias(wx.size());
    for (int32_t i = 0; i < d.pred_layers; ++i) {
        const auto& l = w.pred_layers[static_cast<size_t>(i)];
        if (!read_f32(l.wx, "pred.lstm.Wx", wx[static_cast<size_t>(i)]) ||
            !read_f32(l.wh, "pred.lstm.Wh", wh[static_cast<size_t>(i)]) ||
            !read_f32(l.bias, "pred.lstm.bias", bias[static_cast<size_t>(i)]))
            return kBad;
        if (wx[static_cast<size_t>(i)].size() != gate * static_cast<size_t>(H) ||
            wh[static_cast<size_t>(i)].size() != gate * static_cast<size_t>(H)) {
            log_printf(kLogError, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", i);
            return kBad;
        }
        if (bias[static_cast<size_t>(i)].size() != gate) {
            log_printf(kLogError, "parakeet decoder: pred.lstm.%d bias wrong size", i);
            return kBad;
        }
    }

    d.d_enc = hp.d_model;
    d.joint_hidden = hp.joint_hidden;
    d.joint_outputs = hp.pred_vocab + hp.joint_num_extra_outputs;
    d.activation = hp.joint_activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    if (!read_f32(w.joint_enc_w, "joint.enc.weight", enc_w) ||
        !read_f32(w.joint_enc_b, "joint.enc.bias", enc_b) ||
        !read_f32(w.joint_pred_w, "joint.pred.weight", pred_w) ||
        !read_f32(w.joint_pred_b, "joint.pred.bias", pred_b) ||
        !read_f32(w.joint_out_b, "joint.out.bias", out_b))
        return kBad;
    if (w.joint_out_w == nullptr) {
        log_printf(kLogError, "parakeet decoder: joint out_w missing");
        return kBad;
    }
    if (w.joint_out_w->ne[0] != d.joint_hidden || w.joint_out_w->ne[1] != d.joint_outputs) {
        log_printf(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
                   d.joint_hidden, d.joint_outputs);
        return kBad;
    }
    if (!read_f32(w.joint_out_w, "joint.out.weight", out_w)) return kBad;
    const size_t J = static_cast<size_t>(d.joint_hidden);
    if (enc_w.size() != J * static_cast<size_t>(d.d_enc) || enc_b.size() != J ||
        pred_w.size() != J * static_cast<size_t>(H) || pred_b.size() != J ||
        out_b.size() != static_cast<size_t>(d.joint_outputs)) {
        log_printf(kLogError, "parakeet decoder: joint ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    size_t floats = enc_w.size() + enc_b.size() + pred_w.size() + pred_b.size() + out_w.size() + out_b.size();
    for (size_t i = 0; i < wx.size(); ++i) floats += wx[i].size() + wh[i].size() + bias[i].size();
    if (!make_context(d, floats, 3 * wx.size() + 8)) {
        log_printf(kLogError, "parakeet decoder: predictor ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (size_t i = 0; i < wx.size(); ++i) {
        ggml_tensor* t = ggml_new_tensor_2d(d.ctx, GGML_TYPE_F32, 2 * H, 4 * H);
        auto* rows = static_cast<float*>(t->data);
        const size_t h = static_cast<size_t>(H);
        for (size_t r = 0; r < gate; ++r) {
            std::memcpy(rows + r * 2 * h, wx[i].data() + r * h, h * sizeof(float));
            std::memcpy(rows + r * 2 * h + h, wh[i].data() + r * h, h * sizeof(float));
        }
        d.w_gates.push_back(t);
        d.bias.push_back(host_tensor(d.ctx, bias[i], 4 * H, 1));
    }
    d.enc_w = host_tensor(d.ctx, enc_w, d.d_enc, d.joint_hidden);
    d.enc_b = host_tensor(d.ctx, enc_b, d.joint_hidden, 1);
    d.pred_w = host_tensor(d.ctx, pred_w, H, d.joint_hidden);
    d.pred_b = host_tensor(d.ctx, pred_b, d.joint_hidden, 1);
    d.out_w = host_tensor(d.ctx, out_w, d.joint_hidden, d.joint_outputs);
    d.out_b = host_tensor(d.ctx, out_b, d.joint_outputs, 1);

    d.durations = hp.head_kind == kHeadTdt ? hp.tdt_durations : std::vector<int32_t>{};
    d.max_symbols = hp.head_kind == kHeadTdt ? hp.max_symbols : 10;
    d.blank_id = d.vocab - 1;
    return TRANSCRIBE_OK;
}

float token_confidence(const float* x, int32_t v, std::vector<float>& e) {
    if (v <= 0) return 1.0f;
    e.resize(static_cast<size_t>(v));
    float m = x[0];
    for (int32_t i = 1; i < v; ++i) m = std::max(m, x[i]);
    double sum = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        e[static_cast<size_t>(i)] = std::exp(x[i] - m);
        sum += e[static_cast<size_t>(i)];
    }
    // ln p_i is (x_i - m) - ln S: the entropy needs one logarithm, not one
    // per vocabulary entry (the sum dominated the decoding of a large
    // vocabulary).
    const float inv = static_cast<float>(1.0 / sum);
    const double log_sum = std::log(sum);
    double entropy = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        const double p = static_cast<double>(e[static_cast<size_t>(i)] * inv);
        entropy -= p * (static_cast<double>(x[i] - m) - log_sum);
    }
    const double lnv = std::log(static_cast<double>(v));
    if (lnv <= 0.0) return 1.0f;
    return static_cast<float>(1.0 - entropy / lnv);
}

namespace {

ggml_context* graph_context(size_t n_floats, size_t n_tensors, size_t n_graphs = 1) {
    ggml_init_params p{};
    p.mem_size = n_floats * sizeof(float) + n_tensors * (ggml_tensor_overhead() + 64) +
                 n_graphs * ggml_graph_overhead() + 4096;
    p.no_alloc = false;
    return ggml_init(p);
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// One decoding call's CPU machinery: thread pools, the matrix products of a
// step as graphs of one node each, and the work buffer of the computations.
//
// A step is three products (one per LSTM layer over [x; h] against the
// stacked gate weights, and the joint's output layer) with the element-wise
// work between them done on the calling thread: a graph of many small nodes
// pays a barrier per node, which on a machine whose cores are all busy costs
// a scheduling slice each time a worker is not running.
class Runtime {
public:
    // governor: the session's, whose contention limit its encoder graphs keep
    // up to date and whose timings last from call to call; null for one of
    // this call's own.
    Runtime(const Decoder& d, int32_t n_threads, ThreadGovernor* governor = nullptr)
        : d_(d),
          n_threads_(std::max(1, n_threads < 1 ? resolve_n_threads(8) : n_threads)),
          own_governor_(n_threads_),
          governor_(governor != nullptr ? governor : &own_governor_),
          pools_(static_cast<size_t>(n_threads_) + 1, nullptr) {}
    ~Runtime() {
        if (ctx_ != nullptr) ggml_free(ctx_);
        for (ggml_threadpool* pool : pools_) {
            if (pool != nullptr) ggml_threadpool_free(pool);
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    bool build();
    bool enc_proj(const float* enc, int32_t n_frames, std::vector<float>& out);
    // Runs one LSTM step for token on current, writing candidate; returns its last h.
    const std::vector<float>& predictor_step(int32_t token, const LstmState& current, LstmState& candidate);
    void joint_step(const float* proj, const std::vector<float>& g, std::vector<float>& logits);
    // The joint's N outputs for n consecutive projected frames (1 to
    // kMaxFrames) and one predictor output, frame after frame, through one
    // product that reads the output layer once; each frame's values are
    // those joint_step gives it.
    void joint_frames(const float* proj, int32_t n, const std::vector<float>& g, std::vector<float>& logits);
    // The embedding row the last predictor step was fed.
    const float* embedding() const { return static_cast<const float*>(layers_.front().in->data); }

    static constexpr int32_t kMaxFrames = 8;

private:
    // A product below this many weights is done before a second thread would
    // have woken: it runs on the calling thread.
    static constexpr int64_t kThreadedStep = int64_t{1} << 20;
    // The governor's keys: tagged apart from the session's graphs, the
    // encoder frames' projection first, then the products of a step.
    static constexpr uint64_t kKeys = uint64_t{0xDEC0} << 48;
    static constexpr uint64_t kEncProjKey = kKeys;

    // y = w·x as a graph of one node; key tells the governor the products
    // apart. x holds one column or, for cols > 1, cols columns along the
    // third dimension: ggml gives each its own one-column dot products, so a
    // frame's outputs have the same bits alone and in a batch (columns along
    // the second dimension would go to a blocked kernel that sums in another
    // order).
    struct Product {
        ggml_cgraph* graph = nullptr;
        ggml_tensor* in = nullptr;
        ggml_tensor* out = nullptr;
        uint64_t key = 0;
        bool threaded = false;
        // Per thread count, planned when first computed with it.
        std::vector<ggml_cplan> plans;
        float* x() const { return static_cast<float*>(in->data); }
        const float* y() const { return static_cast<const float*>(out->data); }
    };

    Product product(ggml_tensor* w, uint64_t key, int64_t cols = 1);
    bool compute(Product& p);
    // pred_part_ for predictor output g, kept while g is unchanged.
    void project_prediction(const std::vector<float>& g);
    // z = activation(proj + pred_part_), J values.
    void activate(const float* proj, float* z) const;
    // Null for one thread (the calling thread computes alone) or when the
    // pool cannot be made.
    ggml_threadpool* pool_for(int32_t n);
    // The thread count the governor allows for key, and one when no pool of
    // that count can be had.
    int32_t threads_for(uint64_t key);

    const Decoder& d_;
    int32_t n_threads_ = 1;
    ThreadGovernor own_governor_;
    ThreadGovernor* governor_;
    // Per thread count, made when first chosen: a pool larger than the count
    // would wake its spare workers for every product only to have them spin.
    std::vector<ggml_threadpool*> pools_;
    std::vector<uint8_t> work_;
    ggml_context* ctx_ = nullptr;
    std::vector<Product> layers_;  // input [x; h] of 2H, output 4H gate sums
    Product pred_proj_;            // the joint's predictor layer: H in, J out
    Product joint_out_;            // the joint's output layer: J in, N out
    // The output layer over 2, 4 and 8 frames at once.
    std::vector<Product> joint_blocks_;
    // The predictor output pred_proj_ last saw: the joint of every frame
    // after a blank reuses its projection.
    std::vector<float> projected_g_;
    bool have_projected_ = false;
    std::vector<float> pred_part_;  // pred_w·g + pred_b
};

Runtime::Product Runtime::product(ggml_tensor* w, uint64_t key, int64_t cols) {
    Product p;
    p.in = cols > 1 ? ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, w->ne[0], 1, cols)
                    : ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, w->ne[0]);
    p.out = ggml_mul_mat(ctx_, w, p.in);
    p.graph = ggml_new_graph_custom(ctx_, 4, false);
    ggml_build_forward_expand(p.graph, p.out);
    p.key = key;
    p.threaded = n_threads_ > 1 && w->ne[0] * w->ne[1] >= kThreadedStep;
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
    if (work_.size() < plan.work_size) work_.resize(plan.work_size);
    plan.work_data = work_.data();
    if (!p.threaded) return ggml_graph_compute(p.graph, &plan) == GGML_STATUS_SUCCESS;
    const GraphClock start = GraphClock::now();
    const bool ok = ggml_graph_compute(p.graph, &plan) == GGML_STATUS_SUCCESS;
    if (ok) governor_->record(p.key, n, start.elapsed());
    return ok;
}

ggml_threadpool* Runtime::pool_for(int32_t n) {
    if (n <= 1 || n > n_threads_) return nullptr;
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
    const size_t block_cols = 2 + 4 + kMaxFrames;
    ctx_ = graph_context(n_layers * 6 * H + H + 2 * J + N + block_cols * (J + N), 2 * n_layers + 10,
                         n_layers + 5);
    if (ctx_ == nullptr) return false;
    for (size_t l = 0; l < n_layers; ++l) layers_.push_back(product(d_.w_gates[l], kKeys + 1 + l));
    pred_proj_ = product(d_.pred_w, kKeys + 1 + n_layers);
    joint_out_ = product(d_.out_w, kKeys + 2 + n_layers);
    for (int64_t cols = 2; cols <= kMaxFrames; cols *= 2)
        joint_blocks_.push_back(product(d_.out_w, kKeys + 3 + n_layers + joint_blocks_.size(), cols));
    pred_part_.resize(J);
    return true;
}

// Rows of n_out = w·frame + b for every frame, one graph over all frames.
bool project_frames(ggml_tensor* w, ggml_tensor* b, const float* enc, int32_t n_frames, int32_t d_enc,
                    int32_t n_threads, ggml_threadpool* pool, std::vector<uint8_t>& work,
                    std::vector<float>& out) {
    const int64_t n_out = w->ne[1];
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

const std::vector<float>& Runtime::predictor_step(int32_t token, const LstmState& current,
                                                  LstmState& candidate) {
    const size_t H = static_cast<size_t>(d_.pred_hidden);
    float* x = layers_.front().x();
    if (token < 0 || token >= d_.vocab) {
        std::fill(x, x + H, 0.0f);
    } else {
        std::memcpy(x, d_.embed.data() + static_cast<size_t>(token) * H, H * sizeof(float));
    }
    for (size_t l = 0; l < layers_.size(); ++l) {
        Product& p = layers_[l];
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
    if (have_projected_ && std::memcmp(projected_g_.data(), g.data(), H * sizeof(float)) == 0) return;
    projected_g_.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(H));
    std::memcpy(pred_proj_.x(), g.data(), H * sizeof(float));
    compute(pred_proj_);
    const float* y = pred_proj_.y();
    const auto* b = static_cast<const float*>(d_.pred_b->data);
    for (size_t j = 0; j < J; ++j) pred_part_[j] = y[j] + b[j];
    have_projected_ = true;
}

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
    std::fill(z + static_cast<size_t>(n) * J, z + cols * J, 0.0f);
    compute(p);
    logits.resize(static_cast<size_t>(n) * N);
    const float* y = p.y();
    const auto* b = static_cast<const float*>(d_.out_b->data);
    for (size_t f = 0; f < static_cast<size_t>(n); ++f) {
        for (size_t j = 0; j < N; ++j) logits[f * N + j] = y[f * N + j] + b[j];
    }
}

enum class Loop { kTdt, kRnnt, kStream };

const char* loop_label(Loop loop) {
    switch (loop) {
        case Loop::kTdt:
            return "parakeet decoder";
        case Loop::kRnnt:
            return "parakeet decoder (rnnt)";
        case Loop::kStream:
            return "parakeet decoder (rnnt-stream)";
    }
    return "parakeet decoder";
}

struct Timers {
    int64_t enc_proj = 0, pred = 0, joint = 0, conf = 0;
};

void dump_vector(const char* name, const float* data, int64_t n, const char* stage) {
    const int64_t shape[1] = {n};
    debug::dump_host_f32(name, data, n, shape, 1, stage);
}

// The first step's inputs and outputs; the joint's as log-probabilities over
// all its outputs (the decisions read the same on either form).
void dump_first_step(const Runtime& rt, const Decoder& d, const LstmState& state,
                     const std::vector<float>& logits) {
    dump_vector("dec.embed.0", rt.embedding(), d.pred_hidden, "decoder.embed");
    char name[48];
    for (size_t l = 0; l < state.h.size(); ++l) {
        std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
        dump_vector(name, state.h[l].data(), d.pred_hidden, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
        dump_vector(name, state.c[l].data(), d.pred_hidden, "decoder.lstm");
    }
    std::vector<float> logp(logits);
    const float m = *std::max_element(logp.begin(), logp.end());
    double sum = 0.0;
    for (float x : logp) sum += std::exp(static_cast<double>(x - m));
    const float shift = m + static_cast<float>(std::log(sum));
    for (float& x : logp) x -= shift;
    dump_vector("dec.joint.0", logp.data(), static_cast<int64_t>(logp.size()), "decoder.joint");
}

transcribe_status transducer(Loop loop, const Decoder& d, const float* enc, int32_t n_frames, int32_t d_enc,
                             LstmState* carry, int32_t* carry_token, int32_t frame_offset, int32_t n_threads,
                             ThreadGovernor* governor, std::vector<DecodedToken>& out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    const char* who = loop_label(loop);
    if (loop == Loop::kStream && d.head_kind != kHeadRnnt) {
        log_printf(kLogError, "%s: streaming decode requires an RNN-T head; this model's head is not RNN-T",
                   who);
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (loop != Loop::kStream && d.head_kind == kHeadCtc) return TRANSCRIBE_ERR_INVALID_ARG;
    if (d_enc != d.d_enc) {
        log_printf(kLogError, "%s: enc d_model mismatch (got %d, expected %d)", who, d_enc, d.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The decode's products run on ggml's threads, not the helper pool: the
    // caller computes them in its own slice.
    release_compute_slice();
    Runtime rt(d, n_threads, governor);
    if (!rt.build()) {
        log_printf(kLogError, "parakeet decoder: ggml decode graph build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    LstmState current, candidate;
    candidate.reset(d.pred_layers, d.pred_hidden);
    int32_t last = -1;
    if (loop == Loop::kStream) {
        if (!carry->shaped(d.pred_layers, d.pred_hidden)) {
            carry->reset(d.pred_layers, d.pred_hidden);
            *carry_token = -1;
        }
        current = *carry;
        last = *carry_token;
    } else {
        current.reset(d.pred_layers, d.pred_hidden);
    }

    Timers tm;
    std::vector<float> proj;
    int64_t t0 = ggml_time_us();
    if (!rt.enc_proj(enc, n_frames, proj)) {
        log_printf(kLogError, "%s: enc_proj graph failed", loop == Loop::kStream ? who : "parakeet decoder");
        return TRANSCRIBE_ERR_BACKEND;
    }
    tm.enc_proj = ggml_time_us() - t0;

    const int64_t cap = 16 * static_cast<int64_t>(n_frames) + 1024;
    const int32_t V = d.vocab;
    const int32_t n_dur = static_cast<int32_t>(d.durations.size());
    const size_t J = static_cast<size_t>(d.joint_hidden);
    const size_t N = static_cast<size_t>(d.joint_outputs);
    std::vector<float> logits, scratch;
    // After a blank the predictor output stays until the next emission. A
    // blank that moved one frame (always so in RNN-T) is taken as the start
    // of a run of them, and the joint of the frames ahead is computed for
    // several at once: block holds the outputs of frames [block_t, block_t +
    // block_n) for g. After a longer move most of a block would go unread,
    // and its extra columns cost more than the single steps they would save.
    std::vector<float> block;
    int32_t block_t = 0, block_n = 0;
    bool blank_run = false;
    const std::vector<float>* g = nullptr;
    int32_t t = 0, symbols = 0;
    int64_t iters = 0;
    bool pred_due = true;
    const size_t first = out.size();

    while (t < n_frames && iters < cap) {
        t0 = ggml_time_us();
        if (pred_due)
            g = &rt.predictor_step(last, current, candidate);
        else
            g = &candidate.h.back();
        const int64_t t1 = ggml_time_us();
        const float* y = nullptr;
        if (pred_due) {
            // A new prediction is often followed by another emission on the
            // frame: one frame's joint.
            rt.joint_step(proj.data() + static_cast<size_t>(t) * J, *g, logits);
            y = logits.data();
            block_n = 0;
        } else if (t >= block_t && t < block_t + block_n) {
            y = block.data() + static_cast<size_t>(t - block_t) * N;
        } else if (blank_run) {
            block_t = t;
            block_n = std::min(Runtime::kMaxFrames, n_frames - t);
            rt.joint_frames(proj.data() + static_cast<size_t>(t) * J, block_n, *g, block);
            y = block.data();
        } else {
            rt.joint_step(proj.data() + static_cast<size_t>(t) * J, *g, logits);
            y = logits.data();
        }
        const int32_t t_step = t;
        blank_run = false;
        const int64_t t2 = ggml_time_us();
        tm.pred += t1 - t0;
        tm.joint += t2 - t1;
        if (iters == 0 && loop != Loop::kStream && debug::dump_active())
            dump_first_step(rt, d, candidate, logits);
        const int32_t k = first_argmax(y, V);
        const bool blank = k == d.blank_id;

        if (loop == Loop::kTdt) {
            const int32_t di = n_dur < 2 ? 0 : first_argmax(y + V, n_dur);
            const int32_t dur = d.durations[static_cast<size_t>(di)];
            if (blank && dur == 0) {
                // The next step would see the same inputs: jump to where the
                // per-frame limit moves on (or to the cap without one).
                if (d.max_symbols < 1) {
                    iters = cap;
                    break;
                }
                if (symbols + 1 < d.max_symbols && iters + (d.max_symbols - symbols) < cap) {
                    iters += d.max_symbols - symbols;
                    ++t;
                    symbols = 0;
                    pred_due = false;
                    blank_run = true;
                    continue;
                }
            }
            if (blank) {
                pred_due = false;
            } else {
                const int64_t c0 = ggml_time_us();
                const float conf = token_confidence(y, V, scratch);
                tm.conf += ggml_time_us() - c0;
                out.push_back({k, conf, t, dur});
                std::swap(current, candidate);
                last = k;
                pred_due = true;
            }
            ++iters;
            t += dur;
            if (dur > 0) {
                symbols = 0;
            } else if (++symbols, d.max_symbols >= 1 && symbols >= d.max_symbols) {
                ++t;
                symbols = 0;
            }
        } else {
            if (blank) {
                ++t;
                symbols = 0;
                pred_due = false;
            } else {
                const int64_t c0 = ggml_time_us();
                const float conf = token_confidence(y, V, scratch);
                tm.conf += ggml_time_us() - c0;
                out.push_back({k, conf, t + frame_offset, 1});
                std::swap(current, candidate);
                last = k;
                pred_due = true;
                if (++symbols, d.max_symbols >= 1 && symbols >= d.max_symbols) {
                    ++t;
                    symbols = 0;
                }
            }
            ++iters;
        }
        blank_run = blank && t == t_step + 1;
    }

    if (loop != Loop::kStream) {
        const double ms = 1e-3;
        const double total = (tm.enc_proj + tm.pred + tm.joint + tm.conf) * ms;
        const int32_t n_tokens = static_cast<int32_t>(out.size() - first);
        if (loop == Loop::kTdt) {
            log_printf(
                kLogDebug,
                "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms  per_iter=%.0f us",
                static_cast<int>(iters), n_tokens, n_frames, tm.enc_proj * ms, tm.pred * ms, tm.joint * ms,
                tm.conf * ms, total,
                static_cast<double>(tm.pred + tm.joint) / static_cast<double>(std::max<int64_t>(iters, 1)));
        } else {
            log_printf(
                kLogDebug,
                "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f "
                "ms  conf=%.1f ms  total=%.1f ms",
                static_cast<int>(iters), n_tokens, n_frames, tm.enc_proj * ms, tm.pred * ms, tm.joint * ms,
                tm.conf * ms, total);
        }
    }
    if (iters >= cap) {
        if (loop == Loop::kStream) {
            log_printf(kLogError, "%s: hit iteration cap (%d)", who, static_cast<int>(cap));
        } else {
            log_printf(kLogError, "%s: hit iteration cap (%d) — pathological logits or loop bug", who,
                       static_cast<int>(cap));
        }
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (loop == Loop::kStream) {
        *carry = current;
        *carry_token = last;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

struct DecodeSteps::Impl {
    Impl(const Decoder& d, int32_t n_threads) : rt(d, n_threads) {}
    Runtime rt;
};

DecodeSteps::DecodeSteps(const Decoder& d, int32_t n_threads) : impl_(std::make_unique<Impl>(d, n_threads)) {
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

transcribe_status decode_tdt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out, ThreadGovernor* governor) {
    return transducer(Loop::kTdt, dec, enc, n_frames, d_enc, nullptr, nullptr, 0, n_threads, governor, out);
}

transcribe_status decode_rnnt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                              int32_t n_threads, std::vector<DecodedToken>& out, ThreadGovernor* governor) {
    return transducer(Loop::kRnnt, dec, enc, n_frames, d_enc, nullptr, nullptr, 0, n_threads, governor, out);
}

transcribe_status decode_rnnt_stream(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                                     LstmState& state, int32_t& last_token, int32_t frame_offset,
                                     int32_t n_threads, std::vector<DecodedToken>& out,
                                     ThreadGovernor* governor) {
    return transducer(Loop::kStream, dec, enc, n_frames, d_enc, &state, &last_token, frame_offset, n_threads,
                      governor, out);
}

transcribe_status decode_ctc(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (d_enc != dec.d_enc || dec.ctc_w == nullptr) {
        log_printf(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                   dec.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int32_t C = dec.ctc_classes;
    const int32_t threads = std::max(1, n_threads < 1 ? resolve_n_threads(8) : n_threads);
    ggml_threadpool_params p = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = new_cpu_threadpool(p);
    std::vector<uint8_t> work;
    std::vector<float> scores;
    const int64_t t0 = ggml_time_us();
    const bool ok = pool != nullptr &&
                    project_frames(dec.ctc_w, dec.ctc_b, enc, n_frames, d_enc, threads, pool, work, scores);
    if (pool != nullptr) ggml_threadpool_free(pool);
    const int64_t proj_us = ggml_time_us() - t0;
    if (!ok) {
        log_printf(kLogError, "parakeet decoder (ctc): projection failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (int32_t t = 0; t < n_frames; ++t) {
        float* row = scores.data() + static_cast<size_t>(t) * static_cast<size_t>(C);
        float m = row[0];
        for (int32_t i = 1; i < C; ++i) m = std::max(m, row[i]);
        double sum = 0.0;
        for (int32_t i = 0; i < C; ++i) sum += std::exp(static_cast<double>(row[i] - m));
        const float shift = m + static_cast<float>(std::log(sum));
        for (int32_t i = 0; i < C; ++i) row[i] -= shift;
    }
    ctc_greedy(scores.data(), n_frames, C, dec.blank_id, [&](int32_t k, int32_t t) {
        const float log_prob =
            scores[static_cast<size_t>(t) * static_cast<size_t>(C) + static_cast<size_t>(k)];
        out.push_back({k, std::exp(log_prob), t, 1});
    });
    if (debug::dump_active()) {
        dump_vector("dec.ctc.logprobs.0", scores.data(), C, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {n_frames, C};
        debug::dump_host_f32("dec.ctc.logprobs", scores.data(), int64_t{n_frames} * C, shape, 2,
                             "decoder.ctc.logprobs");
    }
    log_printf(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames,
               static_cast<double>(proj_us) * 1e-3, static_cast<int>(out.size()));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
