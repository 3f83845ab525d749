// The dictation part of start-up: the three channels between the dictation
// workers, the threads "kelo-persistence", "kelo-transcription" and
// "kelo-dictation", and the shared states through which the rest of the
// application reaches them (QueuedProfileSwitch, DictationLane, TakeHandle,
// ListenState). Chord resolution and registration (HotkeyState) come after.
//
// The lane stays open while DictationLane holds its sender; dropping that
// sender (DictationLane::close) ends "kelo-dictation", whose end closes the
// other two channels.
#pragma once

#include <string>

#include "app/shell/app_states.h"
#include "core/util/error.h"
#include "core/util/thread.h"

namespace kelo::dictation {

struct DictationThreads {
    NamedThread persistence;
    NamedThread transcription;
    NamedThread dictation;

    void detach();
    void join();
};

// The recorder (RecorderState) must be registered. Fails with
// "spawn <thread> thread: <reason>" when a thread cannot be started. The
// workers end once DictationLane::close drops the lane's shared sender and
// their queues are empty.
Result<DictationThreads> start_workers(const AppHandle& app);

}  // namespace kelo::dictation
