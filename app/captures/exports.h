// Saving a capture outside the library: export_capture_audio writes the
// capture's tracks mixed into one WAV file (RF64 past the RIFF size limit),
// export_capture_segments its transcript segments as a JSON document. Both
// check everything that can fail without the user before the save dialog
// opens, answer true once the file is written and false when the user
// dismissed the dialog.
#pragma once

#include <string>
#include <vector>

#include "app/captures/command_support.h"
#include "app/captures/mixdown.h"
#include "app/shell/state_ports.h"
#include "platform/file_chooser.h"

namespace kelo::captures {

// The JSON array of the segments written with two-space indentation and no
// final line break: for each segment id, session_id, track_id, source,
// label, start_ms, end_ms and text.
std::string segments_document(const std::vector<capture_model::CaptureSegment>& segments,
                              const std::vector<capture_model::TrackLabel>& labels);

// "true" or "false", or the text for the user. `chooser` asks where to save
// (null: none can be shown here); `mix` is how the WAV is mixed.
Answer export_capture_audio(const VaultAccess& access, platform::FileChooser* chooser, const std::string& id,
                            const std::string& name, const MixOptions& mix = {});
Answer export_capture_segments(const TrackNaming& naming, const VaultAccess& access,
                               platform::FileChooser* chooser, const std::string& id,
                               const std::string& name);

}  // namespace kelo::captures
