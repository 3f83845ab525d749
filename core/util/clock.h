// An injectable clock, so that workers' timeouts and deadlines can be driven by
// tests without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelo {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Milliseconds since the Unix epoch, for stored timestamps.
    virtual std::int64_t unix_millis() const = 0;
    virtual void sleep_for(Duration d) = 0;
};

// The process's real clocks.
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_millis() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void sleep_for(Duration d) override;
    static SystemClock& instance();
};

// A clock that moves only when told to. sleep_for advances it at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_millis_start = 1'700'000'000'000) : unix_ms_(unix_millis_start) {}
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    std::int64_t unix_millis() const override {
        std::lock_guard lock(mu_);
        return unix_ms_ +
               std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
    }
    void sleep_for(Duration d) override { advance(d); }
    void advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }

private:
    mutable std::mutex mu_;
    TimePoint now_{};
    std::int64_t unix_ms_;
};

}  // namespace kelo
