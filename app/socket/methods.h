// The nine methods of the command-line socket: one request line in, the
// response to write out. Methods reach the application through its shared
// states (DictationLink, CaptureControl, VaultAccess, SettingsState).
#pragma once

#include <chrono>
#include <string_view>

#include "app/shell/app_states.h"
#include "ipc/protocol.h"

namespace kelo::socket {

struct MethodLimits {
    // How long a listen waits for its take to end before it gives up with
    // -32603 "listen timed out"; the take itself goes on.
    std::chrono::milliseconds listen_limit = std::chrono::minutes(10);
};

// Never fails: every problem is an error response carrying the request's id
// where it could be read. A listen blocks the calling thread until its take
// ends. DictationLink must be registered.
ipc::RpcResponse dispatch(const AppHandle& app, std::string_view line, const MethodLimits& limits = {});

}  // namespace kelo::socket
