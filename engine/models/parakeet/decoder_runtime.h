// What the decoder's files share: the machinery of one decoding call
// (decoder_runtime.cpp), which the greedy loops (decoder.cpp) step, and the
// projection of every encoder frame that the CTC head makes too. Internal to
// the folder; the weights it reads are built in decoder_weights.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/runtime/thread_governor.h"
#include "engine/models/parakeet/decoder.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::parakeet {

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
    Runtime(const Decoder& d, int32_t n_threads, ThreadGovernor* governor = nullptr);
    ~Runtime();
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

// Rows of n_out = w·frame + b for every frame, one graph over all frames
// computed on n_threads of pool (null only for one thread: with more, ggml
// would start and stop a pool of its own for the call); work is resized to
// the graph's work buffer. False when the graph could not be made or
// computed.
bool project_frames(ggml_tensor* w, ggml_tensor* b, const float* enc, int32_t n_frames, int32_t d_enc,
                    int32_t n_threads, ggml_threadpool* pool, std::vector<uint8_t>& work,
                    std::vector<float>& out);

}  // namespace transcribe::parakeet
