// Moving the global shortcuts from the installed chords to those of newly
// saved settings, on the main thread, with the old chords restored when the
// system refuses a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/hotkeys/bindings.h"
#include "core/settings/settings.h"
#include "core/util/channel.h"
#include "core/util/result.h"
#include "core/util/ui_dispatch.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

// What a settings document asks of the shortcuts, compared to tell whether a
// save changes any chord. Profile names, models and the rest do not count.
struct BindingPlan {
    std::string toggle;
    std::string push_to_talk;
    std::optional<std::string> toggle_stash;  // the accelerator when its stash resolution is bound
    std::optional<std::string> push_to_talk_stash;
    std::vector<std::pair<std::string, std::string>> profile_hotkeys;  // (profile id, hotkey text)
    bool operator==(const BindingPlan&) const = default;
};

BindingPlan binding_plan(const Settings& settings);

// Whether a rebind job may still act: a waiter that gives up (its time
// limit passed) withdraws the request, and a job that starts claims it; only
// one of the two wins, so a job never rebinds behind a failed save.
class RebindTicket {
public:
    bool claim() { return exchange(kRunning); }
    bool withdraw() { return exchange(kWithdrawn); }

private:
    static constexpr int kWaiting = 0, kRunning = 1, kWithdrawn = 2;
    bool exchange(int to) {
        int expected = kWaiting;
        return state_.compare_exchange_strong(expected, to);
    }
    std::atomic<int> state_{kWaiting};
};

// The data a rebind job owns.
struct RebindRequest {
    std::shared_ptr<platform::GlobalShortcuts> service;
    OneShot<Result<void>>::Sender reply;
    ChordSet old_set;
    ChordSet new_set;
    std::shared_ptr<RebindTicket> ticket = std::make_shared<RebindTicket>();
};

// Main thread: unregisters the old chords and registers the new ones, in
// ChordSet::chords order. At the first refusal it unregisters the new chords
// it registered, registers the old ones again and answers "the system would
// not register this shortcut (<e>) — another app may already use it", or
// without its last clause when kelo itself holds the keys (already_exists).
Result<void> rebind_chords(platform::GlobalShortcuts& service, const ChordSet& old_set,
                           const ChordSet& new_set);

// Main thread, once: rebind_chords with the request's service, the answer
// sent as the reply. Never touches HotkeyState.
void rebind_job(RebindRequest request);

inline constexpr std::chrono::seconds kRebindLimit{10};

// What moving the shortcuts reaches: the installed set, the main thread and
// the shortcut service. Null members are parts not installed yet.
struct RebindParts {
    std::shared_ptr<HotkeyState> hotkeys;
    std::shared_ptr<UiDispatch> ui;
    std::shared_ptr<platform::GlobalShortcuts> service;
};

// The shortcut step of saving settings, before anything else is applied:
// nothing when the plans of `current` and `next` are equal; else resolves
// `next` strictly, runs rebind_job on the main thread through `parts.ui` and,
// on success, stores the new set in `parts.hotkeys` and logs it. The reply is
// awaited at most `limit`: the saving command may itself run on the main
// thread, where a job posted there cannot run while it waits. The job then
// never runs and the save fails with "the hotkey manager did not respond".
Result<void> rebind_for_save(const RebindParts& parts, const Settings& current, const Settings& next,
                             std::chrono::milliseconds limit = kRebindLimit);

}  // namespace kelo::shortcuts
