// Routing the job queue's commands: a recording transcribed again at once
// or queued, and the queue listed.
#include "app/jobs/routes.h"

#include <exception>

#include "app/events.h"
#include "app/jobs/commands.h"
#include "app/library/library.h"

namespace kelo::jobs {
namespace {

using commands::access;
using commands::Invocation;
using commands::Reply;
using commands::text;

}  // namespace

// Connects three command names to the functions that carry them out, looking up the states they
// need at each call. Retranscription does its work within the command and turns a standard
// exception into an internal failure, while enqueueing only writes a job and leaves the work to
// the runner.
void route_job_commands(commands::Routes& d) {
    d.route("retranscribe_recording", [](Invocation& inv) -> Reply {
        const AppHandle app = inv.app;
        try {
            const JobServices services = job_services(app);
            return library::retranscribe_recording(access(inv), *inv.args.state<SettingsState>("settings"),
                                                   text(inv, "id"), text(inv, "profileId"),
                                                   services.load_model, [app](const std::string& id) {
                                                       // Looked up when the callback runs, not when it is
                                                       // made; without a vault state no retention takes
                                                       // place.
                                                       if (auto slot = library::try_vault_state(app))
                                                           retention::post_process_retention(*slot, id);
                                                   });
        } catch (const std::exception& e) {
            return fail(ErrorKind::internal, std::string(library::kRetranscribeTaskFailed) + e.what());
        }
    });
    d.route("enqueue_transcription", [](Invocation& inv) {
        // The temporary shared pointers last until the whole call has returned, so the raw
        // pointers stay valid throughout it.
        return enqueue_transcription(inv.app->try_state<EventSink>().get(),
                                     inv.app->try_state<JobQueue>().get(), access(inv), text(inv, "id"),
                                     text(inv, "profileId"));
    });
    d.route("list_transcription_jobs", [](Invocation& inv) { return list_transcription_jobs(access(inv)); });
}

}  // namespace kelo::jobs
