// Input access on X11 as paste delivery sees it: kelo may post key events
// when the display answers and offers XTEST. There is no prompt to show, so
// asking for access only checks again.
#pragma once

#include <memory>

#include "app/commands/accessibility.h"
#include "core/recorder/delivery.h"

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

}  // namespace kelo::setup
