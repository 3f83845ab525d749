/*
 * Passes the recorder's start and stop to a worker thread as commands and waits a limited time for
 * the reply. The constructor only prepares a recipe for worker bodies; the thread comes with a
 * start, and the capture itself happens in capture_worker_loop. Replies arrive in two layers,
 * whether the worker answered and what it said, which are flattened into one CoreError result.
 * Settings take another path: they sit in slots shared by all copies of the controls, so changing
 * one needs no command.
 */
#include "audio/capture/mic_capture.h"

#include "audio/capture/capture_worker.h"
#include "core/util/log.h"
#include "core/util/worker.h"

namespace kelo::audio {

// Copying the controls copies this pointer, which is how a setting changed by the application
// reaches a worker's copy.
CaptureControls::CaptureControls() : slots_(std::make_shared<Slots>()) {}

void CaptureControls::set_input_device(std::optional<std::string> name) {
    std::lock_guard lock(slots_->device_mu);
    slots_->input_device = std::move(name);
}

std::optional<std::string> CaptureControls::input_device() const {
    std::lock_guard lock(slots_->device_mu);
    return slots_->input_device;
}

void CaptureControls::set_auto_stop(std::optional<std::uint32_t> window_ms) {
    std::lock_guard lock(slots_->auto_stop_mu);
    slots_->auto_stop_ms = window_ms;
}

std::optional<std::uint32_t> CaptureControls::auto_stop() const {
    std::lock_guard lock(slots_->auto_stop_mu);
    return slots_->auto_stop_ms;
}

void CaptureControls::set_always_on_microphone(bool on) {
    // Pairs with the acquire load in the getter, which takes no lock.
    slots_->always_on.store(on, std::memory_order_release);
}
bool CaptureControls::always_on_microphone() const {
    return slots_->always_on.load(std::memory_order_acquire);
}
void CaptureControls::set_live_transcription(bool on) {
    slots_->live_transcription.store(on, std::memory_order_release);
}
bool CaptureControls::live_transcription() const {
    return slots_->live_transcription.load(std::memory_order_acquire);
}

namespace {

constexpr const char* kWorkerName = "kelo-audio-worker";
constexpr std::size_t kWorkerStack = 2u << 20;

class SilentLevelSink final : public LevelSink {
public:
    void on_take_start() override {}
    void on_peak(float) override {}
    void on_level(const LevelFrame&) override {}
};

// The answer of the worker, or the capture's words for why none came.
template <class T>
Expected<T, CoreError> answer_of(Result<Expected<T, CoreError>> asked, const char* what) {
    // The worker did answer: its own success or error passes through unchanged.
    if (asked) return std::move(*asked);
    // No worker took the question: "worker not started" or "worker is gone".
    if (asked.error().is(ErrorKind::unavailable))
        return std::unexpected(CoreError::audio("capture " + asked.error().context()));
    if (asked.error().is(ErrorKind::timeout))
        log::error("kelo_audio",
                   "kelo-audio: capture worker did not answer {} in time; starting afresh on the next take",
                   what);
    return std::unexpected(CoreError::audio(std::string("capture worker did not answer ") + what));
}

}  // namespace

struct MicCapture::WorkerThread {
    Worker<WorkerCommand> worker;
};

MicCapture::MicCapture(MicCaptureConfig config) : config_(std::move(config)) {
    // The no-op deleter keeps the shared pointer from destroying the clock singleton, which it
    // does not own.
    if (!config_.clock) config_.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
    // Replaced by a sink that does nothing, so the inputs given to a worker carry a non-null sink.
    if (!config_.level_sink) config_.level_sink = std::make_shared<SilentLevelSink>();
    // Every worker gets its own copies, so one left behind outlives the capture safely.
    WorkerInputs inputs{config_.devices,   config_.controls,   config_.level_sink,   config_.auto_stop,
                        config_.live_sink, config_.classifier, config_.keep_warm_ms, config_.clock};
    // May be called once per worker. The returned body copies the inputs and then moves that copy
    // into the loop, so a body is good for a single run while the recipe keeps the originals.
    auto make_body = [inputs = std::move(inputs)] {
        return Worker<WorkerCommand>::Body([inputs](Channel<WorkerCommand>& commands) mutable {
            capture_worker_loop(std::move(inputs), commands);
        });
    };
    worker_.reset(new WorkerThread{
        Worker<WorkerCommand>(WorkerOptions{kWorkerName, kWorkerStack, config_.shutdown_limit},
                              std::move(make_body), [] { return WorkerCommand{ShutdownCommand{}}; })});
}

MicCapture::~MicCapture() {
    // The result is how many workers outlasted the limit; one error is logged for each of them.
    const std::size_t left = worker_->worker.shutdown();
    for (std::size_t i = 0; i < left; ++i)
        log::error("kelo_audio", "kelo-audio: capture worker did not end within {} ms; leaving it behind",
                   config_.shutdown_limit.count());
}

Expected<void, CoreError> MicCapture::start(recorder::TakeSink sink) {
    // Comes before the question so that a worker is there to take it, a fresh one if the last was
    // left behind.
    if (auto started = worker_->worker.start(); !started)
        return std::unexpected(CoreError::audio("spawn capture worker: " + started.error().detail()));
    return answer_of(worker_->worker.ask<Expected<void, CoreError>>(
                         [&sink](auto reply) {
                             // The sink is moved out of start's parameter, so the command can be
                             // built just once per call.
                             return WorkerCommand{StartCommand{std::move(reply), std::move(sink)}};
                         },
                         config_.start_answer_limit),
                     "start");
}

Expected<std::vector<float>, CoreError> MicCapture::stop() {
    // Unlike start, this launches no worker; without one, answer_of turns the refusal into an
    // Audio error.
    return answer_of(worker_->worker.ask<Expected<std::vector<float>, CoreError>>(
                         [](auto reply) { return WorkerCommand{StopCommand{std::move(reply)}}; },
                         config_.stop_answer_limit),
                     "stop");
}

}  // namespace kelo::audio
