// The socket's DictationLink over the dictation pipeline: commands go to the
// pipeline's entry for commands, the recorder is read under its mutex, and a
// listen's reply slot is the pipeline's ListenState.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/shared_states.h"
#include "app/socket/ports.h"
#include "core/recorder/session.h"

namespace kelo::dictation {
struct ListenState;
}

namespace kelo::socket {

// What the link drives; all three are required.
struct PipelineParts {
    std::shared_ptr<dictation::RecorderState> recorder;
    std::shared_ptr<dictation::ListenState> listen;
    // Hands a command to the dictation pipeline (dictation::dispatch_command).
    // The link is one of the application's shared states: this holds the
    // application weakly.
    std::function<void(const recorder::DictationCommand&)> dispatch;
};

// A missing part is a programming error: the process stops here.
std::shared_ptr<DictationLink> make_pipeline_link(PipelineParts parts);

}  // namespace kelo::socket
