/*
 * Answers speech recognition requests from one loaded model per engine and lets the process close
 * its engines in order. A request enters the gate, takes the engine's read lock, borrows or
 * creates a decoder session, runs it and maps the result to text or an error. An engine without a
 * model keeps the reason in the slot where the model would be, so requests still get an answer.
 * Shutdown bars new entries, waits for those inside, then closes the registered engines. A
 * successful gate_enter must be paired with one gate_leave.
 */
#include "engine-adapter/transcribe_engine.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "transcribe.h"

namespace kelo {

using recorder::CancelFlag;
using recorder::TranscribeOutcome;

namespace {

constexpr std::string_view kTarget = "kelo_engine_transcribe";
// Refusal text for create, probe_file and call, and the reason that close leaves behind in an
// engine.
constexpr const char* kShuttingDown = "kelo is shutting down";
constexpr const char* kCutOff = "inference failed: the decode was cut off before end-of-stream";
constexpr const char* kCancelled = "live preview cancelled: the take ended";
constexpr const char* kTakeCancelled = "the take was cancelled";
// Turns a sample count into seconds for the log line in run; nothing is resampled to it.
constexpr int kSampleRate = 16000;

// The process-wide inference gate. Never destroyed, so that engines released
// during static destruction still find it.
struct Gate {
    // Guards registry, in_flight, loaded and closed.
    std::mutex mutex;
    // Signalled when in_flight or loaded falls, the two counts that shutdown waits on.
    std::condition_variable changed;
    // Weak entries, so being listed does not keep an engine alive; expired ones are cleared out at
    // the next successful load.
    std::vector<std::weak_ptr<TranscribeEngine>> registry;  // engines that loaded a model
    unsigned in_flight = 0;  // runs and loads between gate_enter and gate_leave
    unsigned loaded = 0;     // engines holding a loaded model
    bool closed = false;     // set once by shutdown, never cleared
};

Gate& gate() {
    static Gate* const g = new Gate;
    return *g;
}

CoreError transcription(std::string text) {
    return CoreError::transcription(std::move(text));
}

}  // namespace

// Leaves the gate alone: create raises the loaded count itself once the object exists.
TranscribeEngine::TranscribeEngine(std::string model_id, std::optional<std::string> language,
                                   std::optional<std::string> prompt,
                                   std::variant<wordloom::Model, std::string> model)
    : model_id_(std::move(model_id)),
      language_(std::move(language)),
      prompt_(std::move(prompt)),
      model_(std::move(model)) {}

// An engine dropped without close() still has to lower the loaded count, or shutdown would wait
// for it without end.
TranscribeEngine::~TranscribeEngine() {
    close();
}

std::shared_ptr<TranscribeEngine> TranscribeEngine::create(std::string model_id, const std::string& path,
                                                           std::optional<std::string> language,
                                                           std::optional<std::string> prompt) {
    // No gate_leave on this path, as a refused gate_enter has counted nothing.
    if (!gate_enter()) return unavailable(std::move(model_id), kShuttingDown);
    struct stat st;
    // Taken before the load to tell two failures apart: an absent file is logged as information, a
    // file that would not load as an error.
    const bool missing = ::stat(path.c_str(), &st) != 0;
    auto loaded = load(path);
    std::shared_ptr<TranscribeEngine> engine;
    if (std::holds_alternative<wordloom::Model>(loaded)) {
        log::info(kTarget,
                  "transcribe: loaded model '{}' from {} (warm; CPU backend, family auto-detected from GGUF "
                  "header; "
                  "language={})",
                  model_id, path, language.value_or("auto"));
        // The constructor is private, which rules out make_shared.
        engine.reset(new TranscribeEngine(std::move(model_id), std::move(language), std::move(prompt),
                                          std::move(loaded)));
        // Counted while in_flight still includes this load. If gate_leave came first, shutdown
        // could find both counts at 0 and return with this model loaded. The lock must end with
        // this block, because gate_leave takes the same non-recursive mutex.
        Gate& g = gate();
        std::lock_guard lock(g.mutex);
        ++g.loaded;
        std::erase_if(g.registry, [](const auto& weak) { return weak.expired(); });
        g.registry.push_back(engine);
    } else if (missing) {
        // No model yet, as on a first run: nothing went wrong.
        log::info(kTarget, "transcribe: model '{}' unavailable — {}", model_id,
                  std::get<std::string>(loaded));
        engine.reset(new TranscribeEngine(std::move(model_id), std::move(language), std::move(prompt),
                                          std::move(loaded)));
    } else {
        log::error(kTarget, "transcribe: model '{}' unavailable — {}", model_id,
                   std::get<std::string>(loaded));
        engine.reset(new TranscribeEngine(std::move(model_id), std::move(language), std::move(prompt),
                                          std::move(loaded)));
    }
    gate_leave();
    return engine;
}

// Neither enters the gate nor registers: an engine that holds a reason has no model for shutdown
// to unload.
std::shared_ptr<TranscribeEngine> TranscribeEngine::unavailable(std::string model_id, std::string reason) {
    log::error(kTarget, "transcribe: engine unavailable — {}", reason);
    return std::shared_ptr<TranscribeEngine>(
        new TranscribeEngine(std::move(model_id), std::nullopt, std::nullopt, std::move(reason)));
}

std::variant<wordloom::Model, std::string> TranscribeEngine::load(const std::string& path) {
    struct stat st;
    // stat reads the path up to the first NUL, so a path made of "a", NUL and "b" would be looked
    // up as "a"; the second test reports it as not found.
    if (::stat(path.c_str(), &st) != 0 || path.find('\0') != std::string::npos) {
        return "model file not found at " + path + " (put a GGUF model there or set KELO_MODEL_PATH)";
    }
    auto model = wordloom::Model::load(path);
    if (!model) return "failed to load model at " + path + ": " + model.error().display();
    return *std::move(model);
}

namespace {

// A null array or a count of 0 or less gives an empty list. A null entry becomes an empty string,
// so the entries after it keep their positions.
std::vector<std::string> owned_texts(const char* const* texts, int32_t count) {
    std::vector<std::string> out;
    if (!texts || count <= 0) return out;
    out.reserve(count);
    for (int32_t i = 0; i < count; ++i)
        out.push_back(texts[i] ? text::to_valid_utf8(texts[i]) : std::string());
    return out;
}

}  // namespace

Result<EngineCapabilities> TranscribeEngine::probe_file(const std::string& path) {
    if (!gate_enter()) return fail(ErrorKind::unavailable, kShuttingDown);
    struct stat st;
    const bool missing = ::stat(path.c_str(), &st) != 0;
    auto loaded = load(path);
    if (auto* reason = std::get_if<std::string>(&loaded)) {
        gate_leave();
        // A path that stat could not find gives not_found; other load failures, a version mismatch
        // included, give corrupt.
        return fail(missing ? ErrorKind::not_found : ErrorKind::corrupt, std::move(*reason));
    }
    // Refers into loaded, so it must not be used once loaded is overwritten below.
    const wordloom::Model& model = std::get<wordloom::Model>(loaded);
    transcribe_capabilities record;
    transcribe_capabilities_init(&record);
    // A refused record stays as initialised: no languages, every flag false.
    (void)transcribe_model_get_capabilities(model.raw(), &record);

    EngineCapabilities caps;
    caps.architecture = model.arch();
    caps.languages = owned_texts(record.languages, record.n_languages);
    caps.target_languages = owned_texts(record.target_languages, record.n_target_languages);
    caps.sample_rate = record.sample_rate;
    // Values outside 0 to 4 become 0: 3 stays 3, while 5 and -1 both read as 0.
    caps.max_timestamps = record.timestamps >= 0 && record.timestamps <= 4 ? record.timestamps : 0;
    caps.lang_detect = record.lang_detect != 0;
    caps.translate = record.translate != 0;
    caps.streaming = record.streaming != 0;
    caps.max_audio_ms = record.max_audio_ms;
    log::info(
        kTarget, "transcribe: {} model at {} reports {} language(s) (detect={}, streaming={}, translate={})",
        caps.architecture, path, caps.languages.size(), caps.lang_detect, caps.streaming, caps.translate);
    loaded = std::string();  // releases the model before the gate lets a shutdown through
    gate_leave();
    return caps;
}

// The copy shares the loaded model, so a caller that holds on to it keeps the model in memory
// after close().
std::optional<wordloom::Model> TranscribeEngine::model() const {
    std::shared_lock lock(mutex_);
    if (const auto* m = std::get_if<wordloom::Model>(&model_)) return *m;
    return std::nullopt;
}

// ---- the gate -----------------------------------------------------------------

bool TranscribeEngine::gate_enter() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    // The test and the count happen under one lock, so a caller is either refused or already
    // counted when shutdown starts to wait.
    if (g.closed) return false;
    ++g.in_flight;
    return true;
}

