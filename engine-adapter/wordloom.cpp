/*
 * Wraps the C transcription library in owning C++ types and turns its status codes into errors.
 * Loading a model checks the library version, routes engine messages into the log and reads the
 * file; a session is then created from the model, and a run copies what it produced into a
 * RunResult. A model and its sessions share one State, which frees the engine model when the last
 * holder goes and whose mutex makes runs on that model take turns. Text pointers handed to the
 * engine refer to copies that live until the run returns.
 */
#include "engine-adapter/wordloom.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "transcribe.h"
#include "transcribe_sortformer.h"
#include "transcribe_whisper.h"

namespace wordloom {
namespace {

// Owned copy of an engine text: null gives "", invalid UTF-8 is repaired.
std::string owned_text(const char* s) {
    return s ? kelo::text::to_valid_utf8(s) : std::string();
}

// The engine's messages, in kelo's log under their own target; its timing
// lines are detail.
void engine_message(int32_t level, const char* text, void*) {
    constexpr std::string_view target = "transcribe";
    switch (level) {
        case 3:
            // The text goes in as an argument and not as the format, so braces in an engine
            // message are printed as they stand.
            kelo::log::error(target, "{}", text);
            break;
        case 2:
            kelo::log::warn(target, "{}", text);
            break;
        case 1:
            kelo::log::info(target, "{}", text);
            break;
        // Any level other than 1, 2 or 3 ends up here.
        default:
            kelo::log::debug(target, "{}", text);
            break;
    }
}

void route_engine_log() {
    static std::once_flag once;
    // The callback is process-wide, so one registration serves all later loads, and call_once
    // settles concurrent first loads.
    std::call_once(once, [] { transcribe_log_set_callback(engine_message, nullptr); });
}

const char* status_text_or_null(int32_t status) {
    return transcribe_status_string(status);
}

// Several statuses fold into one kind, so callers that need the exact status must read it from the
// message. A status not listed gives Other.
WrapperError::Kind kind_of_status(int32_t status) {
    using K = WrapperError::Kind;
    switch (status) {
        case TRANSCRIBE_ERR_INVALID_ARG:
        case TRANSCRIBE_ERR_SAMPLE_RATE:
            return K::InvalidArgument;
        case TRANSCRIBE_ERR_NOT_IMPLEMENTED:
            return K::NotImplemented;
        case TRANSCRIBE_ERR_FILE_NOT_FOUND:
            return K::ModelNotFound;
        case TRANSCRIBE_ERR_GGUF_LOAD:
        case TRANSCRIBE_ERR_UNSUPPORTED_ARCH:
        case TRANSCRIBE_ERR_UNSUPPORTED_VARIANT:
            return K::LoadFailed;
        case TRANSCRIBE_ERR_OUT_OF_MEMORY:
            return K::OutOfMemory;
        case TRANSCRIBE_ERR_BACKEND:
            return K::Backend;
        case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
        case TRANSCRIBE_ERR_UNSUPPORTED_TASK:
        case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS:
        case TRANSCRIBE_ERR_PNC_UNSUPPORTED:
        case TRANSCRIBE_ERR_ITN_UNSUPPORTED:
            return K::Unsupported;
        case TRANSCRIBE_ERR_ABORTED:
            return K::Aborted;
        case TRANSCRIBE_ERR_BAD_STRUCT:
            return K::AbiMismatch;
        case TRANSCRIBE_ERR_AUDIO_TOO_LONG:
            return K::InputTooLong;
        case TRANSCRIBE_ERR_OUTPUT_TRUNCATED:
            return K::Truncated;
        default:
            return K::Other;
    }
}

// A NUL-terminated copy of an optional text argument; a NUL inside is refused.
WrapperResult<std::optional<std::string>> c_text(const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    const auto nul = text->find('\0');
    // The engine reads up to the first NUL, so such a text would be cut short without notice; it
    // is refused with the position instead.
    if (nul != std::string::npos) return std::unexpected(WrapperError::interior_nul(nul));
    return text;
}

// The pointer is valid as long as the optional it came from, so callers keep that in a named local
// across the engine call.
const char* c_ptr(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

// ---- errors ---------------------------------------------------------------

WrapperError WrapperError::from_status(int32_t status, std::string_view context) {
    // Null when the library has no text for the status; the number then stands alone.
    const char* text = status_text_or_null(status);
    const std::string number = "status " + std::to_string(status);
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message += ": ";
    }
    // With context "load", text "bad file" and status 7 this gives "load: bad file (status 7)";
    // without context or text it gives "status 7".
    message += text ? std::string(text) + " (" + number + ")" : number;
    WrapperError error(kind_of_status(status), std::move(message));
    // Makes display() return the message as it is, because the engine's text already says what
    // went wrong.
    error.from_status_ = true;
    return error;
}

// The position counts from 0: for "ab", NUL, "c" it is 2.
WrapperError WrapperError::interior_nul(std::size_t position) {
    return WrapperError(Kind::InteriorNul,
                        "nul byte found in provided data at position: " + std::to_string(position));
}

std::string WrapperError::display() const {
    // Errors built on this side carry just the detail, so the prefix for their kind is added
    // below.
    if (from_status_) return message_;
    const char* prefix = "";
    switch (kind_) {
        case Kind::InvalidArgument:
            prefix = "invalid argument: ";
            break;
        case Kind::NotImplemented:
            prefix = "not implemented by this model: ";
            break;
        case Kind::ModelNotFound:
            prefix = "model file not found: ";
            break;
        case Kind::LoadFailed:
            prefix = "model load failed: ";
            break;
        case Kind::OutOfMemory:
            prefix = "out of memory: ";
            break;
        case Kind::Backend:
            prefix = "backend error: ";
            break;
        case Kind::Unsupported:
            prefix = "unsupported request: ";
            break;
        case Kind::AbiMismatch:
            prefix = "ABI struct-size mismatch: ";
            break;
        case Kind::InputTooLong:
            prefix = "input too long: ";
            break;
        case Kind::Aborted:
            prefix = "operation aborted: ";
            break;
        case Kind::Truncated:
            prefix = "output truncated before end-of-stream: ";
            break;
        case Kind::VersionMismatch:
            prefix = "native library version mismatch: ";
            break;
        case Kind::InteriorNul:
            prefix = "string contains an interior NUL byte: ";
            break;
        case Kind::Busy:
            prefix = "model busy: ";
            break;
        case Kind::Other:
            break;
    }
    return prefix + message_;
}

// ---- version ----------------------------------------------------------------

std::string base_version(std::string_view version) {
    // Takes the leading run of digits and dots, then strips dots from its end: "0.2.3-rc1" gives
    // "0.2.3", "0.2.3.beta" gives "0.2.3" after the last dot is dropped, and "v0.2.3" gives an
    // empty string.
    std::size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return std::string(version.substr(0, n));
}

std::optional<std::string> version_mismatch(std::string_view library_version) {
    const std::string ours = base_version(kBindingsVersion);
    // The whole base has to be equal, so 0.2.3-rc1 matches 0.2.3 but 0.2.4 and 0.2.30 do not.
    if (base_version(library_version) == ours) return std::nullopt;
    return "loaded transcribe library is " + std::string(library_version) +
           ", but these bindings were generated for " + ours + " (base versions must match pre-1.0)";
}

std::optional<std::string> check_version() {
    // Initialised by the first caller while concurrent ones wait; afterwards the library is not
    // asked again.
    static const std::optional<std::string> outcome = [] {
        const char* v = transcribe_version();
        // A null version is compared as an empty string and so comes out as a mismatch.
        return version_mismatch(v ? v : "");
    }();
    return outcome;
}

// Polled by the engine while it works; true asks it to stop. The acquire load pairs with the
// release store made by whoever sets the flag.
bool abort_callback(void* user_data) {
    // A session given a null flag registers a null pointer here, which means that it cannot be
    // aborted.
    if (user_data == nullptr) return false;
    return static_cast<const std::atomic<bool>*>(user_data)->load(std::memory_order_acquire);
}

// ---- model ------------------------------------------------------------------

struct Model::State {
    // Owned: set once by Model::load and freed with the State.
    transcribe_model* model = nullptr;
    // Held for the whole of every engine run on this model.
    std::mutex mutex;
    bool stream_open = false;  // guarded by mutex; no stream is ever opened

