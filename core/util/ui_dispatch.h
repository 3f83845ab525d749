// Posting work to the UI thread. Code on other threads hands the UI a job
// that owns its data; a caller that needs the outcome puts a one-shot reply
// sender in the job and waits on it (a job dropped unrun closes its reply).
// The window shell implements UiDispatch over its event loop;
// QueuedUiDispatch keeps posted jobs until a test runs them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kelo {

class UiDispatch {
public:
    using Job = std::move_only_function<void()>;

    virtual ~UiDispatch() = default;
    // Queues `job` to run on the UI thread and returns at once; any thread.
    // False when the UI loop has ended: the job is dropped unrun.
    virtual bool post(Job job) = 0;
};

// Jobs wait in order until drain() runs them on the thread that calls it.
// Thread-safe.
class QueuedUiDispatch final : public UiDispatch {
public:
    bool post(Job job) override;
    // Runs the queued jobs in the order they were posted, also those posted
    // while it runs; returns how many ran.
    std::size_t drain();
    std::size_t pending() const;
    // Stands for a UI loop that has ended: drops the queued jobs and refuses
    // later ones.
    void close();

private:
    mutable std::mutex mu_;
    std::deque<Job> jobs_;  // guarded by mu_
    bool closed_ = false;   // guarded by mu_
};

}  // namespace kelo
