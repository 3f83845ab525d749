// Cache-aware streaming of Parakeet models: audio fed in pieces is encoded
// chunk by chunk with per-layer attention and convolution caches, and decoded
// by the streaming RNN-T loop that carries its predictor state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transcribe.h"
#include "transcribe_stream.h"

namespace transcribe::parakeet {

class ParakeetModel;
class ParakeetSession;

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                              transcribe_stream_status* progress);
transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* progress);
void stream_reset(transcribe_session* session);
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag);

// The attention context (left, right) a stream uses: the model's, or the
// trained one the extension record names.
transcribe_status resolve_att_context(const ParakeetModel& m, const transcribe_stream_params* stream,
                                      int32_t& left, int32_t& right);
// The session's per-layer caches, made once (their contents are not cleared).
transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& m);
// Encodes and decodes one chunk of n_input mel frames (n_new of them new);
// both masks steer the speaker kernels over the chunk's first n_mask frames.
transcribe_status process_stream_chunk(ParakeetSession& s, const ParakeetModel& m,
                                       const std::vector<float>& chunk, int32_t n_input, int32_t drop,
                                       int32_t n_new, const float* spk_mask = nullptr,
                                       const float* bg_mask = nullptr, int32_t n_mask = 0);
// Rebuilds the session's result (tokens and texts) from every decoded token.
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m);
// After a feed: when tokens were decoded since tokens_before, the result
// rebuilt, its tokens (not yet its words or segments) stable and a new
// revision. Whether any were.
bool settle_feed(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before);
// After a flush: the result rebuilt when tokens were decoded since
// tokens_before or it is not valid, all audio committed, all of the result
// stable and a new revision.
void settle_flush(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before);

}  // namespace transcribe::parakeet
