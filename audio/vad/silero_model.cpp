// The ONNX file is assembled into .rodata at build time; the build names its
// path in KELO_VAD_SILERO_MODEL and rebuilds this file when it changes.
#include "audio/vad/silero_model.h"

__asm__(
    ".pushsection .rodata.kelo_silero_model, \"a\", @progbits\n"
    ".balign 64\n"
    ".globl kelo_silero_model_begin\n"
    ".hidden kelo_silero_model_begin\n"
    "kelo_silero_model_begin:\n"
    ".incbin \"" KELO_VAD_SILERO_MODEL
    "\"\n"
    ".globl kelo_silero_model_end\n"
    ".hidden kelo_silero_model_end\n"
    "kelo_silero_model_end:\n"
    ".popsection\n");

extern "C" const unsigned char kelo_silero_model_begin[];
extern "C" const unsigned char kelo_silero_model_end[];

namespace kelo::vad {

std::span<const std::byte> silero_model() {
    const auto* begin = reinterpret_cast<const std::byte*>(kelo_silero_model_begin);
    const auto* end = reinterpret_cast<const std::byte*>(kelo_silero_model_end);
    return {begin, end};
}

}  // namespace kelo::vad
