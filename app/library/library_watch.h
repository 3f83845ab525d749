// The watch "kelo-library-watch" for a library that could not be opened at
// start because its drive was unplugged or its folder renamed away: every
// few seconds it looks whether the chosen folder holds the library again,
// and once it does and the library can be written, opens it (with its lock)
// and says so. It never makes the library's folder; a folder that holds no
// library is left alone. The watch ends once a library is open, or once one
// that is back would not open.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/events.h"
#include "app/library/vault_slot.h"
#include "core/util/clock.h"
#include "core/util/ui_dispatch.h"
#include "core/util/worker.h"
#include "platform/message_dialogs.h"

namespace kelo::library {

inline constexpr std::chrono::seconds kLibraryWatchPeriod{3};

// The library folder that `chosen` (the folder the settings or
// KELO_VAULT_DIR name) holds now, when it holds one that can be written.
std::optional<std::filesystem::path> library_back_in(const std::filesystem::path& chosen);

// One look: opens the slot's library when it is back in `chosen`. Failed:
// it is back but would not open (another kelo holds it, its database is
// damaged; the opening logged why), and looking again would only repeat that.
enum class LibraryReturn { NotBack, Opened, Failed };
LibraryReturn reopen_if_back(VaultSlot& slot, const std::filesystem::path& chosen);

// The pages' word that the library changed under them: "library-changed".
inline constexpr std::string_view kLibraryChangedEvent = "library-changed";

// "Your library is back", naming `folder`.
platform::DialogRequest library_back_request(const std::filesystem::path& folder);
// Tells the pages (through `events`) and the user (through `dialogs`, on the
// main thread `ui`) that the library at `folder` opened again; whoever is
// missing is not told.
void announce_library_back(EventSink* events, std::shared_ptr<UiDispatch> ui,
                           std::shared_ptr<platform::MessageDialogs> dialogs,
                           const std::filesystem::path& folder);

struct LibraryWatchNudge {};

class LibraryWatch {
public:
    // `on_back` runs on the watch's thread with the library's folder, once.
    LibraryWatch(std::shared_ptr<VaultSlot> slot, std::filesystem::path chosen,
                 std::function<void(const std::filesystem::path&)> on_back, std::shared_ptr<Clock> clock,
                 Clock::Duration period = kLibraryWatchPeriod);
    Result<void> start() { return worker_.start(); }
    // Has the watch look at once.
    void nudge() { (void)worker_.send(LibraryWatchNudge{}); }
    void shutdown() { (void)worker_.shutdown(); }

private:
    Worker<LibraryWatchNudge> worker_;
};

}  // namespace kelo::library
