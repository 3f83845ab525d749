// The capture half of the job worker: every archived track of a capture
// transcribed window by window into one speaker-by-speaker timeline.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/worker.h"
#include "core/settings/profile.h"

namespace kelo::jobs {

// (track id, label) for each track in order: the profile's custom label for
// the track's kind, else the microphone's name or the recorded application's
// name, else "Microphone", "System audio" or "App audio".
std::vector<std::pair<std::string, std::string>> track_labels(const JobServices& services,
                                                              const std::vector<vault::AudioTrack>& tracks,
                                                              const CaptureProfile* profile);

// What the worker hands a job while carrying it out.
struct JobContext {
    const RunnerParts& parts;
    vault::Vault& vault;
    Job& job;
    const Profile& profile;
    const LanguageChoice& language;
};

// The job's end: a failure text, or success with an optional notice; none
// when the engine began shutting down (the job is abandoned).
struct CaptureJobEnd {
    bool ok = false;
    bool abandoned = false;
    std::optional<std::string> text;
};
CaptureJobEnd run_capture_job(const JobContext& in);

}  // namespace kelo::jobs
