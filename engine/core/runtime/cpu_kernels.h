// Which of the engine's own CPU kernel sets a node built now runs: the widest
// this CPU has, unless TRANSCRIBE_CPU_KERNELS holds it to a narrower one (so
// that an AVX-512 machine runs, and is measured, as an AVX2 one would).
#pragma once

#include <cstdint>

namespace transcribe {

enum class CpuKernels : int32_t {
    portable = 0,  // plain C++, or ggml's own nodes
    avx2 = 1,      // AVX2 with FMA and F16C
    avx512 = 2,    // AVX-512 F
};

// The CPU's widest set, held to TRANSCRIBE_CPU_KERNELS ("avx2" or
// "portable"; any other value is reported once and ignored), read at each
// call.
CpuKernels cpu_kernels();

// The set's name as the switch spells it, and the CPU's own features a
// benchmark prints beside its figures ("avx512f avx512bf16 amx avx2 fma f16c"
// where present).
const char* cpu_kernels_name(CpuKernels kernels);
const char* cpu_feature_names();

}  // namespace transcribe
