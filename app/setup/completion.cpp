/*
 * Marks the first-run setup as finished in the settings, announces the change, and only then hands
 * back the save's result.
 */
#include "app/setup/completion.h"

namespace kelo::setup {

Result<void> finish_setup(SettingsState& settings, EventSink* events) {
    auto saved = settings.update_and_save([](Settings& s) { s.setup_finished = true; },
                                          "kelo has no writable settings directory");
    if (events) events->emit_json_all("settings-changed", "null");
    return saved;
}

}  // namespace kelo::setup
