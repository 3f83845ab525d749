// Delivery on a real X server (see support/x11_server.h): pasting into a
// focused entry, the user's clipboard served again afterwards, foreign writers
// respected, owners that stall or send too much skipped, focus and access.
#include "platform/linux/x11/x11_delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// After GoogleTest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <random>

#include "support/wait_until.h"
#include "support/x11_clients.h"
#include "support/x11_server.h"
#include "testing/test_paths.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
using kelo::testing::ScriptedOwner;
using kelo::testing::ScriptedTarget;
using kelo::testing::TargetsAnswer;
using kelo::testing::TestEntry;
using kelo::testing::wait_until;
using kelo::testing::X11TestServer;
using kelo::testing::XclipOwner;

// The accented letters fit Latin-1, but the check mark does not, so this one string tests UTF-8
// delivery and also forces a refusal when a client asks for the Latin-1 target STRING.
constexpr const char* kTranscript = "héllo wörld ✓";

// A fixed seed gives the same bytes on every run, so a failure can be repeated. The bytes may
// include zeros and newlines, which catches any step that treats clipboard data as C strings or
// lines.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& ch : out) ch = static_cast<char>(rng());
    return out;
}

// Gives each test an ownerless clipboard and a session of its own, on an X server shared with the
// other tests. Whatever a test changes on the server itself, such as focus or root window
// properties, outlives it and must be undone by hand.
class X11DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = X11TestServer::get();
        // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
        ASSERT_TRUE(server.ok()) << server.problem();
        display_ = server.display();
        // Cleared before the session exists, so the session never sees what an earlier test left
        // on the clipboard.
        clear_clipboard();
        session_ = std::make_shared<X11Session>(options());
    }

    // Called from SetUp rather than from a constructor, so a derived fixture's override takes
    // effect before the session is built.
    virtual X11Options options() { return {display_}; }

    // `xclip -o` for one target of the clipboard; none when xclip fails.
    std::optional<std::string> xclip_out(const std::string& target) {
        std::string out;
        // The timeout turns an owner that never answers into a non-zero exit and so into nullopt.
        // An empty string means something else: xclip succeeded and the target held no bytes.
        if (X11TestServer::get().run(
                "timeout 5 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null", &out) != 0)
            return std::nullopt;
        return out;
    }

    // Splits xclip's listing into one name per line: "TARGETS\nUTF8_STRING\n" gives two entries.
    // Blank lines are dropped, and a failed xclip gives an empty list.
    std::vector<std::string> xclip_targets() {
        std::vector<std::string> out;
        auto text = xclip_out("TARGETS");
        if (!text) return out;
        std::size_t start = 0;
        while (start < text->size()) {
            auto end = text->find('\n', start);
            // A last line without a newline still counts: its end becomes the text's size, and
            // start then moves one past it, which ends the loop.
            if (end == std::string::npos) end = text->size();
            if (end > start) out.push_back(text->substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Leaves the clipboard without an owner.
    void clear_clipboard() {
        Display* dpy = XOpenDisplay(display_.c_str());
        ASSERT_NE(dpy, nullptr);
        XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), None, CurrentTime);
        // Waits until the server has processed the ownership change, so whoever looks at the
        // clipboard next finds no owner.
        XSync(dpy, False);
        XCloseDisplay(dpy);
    }

    // The pid in the name keeps test processes that share the build directory apart. The stream is
    // a temporary, destroyed at the end of its statement, so the data is flushed and the file
    // closed before the path is handed to xclip.
    std::filesystem::path write_file(const std::string& name, const std::string& data) {
        const auto path =
            std::filesystem::path(KELO_BINARY_DIR) / ("x11-test-" + std::to_string(getpid()) + name);
        std::ofstream(path, std::ios::binary) << data;
        files_.push_back(path);
        return path;
    }

    void TearDown() override {
        // A path listed twice does no harm, because remove merely returns false for a file that is
        // already gone.
        for (const auto& f : files_) std::filesystem::remove(f);
    }

    std::string display_;
    std::shared_ptr<X11Session> session_;
    std::vector<std::filesystem::path> files_;
};

