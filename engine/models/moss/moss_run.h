// The MOSS single run and the pieces the batched run shares with it: the
// window-by-window encoder with its adaptor, the chunked prefill and the
// per-operation profile.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/moss/moss_model.h"

struct ggml_tensor;

namespace transcribe::moss {

// Audio embeddings (t_enc rows of hidden values) of n samples. Front-end and
// graph times are added to the two timers (microseconds).
transcribe_status encode(MossSession& session, const MossModel& model, const float* pcm, int32_t n, bool dump,
                         std::vector<float>& audio, int32_t& t_enc, int64_t& frontend_us,
                         int64_t& encoder_us);

transcribe_status prefill_chunked(MossSession& session, const MossModel& model,
                                  const std::vector<int32_t>& ids, const std::vector<float>& audio_dense,
                                  const std::vector<float>& keep_mask, int32_t chunk,
                                  std::vector<float>& logits);

// Positions the step graph attends over: the smallest power of two of at
// least 1024 that holds need, never more than the cache holds.
int32_t step_window(int32_t need, int32_t cache_positions);

// Wall time per ggml operation while the scheduler computes node by node.
struct MossProfileTable {
    int64_t sum_us[101] = {};
    int64_t count[101] = {};
    int64_t started_us = 0;
};
bool profile_eval_callback(ggml_tensor* node, bool ask, void* table);
void print_op_profile(const char* phase, const MossProfileTable& table);

}  // namespace transcribe::moss
