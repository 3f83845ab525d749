// Pieces the single and batched runs share: graph contexts, the scheduler,
// the encoder pass to host memory and the text of a token list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/canary/canary_model.h"
#include "ggml-backend.h"

namespace transcribe::canary {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int32_t kSchedNodes = 16384;
constexpr int32_t kMaxNewTokens = 512;

// The session when its model is one of the twins with back ends, else null.
EncDecSession* usable_session(transcribe_session* session);

namespace detail {

// Replaces the session's metadata-only graph context (and forgets the encoder
// output tensor that lived in it).
bool new_compute_ctx(EncDecSession& s, size_t bytes);
bool ensure_scheduler(EncDecSession& s, const EncDecModel& m, const char* who);
ggml_status compute(EncDecSession& s, ggml_cgraph* graph);

// The flash K/V cast type of a KV precision, and the cache type it implies.
int32_t attn_type(int32_t kv_precision);
int32_t cache_type(int32_t attn);

// The single run's encoder pass (dumps, session position table, messages)
// or the batched path's (quieter, its own table).
enum class EncodeMode { kSingle, kBatch };

// features: num_mels rows of n_frames. out gets width × T_enc, frame-major;
// compute_us accumulates the compute time.
transcribe_status encode(EncDecSession& s, const EncDecModel& m, const float* features, int32_t n_frames,
                         EncodeMode mode, std::vector<float>& out, int32_t& t_enc, int64_t* compute_us);

// text without control tokens (canary, unless keep_special) and one leading
// space; raw as decoded.
void write_text(const EncDecModel& m, const std::vector<int32_t>& ids, bool keep_special, std::string& text,
                std::string& raw);

}  // namespace detail
}  // namespace transcribe::canary
