/*
 * Plays a window shell in memory, with a test driving each step. run() installs the menu, creates
 * the windows, runs the setup hook and returns without looping; jobs given to post() and
 * run_blocking() wait in two queues until drain_posted() and run_blocking_tasks() run them on the
 * caller's thread. Window operations change a stored record and add a line to the call log, while
 * the fire_ methods call the hooks as the desktop would. Hooks, jobs and dialog answers run with
 * the mutex released, so they can call back in.
 */
#include "platform/fake/fake_window_shell.h"

#include <fmt/format.h>

#include <cstdio>

namespace kelo::platform {

// Does not lock: the caller must already hold mu_, which keeps the log line in step with the
// change it describes.
void FakeWindowShell::note(std::string call) {
    calls_.push_back(std::move(call));
}

bool FakeWindowShell::post(Job job) {
    std::lock_guard lock(mu_);
    // Only new jobs are refused after quit(); those already queued stay and are still run by
    // drain_posted().
    if (quit_) return false;
    posted_.push_back(std::move(job));
    return true;
}

void FakeWindowShell::set_hooks(ShellHooks hooks) {
    std::lock_guard lock(mu_);
    hooks_ = std::move(hooks);
    note("set hooks");
}

int FakeWindowShell::run(std::vector<WindowDefinition> windows) {
    {
        std::lock_guard lock(mu_);
        note("run");
    }
    ShellHooks hooks;
    {
        std::lock_guard lock(mu_);
        // Works on a copy, so the hooks can run unlocked and a set_hooks() made by one of them
        // does not affect this run.
        hooks = hooks_;
    }
    // As the real loop: the menu, then the windows, then the hook.
    if (hooks.build_menu) {
        auto menu = hooks.build_menu(default_menu());
        std::lock_guard lock(mu_);
        if (menu) {
            menu_ = std::move(*menu);
            note("set menu");
        } else {
            // A menu that cannot be built is only logged; the windows and the setup hook still
            // follow, and installed_menu() is left as it was.
            note("menu failed: " + menu.error().message());
        }
    }
    // The result is dropped, so a window that fails to be created stops neither the remaining
    // windows nor setup.
    for (const auto& w : windows) (void)create_window(w);
    if (hooks.setup) {
        {
            std::lock_guard lock(mu_);
            // Counted before the hook runs, so a failing setup is included.
            ++setup_runs_;
        }
        if (auto done = hooks.setup(); !done) {
            std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message().c_str());
            return 1;
        }
    }
    return 0;
}

void FakeWindowShell::quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
    note("quit");
}

// Accepts jobs even after quit(), unlike post().
bool FakeWindowShell::run_blocking(Job job) {
    std::lock_guard lock(mu_);
    blocking_.push_back(std::move(job));
    return true;
}

Result<void> FakeWindowShell::create_window(const WindowDefinition& definition) {
    std::lock_guard lock(mu_);
    // A scripted error wins over the duplicate check and is not used up, so each later attempt
    // with this label fails too. Failed attempts leave no line in the call log.
    if (auto it = create_errors_.find(definition.label); it != create_errors_.end())
        return std::unexpected(it->second);
    if (windows_.contains(definition.label))
        return fail(ErrorKind::already_exists, "a window labelled `" + definition.label + "` already exists");
    Window w;
    w.definition = definition;
    w.visible = definition.visible;
    windows_.emplace(definition.label, std::move(w));
    note("create " + definition.label);
    return {};
}

// Shared path of the per-window operations. An unknown label gives not_found, with nothing changed
// or logged. The change runs while mu_ is held, so it must touch only the window it is given and
// not call other shell methods.
Result<void> FakeWindowShell::with_window(std::string_view label, std::string call,
                                          const std::function<void(Window&)>& change) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return fail(ErrorKind::not_found, "no window labelled `" + std::string(label) + "`");
    change(it->second);
    note(std::move(call));
    return {};
}

bool FakeWindowShell::exists(std::string_view label) {
    std::lock_guard lock(mu_);
    return windows_.contains(label);
}

