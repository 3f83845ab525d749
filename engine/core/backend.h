// Compute back ends of a model: choosing them from the caller's request, and
// releasing back-end objects without letting a failure escape.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe {

// Device kinds, as named in messages.
enum DeviceKind : int32_t {
    kDeviceNone = 0,
    kDeviceCpu = 1,
    kDeviceMetal = 2,
    kDeviceVulkan = 3,
    kDeviceCuda = 4,
    kDeviceRocm = 5,
    kDeviceSycl = 6,
    kDeviceAccel = 7,
    kDeviceGpu = 8,
};

const char* device_kind_name(int32_t kind);
// True for the kinds that decode one token per graph (none, cpu, accel).
inline bool cpu_like_kind(int32_t kind) { return kind == kDeviceNone || kind == kDeviceCpu || kind == kDeviceAccel; }

// Free when not null; an exception from the free is logged and contained.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

}  // namespace transcribe
