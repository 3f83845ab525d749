// Global shortcuts as passive key grabs on the root window. Grabs go out as
// checked XCB requests on the Xlib connection, so a refusal (BadAccess:
// another client holds the same key and modifiers) is answered per request
// without the process-wide Xlib error handler.
#include "platform/linux/x11/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/hotkeys/chord.h"
#include "core/util/log.h"
#include "core/util/thread.h"
#include "core/util/try.h"
#include "platform/linux/thread_jobs.h"
#include "platform/linux/x11/connection.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform_x11::shortcuts";
constexpr std::uint8_t kBadAccess = 10;

struct Chord {
    std::string text;  // canonical: "SHIFT+SUPER+SPACE"
    unsigned mods = 0;
    std::string key;  // canonical main key: "SPACE"
};

// The canonical form of `text`. Unlike saved settings, a chord here may have
// no modifier at all (Escape, armed while a take runs).
Result<Chord> parse(std::string_view text) {
    std::string canonical;
    if (auto full = hotkeys::parse_chord(text)) {
        canonical = *full;
    } else if (auto bare = hotkeys::parse_chord("SHIFT+" + std::string(text));
               bare && bare->find('+', 6) == std::string::npos) {
        canonical = bare->substr(6);
    } else {
        return fail(ErrorKind::invalid_argument, "“" + std::string(text) + "” is not a shortcut",
                    full.error().message());
    }
    Chord chord{canonical, 0, {}};
    std::size_t start = 0;
    for (;;) {
        const auto plus = canonical.find('+', start);
        const std::string part = canonical.substr(start, plus - start);
        if (plus == std::string::npos) {
            chord.key = part;
            break;
        }
        if (part == "ALT") chord.mods |= Mod1Mask;
        if (part == "CTRL") chord.mods |= ControlMask;
        if (part == "SHIFT") chord.mods |= ShiftMask;
        if (part == "SUPER") chord.mods |= Mod4Mask;
        start = plus + 1;
    }
    return chord;
}

// The code point of a text that is exactly one UTF-8 encoded character
// outside ASCII, else 0.
char32_t single_code_point(const std::string& text) {
    const auto lead = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || text.size() != length) return 0;
    char32_t cp = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    return cp;
}

// The key symbol of a canonical main key, or NoSymbol.
KeySym keysym_for(const std::string& key) {
    static const std::map<std::string, KeySym, std::less<>> named = {
        {"SPACE", XK_space},
        {"ENTER", XK_Return},
        {"ESCAPE", XK_Escape},
        {"DELETE", XK_Delete},
        {"TAB", XK_Tab},
        {"BACKSPACE", XK_BackSpace},
        {"INSERT", XK_Insert},
        {"HOME", XK_Home},
        {"END", XK_End},
        {"PAGEUP", XK_Prior},
        {"PAGEDOWN", XK_Next},
        {"UP", XK_Up},
        {"DOWN", XK_Down},
        {"LEFT", XK_Left},
        {"RIGHT", XK_Right},
        {"ARROWUP", XK_Up},
        {"ARROWDOWN", XK_Down},
        {"ARROWLEFT", XK_Left},
        {"ARROWRIGHT", XK_Right},
        {"PRINTSCREEN", XK_Print},
        {"PLUS", XK_plus},
        {"MINUS", XK_minus},
        {"EQUAL", XK_equal},
        {"COMMA", XK_comma},
        {"PERIOD", XK_period},
        {"SLASH", XK_slash},
        {"BACKSLASH", XK_backslash},
        {"SEMICOLON", XK_semicolon},
        {"QUOTE", XK_apostrophe},
        {"BACKQUOTE", XK_grave},
        {"BRACKETLEFT", XK_bracketleft},
        {"BRACKETRIGHT", XK_bracketright},
    };
    if (auto it = named.find(key); it != named.end()) return it->second;
    if (key.size() == 1) {
        const auto c = static_cast<unsigned char>(key[0]);
        // Printable ASCII keysyms are their own codes; letters are named in
        // lower case on the key.
        if (c > 0x20 && c < 0x7f) return static_cast<KeySym>(std::tolower(c));
        return NoSymbol;
    }
    // One non-ASCII character ("ö", "ß"): Latin-1 keysyms are their code
    // points, the others the code point with 0x01000000 added.
    if (const char32_t cp = single_code_point(key); cp != 0) return cp < 0x100 ? cp : 0x01000000 + cp;
    // "F5", "Pause", "Menu": X names them with the first letter in capitals.
    std::string spelled = key;
    if (KeySym sym = XStringToKeysym(spelled.c_str()); sym != NoSymbol) return sym;
    for (std::size_t i = 1; i < spelled.size(); ++i)
        spelled[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(spelled[i])));
    return XStringToKeysym(spelled.c_str());
}

