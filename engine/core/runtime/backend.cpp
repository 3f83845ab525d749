// Back-end choice and contained frees.
#include "engine/core/runtime/backend.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

// Turns a backend request, with or without a chosen device, into a BackendSet that owns its back
// ends, and makes matching sets for sessions. init_backends checks the request, then either takes
// the caller's device or searches the registry; both routes gather back ends in a Chosen, which
// frees them on an early return, and finish in hand_over, which fills the caller's set. Lists run
// GPU, accelerators, CPU, which the scheduler reads as falling priority. init_session_backends
// opens the model's devices again, adds a paused thread pool and shares the model's host memory
// pool. The registry pointer is global state, so a test installs its own before calling
// init_backends.
class GgmlDeviceRegistry final : public DeviceRegistry {
public:
    size_t count() const override { return ggml_backend_dev_count(); }
    ggml_backend_dev_t get(size_t index) const override { return ggml_backend_dev_get(index); }
    // ggml uses one name for both the enum and the function, so the return type needs the enum
    // keyword while the body still calls the function.
    enum ggml_backend_dev_type type(ggml_backend_dev_t dev) const override {
        return ggml_backend_dev_type(dev);
    }
    const char* name(ggml_backend_dev_t dev) const override { return ggml_backend_dev_name(dev); }
    const char* reg_name(ggml_backend_dev_t dev) const override {
        // A device may have no registry object; null is passed on, and device_kind copes because
        // starts_with takes null as no match.
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    }
    ggml_backend_t init(ggml_backend_dev_t dev) override { return ggml_backend_dev_init(dev, nullptr); }
    // This build has no Metal back end, so no back end can be a Metal one.
    bool metal_lacks_apple7(ggml_backend_t) const override { return false; }
};

GgmlDeviceRegistry g_ggml_registry;
// Not owning. It points at the static ggml registry unless set_device_registry swaps it, so it is
// never null.
DeviceRegistry* g_registry = &g_ggml_registry;

