// The text of each transcribe_status, shared by the engine and the scripted
// stand-in library the adapter tests load in its place.
#pragma once

#include <cstdint>
#include <iterator>

#include "transcribe.h"

namespace transcribe {

inline constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};

inline const char* status_text(transcribe_status code) {
    const uint32_t index = static_cast<uint32_t>(code);
    return index < std::size(kStatusTexts) ? kStatusTexts[index] : "unknown status";
}

}  // namespace transcribe
