// The permission commands of the first-run setup: the microphone's status
// and request, the desktop's settings for the microphone and system audio,
// and asking for system audio. None waits for the user's decision: each
// starts what there is to start and answers the state now.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "platform/desktop_settings.h"
#include "platform/microphone_access.h"

namespace kelo::setup {

// microphone_access: the status word of `access` ("not_determined" when
// there is none).
std::string microphone_access(platform::MicrophoneAccess* access);
// request_microphone: asks, then answers the status read right after.
std::string request_microphone(platform::MicrophoneAccess* access);
// open_privacy_pane: "microphone" or "system_audio" open the desktop's
// settings for it (`settings`; without them the failure says where to look);
// the dispatcher's reader refuses any other name before this runs, and so
// does this, opening nothing.
Result<void> open_privacy_pane(platform::DesktopSettings* settings, std::string_view pane);

}  // namespace kelo::setup
