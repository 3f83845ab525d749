// The port through which backend code sends named events to the windows.
// The window shell implements it; tests record what was sent.
#pragma once

#include <string>
#include <string_view>

namespace kelo {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `name` with an already serialised JSON payload ("null" for none)
    // to every window. Delivery failures are the sink's own business: callers
    // never learn of them.
    virtual void emit_json_all(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace kelo
