// What the desktop portal's clients here share: reaching the bus, asking
// whether the portal has an interface, and the portal's request pattern (a
// method answers a Request object whose Response signal carries the result
// later), waited for a bounded time on the caller's own main context.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace kelo::platform::portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The error's message (or "unknown error"); frees the error.
std::string take_error(GError* error);

// A connection to the bus at `address` (empty: the session bus), or null with
// the reason in `why`. The connection does not end the process when it closes.
GDBusConnection* open_bus(const std::string& address, std::string& why);

// The version of the portal's `interface`; none when the portal lacks it.
// Blocking, bounded by `answer`.
std::optional<unsigned> interface_version(GDBusConnection* conn, const char* interface,
                                          std::chrono::milliseconds answer);

// The object path of the Request the portal makes for `token` ("handle_token")
// on this connection.
std::string request_path(GDBusConnection* conn, const std::string& token);

// Whether the bus's portal has `interface` (it answers its version). Blocking,
// bounded by `answer`.
bool has_interface(const std::string& bus_address, const char* interface, std::chrono::milliseconds answer);

// Calls `method` of `interface` on the portal (taking `args`) and waits for
// its Request's Response, dispatching `context` (the connection's) meanwhile:
// the results (owned by the caller), or why there are none (a refusal, no
// answer within `limit`, or `gone` turning true). `token` is the
// handle_token the caller put in the options. `refused`, when given, is set
// when the desktop answered no (and left false when it did not answer).
Result<GVariant*> request(GDBusConnection* conn, GMainContext* context, const char* interface,
                          const char* method, GVariant* args, const std::string& token,
                          std::chrono::milliseconds call_limit, std::chrono::milliseconds limit,
                          const std::function<bool()>& gone, bool* refused = nullptr);

// A Session's Close, bounded by `limit`; nothing when the handle is empty.
void close_session(GDBusConnection* conn, const std::string& handle, std::chrono::milliseconds limit);

// The session handle in a CreateSession answer (the portal sends a string or
// an object path); empty when there is none.
std::string session_handle(GVariant* results);

}  // namespace kelo::platform::portal