// NumLock and CapsLock change the state a key event carries; each chord is
// grabbed under all four combinations so that it fires with either on.
std::array<unsigned, 4> lock_variants(unsigned num_lock) {
    return {0u, num_lock, LockMask, num_lock | LockMask};
}

constexpr unsigned kChordMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

// Set up before the thread starts; then `mu` guards the registered names
// and the handler, and the members below `thread` belong to the shortcut
// thread alone.
struct X11GlobalShortcuts::State {
    std::shared_ptr<UiDispatch> ui;
    X11ShortcutOptions options;
    std::unique_ptr<x11::Connection> conn;
    unsigned long resource = 0;
    ThreadJobs jobs;
    std::weak_ptr<State> weak_self;  // for jobs posted to the main thread

    mutable std::mutex mu;
    std::set<std::string, std::less<>> registered;
    Handler handler;
    std::atomic<bool> dead{false};
    NamedThread thread;

    struct Grab {
        Chord chord;
        KeyCode keycode = 0;  // 0: no key produces the chord's key at present
        bool down = false;
        std::uint64_t order = 0;  // registrations before it
    };
    std::map<std::string, Grab, std::less<>> grabs;
    std::uint64_t registrations = 0;
    unsigned num_lock = Mod2Mask;

    // Decides between a caller that stops waiting and a job that finishes:
    // whichever comes first wins, so a caller told "no answer" can count on
    // the job having changed nothing.
    class Ticket {
    public:
        bool finish() { return settle(kFinished); }
        bool withdraw() { return settle(kWithdrawn); }
        bool withdrawn() const { return state_ == kWithdrawn; }

    private:
        static constexpr int kWaiting = 0, kFinished = 1, kWithdrawn = 2;
        bool settle(int to) {
            int expected = kWaiting;
            return state_.compare_exchange_strong(expected, to);
        }
        std::atomic<int> state_{kWaiting};
    };

