// The mel front end a whisper model derives from its settings and the
// filterbank and window tables of its file.
#pragma once

#include <optional>
#include <vector>

#include "engine/core/features/mel_frontend.h"
#include "engine/models/whisper/whisper_hparams.h"

namespace transcribe::whisper {

// The front end's settings for hp, without tables: 0, or 4 for a
// normalisation whisper does not know.
transcribe_status frontend_config(const WhisperHParams& hp, MelFrontendConfig& out);

// Builds the front end from the settings and the tables (moved in): 0, or 4
// with the front end untouched.
transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float>&& filterbank,
                                 std::vector<float>&& window, std::optional<MelFrontend>& frontend);

}  // namespace transcribe::whisper
