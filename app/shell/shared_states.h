// The shared states the start-up composition registers that no other module
// defines: the dictation microphone's controls and the set-up meter; and the
// one recorder and the tray's profile entries, which dictation drives and
// the job runner, the library's move and a settings save look at.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/shell/app_states.h"
#include "audio/capture/mic_capture.h"
#include "core/recorder/recorder.h"
#include "core/util/error.h"

namespace kelo {

// The four knobs of the dictation microphone (copies share the slots).
struct MicCaptureState {
    audio::CaptureControls controls;
};

namespace dictation {

// The one recorder of the application, behind the mutex every caller holds
// for each operation.
struct RecorderState {
    explicit RecorderState(recorder::Recorder r) : recorder(std::move(r)) {}
    std::mutex mutex;
    recorder::Recorder recorder;  // guarded by mutex
};

// The tray menu's dictation-profile entries, as the tray offers to re-render them.
struct TrayProfileEntries {
    std::function<void()> render;
};
// Re-renders them through `tray`, when there is a tray that offers it.
inline void render_tray_profiles(const TrayProfileEntries* tray) {
    if (tray && tray->render) tray->render();
}

}  // namespace dictation

namespace setup {

// The set-up view's microphone meter while it runs: the way to stop its
// microphone track. `mu` guards it.
struct SetupMeter {
    using StopTrack = std::function<Result<void>()>;
    std::mutex mu;
    std::optional<StopTrack> running;
};

}  // namespace setup
}  // namespace kelo