void TranscribeEngine::gate_leave() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    --g.in_flight;
    g.changed.notify_all();
}

bool TranscribeEngine::is_shutting_down() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    return g.closed;
}

// The write lock waits for runs in flight, since call holds the read lock for as long as it uses
// the model. A repeated close finds text in the slot and leaves the loaded count alone.
void TranscribeEngine::close() {
    // Swapped into the slot below, this becomes the answer to later requests, also for an engine
    // that held another reason before.
    std::variant<wordloom::Model, std::string> previous = std::string(kShuttingDown);
    {
        std::unique_lock lock(mutex_);
        std::swap(previous, model_);
        // No run is in flight under the lock: the kept session goes before
        // the model reference it holds.
        std::lock_guard idle(idle_mutex_);
        idle_.reset();
    }
    if (!std::holds_alternative<wordloom::Model>(previous)) return;
    previous = std::string();  // releases this engine's reference on the model
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    // Lowered after the reference is gone, so a shutdown woken by it does not return while this
    // engine still holds the model.
    --g.loaded;
    g.changed.notify_all();
}

void TranscribeEngine::shutdown() {
    Gate& g = gate();
    std::vector<std::weak_ptr<TranscribeEngine>> engines;
    {
        std::unique_lock lock(g.mutex);
        g.closed = true;
        // With closed set, in_flight can only fall. Because create registers before it leaves the
        // gate, the registry is complete when this wait ends.
        g.changed.wait(lock, [&] { return g.in_flight == 0; });
        engines.swap(g.registry);
    }
    // The gate mutex is released here because close takes the engine's lock first and then the
    // gate mutex itself.
    for (const auto& weak : engines) {
        if (auto engine = weak.lock()) engine->close();
    }
    // Engines being dropped elsewhere finish their own close.
    std::unique_lock lock(g.mutex);
    // A weak entry cannot be locked once the last reference has gone, yet the destructor may still
    // be unloading; loaded stays above 0 until it is done.
    g.changed.wait(lock, [&] { return g.loaded == 0; });
}

