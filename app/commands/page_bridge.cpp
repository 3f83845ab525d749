// The embedded pages and the page-to-dispatcher bridge.
#include "app/commands/page_bridge.h"

#include <nlohmann/json.hpp>

#include "app/tray/tray.h"
#include "app/windows/windows.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "platform/window_shell.h"
#include "web/context/assets.h"
#include "web/context/context.h"
#include "web/context/permissions.h"

namespace kelo {
namespace {

platform::WindowDefinition window_of(const context::WindowDefinition& w) {
    platform::WindowDefinition d;
    d.label = w.label;
    d.title = w.title;
    d.url = "kelo://localhost/" + w.page;
    d.width = static_cast<int>(w.inner_size.width);
    d.height = static_cast<int>(w.inner_size.height);
    d.min_width = static_cast<int>(w.min_inner_size.width);
    d.min_height = static_cast<int>(w.min_inner_size.height);
    d.centred = w.centred;
    const auto icon = tray::icon_png();
    d.icon_png.assign(icon.begin(), icon.end());
    d.icon_name = std::string(paths::kBundleId);
    d.resizable = w.resizable;
    d.visible = w.visible;
    d.transparent = w.transparent;
    d.decorations = w.decorations;
    d.always_on_top = w.always_on_top;
    d.focus_on_show = w.focus;
    // Decided by the label, not by a field of the generated definition, so a main window under
    // another label would lose its menu bar.
    d.menu_bar = w.label == "main";
    return d;
}

// A failed lookup becomes a 404 page carrying the error's message, so the caller has no separate
// error to handle. On success the status keeps the default of AssetResponse.
platform::AssetResponse serve(std::string_view path) {
    platform::AssetResponse r;
    auto served = context::serve(path);
    if (!served) {
        r.status = 404;
        r.mime = "text/plain; charset=utf-8";
        r.body = served.error().message();
        return r;
    }
    r.mime = std::move(served->media_type);
    // An asset without a policy gets no header at all, instead of an empty one.
    if (!served->csp.empty()) r.headers.emplace_back("Content-Security-Policy", std::move(served->csp));
    r.body = std::move(served->bytes);
    return r;
}

// The dispatcher fails with the text as a JSON string; the page shows the text.
std::string failure_text(const std::string& json) {
    // Parsing without exceptions turns malformed text into a discarded value, which is not a
    // string, so such text comes back unchanged. "\"no clip\"" loses its quotes, while {"a":1}
    // stays as it is.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : json;
}

}  // namespace

AppContext embedded_context() {
    const context::AppContext generated = context::generate_context();
    AppContext out;
    out.identifier = generated.identifier;
    out.version = generated.version;
    for (const auto& w : generated.windows) out.windows.push_back(window_of(w));
    out.assets = serve;
    return out;
}

// Tries the outcomes in a fixed order: refusal, window drag, other shell commands, dispatcher.
// Each of the earlier branches replies and returns at once, because falling through would answer
// the same call again.
void invoke_from_page(const AppHandle& app, const commands::Dispatcher& dispatcher, const std::string& window,
                      const std::string& command, const std::string& args_json,
                      platform::CommandReply reply) {
    // Checked before the arguments are parsed, so a refused command reaches neither the shell nor
    // the dispatcher.
    if (auto allowed = context::check_command(window, command); !allowed) {
        reply(fail(std::move(allowed).error()));
        return;
    }
    if (command == context::kStartDragging) {
        // A missing shell is treated like a failed drag: it is logged at debug level and the page
        // still gets null.
        auto shell = app->try_state<platform::WindowShell>();
        auto dragged = shell ? shell->begin_move_drag(window)
                             : Result<void>(fail(ErrorKind::unavailable, "no window shell"));
        // A click that was already released is no drag; the page has nothing to show for it.
        if (!dragged) log::debug("kelo_app_lib::windows", "no window drag: {}", dragged.error().message());
        reply(std::string("null"));
        return;
    }
    if (context::is_shell_command(command)) {
        // Of these commands, a listen from the main window is the one with an effect here: the
        // inbox learns which event the page now hears. A missing inbox or unusable arguments skip
        // that step, and the page is still answered null.
        if (command == "plugin:event|listen" && window == context::kMainWindow) {
            auto args = nlohmann::json::parse(args_json, nullptr, false);
            auto inbox = app->try_state<windows::MainPageInbox>();
            if (inbox && args.is_object() && args.contains("event") && args["event"].is_string())
                windows::main_page_listens(*inbox, app->try_state<platform::WindowShell>().get(),
                                           args["event"].get<std::string>());
        }
        reply(std::string("null"));
        return;
    }
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    // Only text that is not JSON stops here. Valid JSON of another kind, such as [1], goes on to
    // the dispatcher.
    if (args.is_discarded()) {
        reply(fail(ErrorKind::invalid_argument, "invalid args for command " + command, "not JSON"));
        return;
    }
    // `reply` moves into the responder, so nothing below may use it; from here the answer comes
    // through the dispatcher, possibly from a task after this function has returned.
    commands::CommandCall call{command, std::move(args), app,
                               commands::Responder([reply = std::move(reply)](bool ok, std::string json) {
                                   if (ok)
                                       reply(std::move(json));
                                   else
                                       // The dispatcher answers a failure as text alone.
                                       reply(fail(ErrorKind::unspecified, failure_text(json)));
                               })};
    dispatcher.handle_page_call(std::move(call));
}

}  // namespace kelo
