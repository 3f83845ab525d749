// An EventSink that keeps every event it is given, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"

namespace kelo::testing {

// Keeps emitted events as owned copies in arrival order, behind one mutex, so other threads can
// emit while a test looks on. Readers get snapshots, and clear() lets a test check just what
// follows.
struct SentEvent {
    std::string name;
    std::string payload;
    bool operator==(const SentEvent&) const = default;
};

class RecordingEvents final : public EventSink {
public:
    void emit_json_all(std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::string(payload_json)});
    }
    // Returns a copy, so the caller can loop over it without the lock while more events arrive.
    std::vector<SentEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<SentEvent> events_;
};

}  // namespace kelo::testing
