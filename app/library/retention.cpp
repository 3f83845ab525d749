// The retention worker.
#include "app/library/retention.h"

#include <algorithm>

#include "app/shell/core_failure.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/vault.h"

namespace kelo::retention {
namespace {

// Post-processing's records go with the dictation pipeline's.
constexpr std::string_view kPostProcessLog = "kelo_app_lib::hotkeys";

}  // namespace

// Runs one retention pass and leaves its outcome in the slot. The lease from vault_arc counts as
// library use until this returns, so wait_for_leases waits for a sweep in progress. The result is
// noted even when nothing was held back: a pass that held nothing, paused or failed replaces an
// earlier held set with none.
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
                  // Clamped at zero because a long sleep or a clock set forward can leave due in
                  // the past.
                  const auto left = std::max(Clock::Duration::zero(), due - clock->now());
                  RetentionNudge nudge;
                  // A timeout and a nudge both fall through to the clock check below. With a day's
                  // period, a nudge five hours in finds the sweep not due and waits the remaining
                  // nineteen.
                  if (left > Clock::Duration::zero() && nudges.recv_for(left, nudge) == RecvStatus::closed)
                      return;
                  // When the sweep is already due the receive above is skipped, so a shutdown is
                  // noticed only here.
                  if (nudges.closed()) return;
                  if (clock->now() < due) continue;
                  sweep_if_ready(*slot);
                  // Counted from the end of the sweep, so several missed periods lead to one
                  // sweep, not a burst.
                  due = clock->now() + period;
              }
          };
      }) {}

Result<std::shared_ptr<RetentionWorker>> start_retention_worker(std::shared_ptr<library::VaultSlot> slot) {
    // The clock is a static instance, so the pointer's deleter does nothing.
    auto worker = std::make_shared<RetentionWorker>(
        std::move(slot), std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
    if (auto started = worker->start(); !started) return fail(started.error());
    return worker;
}

std::optional<PurgeKind> post_process_action(const RetentionFacts& f, const RetentionPolicy& policy) {
    using K = RetentionValue::Kind;
    const RetentionValue& t = f.is_capture ? policy.transcripts.captures : policy.transcripts.dictations;
    const RetentionValue& a = f.is_capture ? policy.audio.captures : policy.audio.dictations;
    const bool coupled =
        f.is_capture ? policy.audio_coupled_to_text.captures : policy.audio_coupled_to_text.dictations;
    // Audio outlives its text only under a rule of its own: Never, FollowItem or coupling to the
    // text each rule that out.
    const bool audio_kept = a.kind != K::Never && a.kind != K::FollowItem && !coupled;

    if (f.is_starred || f.capture_in_progress) return std::nullopt;
    if (t.kind == K::Never) {
        // With audio kept and present only the text goes; otherwise nothing worth keeping remains
        // and the whole recording goes.
        if (f.has_text) return audio_kept && f.has_audio ? PurgeKind::Transcripts : PurgeKind::Item;
        if (f.has_audio && audio_kept) return std::nullopt;
        return PurgeKind::Item;
    }
    // Audio is dropped only once there is text and no failed run, since until then it may be the
    // only source for a transcript.
    if (f.has_text && f.has_audio && a.kind == K::Never && !f.failed_run) return PurgeKind::Audio;
    return std::nullopt;
}

void post_process_retention(const library::VaultSlot& slot, const std::string& id) {
    auto vault = slot.open_vault();
    if (!vault) return;
    const RetentionPolicy policy = slot.retention();

    auto decide = [&]() -> vault::VaultResult<std::optional<PurgeKind>> {
        // The guard is held from reading the facts to the purge, so the decision can't go stale in
        // between.
        auto guard = vault->lock();
        KELO_TRY_ASSIGN(auto rows, vault::bulk_facts_query(guard, {id}));
        if (rows.empty()) return std::optional<PurgeKind>{};
        const vault::BulkItem& row = rows.front();
        KELO_TRY_ASSIGN(auto failed, vault::Vault::failed_run_ids(guard, id));
        RetentionFacts facts;
        facts.is_capture = row.is_capture;
        facts.is_starred = row.is_starred;
        facts.capture_in_progress = row.still_recording;
        facts.has_text = row.has_text;
        facts.has_audio = vault->audio_exists(row.audio_filepath);
        facts.failed_run = failed.contains(id);
        const auto action = post_process_action(facts, policy);
        if (action) KELO_TRY(vault->purge(guard, {PurgeItem{id, *action}}));
        return action;
    };
    auto action = decide();
    if (!action) {
        log::error(kPostProcessLog, "post-processing retention failed for {}: {}", id,
                   action.error().display());
        return;
    }
    // The outer value tells failure from success; the inner one is empty when the recording is
    // gone or keeps everything.
    if (!*action) return;
    switch (**action) {
        case PurgeKind::Transcripts:
            log::info(kPostProcessLog, "post-processing retention dropped the transcript of {}", id);
            break;
        case PurgeKind::Audio:
            log::info(kPostProcessLog, "post-processing retention dropped the audio of {}", id);
            break;
        case PurgeKind::Item:
            log::info(kPostProcessLog, "post-processing retention deleted recording {}", id);
            break;
    }
}

}  // namespace kelo::retention
