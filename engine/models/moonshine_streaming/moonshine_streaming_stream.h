// The streaming moonshine stream operations: audio fed in chunks of any size
// is cut into encoder frames; a frame becomes final once every encoder
// layer's look-ahead is available, its cross-attention keys and values are
// projected once and kept, and the whole transcript is decoded again whenever
// enough new audio is final. Flushing finalises the rest without look-ahead.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"
#include "transcribe_stream.h"

namespace transcribe::moonshine_streaming {

class MoonshineStreamingSession;
class MoonshineStreamingModel;

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n,
                              transcribe_stream_status* status);
transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* status);
void stream_reset(transcribe_session* session);

// Encodes frames [a, b) of the stream (with up to four frames of extra audio
// before a) and keeps the cross keys and values of frames [c, e).
transcribe_status encode_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t a,
                               int32_t b, int32_t c, int32_t e);

// Projects n adapted frames into per-layer cross keys and values, appended to
// the stream's host copies.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const std::vector<float>& adapted, int32_t n);

// Writes every final frame's keys and values into a cross cache of exactly
// that many frames and decodes the transcript over them.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool final);

// Remembers ids among the latest three decodes and answers the length of the
// prefix all three share (0 until there are three).
int32_t stable_prefix_len(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

}  // namespace transcribe::moonshine_streaming
