// The two queue commands: asking for the background transcription of one
// recording, and the queue as the library view shows it.
#pragma once

#include <string>

#include "app/jobs/queue.h"
#include "app/shell/state_ports.h"
#include "core/util/error.h"

namespace kelo::jobs {

inline constexpr std::string_view kAlreadyTranscribed = "That recording is already transcribed.";

// The recording's queued or running job, its failed job queued again under
// `profile_id`, or a new job of the recording's kind; announced, the runner
// woken. A JobUpdate, or the failure the user is shown. `events` and
// `queue` may be null: no page is told, no runner woken.
Result<std::string> enqueue_transcription(EventSink* events, JobQueue* queue, const VaultAccess& access,
                                          const std::string& id, const std::string& profile_id);

// The queue view as JobUpdate records; [] while the library is not usable.
Result<std::string> list_transcription_jobs(const VaultAccess& access);

}  // namespace kelo::jobs