    // Runs `job` on the shortcut thread and waits, at most options.answer,
    // for its answer; the thread may be held up by the server (another
    // client grabbing the whole server) but never holds up the caller longer.
    template <class T>
    Result<T> call(std::function<Result<T>(Ticket&)> job) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto ticket = std::make_shared<Ticket>();
        auto future = promise->get_future();
        const auto posted = jobs.post([promise, ticket, job = std::move(job)](bool alive) {
            if (ticket->withdrawn()) return;
            if (!alive) {
                if (ticket->finish())
                    promise->set_value(
                        fail(ErrorKind::unavailable, "the connection to the X server is lost"));
                return;
            }
            auto result = job(*ticket);
            if (!ticket->withdrawn()) promise->set_value(std::move(result));
        });
        switch (posted) {
            case ThreadJobs::Posted::closed:
                return fail(ErrorKind::unavailable,
                            "the connection to the X server is lost; global shortcuts are off");
            case ThreadJobs::Posted::stopping:
                return fail(ErrorKind::unavailable, "the global shortcut service has stopped");
            case ThreadJobs::Posted::unwoken:
                return fail(ErrorKind::internal, "cannot wake the global shortcut thread");
            case ThreadJobs::Posted::queued:
                break;
        }
        if (future.wait_for(options.answer) != std::future_status::ready) {
            if (ticket->withdraw())
                return fail(ErrorKind::timeout, "the global shortcut thread did not answer within " +
                                                    std::to_string(options.answer.count()) + " ms");
            // The job has just finished: its answer is on its way.
        }
        return future.get();
    }

    void read_num_lock() {
        Display* dpy = conn->display();
        const KeyCode code = XKeysymToKeycode(dpy, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(dpy);
        if (!map) return;
        for (int mod = 0; mod < 8 && code != 0; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == code) num_lock = 1u << mod;
        XFreeModifiermap(map);
    }

    // The key that produces `key` on the current keyboard map.
    Result<KeyCode> keycode_for(const Chord& chord) const {
        const KeySym sym = keysym_for(chord.key);
        if (sym == NoSymbol)
            return fail(ErrorKind::invalid_argument,
                        "the key “" + chord.key + "” of " + chord.text + " is not a key this system knows");
        const KeyCode keycode = XKeysymToKeycode(conn->display(), sym);
        if (keycode == 0)
            return fail(ErrorKind::unsupported, "no key on this keyboard produces “" + chord.key + "”, so " +
                                                    chord.text + " cannot be used");
        return keycode;
    }

    // Grabs `keycode` with `mods` under every lock combination, each grab
    // checked; on a refusal the grabs already made are released again.
    Result<void> grab_keys(const Chord& chord, KeyCode keycode) {
        xcb_connection_t* xc = XGetXCBConnection(conn->display());
        const auto variants = lock_variants(num_lock);
        std::array<xcb_void_cookie_t, 4> cookies{};
        for (std::size_t i = 0; i < variants.size(); ++i)
            cookies[i] = xcb_grab_key_checked(xc, 0, conn->root(),
                                              static_cast<std::uint16_t>(chord.mods | variants[i]), keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        std::array<bool, 4> held{};
        std::uint8_t refusal = 0;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            xcb_generic_error_t* error = xcb_request_check(xc, cookies[i]);
            held[i] = error == nullptr;
            if (error && refusal == 0) refusal = error->error_code;
            free(error);
        }
        if (xcb_connection_has_error(xc))
            return fail(ErrorKind::unavailable, "the connection to the X server is lost");
        if (refusal == 0) return {};
        for (std::size_t i = 0; i < variants.size(); ++i)
            if (held[i])
                xcb_ungrab_key(xc, keycode, conn->root(),
                               static_cast<std::uint16_t>(chord.mods | variants[i]));
        round_trip();
        if (refusal == kBadAccess)
            return fail(ErrorKind::busy, "another program already holds the shortcut " + chord.text);
        return fail(ErrorKind::permission_denied, "the X server refused the shortcut " + chord.text +
                                                      " (X error " + std::to_string(refusal) + ")");
    }

    void ungrab_keys(const Grab& grab, unsigned lock_mask) {
        if (grab.keycode == 0) return;
        xcb_connection_t* xc = XGetXCBConnection(conn->display());
        for (unsigned variant : lock_variants(lock_mask))
            xcb_ungrab_key(xc, grab.keycode, conn->root(),
                           static_cast<std::uint16_t>(grab.chord.mods | variant));
        round_trip();
    }

    // Returns once the server has handled our requests so far, so that a
    // released key is free for other clients when the caller hears of it:
    // the server may otherwise serve a later request of another client first.
    void round_trip() {
        xcb_connection_t* xc = XGetXCBConnection(conn->display());
        free(xcb_get_input_focus_reply(xc, xcb_get_input_focus(xc), nullptr));
    }

    // Two names of one key ("=" and "EQUAL") would share its grab: the
    // second would fire never, and releasing either would silence both.
    // `keycode` when no grab but `self` holds it with the chord's modifiers.
    Result<KeyCode> free_key(const Chord& chord, KeyCode keycode, const Grab* self) const {
        for (const auto& [held, g] : grabs)
            if (&g != self && g.keycode == keycode && g.chord.mods == chord.mods)
                return fail(ErrorKind::already_exists,
                            "the chord " + chord.text + " is already registered as " + held);
        return keycode;
    }

    Result<void> grab(const std::string& text, Ticket& ticket) {
        auto chord = parse(text);
        Result<KeyCode> keycode = chord ? keycode_for(*chord) : fail(chord.error());
        if (keycode && grabs.contains(chord->text))
            keycode = fail(ErrorKind::already_exists, "the chord " + chord->text + " is already registered");
        if (keycode) keycode = free_key(*chord, *keycode, nullptr);
        Result<void> grabbed = keycode ? grab_keys(*chord, *keycode) : fail(keycode.error());
        if (!ticket.finish()) {
            // The caller has stopped waiting and reported a failure.
            if (grabbed) ungrab_keys(Grab{*chord, *keycode, false}, num_lock);
            return fail(ErrorKind::cancelled, "withdrawn");
        }
        KELO_TRY(grabbed);
        grabs.emplace(chord->text, Grab{*chord, *keycode, false, registrations++});
        std::lock_guard lock(mu);
        registered.insert(chord->text);
        return {};
    }

    // A caller that stopped waiting finds the chord released all the same.
    Result<void> ungrab(const std::string& text, Ticket& ticket) {
        ticket.finish();
        auto chord = parse(text);
        if (!chord) return fail(chord.error());
        auto it = grabs.find(chord->text);
        if (it == grabs.end())
            return fail(ErrorKind::not_found, "the chord " + chord->text + " is not registered");
        ungrab_keys(it->second, num_lock);
        grabs.erase(it);
        std::lock_guard lock(mu);
        registered.erase(chord->text);
        return {};
    }

    // After a keyboard or modifier map change (a layout switch), a chord's
    // key may sit on another keycode and NumLock on another modifier: grabs
    // follow them. A chord that cannot move stays registered but silent
    // until a later change brings its key back.
    // Every chord that moves lets its old key go before any takes its new
    // one; when two chords now name one key, the one registered first gets it.
    void follow_keyboard(unsigned old_num_lock) {
        std::vector<std::pair<const std::string*, Grab*>> moving;
        for (auto& [text, grab] : grabs) {
            auto keycode = keycode_for(grab.chord);
            const KeyCode now = keycode ? *keycode : 0;
            if (now == grab.keycode && num_lock == old_num_lock) continue;
            ungrab_keys(grab, old_num_lock);
            // Its release would come from a key we no longer watch.
            if (grab.down) report(text, ShortcutEvent::released);
            grab.keycode = 0;
            grab.down = false;
            moving.emplace_back(&text, &grab);
        }
        std::sort(moving.begin(), moving.end(),
                  [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
        for (auto [text, grab] : moving) {
            Result<KeyCode> keycode = keycode_for(grab->chord);
            if (keycode) keycode = free_key(grab->chord, *keycode, grab);
            Result<void> moved = keycode ? grab_keys(grab->chord, *keycode) : fail(keycode.error());
            if (!moved) {
                log::warn(kTarget, "the shortcut {} is off after a keyboard change: {}", *text,
                          moved.error());
                continue;
            }
            grab->keycode = *keycode;
        }
    }

    // Hands one event to the handler on the main thread.
    void report(const std::string& chord, ShortcutEvent event) {
        ui->post([this_state = weak_self, chord, event] {
            auto state = this_state.lock();
            if (!state) return;
            Handler handler;
            {
                std::lock_guard lock(state->mu);
                handler = state->handler;
            }
            if (handler) handler(chord, event);
        });
    }

    void handle(const XEvent& e) {
        if (e.type == MappingNotify) {
            XMappingEvent mapping = e.xmapping;
            XRefreshKeyboardMapping(&mapping);
            if (mapping.request == MappingPointer) return;
            const unsigned old_num_lock = num_lock;
            read_num_lock();
            follow_keyboard(old_num_lock);
            return;
        }
        if (e.type != KeyPress && e.type != KeyRelease) return;
        const XKeyEvent& key = e.xkey;
        const unsigned mods = key.state & kChordMods;
        for (auto& [text, grab] : grabs) {
            if (grab.keycode != key.keycode) continue;
            if (e.type == KeyPress) {
                if (grab.chord.mods != mods) continue;
                // A held key repeats its press (the release is not repeated
                // with detectable auto-repeat): one press per hold.
                if (grab.down) return;
                grab.down = true;
                report(text, ShortcutEvent::pressed);
                return;
            }
            // The modifiers may already be up when the key is released.
            if (!grab.down) continue;
            grab.down = false;
            report(text, ShortcutEvent::released);
            return;
        }
    }

    void run() {
        Display* dpy = conn->display();
        while (!dead) {
            conn->pump([this](const XEvent& e) { handle(e); });
            if (conn->broken() || xcb_connection_has_error(XGetXCBConnection(dpy))) break;
            if (!jobs.serve(ConnectionNumber(dpy), -1, [this] { return !conn->broken(); })) break;
        }
        // Also at shutdown a broken display must be closed here (below).
        const bool lost = conn->broken() || xcb_connection_has_error(XGetXCBConnection(dpy));
        dead = true;
        jobs.close();
        {
            std::lock_guard lock(mu);
            registered.clear();
        }
        if (!lost) return;
        log::error(kTarget,
                   "lost the connection to the X server; global shortcuts are off until kelo restarts");
        // Xlib leaves a broken display locked by the thread that met the
        // error: only this thread can still close it.
        conn.reset();
        // A push-to-talk chord held at that moment would otherwise never end.
        for (auto& [text, grab] : grabs)
            if (grab.down) report(text, ShortcutEvent::released);
        grabs.clear();
    }
};

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::start(std::shared_ptr<UiDispatch> ui,
                                                                      X11ShortcutOptions options) {
    auto state = std::make_shared<State>();
    state->weak_self = state;
    state->ui = std::move(ui);
    state->options = options;
    auto conn = x11::Connection::open(options.display);
    if (!conn) return fail(conn.error());
    state->conn = std::move(*conn);
    state->resource = state->conn->window();
    Display* dpy = state->conn->display();
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    if (!supported)
        log::warn(kTarget, "the X server cannot report a held key once; a held shortcut may repeat");
    state->read_num_lock();
    XSync(dpy, False);
    if (!state->jobs.open())
        return fail(ErrorKind::io, "cannot create the wake-up descriptor of the global shortcut thread");
    auto thread = spawn_named_thread("kelo-hotkeys", [raw = state.get()] { raw->run(); });
    if (!thread) return fail(ErrorKind::unavailable, thread.error().message());
    state->thread = std::move(*thread);
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(state)));
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    state_->jobs.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

void X11GlobalShortcuts::set_handler(Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
}

Result<void> X11GlobalShortcuts::register_chord(std::string_view chord) {
    return state_->call<void>([state = state_.get(), text = std::string(chord)](State::Ticket& ticket) {
        return state->grab(text, ticket);
    });
}

Result<void> X11GlobalShortcuts::unregister_chord(std::string_view chord) {
    return state_->call<void>([state = state_.get(), text = std::string(chord)](State::Ticket& ticket) {
        return state->ungrab(text, ticket);
    });
}

bool X11GlobalShortcuts::is_registered(std::string_view chord) const {
    auto parsed = parse(chord);
    if (!parsed) return false;
    std::lock_guard lock(state_->mu);
    return state_->registered.contains(parsed->text);
}

bool X11GlobalShortcuts::connected() const {
    return !state_->dead;
}

unsigned long X11GlobalShortcuts::resource_id() const {
    return state_->resource;
}

namespace {

class UnavailableShortcuts final : public GlobalShortcuts {
public:
    explicit UnavailableShortcuts(std::string why)
        : why_("global shortcuts are unavailable: " + std::move(why)) {}
    void set_handler(Handler) override {}
    Result<void> register_chord(std::string_view) override { return fail(ErrorKind::unavailable, why_); }
    Result<void> unregister_chord(std::string_view) override { return fail(ErrorKind::unavailable, why_); }
    bool is_registered(std::string_view) const override { return false; }
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> start_global_shortcuts(std::shared_ptr<UiDispatch> ui,
                                                        X11ShortcutOptions options) {
    auto layer = X11GlobalShortcuts::start(std::move(ui), std::move(options));
    if (layer) return std::move(*layer);
    auto unavailable = std::make_shared<UnavailableShortcuts>(layer.error().message());
    log::error(kTarget, "{}", unavailable->why());
    return unavailable;
}

}  // namespace kelo::platform
