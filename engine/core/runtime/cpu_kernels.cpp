// The CPU's kernel sets, read once from the processor, and the switch that
// holds them narrower.
#include "engine/core/runtime/cpu_kernels.h"

#include <atomic>
#include <cstring>
#include <string>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace transcribe {
namespace {

// Picks the widest CPU kernel set the processor supports and lets an environment variable narrow
// it. The processor is probed once, on the first call to cpu_kernels, while the variable is read
// on each call, so a change to it affects later calls. The names of the sets and of the detected
// features are for printing. On other than x86 processors the answer is the portable set.
CpuKernels widest() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return CpuKernels::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return CpuKernels::avx2;
#endif
    return CpuKernels::portable;
}

#if defined(__x86_64__) || defined(__i386__)
bool cpu_has_amx() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Returns 0 when the processor has no CPUID leaf 7, and the registers then hold nothing to
    // test.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ((d >> 22) & 1u) != 0 && ((d >> 24) & 1u) != 0;  // AMX-BF16 and AMX-TILE
}
#endif

}  // namespace

CpuKernels cpu_kernels() {
    static const CpuKernels cpu = widest();
    const char* value = getenv_nonempty(env::kCpuKernels);
    if (value == nullptr) return cpu;
    CpuKernels held = cpu;
    if (std::strcmp(value, "avx2") == 0) {
        held = CpuKernels::avx2;
    } else if (std::strcmp(value, "portable") == 0) {
        held = CpuKernels::portable;
    } else {
        static std::atomic<bool> reported{false};
        // exchange lets only the first caller through, even when several threads meet the bad
        // value at once.
        if (!reported.exchange(true))
            log_printf(kLogWarn, "%s=%s is neither avx2 nor portable: ignored", env::kCpuKernels, value);
        return cpu;
    }
    // The enum runs from narrow to wide, so the smaller value wins. "avx2" on an AVX-512 machine
    // compares 1 with 2 and holds; on a portable one 1 is not below 0, so the CPU's own set stays.
    return static_cast<int32_t>(held) < static_cast<int32_t>(cpu) ? held : cpu;
}

const char* cpu_kernels_name(CpuKernels kernels) {
    switch (kernels) {
        case CpuKernels::avx512:
            return "avx512";
        case CpuKernels::avx2:
            return "avx2";
        case CpuKernels::portable:
            break;
    }
    return "portable";
}

const char* cpu_feature_names() {
    // Built once and kept for the life of the program, so the returned pointer stays valid.
    static const std::string names = [] {
        std::string s;
        auto add = [&](bool has, const char* name) {
            if (!has) return;
            if (!s.empty()) s += ' ';
            s += name;
        };
#if defined(__x86_64__) || defined(__i386__)
        add(__builtin_cpu_supports("avx512f") != 0, "avx512f");
        add(__builtin_cpu_supports("avx512bf16") != 0, "avx512bf16");
        add(cpu_has_amx(), "amx");
        add(__builtin_cpu_supports("avx2") != 0, "avx2");
        add(__builtin_cpu_supports("fma") != 0, "fma");
        add(__builtin_cpu_supports("f16c") != 0, "f16c");
#endif
        return s.empty() ? std::string("none of avx2, fma, f16c, avx512") : s;
    }();
    return names.c_str();
}

}  // namespace transcribe
