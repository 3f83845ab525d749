// What the memory benchmarks read: the process's resident set and the size
// of a back-end buffer, both in MiB.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "ggml-backend.h"

namespace bench_memory {

// The process's resident set in MiB, after handing freed heap back; -1 when
// /proc cannot be read.
inline double resident_mib() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return -1;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)
                     : -1;
}

inline double buffer_mib(ggml_backend_buffer_t buf) {
    return buf != nullptr ? static_cast<double>(ggml_backend_buffer_get_size(buf)) / (1 << 20) : 0.0;
}

}  // namespace bench_memory
