/*
 * Asks the desktop's GlobalShortcuts portal for kelo's chords and passes their presses and
 * releases to a handler. Registering or removing a chord edits a wanted list and starts a short
 * timer. When the timer fires, the portal thread brings the desktop's bindings in line with the
 * whole list, in the open session if that works, otherwise in a new one. What the desktop granted
 * lands in bound_chords, and key signals go through the UiDispatch to the handler. One mutex
 * guards what callers and the portal thread share; the session handle belongs to the portal thread
 * alone.
 */
#include "platform/linux/portal/portal_global_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/util/log.h"
#include "core/util/thread.h"
#include "platform/linux/portal/portal_request.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform_portal::shortcuts";
constexpr const char* kPortal = portal::kName;
constexpr const char* kPortalPath = portal::kPath;
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// Bound shortcuts: each id (the chord) with the desktop's description of its keys.
using Shortcuts = std::vector<std::pair<std::string, std::string>>;

// A key without modifiers ("ESCAPE").
bool is_key_alone(std::string_view chord) {
    // A plus sign can only be a separator here, since the plus key itself is spelled "PLUS".
    // "CTRL+A" is therefore not alone, while "PLUS" is.
    return chord.find('+') == std::string_view::npos;
}

// Whether `ids` are the ids of `bound`, in any order.
bool same_ids(std::vector<std::string> ids, const Shortcuts& bound) {
    // Both sides are sorted copies, so order does not matter but repeats do: {"A", "A"} differs
    // from {"A"}. The key descriptions in `bound` are ignored, so a shortcut whose keys the user
    // changed still counts as the same id.
    std::vector<std::string> have;
    for (const auto& b : bound) have.push_back(b.first);
    std::sort(ids.begin(), ids.end());
    std::sort(have.begin(), have.end());
    return ids == have;
}

Shortcuts parse_shortcuts(GVariant* list) {
    Shortcuts out;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // The "&s" id is borrowed from `list`, but `props` is a new reference on every round and has
    // to be dropped by hand. `keys` points into `props`, so the text is copied before that unref.
    // A shortcut without a description is kept with an empty text.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        const gchar* keys = nullptr;
        std::string text;
        if (g_variant_lookup(props, "trigger_description", "&s", &keys) && keys) text = keys;
        out.emplace_back(id, std::move(text));
        g_variant_unref(props);
    }
    return out;
}

}  // namespace

// Rewrites a chord in the spelling the portal expects for a preferred trigger: modifiers pass
// through except SUPER, and the last part becomes a key name. "CTRL+SUPER+SPACE" gives
// "CTRL+LOGO+space", "CTRL+A" gives "CTRL+a", and "CTRL+F5" stays as it is.
std::string portal_trigger(std::string_view chord) {
    static const std::map<std::string, std::string, std::less<>> named = {
        {"SPACE", "space"},
        {"ENTER", "Return"},
        {"ESCAPE", "Escape"},
        {"DELETE", "Delete"},
        {"TAB", "Tab"},
        {"BACKSPACE", "BackSpace"},
        {"INSERT", "Insert"},
        {"HOME", "Home"},
        {"END", "End"},
        {"PAGEUP", "Prior"},
        {"PAGEDOWN", "Next"},
        {"UP", "Up"},
        {"DOWN", "Down"},
        {"LEFT", "Left"},
        {"RIGHT", "Right"},
        {"ARROWUP", "Up"},
        {"ARROWDOWN", "Down"},
        {"ARROWLEFT", "Left"},
        {"ARROWRIGHT", "Right"},
        {"PRINTSCREEN", "Print"},
        {"PLUS", "plus"},
        {"MINUS", "minus"},
        {"EQUAL", "equal"},
        {"COMMA", "comma"},
        {"PERIOD", "period"},
        {"SLASH", "slash"},
        {"BACKSLASH", "backslash"},
        {"SEMICOLON", "semicolon"},
        {"QUOTE", "apostrophe"},
        {"BACKQUOTE", "grave"},
        {"BRACKETLEFT", "bracketleft"},
        {"BRACKETRIGHT", "bracketright"},
    };
    std::string out;
    std::size_t start = 0;
    // The bound includes chord.size() so that an empty last part still gets its round: for "CTRL+"
    // the second round starts at 5, the size, and the result is "CTRL+". The loop ends through the
    // break, after the part that no plus sign follows.
    while (start <= chord.size()) {
        std::size_t plus = chord.find('+', start);
        const bool last = plus == std::string_view::npos;
        if (last) plus = chord.size();
        std::string part(chord.substr(start, plus - start));
        if (!out.empty()) out += '+';
        // Only a part with a plus sign after it is treated as a modifier. "SUPER" standing alone
        // is the last part, so it is not turned into "LOGO" and passes through unchanged.
        if (!last) {
            out += part == "SUPER" ? "LOGO" : part;
        } else if (auto it = named.find(part); it != named.end()) {
            out += it->second;
        } else if (part.size() == 1) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
        } else {
            // "F5": function keys keep their capital.
            out += part;
        }
        if (last) break;
        start = plus + 1;
    }
    return out;
}

