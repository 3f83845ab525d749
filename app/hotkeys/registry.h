// The hotkeys as the settings save reaches them (save::HotkeyRegistry):
// strict resolution, the installed set in HotkeyState, and the rebind with
// its rollback on the main thread.
#pragma once

#include "app/hotkeys/bindings.h"
#include "app/settings/save_settings.h"
#include "app/shell/app_states.h"

namespace kelo::shortcuts {

// Registered by install_hotkeys beside HotkeyState. Holds the application
// weakly: the application's registry holds the registry.
class ShortcutRegistry final : public save::HotkeyRegistry {
public:
    explicit ShortcutRegistry(const AppHandle& app) : app_(app) {}

    std::expected<save::ChordSet, std::string> resolve(const Settings& s) override;
    save::ChordSet registered() const override;
    void set_registered(save::ChordSet chords) override;
    std::expected<void, std::string> rebind(const save::ChordSet& old, const save::ChordSet& next) override;

private:
    AppHandle app() const;
    std::weak_ptr<AppStates> app_;
};

save::ChordSet to_save_form(const ChordSet& set);
ChordSet from_save_form(const save::ChordSet& set);

}  // namespace kelo::shortcuts
