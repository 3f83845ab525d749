// Global shortcuts on a real X server (see support/x11_server.h): xdotool
// presses chords, a second client written against Xlib holds grabs of its
// own, and the server cuts our connection.
#include <gtest/gtest.h>

#include "platform/linux/x11/global_shortcuts.h"

// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "support/wait_until.h"
#include "support/x11_server.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::wait_until;
using kelo::testing::X11TestServer;

constexpr const char* kChord = "SHIFT+SUPER+SPACE";

// Another X client. Its grabs are checked one by one with a temporary error
// handler, as a program that wants to know whether it got the key would.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~OtherClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Display* get() const { return dpy_; }

    // Whether the server let this client grab space with `mods`.
    bool grab_space(unsigned mods) {
        XSync(dpy_, False);
        refused_ = false;
        XErrorHandler previous = XSetErrorHandler(&OtherClient::on_error);
        XGrabKey(dpy_, XKeysymToKeycode(dpy_, XK_space), mods, DefaultRootWindow(dpy_), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(dpy_, False);
        XSetErrorHandler(previous);
        return !refused_;
    }
    void ungrab_space(unsigned mods) {
        XUngrabKey(dpy_, XKeysymToKeycode(dpy_, XK_space), mods, DefaultRootWindow(dpy_));
        XSync(dpy_, False);
    }

private:
    static int on_error(Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused_ = true;
        return 0;
    }
    static inline bool refused_ = false;
    Display* dpy_;
};

class X11GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = X11TestServer::get();
        ASSERT_TRUE(server.ok()) << server.problem();
        display_ = server.display();
        ui_ = std::make_shared<QueuedUiDispatch>();
        auto layer = X11GlobalShortcuts::start(ui_, {display_});
        ASSERT_TRUE(layer) << layer.error();
        layer_ = std::move(*layer);
        layer_->set_handler([this](const std::string& chord, ShortcutEvent event) {
            seen_.push_back((event == ShortcutEvent::pressed ? "+" : "-") + chord);
        });
    }

    void xdotool(const std::string& args) {
        ASSERT_EQ(X11TestServer::get().run("xdotool " + args), 0) << args;
    }

    // Runs the posted handler calls, as the main loop would, until `n` were seen.
    bool wait_for_events(std::size_t n) {
        return wait_until([&] {
            ui_->drain();
            return seen_.size() >= n;
        });
    }

    std::string display_;
    std::shared_ptr<QueuedUiDispatch> ui_;
    std::unique_ptr<X11GlobalShortcuts> layer_;
    std::vector<std::string> seen_;  // "+CHORD" pressed, "-CHORD" released; main thread only
};

TEST_F(X11GlobalShortcutsTest, AChordGivesOnePressAndOneReleaseWithEitherLockOn) {
    ASSERT_TRUE(layer_->register_chord("Cmd+Shift+Space"));
    EXPECT_TRUE(layer_->is_registered(kChord));
    ASSERT_TRUE(layer_->register_chord("CTRL+SUPER+V"));

    struct Case {
        const char* lock_key;  // toggled on before the chord and off after it
        const char* keys;
        std::string chord;
    };
    const Case cases[] = {
        {nullptr, "super+shift+space", kChord},
        {"Num_Lock", "super+shift+space", kChord},
        {"Caps_Lock", "ctrl+super+v", "CTRL+SUPER+V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock_key ? c.lock_key : "no lock");
        seen_.clear();
        if (c.lock_key) xdotool(std::string("key ") + c.lock_key);
        xdotool(std::string("key ") + c.keys);
        if (c.lock_key) xdotool(std::string("key ") + c.lock_key);
        ASSERT_TRUE(wait_for_events(2));
        EXPECT_EQ(seen_, (std::vector<std::string>{"+" + c.chord, "-" + c.chord}));
    }

    // The same key with other modifiers, or without the chord's, is not ours.
    seen_.clear();
    xdotool("key ctrl+shift+space super+space space");
    xdotool("key super+shift+space");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{std::string("+") + kChord, std::string("-") + kChord}));
}

