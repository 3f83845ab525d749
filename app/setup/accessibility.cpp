// The access flags and their settling.
#include "app/setup/accessibility.h"

#include <cstdlib>

namespace kelo::access {

std::atomic<bool>& grant_pending() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& post_event_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

Result<void> AccessProbe::open_settings() {
    return fail(ErrorKind::unsupported, std::string(kNoAccessSettings));
}

bool DesktopAccessProbe::trusted() {
    // Access is judged from the environment alone: an unset or empty DISPLAY means none, and no
    // connection to the display is tried here.
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

std::string_view accessibility_state(AccessProbe& probe) {
    if (probe.asking()) return "asking";
    // The cheap load keeps trusted() from being called while no grant is awaited. The exchange
    // comes last, so the flag is cleared only after trust was seen, and of several concurrent
    // callers one gets true.
    if (grant_pending().load(std::memory_order_acquire) && probe.trusted() &&
        grant_pending().exchange(false, std::memory_order_acq_rel)) {
        // Only the caller that saw the grant arrive asks for key events.
        const bool ask = post_event_requested().load(std::memory_order_acquire) ? !probe.trusted()
                                                                                : !probe.may_post_events();
        if (ask) {
            post_event_requested().store(true, std::memory_order_release);
            probe.request_post_events();
        }
    }
    // Once key events were requested, losing trust answers "denied" whatever may_post_events()
    // says.
    if (post_event_requested().load(std::memory_order_acquire) && !probe.trusted()) return "denied";
    return probe.may_post_events() ? "granted" : "denied";
}

}  // namespace kelo::access
