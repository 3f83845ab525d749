// The audio stage the single and the batched Fun-ASR-Nano runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/funasr_nano/funasr_nano_model.h"

namespace transcribe::funasr_nano {

// Stacked features (t_lfr rows of d_input) through the encoder and the adaptor
// into the session's encoder and adaptor buffers; encoder_us receives the
// compute time added (the adaptor's too when quiet). quiet leaves the run's
// own messages out: the batched run skips a failing utterance.
transcribe_status encode_audio(FunAsrNanoSession& s, const FunAsrNanoModel& m,
                               const std::vector<float>& features, int32_t t_lfr, bool quiet,
                               int64_t* encoder_us);

}  // namespace transcribe::funasr_nano