TEST_F(X11GlobalShortcutsTest, AHeldChordIsOnePressUntilItsRelease) {
    ASSERT_TRUE(layer_->register_chord(kChord));
    // A short repeat delay, so the server repeats the held key many times.
    X11TestServer::get().run("xset r rate 20 100");
    struct RestoreRate {
        ~RestoreRate() { X11TestServer::get().run("xset r rate 660 25"); }
    } restore_rate;
    xdotool("keydown super+shift+space");
    ASSERT_TRUE(wait_for_events(1));
    // Holding is the behaviour under test: nothing but time can show that
    // the server's repeats stay unreported.
    std::this_thread::sleep_for(300ms);
    // Releasing the modifiers first still ends the chord.
    xdotool("keyup super shift");
    xdotool("keyup space");
    ASSERT_TRUE(wait_for_events(2));
    ui_->drain();
    EXPECT_EQ(seen_, (std::vector<std::string>{std::string("+") + kChord, std::string("-") + kChord}));
}

TEST_F(X11GlobalShortcutsTest, AChordAnotherClientHoldsIsRefusedAndNothingOfItStaysGrabbed) {
    OtherClient other(display_);
    ASSERT_NE(other.get(), nullptr);
    ASSERT_TRUE(other.grab_space(ShiftMask | Mod4Mask));

    auto refused = layer_->register_chord(kChord);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              Error(ErrorKind::busy, "another program already holds the shortcut SHIFT+SUPER+SPACE"));
    EXPECT_FALSE(layer_->is_registered(kChord));

    // Our grabs with NumLock and CapsLock went through before the refusal
    // and were undone: the other client can take them too.
    other.ungrab_space(ShiftMask | Mod4Mask);
    for (unsigned lock : {Mod2Mask, LockMask, Mod2Mask | LockMask}) {
        EXPECT_TRUE(other.grab_space(ShiftMask | Mod4Mask | lock)) << lock;
        other.ungrab_space(ShiftMask | Mod4Mask | lock);
    }
    // Once the other client lets go, the chord is ours.
    EXPECT_TRUE(layer_->register_chord(kChord));
}

TEST_F(X11GlobalShortcutsTest, AServerHeldByAnotherClientDelaysNoCallerAndALateGrabIsUndone) {
    auto impatient = X11GlobalShortcuts::start(ui_, {display_, std::chrono::milliseconds(200)});
    ASSERT_TRUE(impatient) << impatient.error();
    OtherClient other(display_);
    ASSERT_NE(other.get(), nullptr);

    // While another client holds the whole server, our grab cannot be answered.
    XGrabServer(other.get());
    XSync(other.get(), False);
    auto late = (*impatient)->register_chord(kChord);
    XUngrabServer(other.get());
    XSync(other.get(), False);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(),
              Error(ErrorKind::timeout, "the global shortcut thread did not answer within 200 ms"));

    // Jobs run in order: once the next one answers, the late grab has gone
    // through and been undone, since its caller was told it failed.
    ASSERT_TRUE((*impatient)->register_chord("CTRL+SUPER+V"));
    EXPECT_FALSE((*impatient)->is_registered(kChord));
    EXPECT_TRUE(other.grab_space(ShiftMask | Mod4Mask));
    other.ungrab_space(ShiftMask | Mod4Mask);
}

