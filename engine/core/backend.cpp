// Back-end choice and contained frees.
#include "core/backend.h"

#include <exception>
#include <stdexcept>

#include "core/env.h"
#include "core/log.h"

namespace transcribe {
namespace {

// Releases ggml back ends, buffers and schedulers without letting an exception reach the caller,
// and turns device kind numbers into names for messages. Each release helper returns at once on
// null and otherwise passes its ggml call to one shared wrapper, which logs whatever is thrown and
// carries on. The helpers return nothing, so a failed release shows only in the log.
template <class Free>
void contained_free(const char* function, Free&& free_it) {
    try {
        free_it();
        // The injected throw comes after the real free, so a teardown test exercises the logging
        // path without leaking the object.
        if (getenv_nonempty("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
            throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception& e) {
        log_printf(kLogWarn, "%s threw during teardown (contained; resource may leak): %s", function, e.what());
    } catch (...) {
        log_printf(kLogWarn, "%s threw an unknown exception during teardown (contained; resource may leak)", function);
    }
}

}  // namespace

const char* device_kind_name(int32_t kind) {
    switch (kind) {
        case kDeviceCpu: return "cpu";
        case kDeviceMetal: return "metal";
        case kDeviceVulkan: return "vulkan";
        case kDeviceCuda: return "cuda";
        case kDeviceRocm: return "rocm";
        case kDeviceSycl: return "sycl";
        case kDeviceAccel: return "accel";
        case kDeviceGpu: return "gpu";
        default: return "unknown";
    }
}

void safe_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

}  // namespace transcribe