TEST_F(X11DeliveryTest, PastesIntoTheFocusedEntryAndServesAnEmptyClipboardAsEmptyAgain) {
    TestEntry entry(display_);
    // The entry has to be ready first, since the synthetic keystroke goes to whichever window has
    // the focus at that moment.
    ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
    X11PasteInjector injector(session_);
    ASSERT_FALSE(injector.lacks_post_event_access());
    EXPECT_FALSE(injector.secure_input_active());

    // These two readings bracket the call, so the keystroke's reported time can be checked without
    // assuming how long a paste takes.
    const auto before = std::chrono::steady_clock::now();
    auto pasted = injector.paste(kTranscript);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
    EXPECT_TRUE(wait_until([&] { return entry.text() == kTranscript; })) << entry.text();
    EXPECT_EQ(entry.pastes(), 1);
    // The keystroke's moment, inside the call that then held the clipboard.
    const auto sent = injector.keystroke_sent_at();
    ASSERT_TRUE(sent.has_value());
    EXPECT_GE(*sent, before);
    EXPECT_LE(*sent, after);
    EXPECT_EQ(xclip_out("UTF8_STRING"), std::nullopt) << "the clipboard was empty before the paste";
}

// The user's clipboard as other applications left it: one target set with
// xclip (a large one travels in INCR pieces both ways), or several targets of
// one owner.
TEST_F(X11DeliveryTest, TheUsersClipboardIsServedAgainWithEveryTarget) {
    // A PNG signature followed by noise; nothing here decodes the image. The larger one below is 3
    // MiB plus the 8 signature bytes, 3,145,736 bytes in all.
    const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(3000, 1);
    const std::string big_png = "\x89PNG\r\n\x1a\n" + random_bytes(3 << 20, 2);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> targets;
        // xclip is started with a single target, so the case with several targets at once needs
        // the scripted owner instead.
        bool with_xclip;
    };
    const Case cases[] = {
        {"xclip text", {{"UTF8_STRING", "the user's own words"}}, true},
        {"xclip image", {{"image/png", png}}, true},
        {"xclip large image", {{"image/png", big_png}}, true},
        {"text and image",
         {{"UTF8_STRING", "caption ✓"}, {"text/plain", "caption"}, {"image/png", png}},
         false},
    };
    TestEntry entry(display_);
    ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
    X11PasteInjector injector(session_);
    // One entry lives through all the cases and keeps what was pasted earlier, so the expectation
    // grows with it: after the second case it is the transcript twice over.
    std::string expected_text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<XclipOwner> xclip;
        std::unique_ptr<ScriptedOwner> owner;
        if (c.with_xclip) {
            xclip = std::make_unique<XclipOwner>(display_, c.targets[0].first,
                                                 write_file(c.name, c.targets[0].second));
            ASSERT_TRUE(xclip->started());
        } else {
            std::vector<ScriptedTarget> targets;
            for (const auto& [t, data] : c.targets) targets.push_back({t, data});
            owner = std::make_unique<ScriptedOwner>(display_, targets);
            ASSERT_TRUE(owner->owning());
        }
        // Proves the owner really serves its data before the paste, so a mismatch afterwards can
        // only come from the borrow and restore.
        ASSERT_EQ(xclip_out(c.targets[0].first), c.targets[0].second);

        auto pasted = injector.paste(kTranscript);
        ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
        expected_text += kTranscript;
        EXPECT_TRUE(wait_until([&] { return entry.text() == expected_text; }));

        const auto offered = xclip_targets();
        for (const auto& [target, data] : c.targets) {
            EXPECT_NE(std::find(offered.begin(), offered.end(), target), offered.end()) << target;
            const auto served = xclip_out(target);
            ASSERT_TRUE(served.has_value()) << target;
            // Size and content are checked apart, and the content as a plain bool, so a mismatch
            // does not print megabytes of binary data into the test log.
            EXPECT_EQ(served->size(), data.size()) << target;
            EXPECT_TRUE(*served == data) << target;
        }
        if (owner) {
            // The original owner has lost the selection, which shows that the reads above were
            // answered from the restored copy and not by that owner.
            EXPECT_TRUE(owner->lost());
        }
    }
}