TEST_F(X11GlobalShortcutsTest, ChordsThatCannotBeGrabbedAreRefusedWithTheirReason) {
    struct Case {
        const char* chord;
        ErrorKind kind;
        std::string error;
    };
    const Case cases[] = {
        {"SUPER+F35", ErrorKind::unsupported,
         "no key on this keyboard produces “F35”, so SUPER+F35 cannot be used"},
        {"SUPER+ö", ErrorKind::unsupported,
         "no key on this keyboard produces “ö”, so SUPER+ö cannot be used"},
        {"SUPER+NOSUCHKEY", ErrorKind::invalid_argument,
         "the key “NOSUCHKEY” of SUPER+NOSUCHKEY is not a key this system knows"},
        {"Cmd+", ErrorKind::invalid_argument,
         "“Cmd+” is not a shortcut: it has an empty key between “+” signs"},
        {"HOME+END", ErrorKind::invalid_argument,
         "“HOME+END” is not a shortcut: it has more than one main key"},
    };
    for (const auto& c : cases) {
        auto result = layer_->register_chord(c.chord);
        ASSERT_FALSE(result) << c.chord;
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_FALSE(layer_->is_registered(c.chord));
    }
    ASSERT_TRUE(layer_->register_chord(kChord));
    auto twice = layer_->register_chord("Shift+Cmd+Space");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(),
              Error(ErrorKind::already_exists, "the chord SHIFT+SUPER+SPACE is already registered"));
}

TEST_F(X11GlobalShortcutsTest, EscapeWithoutModifiersFiresOnlyWhileRegistered) {
    ASSERT_TRUE(layer_->register_chord(kChord));
    ASSERT_TRUE(layer_->register_chord("ESCAPE"));
    xdotool("key Escape");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{"+ESCAPE", "-ESCAPE"}));

    ASSERT_TRUE(layer_->unregister_chord("Escape"));
    EXPECT_FALSE(layer_->is_registered("ESCAPE"));
    auto again = layer_->unregister_chord("ESCAPE");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error(ErrorKind::not_found, "the chord ESCAPE is not registered"));
    // The chord after Escape arrives; Escape itself no longer does.
    seen_.clear();
    xdotool("key Escape super+shift+space");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{std::string("+") + kChord, std::string("-") + kChord}));
}

// Each chord's grab is its own: the order of registration decides nothing
// but which of two names for the same keys holds them. Whatever the order,
// the chords another program holds are refused by name, a second register
// changes nothing, each chord fires alone, and releasing one (or failing to
// release one never registered) leaves every other chord firing.
TEST_F(X11GlobalShortcutsTest, ChordsBehaveTheSameInWhateverOrderTheyAreRegistered) {
    OtherClient other(display_);
    ASSERT_NE(other.get(), nullptr);
    ASSERT_TRUE(other.grab_space(Mod1Mask | Mod4Mask));
    struct Entry {
        std::string chord;
        const char* keys;  // for xdotool; null for a chord that cannot fire
    };
    const Entry entries[] = {
        {"SHIFT+SUPER+SPACE", "super+shift+space"},
        {"CTRL+SUPER+SPACE", "ctrl+super+space"},  // the same key, other modifiers
        {"CTRL+SUPER+V", "ctrl+super+v"},
        {"ALT+SUPER+SPACE", nullptr},              // held by the other client
        {"CTRL+SUPER+EQUAL", "ctrl+super+equal"},  // two names of one key
        {"CTRL+SUPER+=", "ctrl+super+equal"},
    };
    constexpr std::size_t kHeld = 3, kEqual = 4, kEqualSign = 5, kDropped = 1;
    const std::vector<std::vector<std::size_t>> orders = {
        {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {3, 5, 0, 4, 2, 1}, {2, 4, 1, 5, 3, 0}};

    for (const auto& order : orders) {
        std::string trace;
        for (std::size_t i : order) trace += entries[i].chord + " ";
        SCOPED_TRACE(trace);
        // The pair's first name in this order holds the key.
        const bool equal_first =
            std::find(order.begin(), order.end(), kEqual) < std::find(order.begin(), order.end(), kEqualSign);
        const std::size_t holder = equal_first ? kEqual : kEqualSign;
        const std::size_t alias = equal_first ? kEqualSign : kEqual;

        for (std::size_t i : order) {
            auto done = layer_->register_chord(entries[i].chord);
            if (i == kHeld) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error(), Error(ErrorKind::busy,
                                              "another program already holds the shortcut ALT+SUPER+SPACE"));
            } else if (i == alias) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error(), Error(ErrorKind::already_exists, "the chord " + entries[alias].chord +
                                                                             " is already registered as " +
                                                                             entries[holder].chord));
            } else {
                EXPECT_TRUE(done) << entries[i].chord << ": " << done.error();
            }
        }
        auto again = layer_->register_chord(entries[order.front()].chord);
        EXPECT_FALSE(again);
        for (std::size_t i = 0; i < std::size(entries); ++i)
            EXPECT_EQ(layer_->is_registered(entries[i].chord), i != kHeld && i != alias) << entries[i].chord;

        auto pressed = [&](const std::vector<std::size_t>& which) {
            seen_.clear();
            std::string keys = "key";
            std::vector<std::string> expected;
            for (std::size_t i : which) {
                keys += std::string(" ") + entries[i].keys;
                expected.push_back("+" + entries[i].chord);
                expected.push_back("-" + entries[i].chord);
            }
            xdotool(keys);
            EXPECT_TRUE(wait_for_events(expected.size()));
            ui_->drain();
            EXPECT_EQ(seen_, expected);
        };
        pressed({0, 1, 2, holder});

        ASSERT_TRUE(layer_->unregister_chord(entries[kDropped].chord));
        EXPECT_EQ(layer_->unregister_chord(entries[alias].chord).error().kind(), ErrorKind::not_found);
        xdotool(std::string("key ") + entries[kDropped].keys);
        pressed({0, 2, holder});

        for (std::size_t i : {std::size_t{0}, std::size_t{2}, holder})
            ASSERT_TRUE(layer_->unregister_chord(entries[i].chord)) << entries[i].chord;
    }
}

