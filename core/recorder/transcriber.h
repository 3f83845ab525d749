// The two ports through which the application transcribes: Transcriber for
// whole takes, library jobs and captures, LiveTranscriber for the live
// caption's repeated partial decodes of a growing take. The recorder holds a
// shared Transcriber; the engine adapter implements both.
//
// Samples are mono 32-bit float PCM at 16 kHz. Every failure is a
// CoreError of the Transcription kind. Port calls may come from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace kelo::recorder {

// A decoded text; `truncated` when the decoder hit its context or generation
// cap before the end of the audio and `text` is what it had produced.
struct TranscribeOutcome {
    std::string text;
    bool truncated = false;
};

// Shared by the owner of a take and the decode that works on it; starts false
// and is only ever set to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // A truncated decode is an error here.
    virtual Expected<std::string, CoreError> transcribe(std::span<const float> samples) = 0;
    // A truncated decode is an outcome here, with its partial text.
    virtual Expected<TranscribeOutcome, CoreError> transcribe_detailed(std::span<const float> samples) = 0;
    // The id of the model this transcriber was built for.
    virtual std::string model_id() const = 0;
    // A whole take that its owner may cancel: once `cancel` is set the run may
    // stop early, and its answer (text or error) is then nobody's concern.
    // Without a way to stop early it runs to the end.
    virtual Expected<std::string, CoreError> transcribe_take(std::span<const float> samples,
                                                             const CancelFlag& cancel) {
        (void)cancel;
        return transcribe(samples);
    }
};

// `cancel` is owned by the caller and set when the take has ended; the decode
// then stops early. With the engine closed or without a model the answer is
// an empty text, so that the caption stays quiet.
class LiveTranscriber {
public:
    virtual ~LiveTranscriber() = default;
    virtual Expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                        const CancelFlag& cancel) = 0;
};

}  // namespace kelo::recorder
