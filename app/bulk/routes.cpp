// Routing the bulk commands: the action read by its own reader, the
// handler's answer back, and a task that ends by an exception answered with
// its text.
#include "app/bulk/routes.h"

#include <exception>

#include "app/bulk/commands.h"
#include "app/bulk/exports.h"
#include "app/library/library.h"

namespace kelo::bulk {
namespace {

using commands::access;
using commands::Invocation;

// The list comes back by reference into the invocation's arguments, not as a copy, so use it only
// while `inv` is alive, as the handlers below do.
const std::vector<std::string>& texts(const Invocation& inv, std::string_view key) {
    return inv.args.get<std::vector<std::string>>(key);
}

// Shared by the plan, apply and transcribe routes: the argument is fetched as raw JSON and parsed
// here, and a parse error is wrapped with the command name from the routing row, so the same text
// fits whichever command called.
Result<BulkAction> action(const Invocation& inv) {
    auto read = bulk_action_from_value(inv.args.get<nlohmann::json>("action"));
    if (!read)
        return fail(
            read.error().within("invalid args `action` for command `" + std::string(inv.row.name) + "`"));
    return read;
}

// Runs a handler; an exception becomes the task's failure text.
template <class F>
commands::Handler guarded(F body) {
    // The closure owns the moved body, because the handler runs long after route_bulk_commands has
    // returned. Errors that the body returns as values pass through unchanged; only a thrown
    // std::exception is turned into a failure here.
    return [body = std::move(body)](Invocation& inv) -> Reply {
        try {
            return body(inv);
        } catch (const std::exception& e) {
            return fail(ErrorKind::internal, std::string(kBulkTaskFailed) + e.what());
        }
    };
}

}  // namespace

void route_bulk_commands(commands::Routes& d) {
    d.route("plan_bulk_action", guarded([](Invocation& inv) -> Reply {
                // An unreadable action returns from the lambda at this point, so the handler never
                // starts with one.
                KELO_TRY_ASSIGN(BulkAction a, action(inv));
                return plan_bulk_action(access(inv), texts(inv, "ids"), a);
            }));
    d.route("bulk_summary",
            guarded([](Invocation& inv) { return bulk_summary(access(inv), texts(inv, "ids")); }));
    d.route("apply_bulk_action", guarded([](Invocation& inv) -> Reply {
                KELO_TRY_ASSIGN(BulkAction a, action(inv));
                return apply_bulk_action(access(inv), texts(inv, "ids"), a);
            }));
    d.route("bulk_transcribe", guarded([](Invocation& inv) -> Reply {
                KELO_TRY_ASSIGN(BulkAction a, action(inv));
                // The raw pointers are null when a state isn't registered. The shared pointers
                // behind them are temporaries that live until the call returns, so the handler
                // must not keep the raw ones.
                return bulk_transcribe(inv.app->try_state<EventSink>().get(),
                                       inv.app->try_state<jobs::JobQueue>().get(), access(inv),
                                       *inv.args.state<SettingsState>("settings"), texts(inv, "ids"), a,
                                       inv.args.get<std::string>("profileId"), library::now_ms());
            }));
    d.route("transcription_batch",
            guarded([](Invocation& inv) { return transcription_batch(access(inv), texts(inv, "jobIds")); }));
    // Neither export goes through `guarded`, so an exception thrown here doesn't get the
    // kBulkTaskFailed prefix.
    d.route("export_bulk_audio", [](Invocation& inv) {
        std::vector<std::pair<std::string, std::string>> items;
        // The pair is id first, name second. Both are strings, so a swapped order would still
        // compile.
        for (const auto& item : inv.args.get<std::vector<commands::ExportItem>>("items"))
            items.emplace_back(item.id, item.name);
        return export_bulk_audio(access(inv), inv.app->try_state<platform::FileChooser>().get(), items);
    });
    d.route("export_recording", [](Invocation& inv) {
        return export_recording(access(inv), inv.app->try_state<platform::FileChooser>().get(),
                                inv.app->try_state<platform::MessageDialogs>().get(),
                                inv.args.get<std::string>("id"), inv.args.get<std::string>("name"));
    });
    d.route("stop_transcription_batch", guarded([](Invocation& inv) {
                return stop_transcription_batch(inv.app->try_state<EventSink>().get(), access(inv),
                                                texts(inv, "jobIds"), library::now_ms());
            }));
}

}  // namespace kelo::bulk
