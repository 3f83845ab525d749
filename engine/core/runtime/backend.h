// Compute back ends of a model: choosing them from the caller's request and
// optional device handle, and releasing back-end objects without letting a
// failure escape.
//
// Devices are reached through DeviceRegistry, a thin seam over ggml's device
// registry, so tests can offer fake GPUs and accelerators on a CPU-only
// machine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/runtime/host_pool.h"
#include "engine/core/runtime/thread_governor.h"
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
// The kinds that decode one token per graph (none, cpu, accel).
inline bool cpu_like_kind(int32_t kind) {
    return kind == kDeviceNone || kind == kDeviceCpu || kind == kDeviceAccel;
}

// What the engine asks of the device registry.
class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;
    virtual size_t count() const = 0;
    virtual ggml_backend_dev_t get(size_t index) const = 0;
    virtual enum ggml_backend_dev_type type(ggml_backend_dev_t dev) const = 0;
    virtual const char* name(ggml_backend_dev_t dev) const = 0;      // may be null
    virtual const char* reg_name(ggml_backend_dev_t dev) const = 0;  // may be null
    // A new back end on the device, or null; may throw.
    virtual ggml_backend_t init(ggml_backend_dev_t dev) = 0;
    // True when backend is a Metal back end without the Apple7 GPU family.
    virtual bool metal_lacks_apple7(ggml_backend_t backend) const = 0;
};

// The registry in use: ggml's own unless a test installed another.
DeviceRegistry& device_registry();

// The device kind from its type and its registry's name.
int32_t device_kind(const DeviceRegistry& registry, ggml_backend_dev_t dev);

// The back ends chosen for one model, or a session's own back ends on the
// same devices; owns them and frees them (contained) when destroyed.
struct BackendSet {
    int32_t request = 0;  // transcribe_backend_request, 0 when invalid
    ggml_backend_t primary = nullptr;
    int32_t primary_kind = kDeviceNone;
    // For the scheduler, in priority order: a GPU primary, the accelerators,
    // the CPU back end last.
    std::vector<ggml_backend_t> backends;
    // Worker threads of a session's CPU back end, kept for the set's life:
    // without a lasting pool ggml starts and joins its threads for every graph.
    ggml_threadpool_t cpu_threads = nullptr;
    int32_t n_threads = 0;  // the pool's size; 0 without a pool
    // The CPU back end that owns the pool, and what decides how many of the
    // pool's threads each graph gets.
    ggml_backend_t cpu = nullptr;
    std::unique_ptr<ThreadGovernor> governor;
    // Host memory for the buffers of the model's sessions, shared by the
    // model's set and every session's; null without a CPU back end.
    std::shared_ptr<HostPool> host_pool;

    BackendSet() = default;
    ~BackendSet();
    BackendSet(BackendSet&& other) noexcept;
    BackendSet& operator=(BackendSet&& other) noexcept;
    BackendSet(const BackendSet&) = delete;
    BackendSet& operator=(const BackendSet&) = delete;

    void release();
    // Where a session's buffers on backend go: the host pool for the CPU
    // back end, the back end's own type otherwise.
    ggml_backend_buffer_type_t buffer_type(ggml_backend_t backend) const;
    // A scheduler over backends (first the most preferred) whose buffers
    // come from buffer_type, or null; the caller frees it.
    ggml_backend_sched_t new_scheduler(size_t graph_size) const;
    // Computes graph on sched (built over these back ends) with the thread
    // count the governor picks for it.
    ggml_status compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
};

// Chooses back ends for request (and device, when not null); every message
// begins with who. 0, 1 (bad request or device) or 8 (nothing initialised).
transcribe_status init_backends(int32_t request, ggml_backend_dev_t device, const char* who, BackendSet& out);

// A back end of the computing kind on each device of model (same order, same
// primary), and a thread pool of n_threads (already resolved) for the CPU
// one. A ggml back end holds the state of the graph it computes (work buffer,
// thread pool), so two runs at once need two of them; the weights, in the
// model's buffers, are shared. 0, or 8 when a device gives no back end.
transcribe_status init_session_backends(const BackendSet& model, int32_t n_threads, const char* who,
                                        BackendSet& out);

// Free when not null; an exception from the free is logged and contained.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// Drops sched's last allocation and allocates graph there; false when that
// fails (out of memory, or a graph the back ends cannot take).
bool sched_alloc_fresh(ggml_backend_sched_t sched, ggml_cgraph* graph);

namespace testing {
// Installs registry in place of ggml's (null restores ggml's). The caller
// keeps it alive while installed.
void set_device_registry(DeviceRegistry* registry);
}  // namespace testing

}  // namespace transcribe
