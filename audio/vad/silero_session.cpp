/*
 * Runs a voice-activity network through ONNX Runtime's C interface and turns each failed status
 * into a Result error. create() loads the function table, lets open() build the environment,
 * session and memory description, then has check_names() compare the model's tensor names with
 * those run() passes; a caller gets a session only after all of that succeeded. run() wraps the
 * caller's chunk and state as tensors, calls the runtime under the mutex, checks both results
 * through float_tensor() and writes the new state back last. The handles are shared by all runs,
 * while chunk, state and tensors belong to one call.
 */
#include "audio/vad/silero_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/util/try.h"

namespace kelo::vad {
namespace {

// Position matters: run() puts the chunk, the state and the rate into RunValues::inputs in this
// order, and the runtime pairs names with values by index.
constexpr const char* kInputNames[] = {"input", "state", "sr"};
// outputs[0] is read as the probability and outputs[1] as the next state, so a reorder here must
// be matched in run().
constexpr const char* kOutputNames[] = {"output", "stateN"};

// The runtime values of one run, released whatever way the run ends.
struct RunValues {
    explicit RunValues(const ort::Api& api) : api(api) {}
    // A copy would release the same handles a second time.
    RunValues(const RunValues&) = delete;
    RunValues& operator=(const RunValues&) = delete;
    ~RunValues() {
        for (ort::Value* v : inputs) api.ReleaseValue(v);
        for (ort::Value* v : outputs) api.ReleaseValue(v);
    }

    const ort::Api& api;
    // Slots start null, so the destructor never reads an indeterminate pointer when a run ends
    // before all are filled.
    ort::Value* inputs[3] = {};
    // A null slot also tells Run to allocate that result itself; it then belongs to this object.
    ort::Value* outputs[2] = {};
};

// A float tensor's data and element count, or why it is not one. With
// `rank`, the tensor must have exactly that many dimensions.
Result<std::span<const float>> float_tensor(const ort::Api& api, ort::Value* value, const char* name,
                                            std::size_t rank = 0) {
    if (value == nullptr) return fail(ErrorKind::corrupt, fmt::format("the model gave no \"{}\"", name));
    ort::TensorTypeAndShapeInfo* info = nullptr;
    if (auto e = ort::take_error(api, api.GetTensorTypeAndShape(value, &info)); !e.empty())
        return fail(ErrorKind::internal, e);
    ort::ElementType type{};
    std::size_t dims = 0, count = 0;
    // The queries are chained so that only the first error is kept and `info` is released at a
    // single place, before any of the returns below.
    std::string error = ort::take_error(api, api.GetTensorElementType(info, &type));
    if (error.empty()) error = ort::take_error(api, api.GetDimensionsCount(info, &dims));
    if (error.empty()) error = ort::take_error(api, api.GetTensorShapeElementCount(info, &count));
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (!error.empty()) return fail(ErrorKind::internal, error);
    // The data comes back as an untyped pointer, so this check is what justifies the cast to float
    // at the end.
    if (type != ort::kFloat)
        return fail(ErrorKind::corrupt, fmt::format("\"{}\" is not a float tensor", name));
    if (rank != 0 && dims != rank)
        return fail(ErrorKind::corrupt, fmt::format("\"{}\" has {} dimensions, not {}", name, dims, rank));
    void* data = nullptr;
    if (auto e = ort::take_error(api, api.GetTensorMutableData(value, &data)); !e.empty())
        return fail(ErrorKind::internal, e);
    // The span views memory owned by `value`; it must not be used after RunValues has released
    // that tensor.
    return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace

Result<std::shared_ptr<SileroSession>> SileroSession::create(const std::filesystem::path& runtime_library,
                                                             std::span<const std::byte> model) {
    KELO_TRY_ASSIGN(const auto api, ort::load(runtime_library));
    // The constructor is private, so std::make_shared could not reach it. If a later step fails,
    // dropping this pointer runs the destructor on whatever handles exist by then.
    std::shared_ptr<SileroSession> session(new SileroSession(api));
    KELO_TRY(session->open(model));
    KELO_TRY(session->check_names());
    return session;
}

SileroSession::~SileroSession() {
    api_.ReleaseMemoryInfo(memory_);
    // The session goes before the environment it was created in.
    api_.ReleaseSession(session_);
    api_.ReleaseEnv(env_);
}

Result<void> SileroSession::open(std::span<const std::byte> model) {
    const ort::Api& api = api_;
    if (auto e = ort::take_error(api, api.CreateEnv(ort::kLogWarning, "kelo_vad", &env_)); !e.empty())
        return fail(ErrorKind::internal, "creating the ONNX Runtime environment failed", e);

    // Unlike env_ and session_, the options have no owner that frees them, so the steps below
    // collect their error in a string and return only after the release.
    ort::SessionOptions* options = nullptr;
    if (auto e = ort::take_error(api, api.CreateSessionOptions(&options)); !e.empty())
        return fail(ErrorKind::internal, "creating session options failed", e);
    // One thread each way: a 32 ms chunk takes well under a millisecond, and
    // a pool would only compete with the speech engine.
    std::string error = ort::take_error(api, api.SetSessionGraphOptimizationLevel(options, ort::kEnableAll));
    if (error.empty()) error = ort::take_error(api, api.SetIntraOpNumThreads(options, 1));
    if (error.empty()) error = ort::take_error(api, api.SetInterOpNumThreads(options, 1));
    if (error.empty())
        error = ort::take_error(
            api, api.CreateSessionFromArray(env_, model.data(), model.size(), options, &session_));
    api.ReleaseSessionOptions(options);
    if (!error.empty()) return fail(ErrorKind::corrupt, "creating the Silero session failed", error);

    // run() uses this one description for all three input tensors, since they all lie in ordinary
    // CPU memory.
    if (auto e = ort::take_error(
            api, api.CreateCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemTypeDefault, &memory_));
        !e.empty())
        return fail(ErrorKind::internal, "creating CPU memory information failed", e);
    return {};
}

// The model must take and give the tensors run() names; a different network
// in the program's data would otherwise fail on every chunk.
Result<void> SileroSession::check_names() {
    const ort::Api& api = api_;
    ort::Allocator* allocator = nullptr;
    if (auto e = ort::take_error(api, api.GetAllocatorWithDefaultOptions(&allocator)); !e.empty())
        return fail(ErrorKind::internal, e);

    // Takes the count and name functions as parameters, so that inputs and outputs go through the
    // same loop.
    auto names = [&](auto count_fn, auto name_fn) -> Result<std::vector<std::string>> {
        std::size_t count = 0;
        if (auto e = ort::take_error(api, count_fn(session_, &count)); !e.empty())
            return fail(ErrorKind::internal, e);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            if (auto e = ort::take_error(api, name_fn(session_, i, allocator, &name)); !e.empty())
                return fail(ErrorKind::internal, e);
            // The name was allocated by the runtime, so it is copied before being handed back to
            // the same allocator. A failure to free it only has its status released; the text is
            // dropped.
            out.emplace_back(name);
            ort::take_error(api, api.AllocatorFree(allocator, name));
        }
        return out;
    };
    auto inputs = names(api.SessionGetInputCount, api.SessionGetInputName);
    if (!inputs) return fail(inputs.error().within("reading the model's input names failed"));
    auto outputs = names(api.SessionGetOutputCount, api.SessionGetOutputName);
    if (!outputs) return fail(outputs.error().within("reading the model's output names failed"));

