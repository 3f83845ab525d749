#include "engine/core/decode/greedy.h"

#include <algorithm>
#include <cmath>

#include "engine/core/api/session.h"
#include "engine/core/decode/batch.h"

namespace transcribe {

int32_t first_argmax(std::span<const float> row) {
    if (row.empty()) return 0;
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

GreedyStepGraph::GreedyStepGraph(transcribe_session& session, ggml_backend_sched_t sched,
                                 const StepGraphIO& io, int32_t max_n_kv, int32_t n_open)
    : session_(session),
      sched_(sched),
      io_(io),
      mask_(static_cast<size_t>(std::max(max_n_kv, 0)), ggml_fp32_to_fp16(-INFINITY)) {
    std::fill_n(mask_.begin(), std::clamp(n_open, 0, std::max(max_n_kv, 0)), ggml_fp32_to_fp16(0.0f));
}

ggml_status GreedyStepGraph::step(int32_t token, int32_t pos, int32_t& next) {
    if (pos < 0 || static_cast<size_t>(pos) >= mask_.size()) return GGML_STATUS_FAILED;
    const int64_t slot = pos;
    ggml_backend_tensor_set(io_.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(io_.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(io_.kv_idx, &slot, 0, sizeof slot);
    mask_[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    const ggml_status status = compute_step_graph(&session_, sched_, io_.graph);
    if (status == GGML_STATUS_SUCCESS) ggml_backend_tensor_get(io_.argmax, &next, 0, sizeof next);
    return status;
}

}  // namespace transcribe