// Everything the caller's threads, the portal thread and the callbacks share. The mutex is not
// recursive, and set_problem, portal_gone, bound_already and schedule take it themselves, so none
// of them may be called with mu held.
struct PortalGlobalShortcuts::State {
    PortalShortcutOptions options;
    std::shared_ptr<UiDispatch> ui;
    // Timers and posted UI work hold this instead of a shared_ptr, so pending work does not keep
    // the state alive and does nothing once it is gone.
    std::weak_ptr<State> weak_self;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    Handler handler;                  // guarded by mu
    std::vector<std::string> chords;  // registered, in order; guarded by mu
    Shortcuts bound_chords;           // guarded by mu
    // Whether the portal binds again within a session (none: not tried yet),
    // and why a key alone cannot be lent to kelo when it does not; guarded by mu.
    std::optional<bool> rebinds;
    std::optional<std::string> key_alone_problem;
    std::optional<std::string> problem_text;
    // Guarded by mu. Set once, when the portal's name loses its owner, and not cleared again: from
    // then on registering fails and no binding is tried.
    bool gone = false;
    // Guarded by mu. True from the moment a timer is set until bind_registered takes its snapshot,
    // so a change made during a binding gets a timer of its own.
    bool scheduled = false;
    // The portal thread's: a binding waits in a nested loop, where the next
    // gathered change may come due; it runs after the one in progress.
    bool binding = false, again = false;
    // Guarded by mu. `changes` counts edits to the wanted list, and `answered` is the highest
    // count a finished binding has covered. With three edits and a binding that saw two of them,
    // they stand at 3 and 2, and settle goes on waiting.
    std::uint64_t changes = 0, answered = 0;

    // The portal thread's own.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    // Empty while there is no session, which is how bind and configure tell. Signals carrying
    // another handle are ignored.
    std::string session_handle;
    guint activated_sub = 0, deactivated_sub = 0, owner_sub = 0, shortcuts_sub = 0;
    // Written in start before the portal thread exists and not changed afterwards, so
    // can_configure reads it without the lock.
    unsigned version = 1;
    NamedThread thread;

