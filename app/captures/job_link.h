// The capture controller as other parts see it: the transcription jobs
// (whether a capture records, a capture's profile, a profile's microphone
// name) and the command-line socket (status, start, stop).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/captures/capture_state.h"
#include "app/jobs/jobs.h"
#include "app/shell/app_states.h"
#include "app/socket/socket.h"

namespace kelo::captures {

// `applications`: the known applications' (id, display name), from call
// detection once it is there; empty: none known.
std::shared_ptr<jobs::CaptureLink> make_job_link(
    const AppHandle& app,
    std::function<std::vector<std::pair<std::string, std::string>>()> applications = nullptr);

// The socket's capture methods over begin_capture and end_capture.
std::shared_ptr<socket::CaptureControl> make_socket_control(const AppHandle& app);

// Registers CaptureState (idle) over `sources`, with the socket's view of it.
void register_capture_state(const AppHandle& app, std::shared_ptr<CaptureSources> sources);

}  // namespace kelo::captures
