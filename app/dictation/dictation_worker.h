// The worker "kelo-dictation": the single consumer of the command lane. It
// drives the recorder's takes (start, stop, cancel), hands stopped takes to
// "kelo-transcription" and delivers their text when it comes back, then
// reports each take (listen reply, delivery log, "dictation-result") and
// sends it to "kelo-persistence". After every message it brings the Esc
// chord, a queued profile switch, the pill and a pending notice in line with
// the session. It holds the recorder lock only for one recorder call and the
// reads that go with it, never while the engine runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dictation/channels.h"
#include "app/dictation/dialogs.h"
#include "app/dictation/lane.h"
#include "app/dictation/persistence.h"
#include "app/dictation/transcription_worker.h"

namespace kelo::dictation {

// What the worker does beyond the pipeline, through parts that come up after
// it at start-up (the model host, the main window's navigation) or that
// reach most of the application (a profile switch). Bound by start_workers;
// an empty one does nothing.
struct TakeReactions {
    // "dictation-result" to the main window (emit_dictation_result).
    std::function<void(const recorder::DeliveryOutcome& outcome)> report_result;
    // Shows `word` in the pill for `duration` (flash).
    std::function<void(std::string_view word, std::chrono::nanoseconds duration)> flash;
    // The "Microphone unavailable" dialog when `error` is a lost input device.
    std::function<void(const CoreError& error)> microphone_lost;
    // The queued switch to the profile `id` (switch_profile_from_tray): true
    // when the profile was made active.
    std::function<bool(const std::string& id)> switch_profile;
};

struct DictationWorker {
    Receiver<LaneMessage> lane;
    Sender<TranscriptionRequest> transcription;
    Sender<ArchiveTake> persistence;
    std::shared_ptr<std::atomic<bool>> take_flag;
    std::shared_ptr<RecorderState> recorder;  // required
    std::shared_ptr<ListenState> listen;      // where a waiting `listen` is answered
    // Each null below: that part is not there and its step is skipped.
    std::shared_ptr<Pill> pill;
    DialogPorts dialogs;  // the main thread (the Esc chord is armed there too) and the dialogs
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;  // arms the Esc chord
    std::shared_ptr<QueuedProfileSwitch> queued_switch;
    std::shared_ptr<PendingNotice> notice;
    std::shared_ptr<TrayProfileEntries> tray_profiles;
    TakeReactions reactions;
};

// Returns once every lane sender is gone; a `listen` still waiting then is
// told that it was interrupted. Stops the program when `worker` has no
// recorder.
void dictation_loop(DictationWorker worker);

// Sends `take` to the persistence worker, logging when it has ended.
void send_to_persistence(const Sender<ArchiveTake>& persistence, ArchiveTake take);

// The answer of a `listen` whose take will never report.
inline constexpr std::string_view kListenInterrupted = "listen was interrupted";

}  // namespace kelo::dictation
