/*
 * Passes jobs from other threads to one serving thread through a queue under mu_ and an eventfd.
 * post() and stop() change the shared state before they write to the eventfd, so a woken serve()
 * finds the change. serve() and close() swap the queue out under the lock and run the jobs without
 * it, so a job may itself call post().
 */
#include "platform/linux/thread_jobs.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kelo::platform {

ThreadJobs::~ThreadJobs() {
    if (wake_ >= 0) ::close(wake_);
}

bool ThreadJobs::open() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_ >= 0;
}

ThreadJobs::Posted ThreadJobs::post(Job job) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return Posted::closed;
        if (stopping_) return Posted::stopping;
        jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    return write(wake_, &one, sizeof one) < 0 ? Posted::unwoken : Posted::queued;
}

void ThreadJobs::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = write(wake_, &one, sizeof one);
}

bool ThreadJobs::serve(int display_fd, int timeout_ms, const std::function<bool()>& alive) {
    pollfd fds[2] = {{display_fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    // The read resets the counter, so three posts may cost one wake-up, and the next poll() waits
    // again.
    if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = read(wake_, &n, sizeof n);
    }
    std::deque<Job> todo;
    bool stop = false;
    {
        std::lock_guard lock(mu_);
        stop = stopping_;
        todo.swap(jobs_);
    }
    for (auto& job : todo) job(!stop && alive());
    return !stop;
}

void ThreadJobs::close() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        left.swap(jobs_);
    }
    for (auto& job : left) job(false);
}

}  // namespace kelo::platform