// The entry writes the clipboard on reading the paste, stamped with the
// Ctrl+V event's time: at once, or only after the borrow would have ended (a
// busy application), when its write still comes after ours in the server's
// order and must not be undone by the restore.
TEST_F(X11DeliveryTest, AClipboardWrittenByAnotherClientDuringTheBorrowIsKept) {
    for (const auto delay : {0ms, 400ms}) {
        SCOPED_TRACE(delay.count());
        ScriptedOwner user(display_, {{"UTF8_STRING", "before"}});
        TestEntry entry(display_,
                        {.take_clipboard_with = "written by the entry", .take_clipboard_after = delay});
        ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
        X11PasteInjector injector(session_);

        auto pasted = injector.paste(kTranscript);
        ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
        EXPECT_EQ(entry.text(), kTranscript);
        // Sleeps 300 ms for the first delay and 700 ms for the second. Polling would not do: the
        // text could match for a moment and be overwritten by a restore that comes later.
        std::this_thread::sleep_for(delay + 300ms);  // past the borrow's end and the entry's write
        EXPECT_EQ(xclip_out("UTF8_STRING"), "written by the entry");
    }
}

TEST_F(X11DeliveryTest, AnOwnerChangeDuringTheSnapshotLeavesTheClipboardAndSendsNoKeys) {
    ScriptedOwner user(display_, {{"UTF8_STRING", "mine"}, {"image/png", "png"}}, "image/png");
    TestEntry entry(display_);
    ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
    X11PasteInjector injector(session_);

    auto pasted = injector.paste(kTranscript);
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error().display(),
              "text injection failed: pasteboard changed while snapshotting; left untouched");
    // No time is recorded because the paste gave up before any key was sent.
    EXPECT_EQ(injector.keystroke_sent_at(), std::nullopt);
    // Gives a stray Ctrl+V time to reach the entry; that something did not happen can only be
    // checked after waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(entry.pastes(), 0);
    X11Clipboard clipboard(session_);
    auto text = clipboard.read_text();
    ASSERT_TRUE(text.has_value());
    // What the clipboard holds after the owner change is left open. Only the transcript is ruled
    // out, and value_or covers a clipboard without text.
    EXPECT_NE(text->value_or(""), kTranscript);
}

class X11SmallLimitsTest : public X11DeliveryTest {
protected:
    X11Options options() override {
        X11Options o{display_};
        // 1 << 20 is 1,048,576 bytes. The tests below offer 1,048,577 bytes, one more than the
        // limit, so they fail if the bound is off by one.
        o.max_target_bytes = 1 << 20;
        return o;
    }
};

TEST_F(X11SmallLimitsTest, TargetsTooLargeOrNeverAnsweredAreSkippedAndTheRestIsKept) {
    // Two readable targets surround two unreadable ones: a target whose third field is true is
    // never answered, and the octet stream exceeds the limit by one byte. "text/html" comes last
    // to show that the snapshot carries on after a target it had to skip.
    ScriptedOwner user(display_, {{"UTF8_STRING", "keep me"},
                                  {"image/png", "never sent", true},
                                  {"application/octet-stream", random_bytes((1 << 20) + 1, 3)},
                                  {"text/html", "<b>keep me</b>"}});
    TestEntry entry(display_);
    ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
    X11PasteInjector injector(session_);

    auto pasted = injector.paste(kTranscript);
    ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
    EXPECT_TRUE(wait_until([&] { return entry.text() == kTranscript; }));
    EXPECT_EQ(xclip_out("UTF8_STRING"), "keep me");
    EXPECT_EQ(xclip_out("text/html"), "<b>keep me</b>");
    // Skipped targets must also vanish from the list, or other clients would be offered data that
    // nobody can deliver.
    const auto offered = xclip_targets();
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "image/png"), offered.end());
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "application/octet-stream"), offered.end());
}

