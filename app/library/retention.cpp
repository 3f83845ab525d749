// The retention worker.
#include "app/library/retention.h"

#include <algorithm>

namespace kelo::retention {

void sweep_if_ready(const library::VaultSlot& slot) {
    if (!slot.is_ready()) return;
    auto vault = slot.vault_arc();
    if (!vault) return;
    slot.note_retention(library::run_retention(*vault, slot.retention()));
}

RetentionWorker::RetentionWorker(std::shared_ptr<library::VaultSlot> slot, std::shared_ptr<Clock> clock,
                                 Clock::Duration period)
    : worker_(WorkerOptions{"kelo-vault-retention"}, [slot, clock, period]() -> Worker<RetentionNudge>::Body {
          // The day counts from start(), not from when the thread first runs.
          return [slot, clock, period, due = clock->now() + period](Channel<RetentionNudge>& nudges) mutable {
              for (;;) {
                  const auto left = std::max(Clock::Duration::zero(), due - clock->now());
                  RetentionNudge nudge;
                  if (left > Clock::Duration::zero() && nudges.recv_for(left, nudge) == RecvStatus::closed)
                      return;
                  if (nudges.closed()) return;
                  if (clock->now() < due) continue;
                  sweep_if_ready(*slot);
                  due = clock->now() + period;
              }
          };
      }) {}

std::expected<std::shared_ptr<RetentionWorker>, std::string> start_retention_worker(
    std::shared_ptr<library::VaultSlot> slot) {
    auto worker = std::make_shared<RetentionWorker>(
        std::move(slot), std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
    if (auto started = worker->start(); !started) return std::unexpected(started.error().display());
    return worker;
}

}  // namespace kelo::retention
