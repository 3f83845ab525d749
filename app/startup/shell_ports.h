// The window shell seen through the ports the backend already speaks: the
// event sinks of app/events.h and app/dictation/window_ports.h and the pill's
// window host.
#pragma once

#include <memory>

#include "app/dictation/dictation.h"
#include "app/events.h"
#include "platform/window_shell.h"

namespace kelo {

// One object serves both event ports over the same shell. A broadcast reports nothing back, while
// an event sent to a single window returns the shell's result to the caller.
class ShellEvents final : public EventSink, public dictation::EventSink {
public:
    explicit ShellEvents(std::shared_ptr<platform::WindowShell> shell) : shell_(std::move(shell)) {}
    void emit_json_all(std::string_view name, std::string_view payload_json) override {
        shell_->emit_all(name, payload_json);
    }
    Result<void> emit(std::string_view window, std::string_view event, std::string payload) override {
        return shell_->emit(window, event, payload);
    }

private:
    std::shared_ptr<platform::WindowShell> shell_;
};

// Answers the pill's window questions by passing them to the shell, which it co-owns.
class ShellWindowHost final : public dictation::WindowHost {
public:
    explicit ShellWindowHost(std::shared_ptr<platform::WindowShell> shell) : shell_(std::move(shell)) {}
    bool exists(std::string_view window) override { return shell_->exists(window); }
    bool visible(std::string_view window) override { return shell_->visible(window); }
    std::optional<dictation::Monitor> monitor_under_pointer() override {
        return convert(shell_->monitor_under_pointer());
    }
    // The primary monitor, else the pill's own.
    std::optional<dictation::Monitor> fallback_monitor() override {
        // Both lookups can come back empty, so the caller must still handle having no monitor.
        if (auto m = convert(shell_->primary_monitor())) return m;
        return convert(shell_->window_monitor(dictation::kPillWindow));
    }
    // The port returns nothing, so a failed move is dropped here and the caller cannot notice it.
    void move(std::string_view window, int x, int y) override { (void)shell_->move(window, x, y); }
    Result<void> raise_without_focus(std::string_view window) override {
        return shell_->raise_without_focus(window);
    }
    void hide(std::string_view window) override { (void)shell_->hide(window); }

    // None stays none, which lets the fallback above try its next choice. Values are copied
    // unscaled: an area at x 1920, 1920 by 1080 with scale 2, keeps exactly those numbers.
    static std::optional<dictation::Monitor> convert(const std::optional<platform::MonitorArea>& m) {
        if (!m) return std::nullopt;
        return dictation::Monitor{m->x, m->y, m->width, m->height, m->scale};
    }

private:
    std::shared_ptr<platform::WindowShell> shell_;
};

}  // namespace kelo
