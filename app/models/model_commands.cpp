/*
 * Turns four page commands into calls on the model code, and their results into replies. The
 * handlers that need the model host work on a copy from host_of and give the unbuilt answer when
 * the app holds none. A download is only started here and goes on in its own worker, while
 * deleting and switching run to their end inside run_task before the reply is made.
 */
#include "app/models/model_commands.h"

#include <exception>

#include "app/models/downloads.h"
#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "app/models/model_host.h"
#include "app/models/model_install.h"

namespace kelo::models {
namespace {

using commands::Invocation;
using commands::Reply;

// The model host, with the registry the command was given.
std::optional<ModelHost> host_of(const Invocation& inv, std::shared_ptr<Downloads> downloads) {
    auto host = inv.app->try_state<ModelHost>();
    if (!host) return std::nullopt;
    ModelHost copy = *host;
    // Only the local copy changes, so the app's own host keeps its registry; a null registry
    // leaves the copy with the host's.
    if (downloads) copy.downloads = std::move(downloads);
    return copy;
}

Reply unbuilt(const Invocation& inv) {
    return fail(ErrorKind::unsupported, commands::unbuilt_answer(inv.row));
}

Reply answer(Result<void> done) {
    if (!done) return fail(done.error());
    return commands::null_reply();
}

// Blocking work whose failure to complete (an exception escaping it) becomes
// "<what> task failed: <why>" instead of ending the process.
template <class F>
Reply run_task(std::string_view what, F&& work) {
    try {
        return answer(work());
    } catch (const std::exception& e) {
        return fail(ErrorKind::internal, std::string(what) + " task failed: " + e.what());
    }
}

}  // namespace

void route_model_commands(commands::Routes& d) {
    d.route("download_model", [](Invocation& inv) -> Reply {
        auto host = host_of(inv, inv.args.state<Downloads>("downloads"));
        if (!host) return unbuilt(inv);
        const std::string& id = inv.args.get<std::string>("id");
        // Asked before the catalog lookup, so an installed model answers null even when its id is
        // not in the catalog.
        if (is_model_installed(*host, id)) return commands::null_reply();
        auto entry = catalog::find(host->models(), id);
        if (!entry) return fail(ErrorKind::not_found, "unknown model '" + id + "'");
        // A null reply does not mean the model has arrived: the outcome comes later, through
        // progress events.
        return answer(spawn_download(*host, *entry));
    });
    d.route("cancel_download", [](Invocation& inv) -> Reply {
        inv.args.state<Downloads>("downloads")->cancel(inv.args.get<std::string>("id"));
        return commands::null_reply();
    });
    d.route("delete_model", [](Invocation& inv) -> Reply {
        auto host = host_of(inv, nullptr);
        if (!host) return unbuilt(inv);
        const std::string& id = inv.args.get<std::string>("id");
        return run_task("model delete", [&] { return delete_model_task(*host, id); });
    });
    d.route("set_active_model", [](Invocation& inv) -> Reply {
        auto host = host_of(inv, nullptr);
        if (!host) return unbuilt(inv);
        const std::string& id = inv.args.get<std::string>("id");
        return run_task("model switch", [&] { return set_active_model(*host, id); });
    });
}

}  // namespace kelo::models
