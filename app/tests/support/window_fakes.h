// Doubles of the window shell for tests: an event sink that records every
// event with its payload parsed, and window hosts whose windows, monitors and
// failures a test sets.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/window_ports.h"

namespace kelo::testing {

struct SentEvent {
    std::string window;
    std::string event;
    nlohmann::json payload;
    // Lets tests compare whole event lists with EXPECT_EQ. Payloads compare as JSON values, so the
    // key order of the sent text does not matter.
    bool operator==(const SentEvent&) const = default;
};

// Thread-safe: the level and caption paths send from other threads.
class RecordingEventSink : public dictation::EventSink {
public:
    Result<void> emit(std::string_view window, std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(mu_);
            // Text that is not JSON makes parse throw out of emit before anything is added.
            sent_.push_back({std::string(window), std::string(event), nlohmann::json::parse(payload)});
        }
        // The event is already recorded when `failing` is looked at, so a test can still see what
        // was sent to a page that is gone.
        cv_.notify_all();
        if (failing) return fail(ErrorKind::unavailable, "the page is gone");
        return {};
    }

    std::vector<SentEvent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // The events named `event`, in order.
    std::vector<SentEvent> named(std::string_view event) const {
        std::vector<SentEvent> out;
        // sent() takes the lock itself and hands back a copy, so this must not hold `mu_`, which
        // cannot be locked twice by one thread.
        for (auto& e : sent())
            if (e.event == event) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        sent_.clear();
    }
    // Blocks until at least `n` events were sent.
    void wait_for_count(std::size_t n) {
        std::unique_lock lock(mu_);
        // There is no time limit: if fewer than `n` events come, the test hangs here. The count
        // starts again after clear().
        cv_.wait(lock, [&] { return sent_.size() >= n; });
    }

    bool failing = false;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SentEvent> sent_;
};

class FakeWindowHost : public dictation::WindowHost {
public:
    struct Window {
        bool visible = false;
        std::optional<std::pair<int, int>> position;
    };

    bool exists(std::string_view window) override {
        std::lock_guard lock(mu);
        return windows.contains(std::string(window));
    }
    bool visible(std::string_view window) override {
        std::lock_guard lock(mu);
        auto it = windows.find(std::string(window));
        // find, unlike operator[], does not add the window, so asking about an unknown one answers
        // hidden and leaves exists() false.
        return it != windows.end() && it->second.visible;
    }
    std::optional<dictation::Monitor> monitor_under_pointer() override { return pointer_monitor; }
    std::optional<dictation::Monitor> fallback_monitor() override { return fallback; }
    void move(std::string_view window, int x, int y) override {
        std::lock_guard lock(mu);
        // operator[] adds a missing window, so moving one makes exists() true for it.
        windows[std::string(window)].position = std::pair{x, y};
    }
    Result<void> raise_without_focus(std::string_view window) override {
        // A set error returns before the map is touched: the window is neither added nor shown.
        if (raise_error) return fail(ErrorKind::unavailable, *raise_error);
        std::lock_guard lock(mu);
        windows[std::string(window)].visible = true;
        return {};
    }
    void hide(std::string_view window) override {
        std::lock_guard lock(mu);
        windows[std::string(window)].visible = false;
    }

    // Public so that a test can hold it while reading `windows`. The methods that lock it must not
    // be called meanwhile.
    std::mutex mu;
    std::map<std::string, Window> windows;
    std::optional<dictation::Monitor> pointer_monitor;
    std::optional<dictation::Monitor> fallback;
    std::optional<std::string> raise_error;
};

}  // namespace kelo::testing
