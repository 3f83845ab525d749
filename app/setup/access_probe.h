// Input access as paste delivery sees it. On X11: kelo may post key events
// when the display answers and offers XTEST. There is no prompt to show, so
// asking for access only checks again.
#pragma once

#include <memory>

#include "app/setup/accessibility.h"
#include "core/recorder/delivery.h"
#include "platform/paste_keystroke.h"

namespace kelo::setup {

class PostEventAccessProbe final : public access::AccessProbe {
public:
    explicit PostEventAccessProbe(std::shared_ptr<recorder::TextInjector> injector)
        : injector_(std::move(injector)) {}

    bool trusted() override { return !injector_->lacks_post_event_access(); }
    bool prompt_for_trust() override { return trusted(); }
    bool may_post_events() override { return trusted(); }
    void request_post_events() override {}

private:
    std::shared_ptr<recorder::TextInjector> injector_;
};

// Input access through a keystroke the desktop grants (its portal's
// keyboard, on a Wayland compositor without a virtual keyboard): asking
// opens the desktop's dialog and returns at once; the status follows the
// user's answer.
class GrantedKeystrokeProbe final : public access::AccessProbe {
public:
    GrantedKeystrokeProbe(std::shared_ptr<recorder::TextInjector> injector,
                          std::shared_ptr<platform::PasteKeystroke> keystroke)
        : injector_(std::move(injector)), keystroke_(std::move(keystroke)) {}

    bool trusted() override { return !injector_->lacks_post_event_access(); }
    bool prompt_for_trust() override {
        if (!trusted()) keystroke_->ask();
        return trusted();
    }
    bool may_post_events() override { return trusted(); }
    void request_post_events() override {}
    bool asking() override { return keystroke_->asking(); }

private:
    std::shared_ptr<recorder::TextInjector> injector_;
    std::shared_ptr<platform::PasteKeystroke> keystroke_;
};

}  // namespace kelo::setup
