// A named worker thread fed over a command channel: send, ask with a time
// limit, bounded shutdown. A worker that does not answer within its limit
// (stuck in a device or library call, say) is left behind on the abandoned
// list, asked to end, and the next start() begins a fresh one; abandoned
// workers are joined once they have ended.
//
// Threads: every method may be called from any thread. One mutex, the command
// lock, serialises senders and guards the current and abandoned workers; it is
// never held while an answer is awaited. The body runs on the worker thread
// only, and owns what it was built with, so a worker left behind never touches
// its former owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/util/channel.h"
#include "core/util/error.h"
#include "core/util/thread.h"
#include "core/util/try.h"

namespace kelo {

struct WorkerOptions {
    std::string name;             // the thread's name, "kelo-…"
    std::size_t stack_bytes = 0;  // 0: the system default
    // How long shutdown() waits for all workers together before it leaves the
    // rest running.
    std::chrono::milliseconds shutdown_limit{5000};
};

template <class Command>
class Worker {
public:
    using Commands = Channel<Command>;
    // The body of one worker thread: serves `commands` until they are closed
    // or it is told to stop. When it returns, the channel is closed and the
    // commands still queued are dropped, so that their senders learn that no
    // answer will come.
    using Body = std::move_only_function<void(Commands& commands)>;

    // `make_body` builds the body of each fresh thread; `make_stop`, when
    // given, builds the command that asks a body to end (else closing the
    // channel does). Starts no thread.
    Worker(WorkerOptions options, std::function<Body()> make_body, std::function<Command()> make_stop = {})
        : options_(std::move(options)), make_body_(std::move(make_body)), make_stop_(std::move(make_stop)) {}

    // Ends every worker, as shutdown() does.
    ~Worker() { shutdown(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Joins the workers that have ended, then starts a thread unless one is
    // running. Fails as the thread does ("spawn <name> thread: <reason>").
    Result<void> start() {
        std::lock_guard lock(mu_);
        std::erase_if(abandoned_, [](const std::shared_ptr<Instance>& w) {
            if (!w->ended()) return false;
            w->thread.join();
            return true;
        });
        if (current_ && current_->ended()) {
            current_->thread.join();
            current_.reset();
        }
        if (current_) return {};

        auto instance = std::make_shared<Instance>();
        instance->commands = std::make_shared<Commands>();
        auto thread = spawn_named_thread(
            options_.name,
            [body = make_body_(), commands = instance->commands, life = instance->life]() mutable {
                body(*commands);
                commands->close();
                while (commands->try_recv()) {
                }
                life->end();
            },
            options_.stack_bytes);
        KELO_TRY(thread);
        instance->thread = std::move(*thread);
        current_ = std::move(instance);
        return {};
    }

    // Queues `command` for the running worker. Fails unavailable when no
    // worker takes it: "worker not started" (start() has not run, or the last
    // worker was left behind) or "worker is gone" (it has ended; the next
    // start() begins a fresh one).
    Result<void> send(Command command) {
        std::lock_guard lock(mu_);
        if (!current_) return fail(not_started());
        if (!current_->commands->send(std::move(command))) return fail(gone());
        return {};
    }

    // Sends the command that `make` builds around a reply sender and waits at
    // most `limit` for the answer. Fails as send() does, cancelled when the
    // worker dropped the request without answering, and timeout when no
    // answer came within the limit; that worker is then abandoned.
    template <class T, class Make>
    Result<T> ask(Make&& make, std::chrono::milliseconds limit) {
        OneShot<T> reply;
        std::shared_ptr<Instance> asked;
        {
            std::lock_guard lock(mu_);
            if (!current_) return fail(not_started());
            if (!current_->commands->send(std::forward<Make>(make)(reply.sender()))) return fail(gone());
            asked = current_;
        }
        T value{};
        switch (reply.wait_for(limit, value)) {
            case RecvStatus::ok:
                return value;
            case RecvStatus::closed:
                return fail(ErrorKind::cancelled, "worker dropped the request");
            case RecvStatus::timeout:
                break;
        }
        abandon(asked);
        return fail(ErrorKind::timeout, "worker did not answer in time");
    }

    // Asks every worker, the current one and the abandoned ones, to end and
    // waits for them, at most the shutdown limit in all. Those still running
    // then are detached and left to end on their own; returns how many.
    std::size_t shutdown() {
        std::vector<std::shared_ptr<Instance>> all;
        {
            std::lock_guard lock(mu_);
            all = std::move(abandoned_);
            abandoned_.clear();
            if (current_) {
                ask_to_end(*current_);
                all.push_back(std::move(current_));
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_limit;
        std::size_t left = 0;
        for (auto& w : all) {
            if (w->wait_ended(deadline)) {
                w->thread.join();
            } else {
                w->thread.detach();
                ++left;
            }
        }
        return left;
    }

    // Workers left behind that have not been joined yet.
    std::size_t abandoned() const {
        std::lock_guard lock(mu_);
        return abandoned_.size();
    }

private:
    struct Life {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;

        void end() {
            {
                std::lock_guard lock(mu);
                ended = true;
            }
            cv.notify_all();
        }
    };

    struct Instance {
        NamedThread thread;
        std::shared_ptr<Commands> commands;
        std::shared_ptr<Life> life = std::make_shared<Life>();

        bool ended() const {
            std::lock_guard lock(life->mu);
            return life->ended;
        }
        bool wait_ended(std::chrono::steady_clock::time_point deadline) const {
            std::unique_lock lock(life->mu);
            return life->cv.wait_until(lock, deadline, [&] { return life->ended; });
        }
    };

    static Error not_started() { return Error(ErrorKind::unavailable, "worker not started"); }
    static Error gone() { return Error(ErrorKind::unavailable, "worker is gone"); }

    // mu_ held. A body stuck in a call sees the request once it comes back.
    void ask_to_end(Instance& w) {
        if (make_stop_) w.commands->send(make_stop_());
        w.commands->close();
    }

    void abandon(const std::shared_ptr<Instance>& w) {
        std::lock_guard lock(mu_);
        if (current_ != w) return;  // already abandoned by another caller, or shut down
        ask_to_end(*w);
        abandoned_.push_back(std::move(current_));
    }

    const WorkerOptions options_;
    const std::function<Body()> make_body_;
    const std::function<Command()> make_stop_;
    mutable std::mutex mu_;                             // the command lock
    std::shared_ptr<Instance> current_;                 // guarded by mu_
    std::vector<std::shared_ptr<Instance>> abandoned_;  // guarded by mu_
};

}  // namespace kelo
