// After a capture stops: the thread "kelo-capture-finalize" writes the rows
// a stop could not write once the library takes them, caches the waveform of
// every track, then queues the capture's transcription when its profile asks
// for it. Also the waveform of one track with its cache, which
// recovery and the capture view use as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/captures/capture_state.h"
#include "app/captures/track_measure.h"
#include "app/shell/app_states.h"
#include "vault/records.h"
#include "vault/vault.h"

namespace kelo::dictation {
struct TakeSpoolFolder;
}

namespace kelo::captures {

// Reads the track's file again and sets its duration and heard_audio from
// what it holds, caching its waveform; the row itself is not written. None
// when the file is gone (or lies outside the library); the reader's error
// when it cannot be read, the track then left as it was.
std::optional<vault::VaultResult<void>> remeasure_track(vault::Vault& vault, vault::AudioTrack& track,
                                                        const MeasureTrack& measure);

// The track's waveform: the cached one when usable, else measured from its
// file and cached. Never fails: a track that cannot be read gives no values.
std::vector<float> track_peaks(vault::Vault& vault, const vault::AudioTrack& track,
                               const MeasureTrack& measure);
// A cache text is usable when it is not empty and every piece between
// commas parses whole as a number.
std::optional<std::vector<float>> parse_peaks_cache(std::string_view text);

// The final rows of a capture whose stop could not write them (its library
// full, read-only or unplugged).
struct UnwrittenStop {
    capture_model::CaptureSession session;
    std::vector<vault::AudioTrack> tracks;
    std::uint32_t length_ms = 0;
};

// Where a stop the library would not take leaves its note (in the data
// folder, beside the dictations kept aside), so that the next start's
// recovery queues its transcription as the stop would have; none when there
// is no such folder (`spool` null) or the id is no UUID.
std::optional<std::filesystem::path> unwritten_stop_note(const dictation::TakeSpoolFolder* spool,
                                                         const std::string& capture_id);

// Writes the tracks' rows, then the session's; false when one still fails.
bool write_stop_rows(vault::Vault& vault, const UnwrittenStop& stop);

// How often a finaliser tries the rows of an unwritten stop again.
inline constexpr std::chrono::milliseconds kStopRetry{2000};

struct FinalizeContext {
    AppHandle app;
    std::string capture_id;
    std::optional<std::string> profile_id;
    std::shared_ptr<vault::Vault> vault;
    bool manual = false;
    // Rows the stop could not write: written first, tried every `retry`
    // until the library takes them (or kelo shuts down, leaving them to the
    // next start's recovery), before anything else is done.
    std::optional<UnwrittenStop> unwritten;
    std::chrono::milliseconds retry = kStopRetry;
    // The stop queued the transcription itself, before its session was
    // final, so a crash cannot fall between the two.
    bool queued = false;
    // How the waveforms are read.
    MeasureTrack measure = scan_measure;
};
// The thread's body: an unwritten stop's rows, waveforms, then the
// transcription decision.
void finalize_capture(FinalizeContext context);

// Whether a capture stopped (or recovered) is transcribed now: by the
// choice of `profile`, the one it was made under while that exists, else
// when call detection started it.
bool transcribes_on_stop(const std::optional<CaptureProfile>& profile, bool manual);
// Starts "kelo-capture-finalize" (detached), counted in `count` while it
// runs; a thread that cannot start stops the process.
void spawn_finalizer(FinalizeContext context, std::shared_ptr<ThreadCount> count);

}  // namespace kelo::captures
