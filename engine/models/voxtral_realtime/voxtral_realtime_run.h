// The single-clip Voxtral Realtime run and the pieces the batched run and
// streaming share with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"

namespace transcribe::voxtral_realtime {

// Samples of one audio token.
int64_t samples_per_token(const Hparams& hp);
// bos followed by 32 + delay pad tokens.
std::vector<int32_t> build_prompt(const Model& model, int32_t delay);

// Transcribes one clip with the given delay: 0 and the text, or a status.
transcribe_status transcribe_clip(Session& session, const Model& model, const float* pcm, int32_t n,
                                  int32_t delay, bool dump, int32_t n_spec, std::string& text);

// Mel frames [n_frames, M] band-major into audio tokens: one whole-clip
// graph while the clip fits the streaming cache, else the chunked encoder.
transcribe_status encode_clip(Session& session, const Model& model, const std::vector<float>& mel,
                              int32_t n_frames, bool dump, std::vector<float>& audio, int32_t& n_audio);

}  // namespace transcribe::voxtral_realtime
