// The jobs other threads hand the thread that serves one display connection, and
// the eventfd that wakes that thread from its wait on the display. A job runs
// with true on the serving thread, or with false when the thread stops or
// ends before it, so that every caller gets an answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace kelo::platform {

class ThreadJobs {
public:
    using Job = std::function<void(bool alive)>;
    enum class Posted { queued, stopping, closed, unwoken };

    ThreadJobs() = default;
    ~ThreadJobs();
    ThreadJobs(const ThreadJobs&) = delete;
    ThreadJobs& operator=(const ThreadJobs&) = delete;

    // Makes the wake-up descriptor; false when it cannot be made.
    bool open();
    // Queues the job and wakes the thread; refused once stopping or closed.
    // `unwoken`: queued, but the thread could not be woken.
    Posted post(Job job);
    // Asks the thread to stop and wakes it.
    void stop();

    // The serving thread's turn: waits for the display's descriptor or a
    // wake-up (at most timeout_ms, -1 for ever), then runs the queued jobs
    // with alive(). Once stopping they run with false instead, and the answer
    // is false: the thread should end.
    bool serve(int display_fd, int timeout_ms, const std::function<bool()>& alive);
    // The thread's end: later jobs are refused, queued ones answered false.
    void close();

private:
    int wake_ = -1;
    std::mutex mu_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool closed_ = false;
};

}  // namespace kelo::platform