    ~State() {
        // The signal callbacks hold a plain pointer to this object, so they are unsubscribed
        // before the connection is released. An id of 0 means that subscription was not made.
        // Without a connection, as when start fails early, only the loop and the context are left
        // to free.
        if (conn) {
            for (guint sub : {activated_sub, deactivated_sub, owner_sub, shortcuts_sub})
                if (sub) g_dbus_connection_signal_unsubscribe(conn, sub);
            g_object_unref(conn);
        }
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    void set_problem(std::string text) {
        log::warn(kTarget, "global shortcuts: {}", text);
        std::lock_guard lock(mu);
        problem_text = std::move(text);
    }

    // Calls `method` and waits for its request's Response, bounded by `limit`.
    Result<GVariant*> request(const char* method, GVariant* args, const std::string& token,
                              std::chrono::milliseconds limit) {
        // On success the caller owns the returned variant and must unref it. The wait is given
        // portal_gone, which locks mu, so mu must be free here.
        return portal::request(conn, context, kInterface, method, args, token, options.answer, limit,
                               [this] { return portal_gone(); });
    }

    bool portal_gone() {
        std::lock_guard lock(mu);
        return gone;
    }

    void close_session() {
        portal::close_session(conn, session_handle, options.answer);
        session_handle.clear();
    }

    // The portal thread: the set bound in the session there is, where the
    // portal rebinds within a session, else in a new session.
    Result<Shortcuts> bind(const std::vector<std::string>& want) {
        // What a new session would be asked for. It starts as the full set and loses the keys
        // without modifiers only after a bind within the open session has failed.
        std::vector<std::string> chords_only = want;
        if (!session_handle.empty()) {
            // This local hides the member `again`, which belongs to rebind.
            auto again = bind_in_session(want);
            {
                std::lock_guard lock(mu);
                if (again) rebinds = true;
            }
            // A portal that has left also makes the bind fail, but that says nothing about whether
            // it can rebind. Returning here keeps `rebinds` from being set to false for that
            // reason.
            if (again || portal_gone()) return again;
            log::info(kTarget, "global shortcuts: the desktop does not bind again within a session ({})",
                      again.error());
            // A key alone is lent for a while (Esc during a take): it never
            // costs a new session, where the desktop may ask the user again.
            std::erase_if(chords_only, [](const std::string& c) { return is_key_alone(c); });
            {
                std::lock_guard lock(mu);
                rebinds = false;
                if (chords_only.size() != want.size())
                    key_alone_problem =
                        "this desktop binds kelo's shortcuts once per session, so Esc cannot be lent to kelo "
                        "for a take: stop a take with its shortcut instead";
                // If only a lone key was added, the old bindings still stand and the session is
                // kept. With "CTRL+SPACE" bound and "ESCAPE" added, the failed bind leaves
                // chords_only at "CTRL+SPACE", which equals what is bound. Replacing "CTRL+SPACE"
                // by "CTRL+F5" differs, so the session is closed and a new one is made.
                if (same_ids(chords_only, bound_chords)) return bound_chords;
            }
            close_session();
            if (chords_only.empty()) return Shortcuts{};
        }
        // Static, so every instance in the process draws from the same numbers and no two requests
        // share a token. The first call uses "kelo1" for the request and "kelo_session1" for the
        // session.
        static std::atomic<unsigned> counter{0};
        const std::string n = std::to_string(++counter);
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(("kelo" + n).c_str()));
        g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                              g_variant_new_string(("kelo_session" + n).c_str()));
        auto created = request("CreateSession", g_variant_new("(a{sv})", &opts), "kelo" + n, options.answer);
        if (!created) return fail(created.error());
        // The handle is copied into a string before the reply it was read from is released.
        session_handle = portal::session_handle(*created);
        g_variant_unref(*created);
        if (session_handle.empty())
            return fail(ErrorKind::protocol, "the desktop's portal answered no session");
        return bind_in_session(chords_only);
    }

    // Binds `want` in the session that is open, so session_handle must be set. The result is what
    // the desktop granted, which may be fewer shortcuts than were asked for.
    Result<Shortcuts> bind_in_session(const std::vector<std::string>& want) {
        static std::atomic<unsigned> counter{0};
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& chord : want) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description",
                                  g_variant_new_string(("kelo dictation: " + chord).c_str()));
            g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                  g_variant_new_string(portal_trigger(chord).c_str()));
            // The chord itself serves as the shortcut's id. The signals and the lists from the
            // portal bring that id back, which is why they can be compared directly with the
            // registered chords.
            g_variant_builder_add(&shortcuts, "(sa{sv})", chord.c_str(), &props);
        }
        GVariantBuilder bind_opts;
        g_variant_builder_init(&bind_opts, G_VARIANT_TYPE_VARDICT);
        const std::string token = "kelo_bind" + std::to_string(++counter);
        g_variant_builder_add(&bind_opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // Uses its own time limit, bind_answer, rather than the one for ordinary replies, because
        // the desktop may put the question to the user first.
        auto bound =
            request("BindShortcuts",
                    g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &shortcuts, "", &bind_opts),
                    token, options.bind_answer);
        if (!bound) return fail(bound.error());
        Shortcuts out;
        // A reply without the list counts as success with nothing bound; bind_registered then
        // warns about each chord that is absent.
        if (GVariant* list = g_variant_lookup_value(*bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
            out = parse_shortcuts(list);
            g_variant_unref(list);
        }
        g_variant_unref(*bound);
        return out;
    }

    // The portal thread: binds the registered set again.
    void rebind() {
        // Without this check, a timer firing in the nested wait could start a second binding that
        // closes or replaces the session the first is still using. However many timers fire
        // meanwhile, one more run is enough, since it reads the list afresh.
        if (binding) {
            again = true;
            return;
        }
        binding = true;
        bind_registered();
        binding = false;
        if (again) {
            again = false;
            rebind();
        }
    }

    bool bound_already(const std::vector<std::string>& want) {
        std::lock_guard lock(mu);
        return same_ids(want, bound_chords);
    }

    // Takes a snapshot of the wanted list, brings the desktop in line with it without holding mu
    // during the bus calls, then publishes the outcome. An empty list closes the session, and a
    // failure leaves bound_chords empty.
    void bind_registered() {
        std::vector<std::string> want;
        std::uint64_t upto = 0;
        {
            std::lock_guard lock(mu);
            scheduled = false;
            want = chords;
            // Taken under the same lock as the list, so `answered` cannot claim an edit this run
            // did not see.
            upto = changes;
        }
        Shortcuts got;
        std::optional<std::string> failure;
        if (portal_gone()) {
            failure = "the desktop's portal left the session bus";
        } else if (want.empty()) {
            close_session();
        } else if (!session_handle.empty() && bound_already(want)) {
            // As wanted already (a key lent and never bound is given back).
            std::lock_guard lock(mu);
            got = bound_chords;
        } else {
            auto bound = bind(want);
            if (bound)
                got = std::move(*bound);
            else
                failure = bound.error().message();
        }
        // A partial grant is no failure: with three wanted and two granted, this logs one warning
        // and then "2 of 3", and an earlier problem text is still cleared.
        for (const auto& chord : want)
            if (!failure &&
                std::none_of(got.begin(), got.end(), [&](const auto& b) { return b.first == chord; }))
                log::warn(kTarget, "global shortcuts: the desktop did not bind {}", chord);
        if (!failure && !want.empty())
            log::info(kTarget, "global shortcuts: the desktop bound {} of {}", got.size(), want.size());
        // Has to come before the lock below, because set_problem takes mu itself.
        if (failure) set_problem(*failure + "; kelo's shortcuts do not work until it is fixed");
        std::lock_guard lock(mu);
        bound_chords = std::move(got);
        if (!failure && !gone) problem_text.reset();
        // Advances after a failure as well, so that settle does not wait for a binding that has
        // already been refused.
        answered = std::max(answered, upto);
        changed.notify_all();
    }

    // Called after each edit of the wanted list, from any thread. Edits made while a timer is
    // pending join it, so three chords registered in quick succession lead to one binding of
    // three.
    void schedule() {
        std::lock_guard lock(mu);
        // Counted before the early return, so that an edit which joins a pending timer is also
        // waited for by settle.
        ++changes;
        if (scheduled) return;
        scheduled = true;
        GSource* timer = g_timeout_source_new(static_cast<guint>(options.gather.count()));
        // The heap copy is freed by the source's destroy callback, which runs whether the timer
        // fired or was dropped together with its context.
        auto* weak = new std::weak_ptr<State>(weak_self);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) s->rebind();
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
        g_source_attach(timer, context);
        g_source_unref(timer);
    }

    // Runs on the portal thread for both Activated and Deactivated, and tells them apart by the
    // signal's name.
    static void on_shortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        // "&o" and "&s" borrow from `params`, which is only valid during this call, so the id is
        // copied into the posted function. The timestamp and the options are skipped.
        g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (self->session_handle != session) return;
        const ShortcutEvent event =
            std::string_view(signal) == "Activated" ? ShortcutEvent::pressed : ShortcutEvent::released;
        std::weak_ptr<State> weak = self->weak_self;
        self->ui->post([weak, chord = std::string(id), event] {
            auto s = weak.lock();
            if (!s) return;
            Handler handler;
            {
                std::lock_guard lock(s->mu);
                // The chord may have been unregistered between the signal and this point, so an
                // event already on its way is dropped here. The handler is copied under the lock
                // but called without it, which lets it register or unregister chords itself.
                if (std::find(s->chords.begin(), s->chords.end(), chord) == s->chords.end()) return;
                handler = s->handler;
            }
            if (handler) handler(chord, event);
        });
    }

    // The desktop changed the keys (its own dialog, its settings).
    static void on_shortcuts_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* session = nullptr;
        GVariant* list = nullptr;
        // "@" yields a new reference to the list, so it is released below even when the signal
        // belongs to another session.
        g_variant_get(params, "(&o@a(sa{sv}))", &session, &list);
        if (self->session_handle == session) {
            Shortcuts now = parse_shortcuts(list);
            log::info(kTarget, "global shortcuts: the desktop changed the keys of {} shortcuts", now.size());
            std::lock_guard lock(self->mu);
            self->bound_chords = std::move(now);
            self->changed.notify_all();
        }
        g_variant_unref(list);
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        // An empty new owner means that the name was given up. A portal that appears or is handed
        // over to a new owner is not a loss.
        if (std::string_view(name) != kPortal || (new_owner && *new_owner)) return;
        {
            std::lock_guard lock(self->mu);
            if (self->gone) return;
            self->gone = true;
            self->bound_chords.clear();
        }
        self->set_problem(
            "the desktop's portal left the session bus; kelo's shortcuts are off until kelo starts again");
    }
};