    // Runs when the last Model goes, counting the one kept inside each session.
    ~State() { transcribe_model_free(model); }
};

WrapperResult<Model> Model::load(const std::string& path) {
    // Comes before the other engine calls of a load, because the parameter records below are laid
    // out for the version the bindings were made for.
    if (auto mismatch = check_version())
        return std::unexpected(WrapperError(WrapperError::Kind::VersionMismatch, *mismatch));
    // c_str() would end at the NUL and name a different file.
    const auto nul = path.find('\0');
    if (nul != std::string::npos) return std::unexpected(WrapperError::interior_nul(nul));
    // Installed before the load call, so that messages about the load itself reach the log.
    route_engine_log();
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    params.device = nullptr;
    transcribe_model* raw = nullptr;
    const int32_t status = transcribe_model_load_file(path.c_str(), &params, &raw);
    if (status != TRANSCRIBE_OK) {
        // Gives back whatever a failed load may have left in raw.
        transcribe_model_free(raw);
        return std::unexpected(WrapperError::from_status(status));
    }
    auto state = std::make_shared<State>();
    state->model = raw;
    return Model(std::move(state));
}

std::string Model::arch() const {
    return owned_text(transcribe_model_arch_string(state_->model));
}

// A borrowed pointer: it stays valid while a Model or Session sharing this State is alive, and the
// caller must not free it.
transcribe_model* Model::raw() const {
    return state_->model;
}

// ---- session ----------------------------------------------------------------

WrapperResult<Session> Session::create(const Model& model) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 0;
    params.kv_precision = 0;
    params.n_ctx = 0;
    transcribe_session* raw = nullptr;
    const int32_t status = transcribe_session_init(model.state_->model, &params, &raw);
    if (status != TRANSCRIBE_OK) {
        transcribe_session_free(raw);
        return std::unexpected(WrapperError::from_status(status));
    }
    // Storing the Model by value is what keeps the engine model loaded for as long as the session
    // exists.
    return Session(model, raw);
}

// The engine holds the address of the atomic, not of the shared_ptr, so the registered abort flag
// stays in place when its owner moves. The source is left without a session.
Session::Session(Session&& other) noexcept
    : model_(std::move(other.model_)),
      session_(std::exchange(other.session_, nullptr)),
      abort_flag_(std::move(other.abort_flag_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The old session has to be freed while model_ still refers to its own model; assigning
        // model_ first could free that model too early.
        release();
        model_ = std::move(other.model_);
        session_ = std::exchange(other.session_, nullptr);
        abort_flag_ = std::move(other.abort_flag_);
    }
    return *this;
}

Session::~Session() {
    release();
}

void Session::release() {
    // The engine session goes before the model reference that keeps it valid.
    transcribe_session_free(session_);
    // Cleared so that the handle is not freed a second time by a later release().
    session_ = nullptr;
}

void Session::set_abort_flag(std::shared_ptr<std::atomic<bool>> flag) {
    abort_flag_ = std::move(flag);
    // The engine gets a bare pointer, and abort_flag_ keeps its target alive. Replacing the flag
    // frees the old target before the new pointer is registered, so this must not be called during
    // a run.
    transcribe_set_abort_callback(session_, &abort_callback, abort_flag_.get());
}

// Arguments are checked and copied before the model's mutex is taken, so a refused request does
// not wait for another run.
WrapperResult<RunResult> Session::run(std::span<const float> samples, const RunOptions& options) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.task = options.task;
    params.timestamps = options.timestamps;
    params.pnc = options.pnc;
    params.itn = options.itn;
    params.diarize = options.diarize;
    params.keep_special_tokens = options.keep_special_tokens ? 1 : 0;
    params.spec_tokens = options.realtime_option;

