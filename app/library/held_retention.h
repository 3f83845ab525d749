// Retention held back because the clock disagrees with the library: the user
// is told once per held set, sees in the library settings exactly what would
// go, and either lets it go (confirm_held_retention) or keeps all of it
// (keep_held_retention). A kept set is remembered in the library, so no later
// pass removes it and nobody is asked about it again until a retention plan
// is confirmed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/library/vault_slot.h"
#include "core/util/error.h"
#include "core/util/ui_dispatch.h"
#include "platform/message_dialogs.h"

namespace kelo::library {

// held_retention: null, or {"preview": {plan_id, items, transcripts,
// audio}, "held": n, "days": the clock's move in days, one decimal}. The
// preview is planned anew, so it is what a confirmation removes now.
Result<std::string> held_retention(VaultSlot& slot);

// confirm_held_retention: removes the plan when its id is still `plan_id`:
// {"kind": "applied"}; otherwise {"kind": "changed", "preview"}.
Result<std::string> confirm_held_retention(VaultSlot& slot, const std::string& plan_id);

// keep_held_retention: keeps every item of the plan when its id is still
// `plan_id`: {"kind": "kept"}; otherwise {"kind": "changed", "preview"}.
Result<std::string> keep_held_retention(VaultSlot& slot, const std::string& plan_id);

// The dialog that tells the user of a held set: "Review" opens the library
// settings, where the preview is.
platform::DialogRequest held_retention_request(const HeldRetention& held);
// Makes the slot tell the user of each new held set with that dialog, shown
// through `dialogs` on the main thread (`ui`); "Review" calls `review` (on the
// main thread). The slot holds both weakly: once either has gone, nobody is told.
void tell_held_retention_to(const std::shared_ptr<UiDispatch>& ui,
                            const std::shared_ptr<platform::MessageDialogs>& dialogs, VaultSlot& slot,
                            std::function<void()> review);

}  // namespace kelo::library
