// The dialogs of the dictation pipeline: the chosen microphone has gone
// away, a profile switch could not save its choice, and the library cannot
// be written. Both are handed to
// the desktop's dialog service from the main thread and never block the
// dictation worker; the answer comes back through a callback.
#pragma once

#include <optional>
#include <string>

#include "app/shell/app_states.h"
#include "core/error.h"
#include "platform/message_dialogs.h"

namespace kelo::dictation {

// The "Microphone unavailable" request for `error`, or none when the error is
// not a lost input device.
std::optional<platform::DialogRequest> microphone_lost_request(const CoreError& error);
void show_microphone_lost(const AppHandle& app, const CoreError& error);

// The answer of the microphone dialog: "Open Settings" opens the microphone
// setting in the main window.
void on_microphone_dialog_answer(const AppHandle& app, platform::DialogButton chosen);

platform::DialogRequest pending_notice_request(std::string notice);
void show_pending_notice(const AppHandle& app, std::string notice);

// "Your library can't be written": why (`reason`), and that the takes are
// kept until it can be.
platform::DialogRequest library_unwritable_request(const std::string& folder, std::string_view reason);
void show_library_unwritable(const AppHandle& app, const std::string& folder, std::string_view reason);

}  // namespace kelo::dictation
