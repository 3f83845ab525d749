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
    // Calls go through these members by position, so their order must match the runtime's own
    // struct.
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

// Copies slot `slot` of the table into `fn`; false when the slot is empty.
template <class F>
bool bind(F& fn, const void* table, std::size_t slot) {
    // Slots are pointer-sized, so slot 3 starts at byte 24 on a 64-bit platform. Copying the bytes
    // avoids a cast from object pointer to function pointer.
    std::memcpy(&fn, static_cast<const char*>(table) + slot * sizeof(void*), sizeof fn);
    return fn != nullptr;
}

}  // namespace

// Works in stages: load the library, find its entry point, ask for one API version, then copy the
// needed slots. Each failure after dlopen closes the handle before returning an error.
Result<Api> load(const std::filesystem::path& library) {
    // A bare file name would send dlopen searching the library path.
    if (!library.is_absolute())
        return fail(ErrorKind::invalid_argument, fmt::format("{} is not an absolute path", library.string()));

    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols out of other libraries' lookups.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* why = dlerror();
        return fail(ErrorKind::unavailable,
                    fmt::format("cannot load {}: {}", library.string(), why ? why : "unknown error"));
    }
    using GetApiBase = const ApiBase* (*)();
    GetApiBase get_base = nullptr;
    void* symbol = dlsym(handle, "OrtGetApiBase");
    // A missing symbol copies as null, so a library such as libm loads but ends in the unsupported
    // error below.
    std::memcpy(&get_base, &symbol, sizeof get_base);
    const ApiBase* base = get_base ? get_base() : nullptr;
    if (base == nullptr) {
        dlclose(handle);
        return fail(ErrorKind::unsupported,
                    fmt::format("{} is not ONNX Runtime (no OrtGetApiBase)", library.string()));
    }
    const void* table = base->GetApi(kApiVersion);
    if (table == nullptr) {
        // The version text is copied into a string before dlclose, which may unmap the memory it
        // points to.
        const std::string version = base->GetVersionString ? base->GetVersionString() : "unknown";
        dlclose(handle);
        return fail(ErrorKind::unsupported, fmt::format("ONNX Runtime {} at {} does not offer API version {}",
                                                        version, library.string(), kApiVersion));
    }

    Api api{};
    bool complete = true;
    // bind stands left of &&, so it still runs for the remaining slots after one was found empty.
    auto resolve = [&](auto& fn, std::size_t slot) { complete = bind(fn, table, slot) && complete; };
    // The numbers are fixed positions in the table for kApiVersion. A wrong one would usually give
    // a non-null pointer to another function, which the empty-slot check cannot notice.
    resolve(api.GetErrorMessage, 2);
    resolve(api.CreateEnv, 3);
    resolve(api.CreateSessionFromArray, 8);
    resolve(api.Run, 9);
    resolve(api.CreateSessionOptions, 10);
    resolve(api.SetSessionGraphOptimizationLevel, 23);
    resolve(api.SetIntraOpNumThreads, 24);
    resolve(api.SetInterOpNumThreads, 25);
    resolve(api.SessionGetInputCount, 30);
    resolve(api.SessionGetOutputCount, 31);
    resolve(api.SessionGetInputName, 36);
    resolve(api.SessionGetOutputName, 37);
    resolve(api.CreateTensorWithDataAsOrtValue, 49);
    resolve(api.GetTensorMutableData, 51);
    resolve(api.GetTensorElementType, 60);
    resolve(api.GetDimensionsCount, 61);
    resolve(api.GetTensorShapeElementCount, 64);
    resolve(api.GetTensorTypeAndShape, 65);
    resolve(api.CreateCpuMemoryInfo, 69);
    resolve(api.AllocatorFree, 76);
    resolve(api.GetAllocatorWithDefaultOptions, 78);
    resolve(api.ReleaseEnv, 92);
    resolve(api.ReleaseStatus, 93);
    resolve(api.ReleaseMemoryInfo, 94);
    resolve(api.ReleaseSession, 95);
    resolve(api.ReleaseValue, 96);
    resolve(api.ReleaseTensorTypeAndShapeInfo, 99);
    resolve(api.ReleaseSessionOptions, 100);
    if (!complete) {
        dlclose(handle);
        return fail(ErrorKind::unsupported,
                    fmt::format("the ONNX Runtime function table of {} has empty slots", library.string()));
    }
    // The handle stays open on success, because the returned pointers lead into the loaded
    // library.
    return api;
}

// Takes ownership of the status: a null one means success and gives an empty string, any other is
// released here and must not be used again. The message is copied first, since it belongs to the
// status.
std::string take_error(const Api& api, Status* status) {
    if (status == nullptr) return {};
    const char* message = api.GetErrorMessage(status);
    std::string text = message ? message : "unknown ONNX Runtime error";
    api.ReleaseStatus(status);
    return text;
}

}  // namespace kelo::vad::ort