    // These locals own the texts that params points to; moving them into a narrower scope would
    // leave the engine with dangling pointers. A NUL inside either text ends the call here.
    KELO_TRY_ASSIGN(const auto language, c_text(options.language));
    KELO_TRY_ASSIGN(const auto target, c_text(options.target_language));
    params.language = c_ptr(language);
    params.target_language = c_ptr(target);

    // Both records live until the end of this call, past the engine run.
    transcribe_whisper_run_ext whisper{};
    transcribe_sortformer_stream_ext sortformer{};
    std::optional<std::string> prompt;
    if (const auto* w = std::get_if<WhisperOptions>(&options.extension)) {
        // Init fills in the engine's defaults, and an option that was not given leaves its default
        // in place.
        transcribe_whisper_run_ext_init(&whisper);
        // Assigned to the variable outside this block, as whisper.initial_prompt points into it
        // until the run is over.
        KELO_TRY_ASSIGN(prompt, c_text(w->initial_prompt));
        if (prompt) whisper.initial_prompt = prompt->c_str();
        if (w->condition_on_prev_tokens)
            whisper.condition_on_prev_tokens = *w->condition_on_prev_tokens ? 1 : 0;
        if (w->temperature) whisper.temperature = *w->temperature;
        if (w->temperature_step) whisper.temperature_inc = *w->temperature_step;
        if (w->compression_ratio_threshold)
            whisper.compression_ratio_threshold = *w->compression_ratio_threshold;
        if (w->logprob_threshold) whisper.logprob_threshold = *w->logprob_threshold;
        if (w->no_speech_threshold) whisper.no_speech_threshold = *w->no_speech_threshold;
        if (w->max_prompt_tokens) whisper.max_prompt_tokens = *w->max_prompt_tokens;
        if (w->seed) whisper.seed = *w->seed;
        if (w->max_initial_timestamp) whisper.max_initial_timestamp = *w->max_initial_timestamp;
        params.ext = &whisper;
    } else if (const auto* s = std::get_if<SortformerOptions>(&options.extension)) {
        transcribe_sortformer_stream_ext_init(&sortformer);
        if (s->preset) sortformer.preset = *s->preset;
        params.ext = &sortformer;
    }

