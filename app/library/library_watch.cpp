/*
 * Waits on a worker thread for a missing library to return, then reopens it through the slot. Each
 * look inspects the chosen folder, tests that it can be written and asks the slot to open it; the
 * outcome decides whether the thread ends or waits for the next period or a nudge. The callback
 * runs after a successful reopening, and announcing is a separate step that informs the pages
 * directly and posts the dialog to the UI thread.
 */
#include "app/library/library_watch.h"

#include <algorithm>

#include "app/events.h"
#include "app/library/location.h"
#include "core/util/log.h"
#include "core/util/ui_dispatch.h"
#include "vault/paths.h"

namespace kelo::library {

namespace fs = std::filesystem;

std::optional<fs::path> library_back_in(const fs::path& chosen) {
    const vault::FolderInspection found = vault::inspect_folder(chosen);
    if (found.kind != vault::FolderInspection::Kind::Library) return std::nullopt;
    fs::path folder = found.nested ? chosen / "kelo" : chosen;
    // Tested after the inspection, because the test writes a file and a folder without a library
    // must stay untouched. A full or read-only drive counts as not back, so the watch keeps
    // looking.
    if (writability(folder) != LocationStatus::Ready) return std::nullopt;
    return folder;
}

LibraryReturn reopen_if_back(VaultSlot& slot, const fs::path& chosen) {
    if (slot.opened() || !slot.storing_wanted()) return LibraryReturn::NotBack;
    auto folder = library_back_in(chosen);
    if (!folder) return LibraryReturn::NotBack;
    if (!slot.reopen_at(*folder)) return LibraryReturn::Failed;
    log::info("kelo_app_lib::vault", "the library at {} is back and open; kelo stores in it again",
              folder->string());
    return LibraryReturn::Opened;
}

platform::DialogRequest library_back_request(const fs::path& folder) {
    platform::DialogRequest request;
    request.title = "Your library is back";
    request.message = "kelo can use your library at " + display_path(folder) +
                      " again. What was kept aside while it was away goes into it now.";
    return request;
}

void announce_library_back(EventSink* events, std::shared_ptr<UiDispatch> ui,
                           std::shared_ptr<platform::MessageDialogs> dialogs, const fs::path& folder) {
    if (events) events->emit_json_all(kLibraryChangedEvent, "null");
    if (!ui) return;
    (void)ui->post([dialogs = std::move(dialogs), request = library_back_request(folder)]() mutable {
        if (dialogs) dialogs->show(std::move(request));
    });
}

LibraryWatch::LibraryWatch(std::shared_ptr<VaultSlot> slot, fs::path chosen,
                           std::function<void(const fs::path&)> on_back, std::shared_ptr<Clock> clock,
                           Clock::Duration period)
    : worker_(WorkerOptions{"kelo-library-watch"},
              [slot, chosen, on_back, clock, period]() -> Worker<LibraryWatchNudge>::Body {
                  return [slot, chosen, on_back, clock, period](Channel<LibraryWatchNudge>& nudges) {
                      for (;;) {
                          // If the library was opened by other means, the watch ends without
                          // calling `on_back`.
                          if (slot->opened()) return;
                          switch (reopen_if_back(*slot, chosen)) {
                              case LibraryReturn::Opened:
                                  if (on_back) on_back(slot->path());
                                  return;
                              case LibraryReturn::Failed:
                                  return;
                              case LibraryReturn::NotBack:
                                  break;
                          }
                          LibraryWatchNudge nudge;
                          const auto due = clock->now() + period;
                          for (;;) {
                              // Recomputed on each pass from the fixed `due`, so a wait that
                              // returns early doesn't shorten the period or start it over.
                              const auto left = std::max(Clock::Duration::zero(), due - clock->now());
                              if (left == Clock::Duration::zero()) break;
                              const RecvStatus got = nudges.recv_for(left, nudge);
                              // Asking the channel as well lets a shutdown win over a nudge
                              // received just before it, instead of starting another look.
                              if (got == RecvStatus::closed || nudges.closed()) return;
                              if (got == RecvStatus::ok) break;
                          }
                      }
                  };
              }) {}

}  // namespace kelo::library
