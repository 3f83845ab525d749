// Named events from the backend to every window: the name is checked, the
// pages that listen receive the event first, then the backend's own
// listeners, after the pages' lock is released so a listener may broadcast
// in turn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.h"
#include "core/util/error.h"

namespace kelo::events {

// Letters and digits of any script, and "-", "/", ":", "_"; not empty.
bool valid_event_name(std::string_view name);

// The window shell's side: delivers the event to the listeners of every
// open page, under its own lock over its pages, and returns the first
// page's failure.
class PageEvents {
public:
    virtual ~PageEvents() = default;
    virtual Result<void> deliver(std::string_view name, std::string_view payload_json) = 0;
};

// Thread-safe.
class EventBroadcast final : public EventSink {
public:
    using Listener = std::function<void(std::string_view payload_json)>;

    explicit EventBroadcast(std::shared_ptr<PageEvents> pages) : pages_(std::move(pages)) {}

    // emit_json_all with its outcome: "illegal event name: <name>"
    // (invalid_argument) and nothing sent, or the pages' failure (backend
    // listeners then do not run). No payload is the JSON value null.
    Result<void> broadcast(std::string_view name, std::optional<std::string_view> payload_json);
    // The port's form: failures are dropped.
    void emit_json_all(std::string_view name, std::string_view payload_json) override;

    // A backend listener for `name`, run after the pages on every broadcast.
    void listen(std::string name, Listener listener);

private:
    std::shared_ptr<PageEvents> pages_;
    std::mutex mu_;
    std::multimap<std::string, Listener, std::less<>> listeners_;  // guarded by mu_
};

}  // namespace kelo::events
