/*
 * Keeps one PulseAudio context alive on a threaded main loop and turns libpulse's asynchronous
 * operations into calls that wait for a limited time. `run` connects when there is no ready
 * context, issues the operation under the loop lock, then sleeps on a `PulseWaiter` without it
 * until the loop thread reports the end. Context changes travel the same way through
 * `on_context_state` to `connect`. Neither locks out a second caller by itself; the device code
 * holds `op_mu` around its operations.
 */
#include "platform/linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

namespace kelo::platform {

void PulseWaiter::finish() {
    {
        std::lock_guard lock(mu_);
        // Stays set, so a finish that comes before the wait is not lost.
        done_ = true;
    }
    // The waiter must outlive this call. `run` sees to that by taking the loop lock, held during
    // callbacks, again before its waiter goes out of scope.
    cv_.notify_all();
}

// False when the limit passed without a finish; the predicate guards against spurious wake-ups.
bool PulseWaiter::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
}

// Sorts state changes into three cases: ready, failed before ready (kept in `failure` for the
// thread that waits), and lost after ready, whose reason is returned once. Must run under the loop
// lock, as its fields have no lock of their own.
std::optional<std::string> StreamSettle::on_state(pa_stream* stream) {
    const pa_stream_state_t st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY) {
        ready = true;
        settled.finish();
    } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        std::string why = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
        if (!ready) {
            failure = std::move(why);
            settled.finish();
        } else if (!reported) {
            reported = true;
            return why;
        }
    }
    return std::nullopt;
}

PulseConnection::PulseConnection(PulseAudioOptions options)
    : options_(std::move(options)), state_(PA_CONTEXT_UNCONNECTED) {
    // A loop that cannot be created or started leaves `loop_` null, which `connect` reports as an
    // error on first use.
    loop_ = pa_threaded_mainloop_new();
    if (loop_) {
        pa_threaded_mainloop_set_name(loop_, "kelo-pulse");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    // Stopping joins the loop thread, so the lock has to be released first or both would wait for
    // each other.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void PulseConnection::lock() {
    pa_threaded_mainloop_lock(loop_);
}

void PulseConnection::unlock() {
    pa_threaded_mainloop_unlock(loop_);
}

// Codes without an entry become `io`, so a new libpulse code still gives an error.
ErrorKind pulse_error_kind(int code) {
    switch (code) {
        case PA_ERR_NOENTITY:
            return ErrorKind::not_found;
        case PA_ERR_EXIST:
            return ErrorKind::already_exists;
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY:
            return ErrorKind::permission_denied;
        case PA_ERR_INVALID:
        case PA_ERR_INVALIDSERVER:
            return ErrorKind::invalid_argument;
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_NOTIMPLEMENTED:
        case PA_ERR_NOEXTENSION:
            return ErrorKind::unsupported;
        case PA_ERR_TIMEOUT:
            return ErrorKind::timeout;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED:
            return ErrorKind::unavailable;
        case PA_ERR_BUSY:
            return ErrorKind::busy;
        case PA_ERR_PROTOCOL:
            return ErrorKind::protocol;
        default:
            return ErrorKind::io;
    }
}

std::string PulseConnection::timeout_text() const {
    return "the PulseAudio server did not answer within " + std::to_string(options_.timeout.count()) + " ms";
}

// Loop lock held. The callback is removed before disconnecting so that the old context's last
// change cannot overwrite the state of the next one.
void PulseConnection::drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    state_ = PA_CONTEXT_UNCONNECTED;
}

std::string PulseConnection::context_error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

void PulseConnection::on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    {
        // Changing the state under the mutex keeps `connect` from missing the wake-up between its
        // check and going to sleep.
        std::lock_guard lock(self->state_mu_);
        self->state_ = pa_context_get_state(c);
    }
    self->state_cv_.notify_all();
}

Result<void> PulseConnection::connect() {
    if (!loop_) return fail(ErrorKind::internal, "connect to PulseAudio", "cannot start the main loop");
    pa_threaded_mainloop_lock(loop_);
    if (context_ && state_ == PA_CONTEXT_READY) {
        pa_threaded_mainloop_unlock(loop_);
        return {};
    }
    // A context that failed or ended cannot be connected again, so a new one replaces it.
    drop_context();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.client_name.c_str());
    if (!context_) {
        pa_threaded_mainloop_unlock(loop_);
        return fail(ErrorKind::internal, "connect to PulseAudio", "cannot create a context");
    }
    state_ = PA_CONTEXT_UNCONNECTED;
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
    // Null lets libpulse choose the server from its own configuration.
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before the drop, after which the text would only be "not connected".
        std::string err = context_error();
        drop_context();
        pa_threaded_mainloop_unlock(loop_);
        return fail(ErrorKind::unavailable, "connect to PulseAudio", err);
    }
    // The loop thread needs the lock to carry the connection forward while this thread waits.
    pa_threaded_mainloop_unlock(loop_);

    std::unique_lock lock(state_mu_);
    const bool settled = state_cv_.wait_for(lock, options_.timeout, [&] {
        const int s = state_.load();
        return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    });
    lock.unlock();
    // On any other outcome the half-open context is dropped, so the next call starts afresh.
    if (settled && state_ == PA_CONTEXT_READY) return {};
    pa_threaded_mainloop_lock(loop_);
    std::string err = settled ? context_error() : timeout_text();
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    return fail(settled ? ErrorKind::unavailable : ErrorKind::timeout, "connect to PulseAudio", err);
}

void PulseConnection::on_operation_state(pa_operation* op, void* userdata) {
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) static_cast<PulseWaiter*>(userdata)->finish();
}

// `issue` is called under the loop lock with a ready context and must return the operation, or
// null on failure. Success means only that the operation ended; what the server said is up to the
// callback that `issue` installed.
Result<void> PulseConnection::run(const std::string& what,
                                  const std::function<pa_operation*(pa_context*)>& issue) {
    if (auto c = connect(); !c) return fail(c.error().within(what));
    PulseWaiter waiter;
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = issue(context_);
    if (!op) {
        std::string err = context_error();
        pa_threaded_mainloop_unlock(loop_);
        return fail(ErrorKind::io, what, err);
    }
    pa_operation_set_state_callback(op, &PulseConnection::on_operation_state, &waiter);
    // The callback reports later changes only, so an operation that is already over is finished by
    // hand.
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) waiter.finish();
    pa_threaded_mainloop_unlock(loop_);

    // The result is not needed: the state read under the lock below decides, and an answer
    // arriving right at the limit still counts.
    waiter.wait(options_.timeout);

    pa_threaded_mainloop_lock(loop_);
    const pa_operation_state_t st = pa_operation_get_state(op);
    // Cancelling stops callbacks from reaching data on the caller's stack after this returns. `st`
    // keeps the state from before, so this cancel is reported as a timeout, whereas CANCELLED in
    // `st` means libpulse gave the operation up, as it does when the connection is lost.
    if (st == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    std::string err = st == PA_OPERATION_CANCELLED ? context_error() : "";
    pa_threaded_mainloop_unlock(loop_);
    if (st == PA_OPERATION_RUNNING) return fail(ErrorKind::timeout, what, timeout_text());
    if (st == PA_OPERATION_CANCELLED) return fail(ErrorKind::io, what, err);
    return {};
}

}  // namespace kelo::platform
