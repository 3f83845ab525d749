// Greedy token choice shared by the families' decoders: the first argmax of a
// row of scores, the collapse of a frame-synchronous CTC pass, the end-token
// rule of an autoregressive decode, and one position of a one-row decoder
// step graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

struct transcribe_session;

namespace transcribe {

// The largest value that is not a NaN; -inf when there is none.
float largest_value(std::span<const float> row);

// Index of the largest value, the lowest one on a tie (a NaN never takes the
// place of an earlier value); 0 for an empty row.
int32_t first_argmax(std::span<const float> row);
inline int32_t first_argmax(const float* row, int32_t n) {
    return n < 1 || row == nullptr ? 0 : first_argmax(std::span<const float>(row, static_cast<size_t>(n)));
}

// A frame-synchronous CTC greedy pass over n_frames rows of vocab scores:
// each frame picks its first argmax, and a token is emitted where a run of it
// begins (the previous frame picked something else) unless it is blank.
// emit(token, frame) receives the emitted tokens in order.
template <class Emit>
void ctc_greedy(const float* rows, int32_t n_frames, int32_t vocab, int32_t blank, Emit&& emit) {
    int32_t prev = -1;
    for (int32_t t = 0; t < n_frames; ++t) {
        const int32_t k = first_argmax(rows + static_cast<size_t>(t) * static_cast<size_t>(vocab), vocab);
        if (k != prev && k != blank) emit(k, t);
        prev = k;
    }
}

// The end-token rule of a greedy autoregressive decode: every token taken is
// the one fed next, and every one but the end token is kept.
class GreedyTokens {
public:
    explicit GreedyTokens(int32_t eos) : eos_(eos) {}

    // False when id is the end token, which is not kept.
    bool take(int32_t id) {
        last_ = id;
        if (id == eos_) return false;
        ids_.push_back(id);
        return true;
    }
    bool ended() const { return last_ == eos_; }
    int32_t last() const { return last_; }
    const std::vector<int32_t>& ids() const { return ids_; }

private:
    int32_t eos_;
    int32_t last_ = -1;
    std::vector<int32_t> ids_;
};

// The inputs and output of a one-row decoder step graph over a self-attention
// cache of max_n_kv positions, which a family builds and allocates once.
struct StepGraphIO {
    ggml_tensor* token_id = nullptr;  // I32 [1]
    ggml_tensor* pos_id = nullptr;    // I32 [1]
    ggml_tensor* kv_idx = nullptr;    // I64 [1]
    ggml_tensor* mask = nullptr;      // F16 [max_n_kv]
    ggml_tensor* argmax = nullptr;    // I32 [1]
    ggml_cgraph* graph = nullptr;
};

// Runs a step graph one token at a time, keeping its attention mask: the
// first n_open positions are in the cache already and open; each step opens
// its own.
class GreedyStepGraph {
public:
    GreedyStepGraph(transcribe_session& session, ggml_backend_sched_t sched, const StepGraphIO& io,
                    int32_t max_n_kv, int32_t n_open);

    // Feeds token at position pos (0 ≤ pos < max_n_kv), whose keys and values
    // go to cache slot pos, computes the graph and reads its greedy token into
    // next. The compute status; next is untouched on failure.
    ggml_status step(int32_t token, int32_t pos, int32_t& next);

private:
    transcribe_session& session_;
    ggml_backend_sched_t sched_;
    StepGraphIO io_;
    std::vector<ggml_fp16_t> mask_;
};

}  // namespace transcribe
