// The GigaAM output heads on the host: greedy CTC, and greedy RNN-T with an
// LSTM predictor and a ReLU joint network; and the step that turns decoded
// ids into the session's text and timed tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/gigaam/gigaam_model.h"
#include "transcribe.h"

namespace transcribe::gigaam {

// enc: T rows of d_model values. Emitted ids and the encoder frame of each.
transcribe_status decode_ctc(const HostHead& head, const HParams& hp, const float* enc, int32_t frames,
                             std::vector<int32_t>& ids, std::vector<int32_t>& at_frames);
// max_symbols < 1: no limit per frame.
transcribe_status decode_rnnt(const HostHead& head, const HParams& hp, const float* enc, int32_t frames,
                              int32_t max_symbols, std::vector<int32_t>& ids,
                              std::vector<int32_t>& at_frames);

// One LSTM cell step: gates = bias + Wx x + Wh h (rows: input, forget, cell,
// output; each of H rows of H values), then the new h and c. gates is work space.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t hidden, float* h_out, float* c_out, std::vector<float>& gates);

// LSTM steps made by decode_rnnt on this thread since it started (for tests).
int64_t lstm_steps_on_this_thread();

// Decodes T frames of d values into the session's result; batch_index names
// the dump (-1 for a single run).
transcribe_status decode_and_store(transcribe_session& session, const GigaamModel& model, const float* enc,
                                   int32_t frames, int32_t d, int32_t batch_index);

}  // namespace transcribe::gigaam
