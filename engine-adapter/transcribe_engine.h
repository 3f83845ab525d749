// kelo_engine_transcribe: what the application sees of speech recognition.
// A TranscribeEngine holds one loaded model (or the reason there is none) and
// implements the two ports of core/recorder/transcriber.h: Transcriber for
// whole takes, jobs and captures, and LiveTranscriber for the live caption's
// cancellable partial decodes. A process-wide inference gate counts runs in
// flight and loaded models so that shutdown() can close the engine for good
// once the last run has left.
//
// Threading: every port call may come from any thread. Lock order: an
// engine's read lock, then the gate mutex; the gate mutex is never held
// during an engine call.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/recorder/transcriber.h"
#include "core/util/error.h"
#include "engine-adapter/wordloom.h"

namespace kelo {

// What a model file says it supports, copied out of the engine's record.
struct EngineCapabilities {
    // The family the engine loaded the file as ("whisper", "parakeet", ...):
    // the architecture its header names.
    std::string architecture;
    std::vector<std::string> languages;
    std::vector<std::string> target_languages;
    int32_t sample_rate = 0;     // the record's first field
    int32_t max_timestamps = 0;  // finest granularity, 0..4 (larger values read as 0)
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int64_t max_audio_ms = 0;  // 0: no limit stated
};

class TranscribeEngine final : public recorder::Transcriber,
                               public recorder::LiveTranscriber,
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

    Expected<std::string, CoreError> transcribe(std::span<const float> samples) override;
    Expected<recorder::TranscribeOutcome, CoreError> transcribe_detailed(
        std::span<const float> samples) override;
    std::string model_id() const override { return model_id_; }
    // Stops through the engine's abort callback once `cancel` is set.
    Expected<std::string, CoreError> transcribe_take(std::span<const float> samples,
                                                     const recorder::CancelFlag& cancel) override;
    Expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                const recorder::CancelFlag& cancel) override;

    const std::optional<std::string>& language() const { return language_; }
    const std::optional<std::string>& prompt() const { return prompt_; }
    // The loaded model, or none when the engine holds a reason instead.
    std::optional<wordloom::Model> model() const;

    // Loads the file only to read its capabilities, then releases it; the
    // load counts as a run in flight. The error is the load's reason, or
    // "kelo is shutting down".
    static Result<EngineCapabilities> probe_file(const std::string& path);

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

    Expected<recorder::TranscribeOutcome, CoreError> call(Port port, std::span<const float> samples,
                                                          const recorder::CancelFlag& cancel);
    Expected<recorder::TranscribeOutcome, CoreError> run(const wordloom::Model& model,
                                                         std::span<const float> samples,
                                                         const recorder::CancelFlag& cancel, bool live) const;

    const std::string model_id_;
    const std::optional<std::string> language_;
    const std::optional<std::string> prompt_;
    // A session out of the kept one, or a new one.
    wordloom::WrapperResult<wordloom::Session> take_session(const wordloom::Model& model) const;
    // Keeps session for the next run unless one is kept already.
    void keep_session(wordloom::Session&& session) const;

    mutable std::shared_mutex mutex_;
    std::variant<wordloom::Model, std::string>
        model_;  // guarded by mutex_; the text says why there is no model
    // The session of the last run that went well, kept for the next take: a
    // fresh one per take made its thread pool, scheduler and buffers again
    // and chose its thread counts again by timing, all within the user's wait.
    mutable std::mutex idle_mutex_;
    mutable std::optional<wordloom::Session> idle_;  // guarded by idle_mutex_
};

}  // namespace kelo
