// Speech for the detector's tests and benchmark, rendered by espeak-ng and
// converted to 16 kHz mono floats by sox.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelo::test_audio {

// `text` spoken by espeak-ng (American English, 150 words a minute) at
// 16 kHz. Stops the test program when the tools fail.
std::vector<float> spoken(std::string_view text);

// Deterministic hiss of the given RMS, standing in for a quiet room.
std::vector<float> room_tone(std::size_t samples, double rms, unsigned seed);

}  // namespace kelo::test_audio
