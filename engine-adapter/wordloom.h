// wordloom: the engine wrapper, the only code that calls libtranscribe's C
// interface. It turns handles into owned values (a shared model, sessions that
// free themselves), writes the caller's options into the engine's parameter
// records, copies every result out of the engine, and maps each engine status
// to one WrapperError.
//
// Threading: a Model may be shared by sessions on many threads; its mutex makes
// their runs strictly one after another. A Session serves one thread at a time.
// The abort flag is the one value two threads touch during a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.h"

struct transcribe_model;
struct transcribe_session;

namespace wordloom {

// The engine version these bindings were written for.
inline constexpr std::string_view kBindingsVersion = "0.2.3";

// Options of the whisper run extension; an absent option keeps the engine's default.
struct WhisperOptions {
    std::optional<std::string> initial_prompt{};
    std::optional<bool> condition_on_prev_tokens{};
    std::optional<float> temperature{};
    std::optional<float> temperature_step{};
    std::optional<float> compression_ratio_threshold{};
    std::optional<float> logprob_threshold{};
    std::optional<float> no_speech_threshold{};
    std::optional<int32_t> max_prompt_tokens{};
    std::optional<uint32_t> seed{};                // 0 = random
    std::optional<float> max_initial_timestamp{};  // seconds
};

struct SortformerOptions {
    std::optional<int32_t> preset{};  // 0..3
};

using RunExtension = std::variant<std::monostate, WhisperOptions, SortformerOptions>;

struct RunOptions {
    std::optional<std::string> language{};  // none: the model detects it
    std::optional<std::string> target_language{};
    uint8_t task = 0;  // 0 transcribe, 1 translate
    bool keep_special_tokens = false;
    uint8_t pnc = 0;  // 0 model default, 1 off, 2 on
    uint8_t itn = 0;
    uint8_t diarize = 0;
    uint8_t timestamps = 1;  // 0 none, 1 model default, 2 segment, 3 word, 4 token
    int32_t realtime_option = -1;
    RunExtension extension;
};

struct Segment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t first_word = 0;
    int32_t word_count = 0;
    int32_t first_token = 0;
    int32_t token_count = 0;
    int32_t speaker = 0;
    std::string text;
};

struct SpeakerSegment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;
    float confidence = 0;
};

struct Word {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t token_count = 0;
    std::string text;
};

struct Token {
    int32_t id = 0;
    float score = 0;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t segment = 0;
    int32_t word = 0;
    std::string text;
};

struct Timings {
    float model_load = 0;
    float front_end = 0;
    float encoder = 0;
    float decoder = 0;
};

struct RunResult {
    std::string text;
    std::string raw_text;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::optional<std::string> language{};
    Timings timings;
    uint32_t timestamp_kind = 0;  // 0..4
};

class WrapperError {
public:
    enum class Kind {
        InvalidArgument,
        NotImplemented,
        ModelNotFound,
        LoadFailed,
        OutOfMemory,
        Backend,
        Unsupported,
        AbiMismatch,
        InputTooLong,
        Aborted,
        Truncated,
        VersionMismatch,
        InteriorNul,
        Busy,
        Other,
    };

    WrapperError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // The error of an engine status: the engine's text for it and its number
    // ("gguf load error (status 4)"), after `context` when one is given.
    // Its display adds nothing: the engine's text already says what failed,
    // and the caller names the operation.
    static WrapperError from_status(int32_t status, std::string_view context = {});
    // A text argument with a NUL byte at `position`.
    static WrapperError interior_nul(std::size_t position);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string display() const;

    // Aborted and Truncated only: what the engine had decoded.
    const std::optional<RunResult>& partial() const { return partial_; }
    void set_partial(RunResult partial) { partial_ = std::move(partial); }

private:
    Kind kind_;
    std::string message_;
    bool from_status_ = false;
    std::optional<RunResult> partial_{};
};

template <class T>
using WrapperResult = kelo::Expected<T, WrapperError>;

// The leading digits and full stops of a version, trailing full stops removed:
// "0.2.3-dev" -> "0.2.3".
std::string base_version(std::string_view version);
// The mismatch message for a library reporting `library_version`, or none.
std::optional<std::string> version_mismatch(std::string_view library_version);
// Compares the loaded library's version once per process and remembers it.
std::optional<std::string> check_version();

// The engine's abort callback: the value of the std::atomic<bool> behind
// `user_data`, false for null.
bool abort_callback(void* user_data);

// A shared handle on one loaded engine model.
class Model {
public:
    static WrapperResult<Model> load(const std::string& path);

    // The architecture name of the model's family ("whisper", ...).
    std::string arch() const;
    transcribe_model* raw() const;

private:
    friend class Session;
    struct State;
    explicit Model(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// One engine session on a model, freed when dropped (before its model reference).
class Session {
public:
    static WrapperResult<Session> create(const Model& model);

    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Keeps `flag` alive and lets the engine poll it between decoding steps.
    void set_abort_flag(std::shared_ptr<std::atomic<bool>> flag);

    // One run over mono 16 kHz samples. Aborted and Truncated errors carry the
    // partial result.
    WrapperResult<RunResult> run(std::span<const float> samples, const RunOptions& options);
    // Copies the last run's result out of the engine.
    RunResult collect_result() const;

private:
    Session(Model model, transcribe_session* session) : model_(std::move(model)), session_(session) {}
    void release();

    Model model_;
    transcribe_session* session_ = nullptr;
    std::shared_ptr<std::atomic<bool>> abort_flag_;
};

}  // namespace wordloom
