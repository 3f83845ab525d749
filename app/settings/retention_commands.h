// The retention-policy commands: what a policy would remove from the library
// (preview_retention) and applying it only when the plan the user confirmed
// is still exactly the plan (save_retention_policy).
#pragma once

#include <expected>
#include <string>

#include "app/events.h"
#include "app/settings/settings_state.h"
#include "app/shell/state_ports.h"
#include "core/settings/retention.h"
#include "core/util/clock.h"
#include "core/util/result.h"

namespace kelo::vault {
class Vault;
}

namespace kelo::retention {

inline constexpr std::string_view kMovingText =
    "The library is moving or has moved. Relaunch before changing retention.";

// {"plan_id", "items", "transcripts", "audio"}, compact.
std::string preview_json(const RetentionPreview& preview);

// What `policy` would remove from `library` now, planned under the
// library's lock.
Result<RetentionPreview> preview(vault::Vault& library, const RetentionPolicy& policy,
                                 const Clock& clock = SystemClock::instance());

// The policy as sent, except that a coupling flag stored on stays on while
// the audio rule of its kind is unchanged.
RetentionPolicy policy_to_apply(const RetentionPolicy& stored, const RetentionPolicy& sent);

// preview_retention: the preview on the open library, or on the library at
// the folder opened for this call alone, or the empty preview when the
// folder holds no database yet.
Result<RetentionPreview> preview_retention(const SettingsState& settings, VaultAccess& slot,
                                           const RetentionPolicy& sent,
                                           const Clock& clock = SystemClock::instance());

// save_retention_policy's answer as a JSON text: {"kind": "applied"},
// {"kind": "applied_not_saved", "reason"} or {"kind": "changed", "preview"};
// or an error text. Sends "settings-changed" through `events` (when there
// are windows to tell) once the plan was carried out.
Result<std::string> save_retention_policy(EventSink* events, SettingsState& settings, VaultAccess& slot,
                                          const RetentionPolicy& sent, const std::string& plan_id,
                                          const Clock& clock = SystemClock::instance());

}  // namespace kelo::retention
