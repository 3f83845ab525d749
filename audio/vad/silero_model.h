// The Silero VAD v5 network, carried in the program's read-only data so that
// no model file has to be found at run time.
#pragma once

#include <cstddef>
#include <span>

namespace kelo::vad {

std::span<const std::byte> silero_model();

}  // namespace kelo::vad