TEST_F(X11GlobalShortcutsTest, AGrabFollowsItsKeyToAnotherKeycodeWhenTheKeyboardMapChanges) {
    auto& server = X11TestServer::get();
    // The two keycodes' lines as xmodmap prints them are also how it takes them back.
    std::string f12_line, spare_line;
    ASSERT_EQ(server.run("xmodmap -pke | grep '^keycode  96 ='", &f12_line), 0);
    ASSERT_EQ(server.run("xmodmap -pke | grep '^keycode 191 ='", &spare_line), 0);
    auto restore = [&] {
        server.run("xmodmap -e '" + f12_line.substr(0, f12_line.find('\n')) + "' -e '" +
                   spare_line.substr(0, spare_line.find('\n')) + "'");
    };

    ASSERT_TRUE(layer_->register_chord("SUPER+F12"));
    xdotool("key super+F12");
    ASSERT_TRUE(wait_for_events(2));

    // A chord held while its key moves away ends then: its release would
    // come from a key the layer no longer watches.
    seen_.clear();
    xdotool("keydown super+F12");
    ASSERT_TRUE(wait_for_events(1));
    ASSERT_EQ(server.run("xmodmap -e 'keycode 96 = NoSymbol' -e 'keycode 191 = F12'"), 0);
    const bool ended = wait_for_events(2);
    restore();
    xdotool("keyup super F12");
    ASSERT_TRUE(ended);
    EXPECT_EQ(seen_, (std::vector<std::string>{"+SUPER+F12", "-SUPER+F12"}));

    // F12 moves from keycode 96 to keycode 191, as a layout switch moves keys.
    ASSERT_EQ(server.run("xmodmap -e 'keycode 96 = NoSymbol' -e 'keycode 191 = F12'"), 0);
    seen_.clear();
    // Pressing until the grab has moved: the map change reaches the layer
    // in its own time, and an unmoved grab misses the press.
    const bool followed = wait_until([&] {
        if (server.run("xdotool key super+F12") != 0) return false;
        ui_->drain();
        return !seen_.empty();
    });
    restore();
    ASSERT_TRUE(followed);
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(std::vector<std::string>(seen_.begin(), seen_.begin() + 2),
              (std::vector<std::string>{"+SUPER+F12", "-SUPER+F12"}));
}

