// The nine methods of the command-line socket: one request line in, the
// response to write out. Methods reach the application through its shared
// states (DictationLink, CaptureControl, VaultAccess, SettingsState).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/shell/app_states.h"
#include "ipc/protocol.h"

namespace kelo::socket {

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
// ends or the server stops. DictationLink must be registered.
ipc::RpcResponse dispatch(const AppHandle& app, std::string_view line, const MethodLimits& limits = {});

}  // namespace kelo::socket
