// The daily retention sweep: the library's policy applied once a day by the
// worker "kelo-vault-retention", and on demand (capture recovery), only while
// storing is on and no move is under way or done; and the rules that act at
// once on a recording just stored or changed.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/library/vault_slot.h"
#include "core/settings/retention.h"
#include "core/util/clock.h"
#include "core/util/error.h"
#include "core/util/worker.h"

namespace kelo::retention {

inline constexpr std::chrono::seconds kSweepPeriod{86400};

// One sweep with the slot's current policy, when the slot is ready and holds
// an open library; otherwise nothing, silently.
void sweep_if_ready(const library::VaultSlot& slot);

// The worker's messages: a nudge makes it look at its clock again.
struct RetentionNudge {};

class RetentionWorker {
public:
    // Sweeps `period` after start and then `period` after each sweep ended,
    // as `clock` tells the time.
    RetentionWorker(std::shared_ptr<library::VaultSlot> slot, std::shared_ptr<Clock> clock,
                    Clock::Duration period = kSweepPeriod);
    Result<void> start() { return worker_.start(); }
    // Has the worker read its clock again (after a test moved it).
    void nudge() { (void)worker_.send(RetentionNudge{}); }
    // Ends the wait at once.
    void shutdown() { (void)worker_.shutdown(); }

private:
    Worker<RetentionNudge> worker_;
};

// What post-processing retention knows of one recording.
struct RetentionFacts {
    bool is_capture = false;
    bool is_starred = false;
    bool capture_in_progress = false;
    bool has_text = false;
    bool has_audio = false;
    bool failed_run = false;
};

// The action the rules that act at once take on a new or changed recording;
// none when it keeps everything.
std::optional<PurgeKind> post_process_action(const RetentionFacts& facts, const RetentionPolicy& policy);

// Applies post_process_action to the recording `id`; its outcome is a log record.
void post_process_retention(const library::VaultSlot& slot, const std::string& id);

// Starts the retention worker over `slot` with the system clock.
Result<std::shared_ptr<RetentionWorker>> start_retention_worker(std::shared_ptr<library::VaultSlot> slot);

}  // namespace kelo::retention
