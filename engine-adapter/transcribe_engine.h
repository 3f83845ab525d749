// kelo_engine_transcribe: what the application sees of speech recognition.
// A TranscribeEngine holds one loaded model (or the reason there is none) and
// serves two ports: Transcriber for whole takes, jobs and captures, and
// LiveTranscriber for the live caption's cancellable partial decodes. A
// process-wide inference gate counts runs in flight and loaded models so that
// shutdown() can close the engine for good once the last run has left.
//
// Threading: every port call may come from any thread. Lock order: an
// engine's read lock, then the gate mutex; the gate mutex is never held
// during an engine call.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>

#include "core/error.h"
#include "engine-adapter/wordloom.h"

namespace kelo {

// A decoded text; `truncated` when the decoder hit its context or generation
// cap before the end of the audio and `text` is what it had produced.
struct TranscribeOutcome {
    std::string text;
    bool truncated = false;
};

// Whole-take transcription of mono 16 kHz samples.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    // A truncated decode is an error here.
    virtual std::expected<std::string, CoreError> transcribe(std::span<const float> samples) = 0;
    // A truncated decode is an outcome here, with its partial text.
    virtual std::expected<TranscribeOutcome, CoreError> transcribe_detailed(
        std::span<const float> samples) = 0;
    virtual std::string model_id() const = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The live caption's partial decodes of a growing take. `cancel` is owned by
// the caller and set when the take has ended; the decode then stops early.
// When the engine is closed or has no model the answer is an empty text.
class LiveTranscriber {
public:
    virtual ~LiveTranscriber() = default;
    virtual std::expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                             const CancelFlag& cancel) = 0;
};

class TranscribeEngine final : public Transcriber,
                               public LiveTranscriber,
                               public std::enable_shared_from_this<TranscribeEngine> {
public:
    // Loads `path` for `model_id`. Never fails: an engine whose model could not
    // be loaded answers every request with the load error.
    static std::shared_ptr<TranscribeEngine> create(std::string model_id, const std::string& path,
                                                    std::optional<std::string> language,
                                                    std::optional<std::string> prompt);
    // An engine without a model, answering with `reason`.
    static std::shared_ptr<TranscribeEngine> unavailable(std::string model_id, std::string reason);

    ~TranscribeEngine() override;
    TranscribeEngine(const TranscribeEngine&) = delete;
    TranscribeEngine& operator=(const TranscribeEngine&) = delete;

    std::expected<std::string, CoreError> transcribe(std::span<const float> samples) override;
    std::expected<TranscribeOutcome, CoreError> transcribe_detailed(std::span<const float> samples) override;
    std::string model_id() const override { return model_id_; }
    std::expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                     const CancelFlag& cancel) override;

    const std::optional<std::string>& language() const { return language_; }
    const std::optional<std::string>& prompt() const { return prompt_; }
    // The loaded model, or none when the engine holds a reason instead.
    std::optional<wordloom::Model> model() const;

    // Releases the model for good; later requests answer "kelo is shutting down".
    void close();

    // Closes every engine for good: refuses new runs and loads, waits until the
    // runs in flight have finished, then unloads every model. Any thread.
    static void shutdown();
    static bool is_shutting_down();

private:
    enum class Port { Whole, Detailed, Live };

    TranscribeEngine(std::string model_id, std::optional<std::string> language,
                     std::optional<std::string> prompt, std::variant<wordloom::Model, std::string> model);

    static bool gate_enter();
    static void gate_leave();
    static std::variant<wordloom::Model, std::string> load(const std::string& path);

    std::expected<TranscribeOutcome, CoreError> call(Port port, std::span<const float> samples,
                                                     const CancelFlag& cancel);
    std::expected<TranscribeOutcome, CoreError> run(const wordloom::Model& model,
                                                    std::span<const float> samples,
                                                    const CancelFlag& cancel) const;

    const std::string model_id_;
    const std::optional<std::string> language_;
    const std::optional<std::string> prompt_;
    mutable std::shared_mutex mutex_;
    std::variant<wordloom::Model, std::string>
        model_;  // guarded by mutex_; the text says why there is no model
};

}  // namespace kelo
