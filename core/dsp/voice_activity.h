// VoiceActivity: the port through which the core asks whether a chunk of
// audio holds speech. The detector library implements it (SileroVad); tests
// script it.
#pragma once

#include <expected>
#include <span>

#include "core/error.h"

namespace kelo {

class VoiceActivity {
public:
    virtual ~VoiceActivity() = default;

    // Whether `chunk` (512 samples at 16 kHz, the last of a stream possibly
    // shorter) holds speech. The answer depends on every chunk fed since the
    // last reset. Fails with CoreError::Vad.
    virtual Expected<bool, CoreError> is_speech(std::span<const float> chunk) = 0;

    // Forgets everything heard so far; called at the start of every stream.
    virtual void reset() = 0;
};

}  // namespace kelo
