// The window shell over GTK 3 and WebKitGTK (webkit2gtk-4.1) on X11: a
// GtkApplication (a second launch activates the first instance over the
// session bus), GTK windows holding a web view, the kelo:// scheme, the
// page bridge, GDK monitors and pointer, and a small pool for blocking tasks.
#pragma once

#include <memory>
#include <string>

#include "platform/message_dialogs.h"
#include "platform/window_shell.h"

namespace kelo::platform {

class GtkWindowShell final : public WindowShell {
public:
    // `application_id` names the instance on the session bus
    // ("com.fernwick.kelo"); `blocking_threads` workers run blocking tasks.
    explicit GtkWindowShell(std::string application_id, std::size_t blocking_threads = 4);
    ~GtkWindowShell() override;
    GtkWindowShell(const GtkWindowShell&) = delete;
    GtkWindowShell& operator=(const GtkWindowShell&) = delete;

    // Lets a WebDriver session (WebKitWebDriver) drive the main window's page:
    // automation is allowed on the web context and the session is handed the
    // main window's view. Before run; without it nothing changes.
    void allow_automation();
    // Whether the program's arguments hold "--automation-mode", the switch
    // WebKitWebDriver starts a browser with.
    static bool automation_requested(int argc, char** argv);

    bool post(Job job) override;
    void set_hooks(ShellHooks hooks) override;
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

    // The GTK form of an accelerator text ("CmdOrCtrl+NumpadAdd" ->
    // "<Control>KP_Add"); empty when it names no key.
    static std::string gtk_accelerator(std::string_view accelerator);

    // Asks the instance registered as `application_id` on the session bus
    // to show itself; false when there is no bus or no such instance.
    static bool activate_running_instance(const std::string& application_id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// GtkMessageDialog, shown without blocking: the request is posted to the
// main thread and the answer comes back through the callback there.
class GtkMessageDialogs final : public MessageDialogs {
public:
    explicit GtkMessageDialogs(std::shared_ptr<UiDispatch> ui) : ui_(std::move(ui)) {}
    void show(DialogRequest request, Answer on_answer = {}) override;

private:
    std::shared_ptr<UiDispatch> ui_;
};

}  // namespace kelo::platform
