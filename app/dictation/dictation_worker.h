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
#include <memory>

#include "app/dictation/channels.h"
#include "app/dictation/lane.h"
#include "app/dictation/persistence.h"
#include "app/dictation/transcription_worker.h"

namespace kelo::dictation {

struct DictationWorker {
    Receiver<LaneMessage> lane;
    AppHandle app;
    Sender<TranscriptionRequest> transcription;
    Sender<ArchiveTake> persistence;
    std::shared_ptr<std::atomic<bool>> take_flag;
};

// Returns once every lane sender is gone; a `listen` still waiting then is
// told that it was interrupted.
void dictation_loop(DictationWorker worker);

// Sends `take` to the persistence worker, logging when it has ended.
void send_to_persistence(const Sender<ArchiveTake>& persistence, ArchiveTake take);

// The answer of a `listen` whose take will never report.
inline constexpr std::string_view kListenInterrupted = "listen was interrupted";

}  // namespace kelo::dictation
