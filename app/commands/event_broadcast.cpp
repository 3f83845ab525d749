// Event names and the order of delivery.
#include "app/commands/event_broadcast.h"

#include "core/text/unicode.h"

namespace kelo::events {

// Works on whole code points, not bytes, so the UTF-8 check must come before the loop decodes
// anything. "call:été-2" passes, while "call started" fails at the space.
bool valid_event_name(std::string_view name) {
    if (name.empty() || !text::is_valid_utf8(name)) return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const char32_t c = text::next_code_point(name, pos);
        if (c == U'-' || c == U'/' || c == U':' || c == U'_') continue;
        if (!text::is_alphanumeric(c)) return false;
    }
    return true;
}

Result<void> EventBroadcast::broadcast(std::string_view name, std::optional<std::string_view> payload_json) {
    if (!valid_event_name(name))
        return fail(ErrorKind::invalid_argument, "illegal event name: " + std::string(name));
    const std::string_view payload = payload_json.value_or("null");
    if (pages_)
        if (auto delivered = pages_->deliver(name, payload); !delivered) return delivered;
    // Matching listeners are copied under mu_ and called after it is released. A listener may
    // itself call listen() or broadcast(), which would otherwise lock the same mutex twice on one
    // thread.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mu_);
        auto [first, last] = listeners_.equal_range(name);
        for (auto it = first; it != last; ++it) listeners.push_back(it->second);
    }
    for (const Listener& l : listeners) l(payload);
    return {};
}

void EventBroadcast::emit_json_all(std::string_view name, std::string_view payload_json) {
    (void)broadcast(name, payload_json);
}

void EventBroadcast::listen(std::string name, Listener listener) {
    std::lock_guard lock(mu_);
    // A multimap keeps equal keys in insertion order, so the listeners of one name run in the
    // order they were added.
    listeners_.emplace(std::move(name), std::move(listener));
}

}  // namespace kelo::events