bool PortalGlobalShortcuts::available(const PortalShortcutOptions& options) {
    return portal::has_interface(options.bus_address, kInterface, options.answer);
}

// Connects and subscribes on the calling thread, then starts the thread that runs the loop.
// Failing to reach the bus or to start the thread returns an error, and the state cleans up after
// itself.
Result<std::unique_ptr<PortalGlobalShortcuts>> PortalGlobalShortcuts::start(std::shared_ptr<UiDispatch> ui,
                                                                            PortalShortcutOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->ui = std::move(ui);
    state->weak_self = state;
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    // The connection dispatches its signals to the thread-default context it is made on.
    g_main_context_push_thread_default(state->context);
    std::string why;
    state->conn = portal::open_bus(state->options.bus_address, why);
    if (state->conn) {
        state->activated_sub = g_dbus_connection_signal_subscribe(
            state->conn, kPortal, kInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &State::on_shortcut, state.get(), nullptr);
        state->deactivated_sub = g_dbus_connection_signal_subscribe(
            state->conn, kPortal, kInterface, "Deactivated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &State::on_shortcut, state.get(), nullptr);
        state->shortcuts_sub = g_dbus_connection_signal_subscribe(
            state->conn, kPortal, kInterface, "ShortcutsChanged", kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::on_shortcuts_changed, state.get(), nullptr);
        state->version =
            portal::interface_version(state->conn, kInterface, state->options.answer).value_or(1);
        state->owner_sub = g_dbus_connection_signal_subscribe(
            state->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner, state.get(),
            nullptr);
    }
    // Pushing a context also acquires it, so it must be popped here before the portal thread can
    // push the same one.
    g_main_context_pop_thread_default(state->context);
    if (!state->conn)
        return fail(ErrorKind::unavailable, "the desktop's shortcuts portal is out of reach", why);

    // The thread uses a plain pointer, which stays valid because the destructor joins it before
    // letting go of the state.
    State* raw = state.get();
    auto thread = spawn_named_thread("kelo-shortcuts-portal", [raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        // Closed here, on the thread that owns session_handle, once the loop has ended and while
        // the connection still exists.
        raw->close_session();
        g_main_context_pop_thread_default(raw->context);
    });
    if (!thread) return fail(ErrorKind::unavailable, thread.error().message());
    state->thread = std::move(*thread);
    return std::unique_ptr<PortalGlobalShortcuts>(new PortalGlobalShortcuts(std::move(state)));
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    g_main_loop_quit(state_->loop);
    g_main_context_wakeup(state_->context);
    if (state_->thread.joinable()) state_->thread.join();
}

void PortalGlobalShortcuts::set_handler(Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
}

// Success means that the chord is wanted, not that the desktop has bound it: the binding follows
// later, and bound() or problem() tells how it went. While `rebinds` is still unset it does not
// equal false, so a lone key is accepted until a portal has refused to bind again.
Result<void> PortalGlobalShortcuts::register_chord(std::string_view chord) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->gone)
            return fail(ErrorKind::unavailable, "the desktop's shortcuts portal left the session bus");
        // A key alone (Esc during a take) is lent for a while and given back
        // within the session; a portal that binds once per session cannot
        // take it back without a new session, so it is left to the applications.
        if (is_key_alone(chord) && state_->rebinds == false)
            return fail(
                ErrorKind::unsupported,
                state_->key_alone_problem.value_or(
                    "this desktop binds kelo's shortcuts once per session, so a key alone stays with the "
                    "applications"));
        // Keeping the list free of repeats matters to same_ids, which counts them, and to
        // unregister_chord, which erases a single entry.
        if (std::find(state_->chords.begin(), state_->chords.end(), chord) != state_->chords.end())
            return fail(ErrorKind::already_exists, "the chord is already registered");
        state_->chords.emplace_back(chord);
    }
    // Outside the block above because schedule locks mu, and after the insertion so that the
    // binding it starts finds the chord.
    state_->schedule();
    return {};
}