    // Checks presence only: the order of the model's names is free, and additional ones are
    // accepted.
    auto require = [](const std::vector<std::string>& have, std::span<const char* const> wanted,
                      const char* what) -> Result<void> {
        for (const char* name : wanted) {
            if (std::find(have.begin(), have.end(), name) == have.end())
                return fail(ErrorKind::corrupt, fmt::format("the model has no {} \"{}\"", what, name));
        }
        return {};
    };
    KELO_TRY(require(*inputs, kInputNames, "input"));
    return require(*outputs, kOutputNames, "output");
}

Result<float> SileroSession::run(std::array<float, kChunkSamples>& chunk,
                                 std::array<float, kStateFloats>& state) {
    const ort::Api& api = api_;
    const std::int64_t chunk_shape[] = {1, static_cast<std::int64_t>(kChunkSamples)};
    // 2 * 1 * 128 = 256 values, which must stay equal to kStateFloats.
    const std::int64_t state_shape[] = {2, 1, 128};
    // The third tensor points at this local, so it has to live until Run has returned.
    std::int64_t rate = kSampleRate;

    // The tensors wrap our buffers; the runtime copies nothing in.
    RunValues values(api);
    std::string error = ort::take_error(
        api, api.CreateTensorWithDataAsOrtValue(memory_, chunk.data(), sizeof chunk, chunk_shape, 2,
                                                ort::kFloat, &values.inputs[0]));
    if (error.empty())
        error = ort::take_error(
            api, api.CreateTensorWithDataAsOrtValue(memory_, state.data(), sizeof state, state_shape, 3,
                                                    ort::kFloat, &values.inputs[1]));
    // A shape length of 0 makes a scalar: one int64 of 8 bytes. state_shape merely supplies a
    // pointer here; none of its numbers are read.
    if (error.empty())
        error =
            ort::take_error(api, api.CreateTensorWithDataAsOrtValue(memory_, &rate, sizeof rate, state_shape,
                                                                    0, ort::kInt64, &values.inputs[2]));
    if (!error.empty()) return fail(ErrorKind::internal, "preparing the model's inputs failed", error);

    {
        // Only Run needs the lock; the tensors before and after it belong to this call alone.
        std::lock_guard lock(run_mutex_);
        error = ort::take_error(
            api, api.Run(session_, nullptr, kInputNames, values.inputs, 3, kOutputNames, 2, values.outputs));
    }
    if (!error.empty()) return fail(ErrorKind::internal, "running the Silero model failed", error);

    KELO_TRY_ASSIGN(const auto probability, float_tensor(api, values.outputs[0], "output", 2));
    // A dimension of zero passes the rank check but leaves no element 0 to return.
    if (probability.empty()) return fail(ErrorKind::corrupt, "\"output\" is empty");
    KELO_TRY_ASSIGN(const auto next_state, float_tensor(api, values.outputs[1], "stateN"));
    // Must precede the copy, which would otherwise overrun or only partly fill the caller's 256
    // floats.
    if (next_state.size() != kStateFloats)
        return fail(ErrorKind::corrupt,
                    fmt::format("\"stateN\" holds {} values, not {}", next_state.size(), kStateFloats));

    // Nothing after this point can fail, and `values` still holds the source memory until the
    // function returns.
    std::copy(next_state.begin(), next_state.end(), state.begin());
    return probability[0];
}

}  // namespace kelo::vad
