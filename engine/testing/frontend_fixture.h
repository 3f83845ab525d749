// The framing keys of a fixture's front end, written once for the families
// whose files describe their front end with them.
#pragma once

#include <cstdint>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

// stt.frontend.type and window are left out when null.
struct FrontendFraming {
    const char* type = "mel";
    int64_t num_mels = 0;
    int64_t sample_rate = 16000;
    int64_t n_fft = 512;
    int64_t win_length = 400;
    int64_t hop_length = 160;
    const char* window = "hann";
    const char* normalize = "per_feature";
};

// Writes type, num_mels, sample_rate, n_fft, win_length, hop_length, window
// and normalize under "stt.frontend.".
void set_frontend_framing(transcribe_test::GgufFixture& f, const FrontendFraming& framing);

}  // namespace engine_test
