// The permission commands of the first-run setup: the microphone's status
// and request, the desktop's settings for the microphone and system audio,
// and asking for system audio. None waits for the user's decision: each
// starts what there is to start and answers the state now.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/app_states.h"
#include "core/util/result.h"

namespace kelo::setup {

// microphone_access: the status word of the registered MicrophoneAccess
// ("not_determined" when none is registered).
std::string microphone_access(const AppHandle& app);
// request_microphone: asks, then answers the status read right after.
std::string request_microphone(const AppHandle& app);
// open_privacy_pane: "microphone" or "system_audio" open the desktop's
// settings for it (DesktopSettings); the dispatcher's reader refuses any
// other name before this runs, and so does this, opening nothing.
Result<void> open_privacy_pane(const AppHandle& app, std::string_view pane);

}  // namespace kelo::setup
