// Stand-ins for other applications on the test X server, written straight
// against Xlib so that they share no code with the layer under test:
//   TestEntry      a focused text entry that pastes the clipboard on Ctrl+V;
//   ScriptedOwner  a clipboard owner offering given targets, some of which it
//                  may never answer, and listing them well, badly or never;
//   XclipOwner     `xclip -quiet` serving a file as one target;
//   TestClipboardManager  keeps the UTF8_STRING text of an owner that asks it
//                  to (SAVE_TARGETS) and serves it from then on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

class TestEntry {
public:
    struct Options {
        // After reading a paste, take the clipboard and offer this text
        // (empty: leave the clipboard alone).
        std::string take_clipboard_with;
        // How long it takes to get there: the request still carries the
        // Ctrl+V event's time stamp, as a busy application's would.
        std::chrono::milliseconds take_clipboard_after{0};
    };
    TestEntry(const std::string& display, Options options);
    explicit TestEntry(const std::string& display) : TestEntry(display, Options{}) {}
    ~TestEntry();

    // Whether the window is mapped and holds the input focus.
    bool ready() const { return ready_; }
    // Everything pasted so far, and the number of Ctrl+V presses seen.
    std::string text() const;
    int pastes() const { return pastes_; }

private:
    void run(std::string display);
    Options options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<int> pastes_{0};
    mutable std::mutex mu_;
    std::string text_;
    std::thread thread_;
};

struct ScriptedTarget {
    std::string target;  // "UTF8_STRING", "image/png", ...
    std::string data;
    bool silent = false;  // never answers a request for it
};

// How a ScriptedOwner answers TARGETS: with its list as atoms (ATOM, 32
// bits), with that list typed INTEGER, with text that is no list at all, or
// not at all (an owner from before TARGETS).
enum class TargetsAnswer { atoms, integers, text, refused };

class ScriptedOwner {
public:
    // `steal_on`: when this target is asked for, a second window of ours
    // takes the clipboard before the answer goes out (an owner change in the
    // middle of a reader's work).
    ScriptedOwner(const std::string& display, std::vector<ScriptedTarget> targets, std::string steal_on = {},
                  TargetsAnswer targets_answer = TargetsAnswer::atoms);
    ~ScriptedOwner();

    // Whether it has taken the clipboard; whether it has lost it since.
    bool owning() const { return owning_; }
    bool lost() const { return lost_; }

private:
    void run(std::string display);
    std::vector<ScriptedTarget> targets_;
    std::string steal_on_;
    TargetsAnswer targets_answer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> owning_{false};
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

class XclipOwner {
public:
    // Serves `file` as target `type` until another client takes the clipboard.
    XclipOwner(const std::string& display, const std::string& type, const std::filesystem::path& file);
    ~XclipOwner();
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class TestClipboardManager {
public:
    explicit TestClipboardManager(const std::string& display);
    ~TestClipboardManager();
    bool running() const { return running_; }
    int saves() const { return saves_; }

private:
    void run(std::string display);
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> saves_{0};
    std::thread thread_;
};

}  // namespace kelo::testing
