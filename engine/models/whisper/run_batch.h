// The whisper batched run: several utterances in one call, one batch result
// each, in input order.
#pragma once

#include <cstdint>

#include "transcribe.h"

namespace transcribe::whisper {

// The family's run_batch entry. 0 when the results were appended; 1 for a bad
// request; the extension record's status; otherwise the status of a batch-wide
// failure, with no result appended. Two or more utterances on a GPU back end
// with the flash-attention decoder are decoded in lockstep; everything else
// (CPU-like back ends above all) goes through the single run utterance by
// utterance.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples,
                                    const int32_t* lengths, int32_t n, const transcribe_run_params* params);

// Each utterance through the single run; a refusal becomes that utterance's
// status. 13 when aborted between utterances (results so far kept).
transcribe_status run_sequential(transcribe_session* session, const float* const* samples,
                                 const int32_t* lengths, int32_t n, const transcribe_run_params* params);

// The lockstep path whatever the back end and the batch size: what
// whisper_run_batch runs on GPU back ends. The batched step graph needs only
// flash attention, which the CPU back end has too, so tests drive it there.
// Requests the lockstep path cannot serve (flash attention off, dumps, word
// timestamps, a refusal the single run would report) still go through the
// single run.
transcribe_status run_batch_lockstep(transcribe_session* session, const float* const* samples,
                                     const int32_t* lengths, int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::whisper