    // The engine takes a 32-bit count, and the cast below would garble a larger one. The limit of
    // 2147483647 samples is about 37 hours at 16000 per second.
    if (samples.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::unexpected(
            WrapperError(WrapperError::Kind::InvalidArgument,
                         "length " + std::to_string(samples.size()) + " exceeds i32::MAX"));
    }

    int32_t status = 0;
    {
        // One mutex per model: two sessions on the same model run one after the other, while
        // sessions on different models do not wait for each other.
        std::lock_guard lock(model_.state_->mutex);
        if (model_.state_->stream_open) {
            return std::unexpected(
                WrapperError(WrapperError::Kind::Busy,
                             "a stream is active on this model; finish or drop it before run()"));
        }
        status = transcribe_run(session_, samples.data(), static_cast<int32_t>(samples.size()), &params);
    }

    if (status == TRANSCRIBE_OK) return collect_result();
    WrapperError error = WrapperError::from_status(status);
    // These two statuses can leave usable output in the session, so it travels with the error.
    // Other failures carry no partial result, and callers must test partial() before using it.
    if (status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        error.set_partial(collect_result());
    return std::unexpected(std::move(error));
}

// Copies the texts and numbers out of the session, so the result stays valid after the session has
// run again or been freed.
RunResult Session::collect_result() const {
    RunResult r;
    const int32_t n_segments = transcribe_n_segments(session_);
    const int32_t n_words = transcribe_n_words(session_);
    const int32_t n_tokens = transcribe_n_tokens(session_);
    const int32_t n_speakers = transcribe_n_speaker_segments(session_);

    r.text = owned_text(transcribe_full_text(session_));
    r.raw_text = owned_text(transcribe_raw_text(session_));
    std::string language = owned_text(transcribe_detected_language(session_));
    // An empty answer leaves language unset, so callers can tell that none was reported.
    if (!language.empty()) r.language = std::move(language);
    const int32_t kind = transcribe_returned_timestamp_kind(session_);
    // Kept within 0 to 4, with anything else read as 0: 2 stays 2, while -1 and 7 become 0.
    r.timestamp_kind = kind >= 0 && kind <= 4 ? static_cast<uint32_t>(kind) : 0;

    for (int32_t i = 0; i < n_segments; ++i) {
        transcribe_segment s;
        // Initialised afresh for each index, so no value carries over from the segment before.
        transcribe_segment_init(&s);
        transcribe_get_segment(session_, i, &s);
        // Filled by position: the order must follow the fields of the result type, and since
        // neighbours are mostly plain integers, a swapped pair would still compile.
        r.segments.push_back({s.t0_ms, s.t1_ms, s.first_word, s.n_words, s.first_token, s.n_tokens, s.speaker,
                              owned_text(s.text)});
    }
    for (int32_t i = 0; i < n_speakers; ++i) {
        transcribe_speaker_segment s;
        transcribe_speaker_segment_init(&s);
        transcribe_get_speaker_segment(session_, i, &s);
        r.speaker_segments.push_back({s.t0_ms, s.t1_ms, s.speaker, s.confidence});
    }
    for (int32_t i = 0; i < n_words; ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        transcribe_get_word(session_, i, &w);
        // The segment and token numbers are copied as the engine gives them, so they refer to
        // positions in its own lists, which the loops here keep in the same order.
        r.words.push_back({w.t0_ms, w.t1_ms, w.segment, w.first_token, w.n_tokens, owned_text(w.text)});
    }
    for (int32_t i = 0; i < n_tokens; ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        transcribe_get_token(session_, i, &t);
        r.tokens.push_back({t.id, t.p, t.t0_ms, t.t1_ms, t.segment, t.word, owned_text(t.text)});
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    transcribe_get_timings(session_, &timings);
    // Also by position: load, front end, encoder, decoder, in milliseconds.
    r.timings = {timings.load_ms, timings.frontend_ms, timings.encoder_ms, timings.decoder_ms};
    return r;
}

}  // namespace wordloom
