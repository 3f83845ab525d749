#include "audio/vad/silero_vad.h"

#include <algorithm>

#include "audio/vad/silero_model.h"
#include "audio/vad/silero_session.h"
#include "core/util/log.h"

namespace kelo {
namespace {

constexpr const char* kTarget = "kelo_vad";
constexpr const char* kUnavailable = "ONNX Runtime failed to initialize";

using SessionResult = Result<std::shared_ptr<vad::SileroSession>>;

// Builds a session, turning anything thrown on the way into an error and
// logging the cause that the detector's own message leaves out.
SessionResult open_session(const std::filesystem::path& runtime_library) {
    SessionResult session = fail(ErrorKind::internal, "the ONNX Runtime set-up threw an exception");
    try {
        session = vad::SileroSession::create(runtime_library, vad::silero_model());
    } catch (...) {
    }
    if (!session) log::warn(kTarget, "vad: {}", session.error());
    return session;
}

// The process-wide session, built by the first caller while any others
// wait. A failed first attempt stands for the rest of the process. It is
// never destroyed: detectors on other threads may still run at exit.
const SessionResult& shared_session() {
    static const SessionResult* session = new SessionResult(open_session(KELO_VAD_ORT_LIBRARY));
    return *session;
}

}  // namespace

SileroVad::SileroVad(std::shared_ptr<vad::SileroSession> session) : session_(std::move(session)) {}
SileroVad::SileroVad(std::string unavailable) : unavailable_(std::move(unavailable)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

SileroVad SileroVad::from(const SessionResult& session) {
    try {
        if (session) {
            SileroVad detector(*session);
            log::info(kTarget, "vad: Silero V5 ready (16 kHz, {}-sample window)", vad::kChunkSamples);
            return detector;
        }
    } catch (...) {
    }
    log::error(kTarget, "vad: {}", kUnavailable);
    return SileroVad(std::string(kUnavailable));
}

SileroVad SileroVad::create() {
    try {
        return from(shared_session());
    } catch (...) {
        return from(fail(ErrorKind::internal, kUnavailable));
    }
}

SileroVad SileroVad::create_with_runtime(const std::filesystem::path& runtime_library) {
    return from(open_session(runtime_library));
}

Expected<bool, CoreError> SileroVad::is_speech(std::span<const float> chunk) {
    if (!session_) return std::unexpected(CoreError::vad(unavailable_));
    std::array<float, vad::kChunkSamples> input{};
    std::copy_n(chunk.begin(), std::min(chunk.size(), input.size()), input.begin());
    const auto probability = session_->run(input, state_);
    // The state is untouched by a failed run, so the detector stays usable.
    if (!probability) return std::unexpected(CoreError::vad(probability.error().message()));
    return *probability >= 0.5f;
}

void SileroVad::reset() {
    if (session_) state_.fill(0.0f);
}

}  // namespace kelo