// A layout that puts two registered chords' keys on one key: the chord
// registered first keeps it, and letting the other go leaves it working.
TEST_F(X11GlobalShortcutsTest, TwoChordsALayoutPutsOnOneKeyLeaveItToTheFirstRegistered) {
    auto& server = X11TestServer::get();
    std::string lines[3];
    const char* keycodes[] = {"95", "96", "191"};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(server.run(std::string("xmodmap -pke | grep '^keycode *") + keycodes[i] + " ='", &lines[i]),
                  0);
    auto restore = [&] {
        std::string command = "xmodmap";
        for (const auto& line : lines) command += " -e '" + line.substr(0, line.find('\n')) + "'";
        server.run(command);
    };
    struct Restored {
        std::function<void()> restore;
        ~Restored() { restore(); }
    } restored{restore};

    ASSERT_TRUE(layer_->register_chord("SUPER+F12"));
    ASSERT_TRUE(layer_->register_chord("SUPER+F11"));
    // F11 and F12 both move to keycode 191, F11 a level above F12.
    ASSERT_EQ(server.run("xmodmap -e 'keycode 95 = NoSymbol' -e 'keycode 96 = NoSymbol' "
                         "-e 'keycode 191 = F12 F11'"),
              0);
    seen_.clear();
    const bool followed = wait_until([&] {
        if (server.run("xdotool key super+F12") != 0) return false;
        ui_->drain();
        return !seen_.empty();
    });
    ASSERT_TRUE(followed);
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(std::vector<std::string>(seen_.begin(), seen_.begin() + 2),
              (std::vector<std::string>{"+SUPER+F12", "-SUPER+F12"}));

    ASSERT_TRUE(layer_->unregister_chord("SUPER+F11"));
    seen_.clear();
    xdotool("key super+F12");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{"+SUPER+F12", "-SUPER+F12"}));
}

TEST_F(X11GlobalShortcutsTest, ALostConnectionEndsAHeldChordAndLaterCallsAnswerAtOnce) {
    ASSERT_TRUE(layer_->register_chord(kChord));
    xdotool("keydown super+shift+space");
    ASSERT_TRUE(wait_for_events(1));

    OtherClient other(display_);
    ASSERT_NE(other.get(), nullptr);
    ::testing::internal::CaptureStderr();
    XKillClient(other.get(), layer_->resource_id());
    XSync(other.get(), False);
    EXPECT_TRUE(wait_until([&] { return !layer_->connected(); }));
    xdotool("keyup super shift space");

    // The held chord ends with the connection, before the key is let go.
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{std::string("+") + kChord, std::string("-") + kChord}));
    EXPECT_FALSE(layer_->is_registered(kChord));
    for (int i = 0; i < 2; ++i) {
        auto later = layer_->register_chord("CTRL+SUPER+V");
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), Error(ErrorKind::unavailable,
                                       "the connection to the X server is lost; global shortcuts are off"));
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::string report =
        "lost the connection to the X server; global shortcuts are off until kelo restarts";
    const auto first = logged.find(report);
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(report, first + 1), std::string::npos) << logged;
}

TEST(GlobalShortcutsWithoutDisplay, EveryChordIsRefusedWithTheReason) {
    ::testing::internal::CaptureStderr();
    auto service = start_global_shortcuts(std::make_shared<QueuedUiDispatch>(), {":4093"});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(service, nullptr);
    const std::string why = "global shortcuts are unavailable: cannot open the X display \":4093\"";
    EXPECT_NE(logged.find("kelo_platform_x11::shortcuts] " + why), std::string::npos) << logged;
    for (const char* chord : {kChord, "CTRL+SUPER+V"}) {
        auto refused = service->register_chord(chord);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error(ErrorKind::unavailable, why));
        EXPECT_FALSE(service->is_registered(chord));
    }
}

}  // namespace
}  // namespace kelo::platform
