// The GTK window shell's pages: the kelo:// scheme that serves them, the
// bridge their commands and events cross, and the WebDriver automation that
// may drive them.
#include <libsoup/soup.h>

#include "core/util/log.h"
#include "platform/linux/gtk/gtk_shell_impl.h"

namespace kelo::platform {
using namespace gtk_shell;

void GtkWindowShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // kOrigin ends in a slash, so a host that merely begins with "localhost" does not match.
    if (!uri.starts_with(kOrigin) || !impl->hooks.assets) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = impl->hooks.assets(path ? path : "/");
    // g_bytes_new copies the body, so the stream stays readable after `answer` is gone, whenever
    // WebKit gets to it.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only our own references are dropped here; the response keeps the stream, and the stream
    // keeps the bytes.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Null until a shell calls register_scheme; a request that finds it null is answered with "not
// found".
std::atomic<GtkWindowShell::Impl*>& GtkWindowShell::Impl::serving() {
    static std::atomic<Impl*> current{nullptr};
    return current;
}

void GtkWindowShell::Impl::on_any_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    if (Impl* impl = serving().load()) return on_scheme_request(request, impl);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void GtkWindowShell::Impl::register_scheme() {
    // Set on every call, before the early return, so the shell that last created a window is the
    // one that answers requests.
    serving() = this;
    if (scheme_registered) return;
    scheme_registered = true;
    // scheme_registered belongs to one shell, this flag to the process. A second shell passes the
    // check above but must not register the scheme again on the default context they share.
    static std::once_flag once;
    std::call_once(once, [] {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_any_scheme_request, nullptr,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Secure has WebKit treat the pages like https ones, for example in mixed-content checks;
        // CORS-enabled permits cross-origin requests to the scheme.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    });
}

// Each path returns TRUE, which tells WebKit that the reply is dealt with, either now or later
// through the kept reference.
gboolean GtkWindowShell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
    std::string command;
    // Stays "{}" when the page sends no args, null or undefined, or a value that has no JSON form,
    // so the dispatcher still gets an object.
    std::string args = "{}";
    if (jsc_value_is_object(value)) {
        JSCValue* c = jsc_value_object_get_property(value, "command");
        // A name that is not a string leaves `command` empty, which is answered with an error
        // below.
        if (jsc_value_is_string(c)) {
            char* text = jsc_value_to_string(c);
            command = text;
            g_free(text);
        }
        g_object_unref(c);
        JSCValue* a = jsc_value_object_get_property(value, "args");
        if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
            if (char* json = jsc_value_to_json(a, 0)) {
                args = json;
                g_free(json);
            }
        }
        g_object_unref(a);
    }
    if (command.empty() || !impl->hooks.invoke) {
        webkit_script_message_reply_return_error_message(
            reply, command.empty() ? "a command needs a name" : "no command dispatcher");
        return TRUE;
    }
    // The answer may come after this handler has returned, so the reply and its context are kept
    // alive by references of our own. They are dropped exactly once: at the end of `finish`, or
    // below when post refuses it.
    auto pending = std::make_shared<PendingReply>(PendingReply{
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The callback holds the shell and not the window, because the window may be destroyed before
    // the command answers.
    GtkWindowShell* shell = impl->self;
    impl->hooks.invoke(window->label, std::move(command), std::move(args),
                       [shell, pending, answered](CommandResult result) {
                           // Only the first answer counts. A second would use the reply after its
                           // reference was dropped.
                           if (answered->exchange(true)) return;
                           // The reply and JavaScript values belong to the main thread, while the
                           // dispatcher may answer from another one, so this part is posted.
                           auto finish = [pending, result = std::move(result)]() mutable {
                               if (result) {
                                   // The result must be JSON text: a command that returns the word
                                   // done has to send it with its quotes, or the page gets the
                                   // error below.
                                   JSCValue* v = jsc_value_new_from_json(pending->context, result->c_str());
                                   if (v) {
                                       webkit_script_message_reply_return_value(pending->reply, v);
                                       g_object_unref(v);
                                   } else {
                                       webkit_script_message_reply_return_error_message(
                                           pending->reply, "the command's answer is not JSON");
                                   }
                               } else {
                                   webkit_script_message_reply_return_error_message(
                                       pending->reply, result.error().message().c_str());
                               }
                               webkit_script_message_reply_unref(pending->reply);
                               g_object_unref(pending->context);
                           };
                           if (!shell->post(std::move(finish))) {
                               // `finish` was not accepted, so the references it would have
                               // dropped are dropped here.
                               webkit_script_message_reply_unref(pending->reply);
                               g_object_unref(pending->context);
                           }
                       });
    return TRUE;
}

// FALSE leaves the decision to WebKit, which goes on with the load; TRUE after ignoring it stops
// the load. A new window is refused even for our own origin, so a link with target="_blank" opens
// nothing. Decisions about responses are left to WebKit.
gboolean GtkWindowShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string_view(uri).starts_with(kOrigin))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkWindowShell::Impl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                              gpointer) {
    log::warn(kLog, "a page did not load ({}): {}", uri ? uri : "", error ? error->message : "unknown error");
    // FALSE lets WebKit show its own error page.
    return FALSE;
}

// `payload` must be JSON text, since the script parses it; a plain word would throw inside the
// page. No callback is passed, so such a failure is not reported here, and a page that has not
// defined its handler drops the event.
void GtkWindowShell::Impl::send_event(Window& w, const std::string& event, const std::string& payload) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The call takes over the floating dictionary, so there is nothing to free.
    webkit_web_view_call_async_javascript_function(w.view, kEventScript, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Hands out the existing view instead of making one, so the main window must be created before the
// session asks. WebKit expects a view marked as controlled by automation, which create does when
// `automation` is set.
WebKitWebView* GtkWindowShell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* main = impl->find("main");
    if (!main) {
        log::error(kLog, "an automation session asked for a view, but there is no main window");
        return nullptr;
    }
    return main->view;
}

void GtkWindowShell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                                 gpointer data) {
    log::info(kLog, "an automation session started; it drives the main window");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelo");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // `data` is the Impl that allow_automation connected with; on_create_web_view needs it to find
    // the window.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), data);
}

// A web context refuses automation by default, so this has to run before a driver connects.
void GtkWindowShell::Impl::allow_automation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
}

}  // namespace kelo::platform