bool FakeWindowShell::visible(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

Result<void> FakeWindowShell::show(std::string_view label) {
    return with_window(label, "show " + std::string(label), [](Window& w) { w.visible = true; });
}
Result<void> FakeWindowShell::hide(std::string_view label) {
    return with_window(label, "hide " + std::string(label), [](Window& w) {
        w.visible = false;
        // A hidden window also loses focus, so showing it again does not bring the focus back.
        w.focused = false;
    });
}
Result<void> FakeWindowShell::unminimize(std::string_view label) {
    return with_window(label, "unminimize " + std::string(label), [](Window& w) { w.minimized = false; });
}
Result<void> FakeWindowShell::focus(std::string_view label) {
    return with_window(label, "focus " + std::string(label), [](Window& w) { w.focused = true; });
}
Result<void> FakeWindowShell::raise_without_focus(std::string_view label) {
    // Makes the window visible but leaves its focus flag alone; the log says "raise", which tells
    // it apart from show().
    return with_window(label, "raise " + std::string(label), [](Window& w) { w.visible = true; });
}
Result<void> FakeWindowShell::move(std::string_view label, int x, int y) {
    // The arguments become part of the log line: moving "main" to 10, 20 is logged as "move main
    // 10 20".
    return with_window(label, fmt::format("move {} {} {}", label, x, y), [&](Window& w) {
        w.position = std::pair{x, y};
    });
}
Result<void> FakeWindowShell::begin_move_drag(std::string_view label) {
    // Changes no state; the log line is the only trace of the drag.
    return with_window(label, "drag " + std::string(label), [](Window&) {});
}
Result<void> FakeWindowShell::set_zoom(std::string_view label, double factor) {
    {
        std::lock_guard lock(mu_);
        // Checked before the label, so a scripted error is returned even for an unknown window.
        // The lock ends with this block because with_window() takes it again.
        if (zoom_error_) return std::unexpected(*zoom_error_);
    }
    return with_window(label, fmt::format("zoom {} {}", label, factor), [&](Window& w) { w.zoom = factor; });
}
Result<void> FakeWindowShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    return with_window(label, fmt::format("ignore cursor {} {}", label, ignore),
                       [&](Window& w) { w.ignores_cursor = ignore; });
}
Result<void> FakeWindowShell::make_floating_panel(std::string_view label) {
    {
        std::lock_guard lock(mu_);
        if (panel_error_) return std::unexpected(*panel_error_);
    }
    return with_window(label, "panel " + std::string(label), [](Window& w) { w.panel = true; });
}
Result<void> FakeWindowShell::set_activation_policy(bool regular) {
    std::lock_guard lock(mu_);
    if (policy_error_) return std::unexpected(*policy_error_);
    // Holds no value until the first successful call, so a test can tell "never set" from either
    // policy.
    regular_ = regular;
    note(regular ? "policy regular" : "policy accessory");
    return {};
}

std::optional<MonitorArea> FakeWindowShell::monitor_under_pointer() {
    std::lock_guard lock(mu_);
    return pointer_monitor_;
}
std::optional<MonitorArea> FakeWindowShell::primary_monitor() {
    std::lock_guard lock(mu_);
    return primary_monitor_;
}
// The label is ignored: all windows share the one monitor set by set_monitors().
std::optional<MonitorArea> FakeWindowShell::window_monitor(std::string_view) {
    std::lock_guard lock(mu_);
    return window_monitor_;
}

Menu FakeWindowShell::default_menu() {
    return {MenuEntry::submenu("kelo", {MenuEntry::item("quit", "Quit", "CmdOrCtrl+Q")}),
            MenuEntry::submenu("Edit", {MenuEntry::item("copy", "Copy", "CmdOrCtrl+C")}),
            MenuEntry::submenu("View", {MenuEntry::item("fullscreen", "Toggle Full Screen", "F11")})};
}

Result<void> FakeWindowShell::emit(std::string_view label, std::string_view event,
                                   std::string_view payload_json) {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label))
        return fail(ErrorKind::not_found, "no window labelled `" + std::string(label) + "`");
    events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
    return {};
}

void FakeWindowShell::emit_all(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mu_);
    // Recorded once under "*" rather than once per window, and also when there are no windows at
    // all.
    events_.push_back({"*", std::string(event), std::string(payload_json)});
}

// Runs jobs in the order they were posted until the queue is empty. Each is taken out under the
// lock and run without it, so a job may post another, which runs in the same call and is counted:
// one job that posts one more returns 2. A job that keeps posting itself would never let this
// return.
std::size_t FakeWindowShell::drain_posted() {
    std::size_t ran = 0;
    while (true) {
        Job job;
        {
            std::lock_guard lock(mu_);
            if (posted_.empty()) return ran;
            job = std::move(posted_.front());
            posted_.pop_front();
        }
        job();
        ++ran;
    }
}

