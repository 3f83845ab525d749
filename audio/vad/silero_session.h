// One inference session of the Silero network on ONNX Runtime. Runs are
// serialised by the session's own mutex, so detectors on different threads
// may share one session; the recurrent state belongs to each caller.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "audio/vad/ort_api.h"
#include "core/util/result.h"

namespace kelo::vad {

inline constexpr std::size_t kChunkSamples = 512;
inline constexpr std::size_t kStateFloats = 2 * 1 * 128;
inline constexpr std::int64_t kSampleRate = 16000;

class SileroSession {
public:
    // Loads the runtime from `runtime_library` and builds a session over
    // `model` (every graph optimisation, one intra-op and one inter-op thread,
    // CPU only). `model` must outlive the call only. Fails with a text naming
    // the step and the runtime's message.
    static Result<std::shared_ptr<SileroSession>> create(const std::filesystem::path& runtime_library,
                                                         std::span<const std::byte> model);

    SileroSession(const SileroSession&) = delete;
    SileroSession& operator=(const SileroSession&) = delete;
    ~SileroSession();

    // Judges one chunk with the recurrent `state`, which it replaces by the
    // state for the next chunk. Gives the speech probability. On failure the
    // state is left as it was.
    Result<float> run(std::array<float, kChunkSamples>& chunk, std::array<float, kStateFloats>& state);

private:
    explicit SileroSession(const ort::Api& api) : api_(api) {}
    Result<void> open(std::span<const std::byte> model);
    Result<void> check_names();

    ort::Api api_;
    ort::Env* env_ = nullptr;
    ort::Session* session_ = nullptr;
    ort::MemoryInfo* memory_ = nullptr;
    std::mutex run_mutex_;  // held across every Run of session_
};

}  // namespace kelo::vad
