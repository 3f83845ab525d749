// Named worker threads. Linux keeps 15 bytes of a thread name; the full name
// stays in the error text and in logs.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "core/util/error.h"

namespace kelo {

// A started thread. Like std::thread it must be joined or detached before it
// is destroyed; destroying a joinable NamedThread joins it.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    bool joinable() const { return joinable_; }
    void join();
    void detach();
    const std::string& name() const { return name_; }

private:
    friend Result<NamedThread> spawn_named_thread(const std::string&, std::move_only_function<void()>,
                                                  std::size_t);
    pthread_t tid_{};
    bool joinable_ = false;
    std::string name_;
};

// Starts `body` on a new thread called `name` with `stack_bytes` of stack
// (0: the system default). A failure has the context "spawn <name> thread"
// and the system's text for its error number as the detail, so it reads
// "spawn <name> thread: <reason>".
Result<NamedThread> spawn_named_thread(const std::string& name, std::move_only_function<void()> body,
                                       std::size_t stack_bytes = 0);

}  // namespace kelo