TEST_F(X11SmallLimitsTest, AClipboardOfWhichNothingCanBeReadIsLeftToItsOwnerAndThePasteFails) {
    // Each owner holds data, and not one target of it can be read: served
    // again as an empty copy, the user's clipboard would be gone. Whether the
    // owner lists its targets, or answers TARGETS with no list (then only
    // text is asked for, which it refuses), changes nothing.
    struct Owner {
        const char* what;
        std::vector<ScriptedTarget> targets;
        // Cases that leave this out list their targets normally, so only their data is the
        // obstacle.
        TargetsAnswer listed = TargetsAnswer::atoms;
    };
    const Owner owners[] = {
        {"text never sent", {{"UTF8_STRING", "never sent", true}}},
        {"one too large, one never sent",
         {{"image/png", random_bytes((1 << 20) + 1, 5)}, {"text/html", "never sent", true}}},
        {"TARGETS answered with text", {{"image/png", "png"}}, TargetsAnswer::text},
        {"TARGETS refused", {{"image/png", "png"}}, TargetsAnswer::refused},
    };
    for (const Owner& o : owners) {
        SCOPED_TRACE(o.what);
        ScriptedOwner user(display_, o.targets, {}, o.listed);
        // Ownership must be in place before the paste. With no owner the clipboard counts as
        // empty, and an empty clipboard is one a paste may borrow, so the expected failure would
        // not occur.
        ASSERT_TRUE(wait_until([&] { return user.owning(); }));
        TestEntry entry(display_);
        ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
        X11PasteInjector injector(session_);

        auto pasted = injector.paste(kTranscript);
        ASSERT_FALSE(pasted.has_value());
        EXPECT_EQ(pasted.error().display(),
                  "text injection failed: could not read a pasteboard item while snapshotting the clipboard");
        // Leaves time for a late takeover or keystroke to show before both are checked for
        // absence.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(user.lost()) << "the clipboard was taken from its owner";
        EXPECT_EQ(entry.text(), "");
    }
}

TEST_F(X11DeliveryTest, AnOwnerWhoseTargetsAreNoAtomListIsServedAgainAsFarAsItCouldBeRead) {
    struct Owner {
        const char* what;
        TargetsAnswer listed;
        std::vector<std::string> kept;  // the targets served again
    };
    const Owner owners[] = {
        {"TARGETS answered with text: its text is asked for", TargetsAnswer::text, {"UTF8_STRING"}},
        {"TARGETS refused: its text is asked for", TargetsAnswer::refused, {"UTF8_STRING"}},
        {"TARGETS typed INTEGER: still a list of 32-bit atoms",
         TargetsAnswer::integers,
         {"UTF8_STRING", "image/png"}},
    };
    for (const Owner& o : owners) {
        SCOPED_TRACE(o.what);
        // The data is the same in every case; only the answer to TARGETS differs, so any
        // difference in what is kept comes from that answer.
        ScriptedOwner user(display_, {{"UTF8_STRING", "keep me"}, {"image/png", "png"}}, {}, o.listed);
        ASSERT_TRUE(wait_until([&] { return user.owning(); }));
        TestEntry entry(display_);
        ASSERT_TRUE(wait_until([&] { return entry.ready(); }));
        X11PasteInjector injector(session_);

        auto pasted = injector.paste(kTranscript);
        ASSERT_TRUE(pasted.has_value()) << pasted.error().display();
        EXPECT_TRUE(wait_until([&] { return entry.text() == kTranscript; })) << entry.text();
        EXPECT_EQ(xclip_out("UTF8_STRING"), "keep me");
        auto offered = xclip_targets();
        std::vector<std::string> data;
        // The offered list may also hold protocol targets such as TARGETS, so only the two data
        // targets are compared. They are collected in the order offered, which makes the
        // comparison below depend on order.
        for (const auto& t : offered)
            if (t == "UTF8_STRING" || t == "image/png") data.push_back(t);
        EXPECT_EQ(data, o.kept);
    }
}