// The chord's events stop at once, since on_shortcut checks the list again before calling the
// handler. The desktop itself is told only when the timer fires.
Result<void> PortalGlobalShortcuts::unregister_chord(std::string_view chord) {
    {
        std::lock_guard lock(state_->mu);
        auto it = std::find(state_->chords.begin(), state_->chords.end(), chord);
        if (it == state_->chords.end()) return fail(ErrorKind::not_found, "the chord is not registered");
        state_->chords.erase(it);
    }
    state_->schedule();
    return {};
}

bool PortalGlobalShortcuts::is_registered(std::string_view chord) const {
    std::lock_guard lock(state_->mu);
    return std::find(state_->chords.begin(), state_->chords.end(), chord) != state_->chords.end();
}

// What the desktop last granted, as opposed to is_registered, which tells what kelo asked for. The
// two differ while a change is pending or after a partial grant.
std::vector<std::string> PortalGlobalShortcuts::bound() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> ids;
    for (const auto& b : state_->bound_chords) ids.push_back(b.first);
    return ids;
}

std::vector<std::pair<std::string, std::string>> PortalGlobalShortcuts::triggers() const {
    std::lock_guard lock(state_->mu);
    return state_->bound_chords;
}

std::optional<std::string> PortalGlobalShortcuts::key_alone_problem() const {
    std::lock_guard lock(state_->mu);
    return state_->key_alone_problem;
}

