// SileroVad: the voice-activity detector, the Silero VAD v5 network run by
// ONNX Runtime. All detectors of a process share one inference session,
// built on first use and kept until exit; each detector keeps its own
// recurrent state. A detector is used by one thread at a time (an owner that
// shares it keeps it behind its own mutex) and may move between threads.
//
// A detector is working or unavailable for its whole life. An unavailable one
// (the runtime or the model could not be set up) fails every is_speech with
// "ONNX Runtime failed to initialize", and its users carry on without voice
// activity.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "core/dsp/voice_activity.h"
#include "core/util/result.h"

namespace kelo {

namespace vad {
class SileroSession;
}

class SileroVad final : public VoiceActivity {
public:
    // A detector over the process-wide session, which loads ONNX Runtime
    // from the path fixed at build time. Never fails; see available().
    static SileroVad create();

    // A detector over a session of its own, loading ONNX Runtime from
    // exactly `runtime_library` (an absolute path). For tools and tests that
    // must name the runtime; the application uses create().
    static SileroVad create_with_runtime(const std::filesystem::path& runtime_library);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad() override;

    bool available() const { return session_ != nullptr; }
    // Why the detector is unavailable; empty when it works.
    const std::string& unavailable_reason() const { return unavailable_; }

    // True when the chunk holds speech (probability at least 0.5). The first
    // 512 samples count; a shorter chunk is padded with zeros.
    Expected<bool, CoreError> is_speech(std::span<const float> chunk) override;
    void reset() override;

private:
    explicit SileroVad(std::shared_ptr<vad::SileroSession> session);
    explicit SileroVad(std::string unavailable);
    // The working detector over `session`, or the unavailable one; logs which.
    static SileroVad from(const Result<std::shared_ptr<vad::SileroSession>>& session);

    std::shared_ptr<vad::SileroSession> session_;
    std::array<float, 256> state_{};
    std::string unavailable_;
};

}  // namespace kelo