TEST_F(X11DeliveryTest, WrittenTextIsReadBackAndServedToOtherClients) {
    X11Clipboard clipboard(session_);
    // Two layers of result: the outer one says whether the clipboard could be accessed, the inner
    // optional whether it holds text. An ownerless clipboard is a success with no text.
    auto empty = clipboard.read_text();
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_EQ(*empty, std::nullopt);

    ASSERT_TRUE(clipboard.write_text(kTranscript).has_value());
    // This read happens while our own session is the owner, so the session has to be able to
    // answer itself without blocking.
    auto back = clipboard.read_text();
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, kTranscript);
    EXPECT_EQ(xclip_out("UTF8_STRING"), kTranscript);

    // Ownership now moves to xclip, so the next read must ask the current owner and not return the
    // text written above.
    XclipOwner other(display_, "UTF8_STRING", write_file("other", "from xclip"));
    auto theirs = clipboard.read_text();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*theirs, "from xclip");
}

TEST_F(X11DeliveryTest, OnExitAClipboardManagerIsAskedToKeepWhatWeServe) {
    kelo::testing::TestClipboardManager manager(display_);
    ASSERT_TRUE(manager.running());
    // The X11Clipboard is a temporary that is gone after this statement; the text stays available
    // because the session serves it.
    ASSERT_TRUE(X11Clipboard(session_).write_text(kTranscript).has_value());
    session_.reset();  // the clipboard thread stops with its session
    // Checked without waiting, so the save has to be complete by the time the session's
    // destruction returns.
    EXPECT_EQ(manager.saves(), 1);
    // The session no longer exists, so the text must now come from the clipboard manager.
    EXPECT_EQ(xclip_out("UTF8_STRING"), kTranscript);
}

// An older client asks for several targets in one MULTIPLE request.
TEST_F(X11DeliveryTest, AMultipleRequestGetsEveryTargetWeOfferAndNoneForTheRest) {
    ASSERT_TRUE(X11Clipboard(session_).write_text(kTranscript).has_value());
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    // The window is never shown. It only gives the owner a place to write the answers as
    // properties.
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    // Each pair names a target and the property that shall receive it. Xlib takes format 32 data
    // as an array of long, even where long has 64 bits, hence the element type.
    long pairs[] = {static_cast<long>(atom("UTF8_STRING")), static_cast<long>(atom("TEST_ONE")),
                    static_cast<long>(atom("image/png")),   static_cast<long>(atom("TEST_TWO")),
                    static_cast<long>(atom("STRING")),      static_cast<long>(atom("TEST_THREE"))};
    XChangeProperty(dpy, win, atom("TEST_PAIRS"), atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs), 6);
    XConvertSelection(dpy, atom("CLIPBOARD"), atom("MULTIPLE"), atom("TEST_PAIRS"), win, CurrentTime);
    XEvent ev{};
    // The check does not block, so wait_until can apply its limit. No event mask is selected,
    // since SelectionNotify is sent straight to the requesting window.
    ASSERT_TRUE(wait_until([&] { return XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev); }, 5s));
    // A property of None here would mean that the whole MULTIPLE request was refused.
    EXPECT_EQ(ev.xselection.property, atom("TEST_PAIRS"));

    // Returns a property's raw bytes. Format 32 items come back as long, so six of them fill 48
    // bytes where long has 8; a format 8 item is one byte. A missing property has no items and
    // gives an empty vector.
    auto read = [&](Atom prop) -> std::vector<unsigned char> {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, win, prop, 0, 1 << 16, False, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        std::vector<unsigned char> out;
        if (data) out.assign(data, data + items * (format == 32 ? sizeof(long) : format / 8));
        if (data) XFree(data);
        return out;
    };
    const auto text = read(atom("TEST_ONE"));
    EXPECT_EQ(std::string(text.begin(), text.end()), kTranscript);
    const auto answered = read(atom("TEST_PAIRS"));
    // The size is asserted first, because the code below reads six long values straight out of
    // this buffer.
    ASSERT_EQ(answered.size(), 6 * sizeof(long));
    // Even indexes hold the targets and odd ones their properties. The owner reports a target it
    // cannot convert by replacing that property with None, so 1, 3 and 5 are the slots to check.
    const auto* got = reinterpret_cast<const long*>(answered.data());
    EXPECT_EQ(got[1], static_cast<long>(atom("TEST_ONE")));
    EXPECT_EQ(got[3], static_cast<long>(None)) << "image/png is not offered";
    EXPECT_EQ(got[5], static_cast<long>(None)) << "the transcript does not fit Latin-1";
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

