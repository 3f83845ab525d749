/*
 * Assembles the application around the window shell and runs it to its end. run_app registers the
 * shared states, prepares the hooks, builds the context and only then enters the shell's loop;
 * from there control comes back through the hooks. Each hook that needs the application or the
 * parts locks a weak pointer first and has its own answer for when they are gone. on_run_event
 * handles a second launch and the exit, using the parts that run_app stored in the states.
 */
#include "app/startup/run.h"

#include <cstdio>
#include <future>

#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "app/startup/main_window.h"
#include "app/startup/shell_ports.h"
#include "app/windows/windows.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";
// In bytes: 8388608, passed as the stack size of the context thread alone.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

constexpr const char* kPlaceholderPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>kelo</title>
<style>html,body{margin:0;height:100%;font-family:sans-serif;background:#1d2330;color:#e8ecf4}
main{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100%}
h1{font-weight:600;margin:0 0 .5em}</style></head>
<body><main><h1>kelo</h1><p>The interface is not part of this build yet.</p></main></body></html>
)";

constexpr const char* kPlaceholderPill = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;background:transparent}
div{margin:60px auto;width:200px;height:56px;border-radius:28px;background:#1d2330;opacity:.9}</style></head>
<body><div></div></body></html>
)";

}  // namespace

// The window starts hidden, so a later step has to show it.
platform::WindowDefinition main_window_definition() {
    platform::WindowDefinition d;
    d.label = "main";
    d.title = "kelo";
    d.url = "kelo://localhost/index.html";
    d.width = 1100;
    d.height = 760;
    d.visible = false;
    d.menu_bar = true;
    return d;
}

AppContext placeholder_context() {
    AppContext context;
    context.windows = {main_window_definition()};
    context.assets = [](std::string_view path) {
        platform::AssetResponse r;
        r.mime = "text/html";
        // Both placeholder pages carry their CSS in a style element, which default-src 'self'
        // alone would block; 'unsafe-inline' is granted for styles only, so an inline script added
        // to them would not run.
        r.headers = {{"Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'"}};
        // Just the exact path "/pill.html" gets the pill; an unknown path gets the main page, not
        // an error.
        r.body = path == "/pill.html" ? kPlaceholderPill : kPlaceholderPage;
        return r;
    };
    return context;
}

void on_run_event(const AppHandle& app, const RunParts& parts, platform::RunEvent event) {
    switch (event) {
        case platform::RunEvent::reopen:
            log::info(kLog, "kelo was launched again; showing the main window");
            if (auto shell = app->try_state<platform::WindowShell>())
                windows::show_main(*shell, startup::dictation_mirror(app));
            return;
        case platform::RunEvent::exit: {
            {
                // The engine waits for a transcription in flight; a stuck one must not hold the exit forever.
                auto done = std::make_shared<std::promise<void>>();
                // The promise is shared with the closer thread, which may be detached and finish
                // after this block has ended; a promise on this stack would be gone by then. The
                // thread's own copy of shutdown_engine serves the same end.
                std::future<void> finished = done->get_future();
                auto closer =
                    spawn_named_thread("kelo-engine-close", [shutdown = parts.shutdown_engine, done] {
                        shutdown();
                        done->set_value();
                    });
                if (!closer) {
                    log::error(kLog, "{}; exiting without closing the speech engine",
                               closer.error().message());
                } else {
                    using namespace std::chrono_literals;
                    // The wait is split so that a quick close logs nothing: with a limit of 10000
                    // ms it is 100 ms in silence, then up to 9900 ms after the message. A limit of
                    // 50 ms gives 50 and then 0, so the two waits together stay within the limit.
                    const auto limit = parts.exit_wait_limit;
                    if (finished.wait_for(std::min<std::chrono::milliseconds>(100ms, limit)) !=
                        std::future_status::ready) {
                        log::info(kLog, "waiting up to {} ms for the running transcription to finish",
                                  limit.count());
                        if (finished.wait_for(limit - std::min<std::chrono::milliseconds>(100ms, limit)) ==
                            std::future_status::ready)
                            log::info(kLog, "the running transcription finished; closing");
                        else
                            log::warn(
                                kLog,
                                "the running transcription did not finish within {} ms; exiting without it",
                                limit.count());
                    }
                    // Asks once more without waiting, which also catches a close that ended just
                    // after the timeout. Joining an unfinished closer would hold the exit for as
                    // long as the transcription runs, so that one is detached.
                    if (finished.wait_for(0ms) == std::future_status::ready)
                        closer->join();
                    else
                        closer->detach();
                }
            }
            // Reached on each path above, also when the closer could not be started or ran out of
            // time.
            parts.remove_socket_file(app);
            return;
        }
    }
}

