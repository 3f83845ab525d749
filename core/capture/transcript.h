// A capture's single transcript from its tracks' separate results: segments
// placed on the session clock, the notice about windows that could not be
// transcribed, one timeline of all tracks, the timestamped text the user
// copies, the plain joined text, and re-cleaning with a text chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/session.h"
#include "core/settings/stages.h"

namespace kelo::capture_model {

// Hands out a new segment id (a random version-4 UUID) on each call.
using IdSource = std::function<std::string()>;

// One transcribed window of a track's 16 kHz mono audio.
struct TranscriptionWindow {
    std::uint64_t first_sample = 0;
    std::uint64_t end_sample = 0;  // exclusive
    std::uint32_t start_ms = 0;    // the window's start within the track
    std::string text;
};

// The track a run of windows belongs to.
struct SegmentTrack {
    std::string id;
    std::uint32_t start_offset_ms = 0;
    CaptureSource source = CaptureSource::Microphone;
};

// How many windows of one track were transcribed and how many failed.
struct WindowTally {
    std::string label;
    std::uint64_t transcribed = 0;
    std::uint64_t failed = 0;
};

// A track's display label for the rendered transcript.
struct TrackLabel {
    std::string track_id;
    std::string label;
};

// The segments of the non-blank windows, in window order, on the session clock.
std::vector<CaptureSegment> segments_for_track(std::string_view capture_id, const SegmentTrack& track,
                                               std::span<const TranscriptionWindow> windows,
                                               const IdSource& new_id);

// "Part of this recording could not be transcribed: 2 of 10 windows failed on
// Microphone, 1 of 4 on App audio." or none when no window failed.
std::optional<std::string> describe_failed_windows(std::span<const WindowTally> tallies);

// Copies in timeline order: start, end, source word, id.
std::vector<CaptureSegment> sort_timeline(std::span<const CaptureSegment> segments);

// One line per segment: "[hh:mm:ss] <label>: <text>\n".
std::string render_transcript(std::span<const CaptureSegment> segments, std::span<const TrackLabel> labels);

// The trimmed non-blank texts joined with one space.
std::string join_segment_texts(std::span<const CaptureSegment> segments);

// Each segment's text through the text chain and trimmed; blank results are
// dropped, the rest get new ids.
std::vector<CaptureSegment> reclean_segments(std::span<const CaptureSegment> segments,
                                             std::span<const TextStage> text_chain, const IdSource& new_id);

}  // namespace kelo::capture_model
