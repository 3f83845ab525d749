/*
 * Starts pthreads that carry a name and gives each a movable handle. spawn_named_thread() passes
 * name and body to trampoline() in a heap-allocated Start, and joinable_ records whether a handle
 * still has a thread to join or detach.
 */
#include "core/util/thread.h"

#include <memory>
#include <utility>

namespace kelo {
namespace {

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Linux allows 16 bytes with the terminator and refuses longer names, so "kelo-socket-thread"
    // becomes "kelo-socket-thr".
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : tid_(other.tid_), joinable_(std::exchange(other.joinable_, false)), name_(std::move(other.name_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread this handle held, since overwriting tid_ would lose it.
        if (joinable_) join();
        tid_ = other.tid_;
        joinable_ = std::exchange(other.joinable_, false);
        name_ = std::move(other.name_);
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (joinable_) join();
}

void NamedThread::join() {
    if (!joinable_) return;
    pthread_join(tid_, nullptr);
    joinable_ = false;
}

void NamedThread::detach() {
    if (!joinable_) return;
    pthread_detach(tid_);
    joinable_ = false;
}

Result<NamedThread> spawn_named_thread(const std::string& name, std::move_only_function<void()> body,
                                       std::size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes) {
        // pthread calls return the error number instead of setting errno, so `rc` is what gets
        // reported.
        int rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return fail(Error::from_errno("spawn " + name + " thread", rc));
        }
    }
    auto start = std::make_unique<Start>(Start{name, std::move(body)});
    NamedThread t;
    int rc = pthread_create(&t.tid_, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(Error::from_errno("spawn " + name + " thread", rc));
    // Only after success: when pthread_create fails, `start` is still owned here and frees itself.
    start.release();  // the thread owns it now
    t.joinable_ = true;
    t.name_ = name;
    return t;
}

}  // namespace kelo
