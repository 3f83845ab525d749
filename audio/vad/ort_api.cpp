// Loading ONNX Runtime and translating its statuses: the one file that
// touches the runtime's entry point.
#include "audio/vad/ort_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>

namespace kelo::vad::ort {
namespace {

// The table's entry point: two function pointers that never move.
struct ApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

// Copies slot `slot` of the table into `fn`; false when the slot is empty.
template <class F>
bool bind(F& fn, const void* table, std::size_t slot) {
    std::memcpy(&fn, static_cast<const char*>(table) + slot * sizeof(void*), sizeof fn);
    return fn != nullptr;
}

}  // namespace

Result<Api> load(const std::filesystem::path& library) {
    // A bare file name would send dlopen searching the library path.
    if (!library.is_absolute()) return fail(fmt::format("{} is not an absolute path", library.string()));

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fail(fmt::format("cannot load {}: {}", library.string(), why ? why : "unknown error"));
    }
    using GetApiBase = const ApiBase* (*)();
    GetApiBase get_base = nullptr;
    void* symbol = dlsym(handle, "OrtGetApiBase");
    std::memcpy(&get_base, &symbol, sizeof get_base);
    const ApiBase* base = get_base ? get_base() : nullptr;
    if (base == nullptr) {
        dlclose(handle);
        return fail(fmt::format("{} is not ONNX Runtime (no OrtGetApiBase)", library.string()));
    }
    const void* table = base->GetApi(kApiVersion);
    if (table == nullptr) {
        const std::string version = base->GetVersionString ? base->GetVersionString() : "unknown";
        return fail(fmt::format("ONNX Runtime {} at {} does not offer API version {}", version,
                                library.string(), kApiVersion));
    }

    Api api{};
    const bool complete =
        bind(api.GetErrorMessage, table, 2) && bind(api.CreateEnv, table, 3) &&
        bind(api.CreateSessionFromArray, table, 8) && bind(api.Run, table, 9) &&
        bind(api.CreateSessionOptions, table, 10) && bind(api.SetSessionGraphOptimizationLevel, table, 23) &&
        bind(api.SetIntraOpNumThreads, table, 24) && bind(api.SetInterOpNumThreads, table, 25) &&
        bind(api.SessionGetInputCount, table, 30) && bind(api.SessionGetOutputCount, table, 31) &&
        bind(api.SessionGetInputName, table, 36) && bind(api.SessionGetOutputName, table, 37) &&
        bind(api.CreateTensorWithDataAsOrtValue, table, 49) && bind(api.GetTensorMutableData, table, 51) &&
        bind(api.GetTensorElementType, table, 60) && bind(api.GetDimensionsCount, table, 61) &&
        bind(api.GetTensorShapeElementCount, table, 64) && bind(api.GetTensorTypeAndShape, table, 65) &&
        bind(api.CreateCpuMemoryInfo, table, 69) && bind(api.AllocatorFree, table, 76) &&
        bind(api.GetAllocatorWithDefaultOptions, table, 78) && bind(api.ReleaseEnv, table, 92) &&
        bind(api.ReleaseStatus, table, 93) && bind(api.ReleaseMemoryInfo, table, 94) &&
        bind(api.ReleaseSession, table, 95) && bind(api.ReleaseValue, table, 96) &&
        bind(api.ReleaseTensorTypeAndShapeInfo, table, 99) && bind(api.ReleaseSessionOptions, table, 100);
    if (!complete)
        return fail(fmt::format("the ONNX Runtime function table of {} has empty slots", library.string()));
    return api;
}

std::string take_error(const Api& api, Status* status) {
    if (status == nullptr) return {};
    const char* message = api.GetErrorMessage(status);
    std::string text = message ? message : "unknown ONNX Runtime error";
    api.ReleaseStatus(status);
    return text;
}

}  // namespace kelo::vad::ort
