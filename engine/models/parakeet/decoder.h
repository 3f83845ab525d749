// The decoder side of a Parakeet model, always on the CPU: the predictor
// (an LSTM stack over the last emitted token), the joint network, the CTC
// head, and the greedy loops that turn encoder frames into tokens.
//
// The weights are read back from the model's back-end buffers once at load
// and kept as F32 in host memory; each decoding call computes its matrix
// products on thread pools of its own, as many threads as the session's
// governor allows, and the element-wise work between them on the calling
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe {
class ThreadGovernor;
}

namespace transcribe::parakeet {

struct ParakeetHParams;
struct ParakeetWeights;

// A token a decoder emitted: id, confidence, encoder frame, duration in frames.
struct DecodedToken {
    int32_t id = 0;
    float conf = 0.0f;
    int32_t frame = 0;
    int32_t duration = 0;
};

// Predictor state: per layer, h and c of the predictor width.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
    void reset(int32_t n_layers, int32_t width);
    bool shaped(int32_t n_layers, int32_t width) const;
};

class Decoder {
public:
    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    int32_t head_kind = 0;
    int32_t pred_hidden = 0;  // H
    int32_t pred_layers = 0;
    int32_t vocab = 0;  // V, blank included
    int32_t d_enc = 0;
    int32_t joint_hidden = 0;   // J
    int32_t joint_outputs = 0;  // N = V + durations
    std::string activation;
    int32_t ctc_classes = 0;  // C, blank included
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    int32_t blank_id = -1;

    std::vector<float> embed;  // V rows of H
    // Host-memory F32 tensors of the predictor, joint and CTC head.
    ggml_context* ctx = nullptr;
    // Per LSTM layer: the input and recurrent weights side by side, each of
    // the 4H rows (gates i, f, g, o) being [Wx row, Wh row], so that one
    // product with [x; h] gives every gate; and the 4H biases.
    std::vector<ggml_tensor*> w_gates;  // [2H, 4H]
    std::vector<ggml_tensor*> bias;     // [4H]
    ggml_tensor* enc_w = nullptr;       // [d_enc, J]
    ggml_tensor* enc_b = nullptr;
    ggml_tensor* pred_w = nullptr;  // [H, J]
    ggml_tensor* pred_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [J, N]
    ggml_tensor* out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;  // [d_enc, C]
    ggml_tensor* ctc_b = nullptr;
};

// Fills the decoder from the uploaded head weights: 0, 4 (a tensor missing,
// unreadable or of the wrong size) or 8 (no memory for the host copies).
transcribe_status build_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& out);

// Confidence of a choice from the first v logits: 1 - entropy / ln v.
float token_confidence(const float* logits, int32_t v, std::vector<float>& scratch);

// The machinery of one decoding call, for stepping the predictor and joint
// by hand: a thread pool and the products of a step in host memory.
class DecodeSteps {
public:
    DecodeSteps(const Decoder& d, int32_t n_threads);
    ~DecodeSteps();
    DecodeSteps(const DecodeSteps&) = delete;
    DecodeSteps& operator=(const DecodeSteps&) = delete;

    // False when the graphs could not be built (a CTC model has none).
    bool ready() const { return impl_ != nullptr; }
    // Every encoder frame through the joint's encoder layer: n_frames rows of J.
    bool enc_proj(const float* enc, int32_t n_frames, std::vector<float>& out);
    // One step of the LSTM stack for token (below 0: a zero embedding) from
    // current into candidate; returns the candidate's last h.
    const std::vector<float>& predictor_step(int32_t token, const LstmState& current, LstmState& candidate);
    // The joint's N outputs for one projected frame (J floats) and predictor output g.
    void joint_step(const float* projected, const std::vector<float>& g, std::vector<float>& logits);
    // The joint for n consecutive projected frames (1 to 8) and one predictor
    // output in one product: n rows of N, each as joint_step gives it.
    void joint_frames(const float* projected, int32_t n, const std::vector<float>& g,
                      std::vector<float>& logits);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The greedy loops. enc holds n_frames rows of d_enc floats; tokens are
// appended to out. 0; 1 bad arguments; 2 (streaming on another head); 8 graph
// failure or the iteration cap. governor (the session's, may be null) decides
// the threads of each product from the machine's load and its own timings.
transcribe_status decode_tdt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out,
                             ThreadGovernor* governor = nullptr);
transcribe_status decode_rnnt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                              int32_t n_threads, std::vector<DecodedToken>& out,
                              ThreadGovernor* governor = nullptr);
// One chunk of a stream: starts from state and last_token and carries them
// on; frames are recorded with frame_offset added.
transcribe_status decode_rnnt_stream(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                                     LstmState& state, int32_t& last_token, int32_t frame_offset,
                                     int32_t n_threads, std::vector<DecodedToken>& out,
                                     ThreadGovernor* governor = nullptr);
transcribe_status decode_ctc(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out);

}  // namespace transcribe::parakeet