// The list order decides which name is reported when several parts are missing. Set-up ports come
// last and get a prefix, so a port reported as x becomes "setup.x". exit_wait_limit is not checked
// because it has a default.
std::optional<std::string> missing_run_part(const RunParts& p) {
    if (auto part = startup::first_missing({
            {"shell", bool(p.shell)},
            {"dialogs", bool(p.dialogs)},
            {"invoke", bool(p.invoke)},
            {"build_context", bool(p.build_context)},
            {"shutdown_engine", bool(p.shutdown_engine)},
            {"remove_socket_file", bool(p.remove_socket_file)},
            {"quit", bool(p.quit)},
        }))
        return part;
    if (auto port = startup::missing_setup_port(p.setup)) return "setup." + *port;
    return std::nullopt;
}

int run_app(const AppHandle& app, RunParts parts, std::optional<std::string> log_file_reason) {
    if (auto missing = missing_run_part(parts)) {
        std::fprintf(stderr, "kelo cannot start: the start-up part `%s` is missing\n", missing->c_str());
        return 101;
    }
    auto shell = parts.shell;
    app->manage(shell);
    app->manage(std::make_shared<windows::MainPageInbox>());
    app->manage(std::static_pointer_cast<UiDispatch>(shell));
    // One object serves both event interfaces. States are looked up by type, so it is registered
    // once under each, and the casts choose the type.
    auto events = std::make_shared<ShellEvents>(shell);
    app->manage(std::static_pointer_cast<EventSink>(events));
    app->manage(std::static_pointer_cast<dictation::EventSink>(events));
    app->manage(std::static_pointer_cast<dictation::WindowHost>(std::make_shared<ShellWindowHost>(shell)));

    app->manage(parts.dialogs);

    // Menu, dispatcher, set-up hook and window events. The hooks hold the
    // application and the run's parts weakly: the states hold the shell,
    // which holds the hooks, and the parts' functions may hold the shell
    // and the desktop's services. The application keeps the parts.
    std::weak_ptr<AppStates> weak = app;
    // This is a copy: the hooks reach the parts through it, while the local parts still serve
    // build_context below.
    auto kept_parts = std::make_shared<RunParts>(parts);
    app->manage(kept_parts);
    std::weak_ptr<RunParts> weak_parts = kept_parts;
    platform::ShellHooks hooks;
    hooks.build_menu = [](platform::Menu menu) -> Result<platform::Menu> {
        return windows::build_app_menu(std::move(menu));
    };
    hooks.on_menu_event = [weak, quit = parts.quit](std::string_view id) {
        auto a = weak.lock();
        if (!a) return;
        auto shell = a->try_state<platform::WindowShell>();
        auto settings = a->try_state<SettingsState>();
        windows::on_menu_event({shell.get(), settings.get(), quit}, id);
    };
    hooks.on_window_event = [weak](std::string_view label, platform::WindowEvent event) {
        auto a = weak.lock();
        // Once the application is gone the answer is false, without asking the windows code.
        return a && windows::on_window_event(a->try_state<platform::WindowShell>().get(),
                                             a->try_state<setup::SetupMeter>().get(), label, event);
    };
    hooks.invoke = [weak, weak_parts](std::string window, std::string command, std::string args,
                                      platform::CommandReply reply) {
        auto a = weak.lock();
        auto p = weak_parts.lock();
        if (!a || !p) {
            // The reply has to be called on this path too, or the page's command would be left
            // without an answer.
            reply(fail(ErrorKind::not_found, "unknown command `" + command + "`"));
            return;
        }
        p->invoke(a, std::move(window), std::move(command), std::move(args), std::move(reply));
    };
    hooks.setup = [weak, weak_parts, reason = std::move(log_file_reason)]() -> Result<void> {
        auto a = weak.lock();
        auto p = weak_parts.lock();
        if (!a || !p) return fail(ErrorKind::unavailable, "the application is gone");
        return startup::setup(a, reason, p->setup);
    };
    hooks.on_run_event = [weak, weak_parts](platform::RunEvent event) {
        auto a = weak.lock();
        auto p = weak_parts.lock();
        if (a && p) on_run_event(a, *p, event);
    };

    // The context, on a thread with a large stack, while the main thread waits.
    Result<AppContext> context = fail(ErrorKind::internal, "no context");
    // The lambda refers to context and parts in this frame, so the thread must be joined before
    // context is read and before this function returns.
    auto builder = spawn_named_thread(
        "kelo-context", [&] { context = parts.build_context(); }, kContextStack);
    if (!builder) {
        std::fprintf(stderr, "%s\n", builder.error().message().c_str());
        return 101;
    }
    builder->join();
    if (!context) {
        std::fprintf(stderr, "could not build the application context: %s\n",
                     context.error().message().c_str());
        return 101;
    }
    // The asset source comes out of the context, so it is the last hook to be filled. It must be
    // set before the hooks are moved into the shell, and the hooks must be there before run starts
    // the loop.
    hooks.assets = context->assets;
    shell->set_hooks(std::move(hooks));
    return shell->run(context->windows);
}

}  // namespace kelo
