// The socket's DictationLink over the dictation pipeline: commands go through
// dictation::dispatch_command, the recorder is read under its mutex, and a
// listen's reply slot is the pipeline's ListenState.
#pragma once

#include <memory>

#include "app/shell/app_states.h"
#include "app/socket/ports.h"

namespace kelo::socket {

// Needs dictation::RecorderState and dictation::ListenState registered. Holds
// the application weakly: the link itself is one of its shared states.
std::shared_ptr<DictationLink> make_pipeline_link(const AppHandle& app);

}  // namespace kelo::socket