// Same scheme as drain_posted() on the other queue, so a test decides when background work happens
// relative to posted jobs.
std::size_t FakeWindowShell::run_blocking_tasks() {
    std::size_t ran = 0;
    while (true) {
        Job job;
        {
            std::lock_guard lock(mu_);
            if (blocking_.empty()) return ran;
            job = std::move(blocking_.front());
            blocking_.pop_front();
        }
        job();
        ++ran;
    }
}

bool FakeWindowShell::fire_window_event(std::string_view label, WindowEvent event) {
    decltype(hooks_.on_window_event) hook;
    {
        std::lock_guard lock(mu_);
        hook = hooks_.on_window_event;
    }
    // With no hook set this is false, so a close request goes on to destroy the window. A hook
    // that returns true keeps it, for example after hiding it instead.
    const bool kept = hook && hook(label, event);
    // Without the hook keeping it, a close destroys the window.
    if (!kept && event == WindowEvent::close_requested) {
        std::lock_guard lock(mu_);
        windows_.erase(std::string(label));
        note("destroy " + std::string(label));
    }
    return kept;
}

void FakeWindowShell::fire_run_event(RunEvent event) {
    decltype(hooks_.on_run_event) hook;
    {
        std::lock_guard lock(mu_);
        hook = hooks_.on_run_event;
    }
    if (hook) hook(event);
}

void FakeWindowShell::fire_menu(std::string_view id) {
    decltype(hooks_.on_menu_event) hook;
    {
        std::lock_guard lock(mu_);
        hook = hooks_.on_menu_event;
    }
    if (hook) hook(id);
}

void FakeWindowShell::fire_command(std::string window, std::string command, std::string args_json,
                                   CommandReply reply) {
    CommandInvoker hook;
    {
        std::lock_guard lock(mu_);
        hook = hooks_.invoke;
    }
    // The reply goes to exactly one place: moved into the hook, which then has to answer, or
    // answered here at once with an error so that the sender is not left waiting.
    if (hook)
        hook(std::move(window), std::move(command), std::move(args_json), std::move(reply));
    else
        reply(fail(ErrorKind::unavailable, "no command dispatcher"));
}

std::optional<FakeWindowShell::Window> FakeWindowShell::window(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}
std::vector<std::string> FakeWindowShell::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}
std::vector<FakeWindowShell::Event> FakeWindowShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}
std::optional<Menu> FakeWindowShell::installed_menu() const {
    std::lock_guard lock(mu_);
    return menu_;
}
std::optional<bool> FakeWindowShell::activation_regular() const {
    std::lock_guard lock(mu_);
    return regular_;
}
bool FakeWindowShell::quit_requested() const {
    std::lock_guard lock(mu_);
    return quit_;
}
int FakeWindowShell::setup_runs() const {
    std::lock_guard lock(mu_);
    return setup_runs_;
}

// Replaces all three at once; an argument without a value makes the matching query answer with
// none.
void FakeWindowShell::set_monitors(std::optional<MonitorArea> under_pointer,
                                   std::optional<MonitorArea> primary, std::optional<MonitorArea> of_window) {
    std::lock_guard lock(mu_);
    pointer_monitor_ = under_pointer;
    primary_monitor_ = primary;
    window_monitor_ = of_window;
}
void FakeWindowShell::fail_create(std::string label, Error error) {
    std::lock_guard lock(mu_);
    // A second error for the same label replaces the first.
    create_errors_.insert_or_assign(std::move(label), std::move(error));
}
void FakeWindowShell::fail_panel(Error error) {
    std::lock_guard lock(mu_);
    panel_error_ = std::move(error);
}
void FakeWindowShell::fail_zoom(Error error) {
    std::lock_guard lock(mu_);
    zoom_error_ = std::move(error);
}
void FakeWindowShell::fail_policy(Error error) {
    std::lock_guard lock(mu_);
    policy_error_ = std::move(error);
}

void FakeMessageDialogs::show(DialogRequest request, Answer on_answer) {
    std::lock_guard lock(mu_);
    shown_.push_back(std::move(request));
    // Kept apart from shown_, which remains a full history, while this queue holds only the
    // dialogs still unanswered.
    waiting_.push_back(std::move(on_answer));
}

std::vector<DialogRequest> FakeMessageDialogs::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

// Answers the oldest waiting dialog: after showing A and then B, the first call goes to A and the
// second to B. False means none was waiting.
bool FakeMessageDialogs::answer(DialogButton button) {
    Answer answer;
    {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) return false;
        answer = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // Runs unlocked, so the callback may show the next dialog. A dialog shown without a callback
    // still counts as answered.
    if (answer) answer(button);
    return true;
}

}  // namespace kelo::platform
