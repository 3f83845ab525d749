// Each setup command's body: the states it looks up, the blocking work it
// runs, and how a worker that fails (an exception escapes it) is answered.
#include "app/setup/routes.h"

#include <exception>

#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/setup/completion.h"
#include "app/setup/meter.h"
#include "app/setup/model_setup.h"
#include "app/setup/permissions.h"
#include "app/setup/system_audio.h"
#include "app/shell/state_ports.h"
#include "app/windows/windows.h"
#include "core/json/json.h"

namespace kelo::setup {
namespace {

using commands::Invocation;
using commands::Reply;
using commands::run_worker;

// For work that yields no value: success becomes the null reply, and a failure keeps its own
// error.
Reply answer(Result<void> done) {
    if (!done) return fail(done.error());
    return commands::null_reply();
}

// A work's value as the reply `to_reply` makes of it, or its failure.
template <class T, class F>
Reply answer(Result<T> done, F&& to_reply) {
    // The value is moved out of the result, so move-only values work too, and to_reply runs only
    // on success.
    if (!done) return fail(done.error());
    return to_reply(*std::move(done));
}

// A command whose service is not registered in this build: it names the
// service rather than the command's owner.
Reply missing(const Invocation& inv, std::string_view service) {
    // The command's name comes from the invocation's row, so one helper serves the handlers that
    // lack a service.
    return fail(ErrorKind::unsupported, "kelo cannot run " + std::string(inv.row.name) +
                                            " yet: " + std::string(service) + " is not part of this build.");
}

// Null when no model store is registered; the handlers that use it test for that before
// dereferencing.
std::shared_ptr<models::ModelHost> host_of(const Invocation& inv) {
    return inv.app->try_state<models::ModelHost>();
}

}  // namespace

// Registers one handler per command name. The handlers look their states up when a command
// arrives, not at registration, so the order in which states and routes are set up does not matter
// here. Work that may block goes through run_worker, while short queries are answered directly.
void route_setup_commands(commands::Routes& d) {
    d.route("scan_for_models", [](Invocation& inv) -> Reply {
        auto host = host_of(inv);
        auto found = inv.app->try_state<models::FoundModels>();
        if (!host) return missing(inv, "the model store");
        if (!found) return missing(inv, "the found-models scan");
        // The body refers to the handler's locals, so it must have finished before the handler
        // returns. The same holds for the other workers below.
        return run_worker("model scan", [&]() -> Reply {
            return answer(models::scan_found_models(*host, *found), [](const auto& pairs) -> Reply {
                // One object per found model, in the order of the scan's result; a scan that finds
                // nothing answers an empty array and not null.
                nlohmann::ordered_json out = nlohmann::ordered_json::array();
                for (const auto& [id, place] : pairs) {
                    nlohmann::ordered_json item;
                    item["id"] = id;
                    item["place"] = place;
                    out.push_back(std::move(item));
                }
                return json::dump_compact(out);
            });
        });
    });
    d.route("pick_model_file", [](Invocation& inv) -> Reply {
        auto host = host_of(inv);
        auto chooser = inv.app->try_state<platform::FileChooser>();
        // Missing services are answered before a worker is started, and the store is named first
        // when both are absent.
        if (!host) return missing(inv, "the model store");
        if (!chooser) return missing(inv, "the desktop's file dialog");
        return run_worker("model file", [&]() -> Reply {
            // Hasher and probe are left to the defaults declared with the task.
            return answer(pick_model_file_task(*host, *chooser),
                          [](const PickModelResult& picked) -> Reply { return to_json(picked); });
        });
    });
    d.route("choose_model", [](Invocation& inv) -> Reply {
        auto host = host_of(inv);
        if (!host) return missing(inv, "the model store");
        // Unlike in scan_for_models, the scan state is optional: without it the task knows of no
        // copies and can still switch to an installed model or download one.
        auto found = inv.app->try_state<models::FoundModels>();
        const std::string& id = inv.args.get<std::string>("id");
        return run_worker("model choice", [&]() -> Reply {
            return answer(choose_model_task(*host, found.get(), id), [](ChooseOutcome outcome) -> Reply {
                return commands::json_text(outcome_word(outcome));
            });
        });
    });
    d.route("microphone_access", [](Invocation& inv) -> Reply {
        // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
        // stays valid during the call. It is null when no service is registered, which the
        // function accepts.
        return commands::json_text(microphone_access(inv.app->try_state<platform::MicrophoneAccess>().get()));
    });
    d.route("request_microphone", [](Invocation& inv) -> Reply {
        return commands::json_text(
            request_microphone(inv.app->try_state<platform::MicrophoneAccess>().get()));
    });
    d.route("open_privacy_pane", [](Invocation& inv) -> Reply {
        return answer(open_privacy_pane(inv.app->try_state<platform::DesktopSettings>().get(),
                                        inv.args.get<std::string>("pane")));
    });
    d.route("ask_for_system_audio", [](Invocation& inv) -> Reply {
        auto opener = inv.app->try_state<SystemAudioOpener>();
        // An opener that is registered but holds no function is treated like an absent one.
        if (!opener || !opener->open) return missing(inv, "system audio capture");
        std::shared_ptr<Clock> clock = inv.app->try_state<Clock>();
        // The reference depends on the shared_ptr above, which has to stay in scope until the
        // worker is done.
        Clock& time = clock ? *clock : SystemClock::instance();
        // The stream is held open for two seconds, which is why this runs on a worker.
        return run_worker("system audio", [&] { return answer(ask_for_system_audio(*opener, time)); });
    });
    d.route("start_setup_meter", [](Invocation& inv) -> Reply {
        return run_worker("meter", [&] {
            const AppHandle& app = inv.app;
            // The states are matched to the members of MeterParts by position, so a new member
            // there needs its place here. Absent ones are passed as null, and start_meter decides
            // which of them matter.
            return answer(
                start_meter({app->try_state<platform::MicrophoneAccess>(), app->try_state<SettingsState>(),
                             app->try_state<SetupMeter>(), app->try_state<platform::AudioDeviceLayer>(),
                             app->try_state<dictation::EventSink>(), app->try_state<Clock>()}));
        });
    });
    d.route("stop_setup_meter", [](Invocation& inv) -> Reply {
        return run_worker("meter", [&] {
            // Without a registered slot there is no meter to stop, and the command still succeeds.
            if (auto meter = inv.app->try_state<SetupMeter>()) stop_meter(*meter);
            return commands::null_reply();
        });
    });
    d.route("finish_setup", [](Invocation& inv) -> Reply {
        auto events = inv.app->try_state<EventSink>();
        // The settings are required and dereferenced at once, while the event sink may be null;
        // then the flag is saved without an announcement.
        return answer(finish_setup(*inv.args.state<SettingsState>("state"), events.get()));
    });
    d.route("run_setup", [](Invocation& inv) -> Reply {
        auto services = inv.app->try_state<commands::InlineServices>();
        // Both the services and their navigation function must be there, since calling an empty
        // std::function throws.
        if (!services || !services->navigate_main) return missing(inv, "the window shell");
        services->navigate_main("setup", std::nullopt);
        return commands::null_reply();
    });
}

}  // namespace kelo::setup
