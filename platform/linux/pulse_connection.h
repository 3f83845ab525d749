// One connection to a PulseAudio server (also PipeWire's pulse server) with
// the threaded main loop that runs its callbacks. The microphone layer and
// system-audio capture share one; each issues its requests through run().
//
// Threads: the loop runs on its own thread "kelo-pulse". The context is
// guarded by the loop's lock (lock()/unlock()); `op_mu` lets one request, or
// one stream set-up, talk to the server at a time. A request the server does
// not answer within the timeout is cancelled and reported, never waited on
// for good. A lost connection is opened again by the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/util/result.h"

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace kelo::platform {

struct PulseAudioOptions {
    // Server address as libpulse takes it ("unix:/run/.../native"); empty:
    // the usual lookup (PULSE_SERVER, then the user's runtime folder).
    std::string server;
    std::chrono::milliseconds timeout{3000};
    std::string client_name = "Kelo";
};

// One answer awaited from the main loop thread. finish() runs on that thread
// with the loop's lock held; the caller waits without the lock.
class PulseWaiter {
public:
    void finish();
    // False when `limit` passed without finish().
    bool wait(std::chrono::milliseconds limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Where a new stream stands while it connects and after: its state callback
// feeds on_state(), the caller waits on `settled`.
struct StreamSettle {
    bool ready = false;     // reached PA_STREAM_READY once
    bool reported = false;  // the end of a ready stream has been reported
    PulseWaiter settled;    // READY, FAILED or TERMINATED while connecting
    std::string failure;    // why connecting failed

    // Runs in the stream's state callback (loop thread, lock held). Returns,
    // once, why a stream that had been ready has ended.
    std::optional<std::string> on_state(pa_stream* stream);
};

// The kind of failure a PulseAudio error code (PA_ERR_*) names.
ErrorKind pulse_error_kind(int code);

class PulseConnection {
public:
    explicit PulseConnection(PulseAudioOptions options);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    const PulseAudioOptions& options() const { return options_; }
    void lock();
    void unlock();

    // The context, or null when not connected. Loop lock held.
    pa_context* context() const { return context_; }
    // The context's last error text ("not connected" without one). Loop lock held.
    std::string context_error() const;
    // "the PulseAudio server did not answer within <timeout> ms".
    std::string timeout_text() const;

    // Connects unless already connected; errors read "connect to PulseAudio:
    // <reason>". op_mu held, loop lock not held.
    Result<void> connect();
    // Connects, issues one request and waits for it to complete. `issue` runs
    // with the loop's lock held and returns the operation (null on failure).
    // Errors read "<what>: <reason>". op_mu held, loop lock not held.
    Result<void> run(const std::string& what, const std::function<pa_operation*(pa_context*)>& issue);

    std::mutex op_mu;

private:
    static void on_context_state(pa_context* c, void* userdata);
    static void on_operation_state(pa_operation* op, void* userdata);
    // Loop lock held.
    void drop_context();

    PulseAudioOptions options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex state_mu_;
    std::condition_variable state_cv_;
    std::atomic<int> state_;  // a pa_context_state_t
};

}  // namespace kelo::platform
