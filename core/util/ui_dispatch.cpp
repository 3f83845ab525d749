#include "core/util/ui_dispatch.h"

#include <utility>

namespace kelo {

bool QueuedUiDispatch::post(Job job) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    return true;
}

std::size_t QueuedUiDispatch::drain() {
    std::size_t ran = 0;
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mu_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // without the lock: a job may post more
        ++ran;
    }
}

std::size_t QueuedUiDispatch::pending() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

void QueuedUiDispatch::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(jobs_);
    }
    // Destroyed here, outside the lock: what they own may call back in.
}

}  // namespace kelo