// ---- the ports ----------------------------------------------------------------

Expected<std::string, CoreError> TranscribeEngine::transcribe(std::span<const float> samples) {
    KELO_TRY_ASSIGN(auto outcome, call(Port::Whole, samples, nullptr));
    return std::move(outcome.text);
}

Expected<std::string, CoreError> TranscribeEngine::transcribe_take(std::span<const float> samples,
                                                                   const CancelFlag& cancel) {
    KELO_TRY_ASSIGN(auto outcome, call(Port::Whole, samples, cancel));
    return std::move(outcome.text);
}

Expected<TranscribeOutcome, CoreError> TranscribeEngine::transcribe_detailed(std::span<const float> samples) {
    // This port receives a cut-off text with truncated set, where the others get an error.
    return call(Port::Detailed, samples, nullptr);
}

Expected<std::string, CoreError> TranscribeEngine::transcribe(std::span<const float> samples,
                                                              const CancelFlag& cancel) {
    KELO_TRY_ASSIGN(auto outcome, call(Port::Live, samples, cancel));
    return std::move(outcome.text);
}

// Common path of the ports. The gate place is taken before the engine's lock and given back on the
// single path out after it.
Expected<TranscribeOutcome, CoreError> TranscribeEngine::call(Port port, std::span<const float> samples,
                                                              const CancelFlag& cancel) {
    const bool live = port == Port::Live;
    if (!gate_enter()) {
        // A live caption treats a missing engine as nothing to show: it gets an empty text here
        // and also when the slot holds a reason.
        if (live) return TranscribeOutcome{};
        return std::unexpected(transcription(kShuttingDown));
    }
    // Shared, so several calls may use the engine at once while close is kept from swapping the
    // model out under them.
    std::shared_lock lock(mutex_);
    Expected<TranscribeOutcome, CoreError> outcome;
    if (const auto* reason = std::get_if<std::string>(&model_)) {
        if (live) {
            outcome = TranscribeOutcome{};
        } else {
            outcome = std::unexpected(transcription(*reason));
        }
    } else {
        // The live port always runs with a cancel flag, even one nobody sets.
        const CancelFlag flag = live && !cancel ? std::make_shared<std::atomic<bool>>(false) : cancel;
        outcome = run(std::get<wordloom::Model>(model_), samples, flag, live);
        if (outcome && outcome->truncated && port != Port::Detailed)
            outcome = std::unexpected(transcription(kCutOff));
    }
    gate_leave();
    return outcome;
}

// Of two overlapping calls, the first takes the kept session and the second finds none and creates
// its own.
wordloom::WrapperResult<wordloom::Session> TranscribeEngine::take_session(
    const wordloom::Model& model) const {
    {
        std::lock_guard lock(idle_mutex_);
        if (idle_) {
            wordloom::Session session = std::move(*idle_);
            // Moving out leaves the optional engaged around an emptied session, which the next
            // caller would otherwise take for a usable one.
            idle_.reset();
            return session;
        }
    }
    return wordloom::Session::create(model);
}

void TranscribeEngine::keep_session(wordloom::Session&& session) const {
    std::lock_guard lock(idle_mutex_);
    // If one is kept already, the argument is not moved from and goes with its owner. Two
    // overlapping good runs thus leave one session behind.
    if (!idle_) idle_.emplace(std::move(session));
}

