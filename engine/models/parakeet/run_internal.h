// Steps the single and batched Parakeet runs and the streams share.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

struct ggml_tensor;

namespace transcribe::parakeet {

class ParakeetModel;
class ParakeetSession;
struct EncoderGraph;

// The session's scheduler over its own back ends, made on first use.
bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m, const char* who);
// Replaces the session's metadata-only compute context.
bool new_compute_ctx(ParakeetSession& s);
// The encoder's K/V type from the session's precision setting.
int32_t kv_type_of(const ParakeetSession& s);
// Copies values into an allocated graph input (at most its size).
void upload(ggml_tensor* t, const std::vector<float>& values);
// The one-hot rows of language's prompt for n_batch utterances, uploaded to
// g's prompt input when it has one. 0; 10 when the language has no prompt, 4
// when its index is outside the prompt table (both after a line beginning
// with who).
transcribe_status upload_prompt(const EncoderGraph& g, const ParakeetModel& m, const char* language,
                                int32_t n_batch, const char* who);
// Prompt rows, positional table and chunked mask; 0, 4 or 10.
transcribe_status fill_common_inputs(ParakeetSession& s, const ParakeetModel& m, const EncoderGraph& g,
                                     const transcribe_run_params* params, int32_t n_batch, const char* who);
// Dumps the encoder's taps, where dumps are on: the subsampling's output,
// the first block's stages and output, the middle and the last block's.
void dump_encoder_taps(const EncoderGraph& g);
// What a stream opens with: no audio, decoded tokens or results, the run's
// parameters (the defaults without params), and the transducer's decoder
// from its start.
void open_stream(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params* params);

}  // namespace transcribe::parakeet