TEST_F(X11DeliveryTest, AClipboardWithoutTextReadsAsNone) {
    // The owner answers properly but has no text to give, which counts as success with nullopt;
    // compare the silent owner in the next test.
    ScriptedOwner user(display_, {{"image/png", "png"}});
    X11Clipboard clipboard(session_);
    auto text = clipboard.read_text();
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, std::nullopt);
}

TEST_F(X11DeliveryTest, AnOwnerThatNeverAnswersIsAnErrorNotAWait) {
    // The target is listed but its data never arrives. This must not be mistaken for a clipboard
    // without text, so the read fails with an error once its time limit is over.
    ScriptedOwner user(display_, {{"UTF8_STRING", "", true}});
    X11Clipboard clipboard(session_);
    auto text = clipboard.read_text();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), CoreError::Kind::Clipboard);
    EXPECT_EQ(
        text.error().display(),
        "clipboard access failed: read clipboard text: the clipboard owner did not answer within 250 ms");
}

// A window that the test marks with a pid, and as the window manager's
// active window when asked.
class X11FocusTest : public X11DeliveryTest {
protected:
    // The base SetUp runs first because it sets display_. The connection opened here is separate
    // from the session's, so the test acts as another client and as the window manager.
    void SetUp() override {
        X11DeliveryTest::SetUp();
        dpy_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(dpy_, nullptr);
        active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    }
    // The root window property and the input focus belong to the shared server and would outlast
    // this connection, so both are reset before it closes. Closing it destroys the windows the
    // test made.
    void TearDown() override {
        XDeleteProperty(dpy_, DefaultRootWindow(dpy_), active_);
        XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XCloseDisplay(dpy_);
        X11DeliveryTest::TearDown();
    }
    // Creates and maps a window; without a pid the property is left off entirely. Mapping matters
    // because the server rejects giving the focus to a window that is not viewable.
    Window window(Window parent, std::optional<long> pid) {
        Window w = XCreateSimpleWindow(dpy_, parent, 0, 0, 10, 10, 0, 0, 0);
        if (pid)
            XChangeProperty(dpy_, w, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&*pid), 1);
        XMapWindow(dpy_, w);
        // The probe looks through another connection, so the server must have processed these
        // requests before the test asks it anything.
        XSync(dpy_, False);
        return w;
    }
    void set_active(Window w) {
        long value = static_cast<long>(w);
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), active_, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
        XSync(dpy_, False);
    }
    Display* dpy_ = nullptr;
    Atom active_ = None, pid_atom_ = None;
};

