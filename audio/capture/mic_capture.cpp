#include "audio/capture/mic_capture.h"

#include <condition_variable>

#include "audio/capture/capture_worker.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::audio {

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

// A running worker thread with its command channel and a flag that it ended.
struct MicCapture::Worker {
    NamedThread thread;
    std::shared_ptr<Channel<WorkerCommand>> commands;
    struct Life {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<Life> life = std::make_shared<Life>();

    bool ended() const {
        std::lock_guard lock(life->mu);
        return life->ended;
    }
    bool wait_ended(std::chrono::milliseconds limit) const {
        std::unique_lock lock(life->mu);
        return life->cv.wait_for(lock, limit, [&] { return life->ended; });
    }
};

namespace {

constexpr const char* kWorkerName = "kelo-audio-worker";
constexpr std::size_t kWorkerStack = 2u << 20;

class SilentLevelSink final : public LevelSink {
public:
    void on_take_start() override {}
    void on_peak(float) override {}
    void on_level(const LevelFrame&) override {}
};

}  // namespace

MicCapture::MicCapture(MicCaptureConfig config) : config_(std::move(config)) {
    if (!config_.clock) config_.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
    if (!config_.level_sink) config_.level_sink = std::make_shared<SilentLevelSink>();
}

MicCapture::~MicCapture() {
    std::vector<std::shared_ptr<Worker>> workers;
    {
        std::lock_guard lock(mu_);
        workers = std::move(abandoned_);
        if (worker_) {
            worker_->commands->send(ShutdownCommand{});
            workers.push_back(std::move(worker_));
        }
    }
    for (auto& w : workers) {
        if (w->wait_ended(config_.shutdown_limit)) {
            w->thread.join();
        } else {
            log::error("kelo_audio", "kelo-audio: capture worker did not end within {} ms; leaving it behind",
                       config_.shutdown_limit.count());
            w->thread.detach();
        }
    }
}

std::expected<void, CoreError> MicCapture::spawn_worker() {
    auto worker = std::make_shared<Worker>();
    worker->commands = std::make_shared<Channel<WorkerCommand>>();
    WorkerInputs inputs{worker->commands,   config_.devices,      config_.controls,
                        config_.level_sink, config_.auto_stop,    config_.live_sink,
                        config_.classifier, config_.keep_warm_ms, config_.clock};
    auto thread = spawn_named_thread(
        kWorkerName,
        [inputs = std::move(inputs), life = worker->life]() mutable {
            capture_worker_loop(std::move(inputs));
            {
                std::lock_guard lock(life->mu);
                life->ended = true;
            }
            life->cv.notify_all();
        },
        kWorkerStack);
    if (!thread) {
        // "spawn <name> thread: <reason>": keep the system's reason.
        const std::string prefix = std::string("spawn ") + kWorkerName + " thread: ";
        std::string reason =
            thread.error().starts_with(prefix) ? thread.error().substr(prefix.size()) : thread.error();
        return std::unexpected(CoreError::audio("spawn capture worker: " + reason));
    }
    worker->thread = std::move(*thread);
    worker_ = std::move(worker);
    return {};
}

void MicCapture::abandon(const std::shared_ptr<Worker>& worker, const char* what) {
    log::error("kelo_audio",
               "kelo-audio: capture worker did not answer {} in time; starting afresh on the next take",
               what);
    std::lock_guard lock(mu_);
    worker->commands->send(ShutdownCommand{});  // it ends once the device lets it go
    if (worker_ == worker) worker_.reset();
    abandoned_.push_back(worker);
}

// Sends one command to the running worker and waits for its answer. mu_ is
// held on entry and released before the wait.
template <class Command, class T>
std::expected<T, CoreError> MicCapture::ask(std::unique_lock<std::mutex>& lock,
                                            std::chrono::milliseconds limit, const char* what) {
    OneShot<std::expected<T, CoreError>> reply;
    if (!worker_) return std::unexpected(CoreError::audio("capture worker not started"));
    if (!worker_->commands->send(Command{reply.sender()}))
        return std::unexpected(CoreError::audio("capture worker is gone"));
    const std::shared_ptr<Worker> worker = worker_;
    lock.unlock();

    std::expected<T, CoreError> answer = std::unexpected(CoreError::audio(""));
    const RecvStatus status = reply.wait_for(limit, answer);
    if (status == RecvStatus::ok) return answer;
    if (status == RecvStatus::timeout) abandon(worker, what);
    return std::unexpected(CoreError::audio(std::string("capture worker did not answer ") + what));
}

std::expected<void, CoreError> MicCapture::start() {
    std::unique_lock lock(mu_);
    std::erase_if(abandoned_, [](const std::shared_ptr<Worker>& w) {
        if (!w->ended()) return false;
        w->thread.join();
        return true;
    });
    if (worker_ && worker_->ended()) {
        worker_->thread.join();
        worker_.reset();
    }
    if (!worker_)
        if (auto spawned = spawn_worker(); !spawned) return spawned;
    return ask<StartCommand, void>(lock, config_.start_answer_limit, "start");
}

std::expected<std::vector<float>, CoreError> MicCapture::stop() {
    std::unique_lock lock(mu_);
    return ask<StopCommand, std::vector<float>>(lock, config_.stop_answer_limit, "stop");
}

}  // namespace kelo::audio