Expected<TranscribeOutcome, CoreError> TranscribeEngine::run(const wordloom::Model& model,
                                                             std::span<const float> samples,
                                                             const CancelFlag& cancel, bool live) const {
    const auto started = std::chrono::steady_clock::now();

    // Declared outside the block because the result has to outlive the session that produced it.
    std::optional<wordloom::WrapperResult<wordloom::RunResult>> ran;
    {
        auto session = take_session(model);
        if (!session)
            return std::unexpected(transcription("create decoder session: " + session.error().display()));

        wordloom::RunOptions options;
        options.language = language_;
        // The prompt reaches the engine for this architecture alone; a model of another family
        // runs without it.
        if (model.arch() == "whisper")
            options.extension = wordloom::WhisperOptions{.initial_prompt = prompt_};

        if (!cancel) {
            // A kept session may still hold an earlier take's cancelled flag.
            session->set_abort_flag(std::make_shared<std::atomic<bool>>(false));
            ran = session->run(samples, options);
        } else {
            auto abort = std::make_shared<std::atomic<bool>>(false);
            session->set_abort_flag(abort);
            // A take cancelled beforehand must stop even if the watcher is slow to start or cannot
            // start at all.
            if (cancel->load(std::memory_order_acquire)) abort->store(true, std::memory_order_release);

            std::mutex mutex;
            std::condition_variable wake;
            bool done = false;
            std::thread watcher;
            try {
                watcher = std::thread([&] {
                    // The watcher refers to locals of this block, so it has to be joined before
                    // they go.
                    std::unique_lock lock(mutex);
                    while (!done) {
                        if (cancel->load(std::memory_order_acquire)) {
                            abort->store(true, std::memory_order_release);
                            return;
                        }
                        // Nobody signals wake when cancel is set, hence the polling: the flag is
                        // passed on after about 5 ms at the latest, scheduling aside. The wait
                        // releases the mutex, which lets the run's end set done.
                        wake.wait_for(lock, std::chrono::milliseconds(5));
                    }
                });
            } catch (const std::system_error& e) {
                // The decode still runs; only an early stop is lost.
                log::warn(kTarget,
                          "transcribe: cannot start the cancel watcher ({}); this decode runs to its end",
                          e.what());
            }
            ran = session->run(samples, options);
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            // Ends the watcher's wait at once, so a finished decode is not held up by the rest of
            // the 5 ms.
            wake.notify_all();
            // Not joinable when the thread could not be started.
            if (watcher.joinable()) watcher.join();
        }
        // Kept for the next take after a run that went well; after any other
        // it is dropped here, before the model reference goes.
        if (*ran) keep_session(std::move(*session));
    }
    wordloom::WrapperResult<wordloom::RunResult>& result = *ran;

    // Includes creating a session and waiting for another run on the same model, so it can far
    // exceed the sum of the engine's stages.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const long long ms =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const bool aborted = !result && result.error().kind() == wordloom::WrapperError::Kind::Aborted;
    // Points into result, so it is used for logging before the text is moved out. It is null when
    // a failure brought no partial result.
    const wordloom::RunResult* produced =
        result ? &*result : (result.error().partial() ? &*result.error().partial() : nullptr);
    // The engine's own stages; what the run took beyond them is the adapter's.
    const wordloom::Timings stages = produced ? produced->timings : wordloom::Timings{};
    // The audio length is samples over the rate: 48000 samples are logged as 3.0 s.
    log::at(
        live ? log::Level::debug : log::Level::info, kTarget,
        "transcribe: {} decode of {:.1f} s audio took {} ms (front end {:.0f}, encoder {:.0f}, decoder {:.0f} "
        "ms; aborted={})",
        live ? "partial" : "final", static_cast<double>(samples.size()) / kSampleRate, ms, stages.front_end,
        stages.encoder, stages.decoder, aborted);

    if (!language_ && produced && produced->language) {
        log::debug(kTarget, "transcribe: auto-detected language '{}'", *produced->language);
    }

    if (result) return TranscribeOutcome{std::move(result->text), false};
    const wordloom::WrapperError& error = result.error();
    // Tested before truncation, and the partial text of an aborted run is dropped.
    if (aborted) return std::unexpected(transcription(live ? kCancelled : kTakeCancelled));
    if (error.kind() == wordloom::WrapperError::Kind::Truncated && error.partial()) {
        // Only the length: the text is the user's dictation.
        log::warn(
            kTarget,
            "transcribe: decode cut off before end-of-stream ({}); keeping the {} characters it produced",
            error.display(), error.partial()->text.size());
        // Still a success at this level; call decides by port whether the cut-off text may pass.
        return TranscribeOutcome{error.partial()->text, true};
    }
    return std::unexpected(transcription("inference failed: " + error.display()));
}

}  // namespace kelo
