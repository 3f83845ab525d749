// The library view's bulk commands: previews of an action over a selection,
// applying it, and transcribing a selection as a batch of queued jobs whose
// progress can be read and stopped. Each is a plain function: the states and
// arguments in, a JSON text or the user's text out. They block on the
// library; the dispatcher runs them as tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/jobs.h"
#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "app/shell/state_ports.h"
#include "core/bulk/bulk.h"
#include "core/util/error.h"

namespace kelo::bulk {

// A JSON text, or the failure whose message the user is shown.
using Reply = Result<std::string>;

inline constexpr std::string_view kBulkTaskFailed = "bulk task failed: ";
inline constexpr std::string_view kOnlyTranscription = "Only a transcription can be queued.";

// The plan of `action` over the selection.
Reply plan_bulk_action(const VaultAccess& access, const std::vector<std::string>& ids,
                       const BulkAction& action);
// The selection's size and kinds, the seven argument-free actions' previews
// and the tags it carries.
Reply bulk_summary(const VaultAccess& access, const std::vector<std::string>& ids);
// Applies a row-changing action; the per-item report.
Reply apply_bulk_action(const VaultAccess& access, const std::vector<std::string>& ids,
                        const BulkAction& action);

// Queues one job per eligible recording under `profile_id` (one commit),
// announces each to `events` and wakes `queue`'s runner once (either may be
// absent); the report and the new job ids.
Reply bulk_transcribe(EventSink* events, jobs::JobQueue* queue, const VaultAccess& access,
                      const SettingsState& settings, const std::vector<std::string>& ids,
                      const BulkAction& action, const std::string& profile_id, std::int64_t now);
// The listed jobs by state.
Reply transcription_batch(const VaultAccess& access, const std::vector<std::string>& job_ids);
// Cancels the listed jobs still queued, announces them, then answers as
// transcription_batch.
Reply stop_transcription_batch(EventSink* events, const VaultAccess& access,
                               const std::vector<std::string>& job_ids, std::int64_t now);

}  // namespace kelo::bulk
