// An in-memory window shell and dialog service: keeps the windows it is
// asked to create with their state, records every call, event, posted job,
// blocking task and dialog, and runs the set-up hook without a display.
// Jobs and tasks wait until a test runs them.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_dialogs.h"
#include "platform/window_shell.h"

namespace kelo::platform {

class FakeWindowShell final : public WindowShell {
public:
    struct Window {
        WindowDefinition definition;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::optional<std::pair<int, int>> position;
        double zoom = 1.0;
        bool ignores_cursor = false;
        bool panel = false;
    };
    struct Event {
        std::string window;  // "*" for every window
        std::string name;
        std::string payload;
        bool operator==(const Event&) const = default;
    };

    bool post(Job job) override;
    void set_hooks(ShellHooks hooks) override;
    // Creates the windows, builds the menu and runs the set-up hook; 1 when
    // the hook fails, else 0. Never blocks.
    int run(std::vector<WindowDefinition> windows) override;
    void quit() override;
    bool run_blocking(Job job) override;

    Result<void> create_window(const WindowDefinition& definition) override;
    bool exists(std::string_view label) override;
    bool visible(std::string_view label) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> raise_without_focus(std::string_view label) override;
    Result<void> move(std::string_view label, int x, int y) override;
    Result<void> begin_move_drag(std::string_view label) override;
    Result<void> set_zoom(std::string_view label, double factor) override;
    Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    Result<void> make_floating_panel(std::string_view label) override;
    Result<void> set_activation_policy(bool regular) override;
    std::optional<MonitorArea> monitor_under_pointer() override;
    std::optional<MonitorArea> primary_monitor() override;
    std::optional<MonitorArea> window_monitor(std::string_view label) override;
    Menu default_menu() override;
    Result<void> emit(std::string_view label, std::string_view event, std::string_view payload_json) override;
    void emit_all(std::string_view event, std::string_view payload_json) override;

    // ---- for tests
    // Runs posted jobs (and those they post) in order; returns how many ran.
    std::size_t drain_posted();
    std::size_t run_blocking_tasks();
    // As the loop would: the hook's answer to a window event, a run event,
    // a menu click, a page's command.
    bool fire_window_event(std::string_view label, WindowEvent event);
    void fire_run_event(RunEvent event);
    void fire_menu(std::string_view id);
    void fire_command(std::string window, std::string command, std::string args_json, CommandReply reply);

    std::optional<Window> window(std::string_view label) const;
    std::vector<std::string> calls() const;  // "show main", "move pill 1328 1754", ...
    std::vector<Event> events() const;
    std::optional<Menu> installed_menu() const;
    std::optional<bool> activation_regular() const;
    bool quit_requested() const;
    // 0: the hook never ran, else its run count (it must be 1).
    int setup_runs() const;

    // Set by tests; guarded like the rest.
    void set_monitors(std::optional<MonitorArea> under_pointer, std::optional<MonitorArea> primary,
                      std::optional<MonitorArea> of_window = std::nullopt);
    void fail_create(std::string label, Error error);
    void fail_panel(Error error);
    void fail_zoom(Error error);
    void fail_policy(Error error);

private:
    void note(std::string call);
    Result<void> with_window(std::string_view label, std::string call,
                             const std::function<void(Window&)>& change);

    mutable std::mutex mu_;
    ShellHooks hooks_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> calls_;
    std::vector<Event> events_;
    std::deque<Job> posted_;
    std::deque<Job> blocking_;
    std::optional<Menu> menu_;
    std::optional<bool> regular_;
    bool quit_ = false;
    int setup_runs_ = 0;
    std::optional<MonitorArea> pointer_monitor_, primary_monitor_, window_monitor_;
    std::map<std::string, Error, std::less<>> create_errors_;
    std::optional<Error> panel_error_, zoom_error_, policy_error_;
};

// Records each request; a test answers the oldest waiting one.
class FakeMessageDialogs final : public MessageDialogs {
public:
    void show(DialogRequest request, Answer on_answer = {}) override;
    std::vector<DialogRequest> shown() const;
    // Answers the oldest unanswered dialog; false when none waits.
    bool answer(DialogButton button);

private:
    mutable std::mutex mu_;
    std::vector<DialogRequest> shown_;
    std::deque<Answer> waiting_;
};

}  // namespace kelo::platform