bool PortalGlobalShortcuts::can_configure() const {
    return state_->version >= 2;
}

// Success means only that the request was handed to the portal thread. A dialog that does not open
// is logged there and not reported to the caller.
Result<void> PortalGlobalShortcuts::configure() {
    if (!can_configure())
        return fail(ErrorKind::unsupported,
                    "this desktop's shortcuts portal has no dialog of its own to change the keys");
    {
        std::lock_guard lock(state_->mu);
        if (state_->gone)
            return fail(ErrorKind::unavailable, "the desktop's shortcuts portal left the session bus");
        if (state_->bound_chords.empty()) return fail(ErrorKind::busy, "no shortcuts are bound yet");
    }
    State* raw = state_.get();
    // session_handle may only be read on the portal thread, so the call is made there. The session
    // may have been closed by the time it runs, in which case nothing is done.
    g_main_context_invoke(
        raw->context,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<State*>(data);
            if (self->session_handle.empty()) return G_SOURCE_REMOVE;
            GVariantBuilder opts;
            g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                self->conn, kPortal, kPortalPath, kInterface, "ConfigureShortcuts",
                g_variant_new("(osa{sv})", self->session_handle.c_str(), "", &opts), nullptr,
                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(self->options.answer.count()), nullptr, &error);
            if (reply)
                g_variant_unref(reply);
            else
                log::warn(kTarget, "global shortcuts: the desktop's dialog did not open: {}",
                          portal::take_error(error));
            return G_SOURCE_REMOVE;
        },
        raw);
    return {};
}

// The last failure, until a later binding succeeds; once the portal has left the bus the text
// stays.
std::optional<std::string> PortalGlobalShortcuts::problem() const {
    std::lock_guard lock(state_->mu);
    return state_->problem_text;
}

// Waits until every edit made so far has been through a binding, and returns false when `limit`
// runs out first. True does not mean that the chords are bound, because failures count as
// answered; with no edits at all, 0 >= 0 holds and it returns at once.
bool PortalGlobalShortcuts::settle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->answered >= state_->changes; });
}

}  // namespace kelo::platform
