// The nine methods of the command-line socket: one request line in, the
// response to write out. Methods reach the application through the ports
// the connection hands them (DictationLink, CaptureControl, VaultAccess,
// SettingsState).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/settings/settings.h"
#include "app/shell/state_ports.h"
#include "app/socket/ports.h"
#include "ipc/protocol.h"

namespace kelo::socket {

// What the methods reach, as the application holds it when a request
// arrives. The dictation pipeline is required; without a capture
// controller nothing records, without a library the lists are empty, and
// without the settings there is no capture profile.
struct MethodPorts {
    std::shared_ptr<DictationLink> dictation;
    std::shared_ptr<CaptureControl> captures = nullptr;
    std::shared_ptr<const VaultAccess> library = nullptr;
    std::shared_ptr<const SettingsState> settings = nullptr;
};

struct MethodLimits {
    // Raised when the server stops: a waiting listen, which otherwise waits
    // for its take without a limit, then ends with -32603 "listen was
    // interrupted" (the take itself goes on). None: nothing stops it.
    std::shared_ptr<const std::atomic<bool>> stopping;
};

// How often a waiting listen looks at the stop flag.
inline constexpr std::chrono::milliseconds kListenStopPoll{50};

// Never fails: every problem is an error response carrying the request's id
// where it could be read. A listen blocks the calling thread until its take
// ends or the server stops. A request read without a dictation pipeline in
// `ports` is a programming error: the process stops.
ipc::RpcResponse dispatch(const MethodPorts& ports, std::string_view line, const MethodLimits& limits = {});

}  // namespace kelo::socket