// Runs one free and turns an exception into a warning. The frees run inside destructors (Chosen,
// BackendSet), where an escaping exception would end the process. function is the name printed in
// the warning.
template <class Free>
void contained_free(const char* function, Free&& free_it) {
    try {
        free_it();
        // The injected fault comes after the real free, so a test exercises the catch path without
        // leaking the object.
        if (getenv_nonempty(env::kTestTeardownThrow) != nullptr) {
            throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception& e) {
        log_printf(kLogWarn, "%s threw during teardown (contained; resource may leak): %s", function,
                   e.what());
    } catch (...) {
        log_printf(kLogWarn, "%s threw an unknown exception during teardown (contained; resource may leak)",
                   function);
    }
}

bool starts_with(const char* s, const char* prefix) {
    // The null check matters because registry names may be null. The prefix length bounds the
    // comparison, so "Vulkan0" matches "Vulkan" but "Vulk" does not.
    return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// "*" or a part of name selects the device.
bool env_selects(const char* variable, const char* name) {
    const char* value = getenv_nonempty(variable);
    if (value == nullptr) return false;
    // The substring match is case-sensitive: the value "GPU" selects "GPU0" but not "gpu0". name
    // must not be null here, which is why callers pass display_name.
    return std::strcmp(value, "*") == 0 || std::strstr(name, value) != nullptr;
}

// Stands in "?" for a null name, so the result can go straight to %s and strstr.
const char* display_name(const DeviceRegistry& reg, ggml_backend_dev_t dev) {
    const char* name = reg.name(dev);
    return name != nullptr ? name : "?";
}

// Initialises dev; any exception (or the injected fault) gives null and a warning.
ggml_backend_t init_device(DeviceRegistry& reg, ggml_backend_dev_t dev, const char* who) {
    // Fetched outside the try block so that both handlers can name the device.
    const char* name = display_name(reg, dev);
    try {
        if (env_selects(env::kTestDevInitThrow, name)) {
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        }
        // A null returned without an exception passes through with no warning from here; the
        // caller decides whether that is worth a message.
        return reg.init(dev);
    } catch (const std::exception& e) {
        log_printf(kLogWarn, "%s: device \"%s\" init threw: %s - skipping it", who, name, e.what());
    } catch (...) {
        log_printf(kLogWarn, "%s: device \"%s\" init threw an unknown exception - skipping it", who, name);
    }
    return nullptr;
}

// True when a Metal device passes: it has simdgroup matrix multiply.
bool metal_vetted(const DeviceRegistry& reg, ggml_backend_dev_t dev, ggml_backend_t backend) {
    // The injected answer is checked first, so a test can fail a device whatever the registry
    // reports.
    if (env_selects(env::kTestMetalNoSimdgroupMm, display_name(reg, dev))) return false;
    return !reg.metal_lacks_apple7(backend);
}

// Used where the caller asked for Metal or for this very device: the choice is honoured and only
// the warning tells of it. The automatic search skips such a device instead.
void warn_slow_metal(const DeviceRegistry& reg, ggml_backend_dev_t dev, const char* who) {
    log_printf(
        kLogWarn,
        "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
        "incorrect and very slow",
        who, display_name(reg, dev));
}

// Collects back ends while choosing; frees them unless handed over.
struct Chosen {
    std::vector<ggml_backend_t> list;
    // Runs on each early return, so a failure halfway, such as a GPU opened but no CPU back end,
    // releases what was gathered. After hand_over the list is empty and nothing is freed.
    ~Chosen() {
        for (ggml_backend_t b : list) safe_backend_free(b);
    }
};

// Appends the accelerators in registry order. One that fails to open is passed over, since they
// are optional. Call it after the GPU is pushed and before the CPU back end, because the position
// in the list is the scheduler's priority.
void add_accelerators(DeviceRegistry& reg, const char* who, Chosen& chosen) {
    for (size_t i = 0; i < reg.count(); ++i) {
        ggml_backend_dev_t dev = reg.get(i);
        if (reg.type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = init_device(reg, dev, who);
        if (backend == nullptr) continue;
        log_printf(kLogInfo, "%s: using accel backend: %s", who, display_name(reg, dev));
        chosen.list.push_back(backend);
    }
}

// A CPU back end from the first CPU device, or null after the message.
ggml_backend_t init_cpu(DeviceRegistry& reg, const char* who) {
    for (size_t i = 0; i < reg.count(); ++i) {
        ggml_backend_dev_t dev = reg.get(i);
        if (reg.type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        if (ggml_backend_t backend = init_device(reg, dev, who)) return backend;
        // One attempt only: if the first CPU device fails, a second one is not tried.
        break;
    }
    log_printf(kLogError, "%s: failed to initialize CPU backend", who);
    return nullptr;
}

// Result of find_gpu. backend is a plain pointer without an owner, so the caller puts it into a
// Chosen before doing anything that may fail. A null backend means no GPU was found.
struct FoundGpu {
    ggml_backend_t backend = nullptr;
    int32_t kind = kDeviceNone;
};

// The first usable GPU of kind (kDeviceGpu: any), discrete before integrated.
FoundGpu find_gpu(DeviceRegistry& reg, int32_t kind, const char* who) {
    std::vector<ggml_backend_dev_t> candidates;
    // Two passes over the registry give the order. With an integrated GPU at index 0 and a
    // discrete one at index 1, candidates holds device 1, then device 0.
    for (enum ggml_backend_dev_type wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (size_t i = 0; i < reg.count(); ++i) {
            if (reg.type(reg.get(i)) == wanted) candidates.push_back(reg.get(i));
        }
    }
    for (ggml_backend_dev_t dev : candidates) {
        const int32_t dev_kind = device_kind(reg, dev);
        // kDeviceGpu acts as a wildcard here. A SYCL device, or a GPU from a registry device_kind
        // does not recognise, is therefore reached only by the automatic search.
        if (kind != kDeviceGpu && dev_kind != kind) continue;
        ggml_backend_t backend = init_device(reg, dev, who);
        if (backend == nullptr) continue;
        // The check needs an open back end, so it follows init_device.
        if (dev_kind == kDeviceMetal && !metal_vetted(reg, dev, backend)) {
            if (kind == kDeviceMetal) {
                warn_slow_metal(reg, dev, who);
            } else {
                log_printf(kLogWarn,
                           "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                           who, display_name(reg, dev));
                // The rejected back end is in no Chosen yet, so it must be freed here or it would
                // leak.
                safe_backend_free(backend);
                continue;
            }
        }
        log_printf(kLogInfo, "%s: using %s backend: %s", who, device_kind_name(dev_kind),
                   display_name(reg, dev));
        return {backend, dev_kind};
    }
    return {};
}

// Compares handles without using dev, so init_with_device can call it before passing an unknown
// pointer to ggml.
bool registered(const DeviceRegistry& reg, ggml_backend_dev_t dev) {
    for (size_t i = 0; i < reg.count(); ++i) {
        if (reg.get(i) == dev) return true;
    }
    return false;
}

// The device kind a request demands of its primary. Both CPU requests give kDeviceCpu, as they
// differ only in whether accelerators are added.
int32_t expected_kind(int32_t request) {
    switch (request) {
        case TRANSCRIBE_BACKEND_CPU:
        case TRANSCRIBE_BACKEND_CPU_ACCEL:
            return kDeviceCpu;
        case TRANSCRIBE_BACKEND_METAL:
            return kDeviceMetal;
        case TRANSCRIBE_BACKEND_VULKAN:
            return kDeviceVulkan;
        case TRANSCRIBE_BACKEND_CUDA:
            return kDeviceCuda;
        case TRANSCRIBE_BACKEND_ROCM:
            return kDeviceRocm;
        default:
            return kDeviceNone;  // automatic: any kind
    }
}

// Moves the gathered back ends into out and ends the Chosen's ownership. primary must also be in
// chosen.list, because the set frees only what its list holds. out is replaced whole: back ends it
// held are released, and its thread pool, governor and host pool are dropped, so those are
// attached afterwards.
void hand_over(int32_t request, ggml_backend_t primary, int32_t kind, Chosen& chosen, BackendSet& out) {
    BackendSet set;
    set.request = request;
    set.primary = primary;
    set.primary_kind = kind;
    set.backends = std::move(chosen.list);
    // Makes sure the Chosen's destructor finds nothing; a back end left in both lists would be
    // freed twice.
    chosen.list.clear();
    out = std::move(set);
}

// Opens exactly the device the caller named, with no fallback to another. The handle, device type
// and kind are checked before anything is opened, so those failures have nothing to free. out
// changes only on success.
transcribe_status init_with_device(DeviceRegistry& reg, int32_t request, ggml_backend_dev_t dev,
                                   const char* who, BackendSet& out) {
    if (!registered(reg, dev)) {
        log_printf(kLogError, "%s: device handle is not registered with this runtime", who);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (reg.type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_printf(kLogError, "%s: accelerator device %s cannot be a model primary", who,
                   display_name(reg, dev));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int32_t kind = device_kind(reg, dev);
    const int32_t expected = expected_kind(request);
    // An automatic request accepts whichever kind the device has. Otherwise they must agree: a CPU
    // request with a Vulkan device gives "selected vulkan device does not match requested cpu
    // backend".
    if (expected != kDeviceNone && kind != expected) {
        log_printf(kLogError, "%s: selected %s device does not match requested %s backend", who,
                   device_kind_name(kind), device_kind_name(expected));
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    ggml_backend_t primary = init_device(reg, dev, who);
    if (primary == nullptr) {
        log_printf(kLogError, "%s: failed to initialize selected device %s", who, display_name(reg, dev));
        return TRANSCRIBE_ERR_BACKEND;
    }
    log_printf(kLogInfo, "%s: using selected %s device: %s", who, device_kind_name(kind),
               display_name(reg, dev));

    Chosen chosen;
    if (kind == kDeviceCpu) {
        // A CPU device picked with the automatic request gets no accelerators; only the explicit
        // CPU_ACCEL request adds them. They go in first so that the CPU stays last.
        if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accelerators(reg, who, chosen);
        chosen.list.push_back(primary);
    } else {
        if (kind == kDeviceMetal && !metal_vetted(reg, dev, primary)) warn_slow_metal(reg, dev, who);
        chosen.list.push_back(primary);
        add_accelerators(reg, who, chosen);
        // A GPU primary still needs a CPU back end, which ggml's scheduler expects at the end of
        // its list and uses for operations the others cannot run. Without one the whole call fails
        // and Chosen frees the GPU.
        ggml_backend_t cpu = init_cpu(reg, who);
        if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
        chosen.list.push_back(cpu);
    }
    hand_over(request, primary, kind, chosen, out);
    return TRANSCRIBE_OK;
}

// Picks devices when the caller named none. Only the automatic request falls back to the CPU as
// primary; a request for a particular GPU kind fails if none opens. out changes only through
// hand_over, so an error leaves it as it was.
transcribe_status init_by_request(DeviceRegistry& reg, int32_t request, const char* who, BackendSet& out) {
    Chosen chosen;
    switch (request) {
        case TRANSCRIBE_BACKEND_AUTO: {
            const FoundGpu gpu = find_gpu(reg, kDeviceGpu, who);
            // Pushed at once so that Chosen frees the GPU if the CPU back end then fails.
            if (gpu.backend != nullptr) chosen.list.push_back(gpu.backend);
            add_accelerators(reg, who, chosen);
            ggml_backend_t cpu = init_cpu(reg, who);
            if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
            chosen.list.push_back(cpu);
            if (gpu.backend != nullptr) {
                hand_over(request, gpu.backend, gpu.kind, chosen, out);
            } else {
                // With no GPU the CPU is primary but still last, behind any accelerators, so the
                // first list entry is not necessarily the primary.
                hand_over(request, cpu, kDeviceCpu, chosen, out);
            }
            return TRANSCRIBE_OK;
        }
        case TRANSCRIBE_BACKEND_CPU:
        case TRANSCRIBE_BACKEND_CPU_ACCEL: {
            // Opened first, so that a failure ends the call before accelerators are started, but
            // pushed after them to stay last.
            ggml_backend_t cpu = init_cpu(reg, who);
            if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
            const bool accel = request == TRANSCRIBE_BACKEND_CPU_ACCEL;
            log_printf(kLogInfo, "%s: using cpu backend (%s)", who, accel ? "with accel" : "strict");
            if (accel) add_accelerators(reg, who, chosen);
            chosen.list.push_back(cpu);
            hand_over(request, cpu, kDeviceCpu, chosen, out);
            return TRANSCRIBE_OK;
        }
        default: {
            // Reached by the Metal, Vulkan, CUDA and ROCm requests; init_backends has already
            // refused values out of range.
            const int32_t kind = expected_kind(request);
            const FoundGpu gpu = find_gpu(reg, kind, who);
            if (gpu.backend == nullptr) {
                log_printf(kLogError, "%s: %s backend requested but not available", who,
                           device_kind_name(kind));
                return TRANSCRIBE_ERR_BACKEND;
            }
            chosen.list.push_back(gpu.backend);
            add_accelerators(reg, who, chosen);
            ggml_backend_t cpu = init_cpu(reg, who);
            if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
            chosen.list.push_back(cpu);
            hand_over(request, gpu.backend, gpu.kind, chosen, out);
            return TRANSCRIBE_OK;
        }
    }
}

}  // namespace

const char* device_kind_name(int32_t kind) {
    switch (kind) {
        case kDeviceCpu:
            return "cpu";
        case kDeviceMetal:
            return "metal";
        case kDeviceVulkan:
            return "vulkan";
        case kDeviceCuda:
            return "cuda";
        case kDeviceRocm:
            return "rocm";
        case kDeviceSycl:
            return "sycl";
        case kDeviceAccel:
            return "accel";
        case kDeviceGpu:
            return "gpu";
        // kDeviceNone ends up here as well, so a device of unrecognised type is printed as
        // "unknown".
        default:
            return "unknown";
    }
}

DeviceRegistry& device_registry() {
    return *g_registry;
}

// CPU and accelerator kinds follow from the device type alone. For GPUs, discrete or integrated,
// the kind comes from the start of the registry's name, and an unfamiliar or null name gives the
// general kDeviceGpu.
int32_t device_kind(const DeviceRegistry& registry, ggml_backend_dev_t dev) {
    switch (registry.type(dev)) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return kDeviceCpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return kDeviceAccel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU: {
            const char* reg = registry.reg_name(dev);
            if (starts_with(reg, "MTL") || starts_with(reg, "Metal")) return kDeviceMetal;
            if (starts_with(reg, "Vulkan")) return kDeviceVulkan;
            if (starts_with(reg, "CUDA")) return kDeviceCuda;
            if (starts_with(reg, "ROCm")) return kDeviceRocm;
            if (starts_with(reg, "SYCL")) return kDeviceSycl;
            return kDeviceGpu;
        }
        default:
            return kDeviceNone;
    }
}

namespace {

// Workers that find no graph waiting block at once instead of spinning: on a
// machine whose cores are busy with other work, a spinning worker burns the
// time slice that the worker the graph waits for needs. Waking a blocked pool
// costs tens of microseconds per graph, far below a decoder step.
constexpr uint32_t kPoolPoll = 0;

// Gives the CPU back end its own pool of n threads, started paused so that an
// idle session holds no running thread.
void attach_cpu_threads(BackendSet& set, int32_t n) {
    for (ggml_backend_t backend : set.backends) {
        if (!ggml_backend_is_cpu(backend)) continue;
        ggml_threadpool_params params;
        ggml_threadpool_params_init(&params, n);
        params.poll = kPoolPoll;
        params.paused = true;
        // Stored in the set straight away, so release() frees the pool even if creating the
        // governor throws.
        set.cpu_threads = new_cpu_threadpool(params);
        // Without a pool the set keeps n_threads 0 and a null cpu and governor, and the session
        // carries on with the back end's own threading.
        if (set.cpu_threads == nullptr) return;
        set.n_threads = n;
        set.cpu = backend;
        set.governor = std::make_unique<ThreadGovernor>(n);
        ggml_backend_cpu_set_threadpool(backend, set.cpu_threads);
        // Set to the pool's size, so the back end does not ask for more threads than the pool has.
        ggml_backend_cpu_set_n_threads(backend, n);
        return;
    }
}

// Opens a second back end on the device behind model_backend. It asks ggml directly instead of
// DeviceRegistry, so an installed test registry and the init fault injection have no effect here.
// Null means no device, a failed init or an exception.
ggml_backend_t init_like(ggml_backend_t model_backend, const char* who) {
    ggml_backend_dev_t dev = ggml_backend_get_device(model_backend);
    if (dev == nullptr) return nullptr;
    try {
        return ggml_backend_dev_init(dev, nullptr);
    } catch (const std::exception& e) {
        log_printf(kLogWarn, "%s: device \"%s\" init threw: %s", who, ggml_backend_dev_name(dev), e.what());
    } catch (...) {
        log_printf(kLogWarn, "%s: device \"%s\" init threw an unknown exception", who,
                   ggml_backend_dev_name(dev));
    }
    return nullptr;
}

}  // namespace

BackendSet::~BackendSet() {
    release();
}

// Takes over the back ends, pool and governor and leaves other owning nothing, so its destructor
// frees nothing. other.request keeps its value.
BackendSet::BackendSet(BackendSet&& other) noexcept
    : request(other.request),
      primary(std::exchange(other.primary, nullptr)),
      primary_kind(std::exchange(other.primary_kind, kDeviceNone)),
      backends(std::move(other.backends)),
      cpu_threads(std::exchange(other.cpu_threads, nullptr)),
      n_threads(std::exchange(other.n_threads, 0)),
      cpu(std::exchange(other.cpu, nullptr)),
      governor(std::move(other.governor)),
      host_pool(std::move(other.host_pool)) {
    other.backends.clear();
}

BackendSet& BackendSet::operator=(BackendSet&& other) noexcept {
    // Without this check a self-move would release the very back ends it is meant to keep.
    if (this != &other) {
        release();
        request = other.request;
        primary = std::exchange(other.primary, nullptr);
        primary_kind = std::exchange(other.primary_kind, kDeviceNone);
        backends = std::move(other.backends);
        other.backends.clear();
        cpu_threads = std::exchange(other.cpu_threads, nullptr);
        n_threads = std::exchange(other.n_threads, 0);
        cpu = std::exchange(other.cpu, nullptr);
        governor = std::move(other.governor);
        host_pool = std::move(other.host_pool);
    }
    return *this;
}

// Frees what the set owns and returns it to an empty state, apart from request. Calling it again
// does nothing, as each handle is cleared.
void BackendSet::release() {
    for (ggml_backend_t b : backends) safe_backend_free(b);
    backends.clear();
    // The CPU back end keeps a pointer to this pool, so the pool goes after the back ends; no live
    // back end then points at a freed pool.
    if (cpu_threads != nullptr) ggml_threadpool_free(std::exchange(cpu_threads, nullptr));
    n_threads = 0;
    cpu = nullptr;
    governor.reset();
    // Drops this set's share only; the pool lives on while the model's set or another session
    // holds it.
    host_pool.reset();
    primary = nullptr;
    primary_kind = kDeviceNone;
}

ggml_backend_buffer_type_t BackendSet::buffer_type(ggml_backend_t backend) const {
    // host_pool is null until the init functions attach it, so before that the CPU back end also
    // gets its default type.
    if (host_pool != nullptr && ggml_backend_is_cpu(backend)) return host_pool->type();
    return ggml_backend_get_default_buffer_type(backend);
}

ggml_backend_sched_t BackendSet::new_scheduler(size_t graph_size) const {
    // A copy, because ggml takes a non-const array and this method is const.
    std::vector<ggml_backend_t> list = backends;
    std::vector<ggml_backend_buffer_type_t> types;
    types.reserve(list.size());
    // Entry i of types belongs to entry i of list, which is how ggml pairs the two arrays.
    for (ggml_backend_t b : list) types.push_back(buffer_type(b));
    // The last two arguments turn parallel pipeline copies off and allow operations to be
    // offloaded to a higher-priority back end.
    return ggml_backend_sched_new(list.data(), types.data(), static_cast<int>(list.size()), graph_size, false,
                                  true);
}

ggml_status BackendSet::compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // cpu and governor are both null when the set has no thread pool, as in a model's own set.
    return compute_graph(sched, graph, cpu, governor.get());
}

transcribe_status init_backends(int32_t request, ggml_backend_dev_t device, const char* who,
                                BackendSet& out) {
    if (who == nullptr) who = "init_backends";
    // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295 and is refused
    // like 7, while 0 to 6 pass.
    if (static_cast<uint32_t>(request) >= 7) {
        log_printf(kLogError, "%s: invalid transcribe_backend_request value %d", who, request);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    DeviceRegistry& reg = device_registry();
    const transcribe_status status = device != nullptr ? init_with_device(reg, request, device, who, out)
                                                       : init_by_request(reg, request, who, out);
    // Comes after the choice because hand_over replaces the whole set. It applies the same CPU
    // test as buffer_type, so the pool exists only where it would be used.
    if (status == TRANSCRIBE_OK && std::any_of(out.backends.begin(), out.backends.end(), ggml_backend_is_cpu))
        out.host_pool = HostPool::create();
    return status;
}

transcribe_status init_session_backends(const BackendSet& model, int32_t n_threads, const char* who,
                                        BackendSet& out) {
    Chosen chosen;
    ggml_backend_t primary = nullptr;
    for (ggml_backend_t b : model.backends) {
        ggml_backend_t own = init_like(b, who);
        // Stricter than the model's own choice: an accelerator that fails here is an error, not
        // skipped, since the session must mirror the model's list. Chosen frees those already
        // opened.
        if (own == nullptr) {
            log_printf(kLogError, "%s: failed to initialize a back end of the session on %s", who,
                       ggml_backend_name(b));
            return TRANSCRIBE_ERR_BACKEND;
        }
        chosen.list.push_back(own);
        // The primary is matched by handle, not by position, because accelerators may stand before
        // a CPU primary.
        if (b == model.primary) primary = own;
    }
    hand_over(model.request, primary, model.primary_kind, chosen, out);
    // Must follow hand_over, which would otherwise overwrite the pool and governor. The clamp
    // turns 0 or a negative count into one thread.
    attach_cpu_threads(out, std::max(n_threads, 1));
    // Shares the model's pool instead of creating one, so sessions draw on the same host memory.
    out.host_pool = model.host_pool;
    return TRANSCRIBE_OK;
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

bool sched_alloc_fresh(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // ggml requires a reset before a new graph is allocated. It also forgets back ends assigned to
    // tensors by hand, so such assignments made before this call are lost, as are the previous
    // graph's allocations.
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, graph);
}

namespace testing {
void set_device_registry(DeviceRegistry* registry) {
    // Takes effect at the next device_registry() call. Sets made earlier are untouched, as they
    // hold back ends and not the registry.
    g_registry = registry != nullptr ? registry : &g_ggml_registry;
}
}  // namespace testing

}  // namespace transcribe