TEST_F(X11FocusTest, OurWindowIsInFrontWhenTheActiveOrFocusedWindowCarriesOurPid) {
    X11FocusProbe probe(session_);
    const Window ours = window(DefaultRootWindow(dpy_), getpid());
    // Any value other than our own pid will do; no process with that pid needs to exist.
    const Window theirs = window(DefaultRootWindow(dpy_), getpid() + 1);

    set_active(ours);
    EXPECT_TRUE(probe.own_app_frontmost());
    set_active(theirs);
    EXPECT_FALSE(probe.own_app_frontmost());

    // Without a window manager: the focus, which may rest on a child.
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), active_);
    // The child carries no pid itself, so the probe can recognise it only by going up to its
    // parent, which does.
    const Window child = window(ours, std::nullopt);
    XSetInputFocus(dpy_, child, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    EXPECT_TRUE(probe.own_app_frontmost());
    XSetInputFocus(dpy_, theirs, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    EXPECT_FALSE(probe.own_app_frontmost());
}

TEST(X11WithoutDisplayTest, EveryPortSaysThereIsNoDisplayAndNothingBlocks) {
    auto session = std::make_shared<X11Session>(X11Options{":987"});
    X11PasteInjector injector(session);
    EXPECT_TRUE(injector.lacks_post_event_access());
    EXPECT_FALSE(injector.secure_input_active());
    auto pasted = injector.paste(kTranscript);
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(
        pasted.error().display(),
        "text injection failed: synthetic key events are not available — the X display does not offer the "
        "XTEST extension");
    X11FocusProbe probe(session);
    // Without a display nothing can be known about the front window, and the answer is then a
    // plain false rather than an error.
    EXPECT_FALSE(probe.own_app_frontmost());
    X11Clipboard clipboard(session);
    auto read = clipboard.read_text();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(),
              "clipboard access failed: open system pasteboard: cannot open the X display \":987\"");
    auto written = clipboard.write_text("x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), CoreError::Kind::Clipboard);
}

// An X server of one test's own (Xvfb), to be stopped while kelo is connected.
class PrivateXServer {
public:
    // Starts the server and waits for it to announce its display. On any failure display() stays
    // empty, which the test checks before going on.
    PrivateXServer() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // Both pipe ends were made close-on-exec. Clearing the flag on the write end alone lets
        // Xvfb inherit that end and nothing else of the pipe.
        fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
        const std::string fd = std::to_string(fds[1]);
        // With -displayfd the server picks a free display number itself and reports it, so it
        // cannot collide with the shared test server.
        const char* argv[] = {"Xvfb",      "-displayfd", fd.c_str(), "-screen",    "0",      "640x480x24",
                              "-nolisten", "tcp",        "-noreset", "+extension", "XFIXES", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end. Otherwise, if Xvfb died early, the pipe
        // would never reach end of file and the loop below would sit out its full timeout.
        close(fds[1]);
        std::string number;
        // Reads one byte at a time up to the newline, so "99\n" becomes display ":99". Each byte
        // may take up to 20 seconds; a timeout, an error or end of file ends the loop, and a
        // failed spawn skips it.
        for (char c; pid_ > 0;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 20000) != 1 || read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() { stop(); }

    const std::string& display() const { return display_; }
    void stop() {
        // Makes a second call, such as the destructor's after an explicit stop, do nothing. It
        // also keeps -1 away from kill, where it would address every process we may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, so the server has really exited by the time stop returns and the next
        // call is certain to meet a dead connection.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(X11LostServerTest, CallsFailClearlyTheLossIsReportedOnceAndTheProgramGoesOn) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const std::string gone = "cannot open the X display \"" + server.display() + "\"";
    {
        auto session = std::make_shared<X11Session>(X11Options{server.display()});
        X11Clipboard clipboard(session);
        X11PasteInjector injector(session);
        // A working write and read first make sure the session is connected, so what follows tests
        // a lost connection and not one that never opened.
        ASSERT_TRUE(clipboard.write_text("kept"));
        auto kept = clipboard.read_text();
        ASSERT_TRUE(kept.has_value()) << kept.error().display();
        ASSERT_EQ(*kept, std::optional<std::string>("kept"));

        ::testing::internal::CaptureStderr();
        server.stop();
        // The call that meets the loss says so; later ones cannot open the display.
        auto lost = clipboard.read_text();
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error().display(),
                  "clipboard access failed: read clipboard text: the connection to the X server was lost");
        // Repeated calls show that the failure stays the same and, with the check at the end, that
        // they do not add further reports of the loss.
        for (int i = 0; i < 2; ++i) {
            auto read = clipboard.read_text();
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().display(), "clipboard access failed: open system pasteboard: " + gone);
            auto written = clipboard.write_text("after");
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().display(), "clipboard access failed: open system pasteboard: " + gone);
            EXPECT_FALSE(injector.paste(kTranscript).has_value());
        }
    }  // the session ends here, and with it its clipboard thread
    // Collected only after the session has ended, so anything its clipboard thread logs while
    // stopping is counted too.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::string report = "lost the connection to the X server; kelo stops serving its clipboard";
    const auto first = logged.find(report);
    ASSERT_NE(first, std::string::npos) << logged;
    // A second search starting just past the first match must find nothing, which proves that the
    // report was logged exactly once.
    EXPECT_EQ(logged.find(report, first + 1), std::string::npos) << logged;
}

}  // namespace
}  // namespace kelo::platform
