// The streaming moonshine runs and the blocks they share with the stream
// operations: one encoder pass over a window of raw samples, the adapter,
// the cross cache, and the greedy decode of a whole transcript within its
// token budget.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

namespace transcribe::moonshine_streaming {

class MoonshineStreamingSession;
class MoonshineStreamingModel;

// The family's run entry: 0; 18 when decoding stopped at the token budget or
// the position cap (the text so far is kept); 1, 4, 7 or 13 otherwise. The
// run parameters are not read.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

// The family's run_batch entry: one batch result per utterance, in order.
// CPU-like back ends, batches of one and dump runs go through the single run;
// other back ends encode one by one and decode every row together.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params);

// The batched path whatever the back end, for tests on the CPU.
transcribe_status run_batch_batched(MoonshineStreamingSession& s, const float* const* samples,
                                    const int32_t* counts, int32_t n);

// Tokens one transcript over T encoder frames may take: 6.5 a second of audio
// plus 24, at most the position cap (cap itself when frame_len < 1).
int32_t token_budget(int32_t T, int32_t frame_len, int32_t cap);

// The batched run's position cap (at most 2048) and the first window of its
// step graph: 64 positions, or the largest power of two within a smaller cap.
int32_t batched_cap(int32_t cap);
int32_t batched_first_window(int32_t cap2);

// One encoder pass over n_samples (a multiple of frame_len): frames receives
// d_enc × T values, frame-major.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const float* samples, int32_t n_samples, bool dump,
                                std::vector<float>& frames, int32_t& T);

// The adapter over T encoder frames whose absolute positions start at first:
// adapted receives d_dec × T values.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const float* frames, int32_t T, int32_t first, bool dump,
                              std::vector<float>& adapted);

// Makes the session's cache fit a cross length of T frames. The stream's
// frames in the cache no longer count (an offline run overwrites them).
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T);

// Makes the session's cache hold a stream's T cross frames, keeping the
// frames already there while it is large enough and else doubling it (none
// then count as there).
transcribe_status grow_stream_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                    int32_t T);

// Greedy decode over the cross cache of T frames, replacing the result.
transcribe_status decode_transcript(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T,
                                    bool dump);

}  // namespace transcribe::moonshine_streaming
