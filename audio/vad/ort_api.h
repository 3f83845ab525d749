// The part of ONNX Runtime's C function table the detector calls, declared
// here because the runtime ships no header we may use. Slot numbers are those
// of the table's first block, which every release keeps in place; the library
// is opened with dlopen and the table fetched through OrtGetApiBase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace kelo::vad::ort {

// Opaque runtime handles.
struct Env;
struct Status;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;
struct TypeInfo;
struct TensorTypeAndShapeInfo;
struct MemoryInfo;
struct Allocator;

// The runtime's enums, at the values its C interface gives them.
enum LoggingLevel : int { kLogWarning = 2, kLogError = 3 };
enum GraphOptimizationLevel : int { kEnableAll = 99 };
enum ElementType : int { kFloat = 1, kInt64 = 7 };
enum AllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum MemType : int { kMemTypeDefault = 0 };

// The API version of ONNX Runtime 1.22.
inline constexpr std::uint32_t kApiVersion = 22;

// Typed entries of the table, resolved once at load.
struct Api {
    const char* (*GetErrorMessage)(const Status*);
    Status* (*CreateEnv)(LoggingLevel, const char* logid, Env** out);
    Status* (*CreateSessionFromArray)(const Env*, const void* model, std::size_t length,
                                      const SessionOptions*, Session** out);
    Status* (*Run)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                   std::size_t input_count, const char* const* output_names, std::size_t output_count,
                   Value** outputs);
    Status* (*CreateSessionOptions)(SessionOptions** out);
    Status* (*SetSessionGraphOptimizationLevel)(SessionOptions*, GraphOptimizationLevel);
    Status* (*SetIntraOpNumThreads)(SessionOptions*, int);
    Status* (*SetInterOpNumThreads)(SessionOptions*, int);
    Status* (*SessionGetInputCount)(const Session*, std::size_t* out);
    Status* (*SessionGetOutputCount)(const Session*, std::size_t* out);
    Status* (*SessionGetInputName)(const Session*, std::size_t index, Allocator*, char** out);
    Status* (*SessionGetOutputName)(const Session*, std::size_t index, Allocator*, char** out);
    Status* (*CreateTensorWithDataAsOrtValue)(const MemoryInfo*, void* data, std::size_t data_bytes,
                                              const std::int64_t* shape, std::size_t shape_len, ElementType,
                                              Value** out);
    Status* (*GetTensorMutableData)(Value*, void** out);
    Status* (*GetTensorElementType)(const TensorTypeAndShapeInfo*, ElementType* out);
    Status* (*GetDimensionsCount)(const TensorTypeAndShapeInfo*, std::size_t* out);
    Status* (*GetTensorShapeElementCount)(const TensorTypeAndShapeInfo*, std::size_t* out);
    Status* (*GetTensorTypeAndShape)(const Value*, TensorTypeAndShapeInfo** out);
    Status* (*CreateCpuMemoryInfo)(AllocatorType, MemType, MemoryInfo** out);
    Status* (*AllocatorFree)(Allocator*, void* p);
    Status* (*GetAllocatorWithDefaultOptions)(Allocator** out);
    void (*ReleaseEnv)(Env*);
    void (*ReleaseStatus)(Status*);
    void (*ReleaseMemoryInfo)(MemoryInfo*);
    void (*ReleaseSession)(Session*);
    void (*ReleaseValue)(Value*);
    void (*ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(SessionOptions*);
};

// Opens the runtime library at exactly `library` (no search) and resolves
// the table. The library stays loaded for the rest of the process. Fails with
// a text naming the path and the cause.
Result<Api> load(const std::filesystem::path& library);

// The text of a failed call's status, which it releases; empty for success.
std::string take_error(const Api& api, Status* status);

}  // namespace kelo::vad::ort
