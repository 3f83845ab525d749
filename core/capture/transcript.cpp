// The merged capture transcript.
#include "core/capture/transcript.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/text/chains.h"
#include "core/text/unicode.h"

namespace kelo::capture_model {
namespace {

// Kept in 64 bits so that `saturate` compares before it narrows.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min(v, kMaxU32));
}

}  // namespace

std::vector<CaptureSegment> segments_for_track(std::string_view capture_id, const SegmentTrack& track,
                                               std::span<const TranscriptionWindow> windows,
                                               const IdSource& new_id) {
    std::vector<CaptureSegment> out;
    for (const TranscriptionWindow& w : windows) {
        const std::string_view text = text::trim(w.text);
        // Skipped before `new_id` is called, so blank windows use up no ids.
        if (text.empty()) continue;
        CaptureSegment seg;
        // Widening one operand makes the whole sum 64-bit. A track offset of 1500 and a window
        // start of 30000 give 31500; a sum past 32 bits stops at the maximum instead of wrapping
        // to the start of the session.
        seg.start_ms = saturate(std::uint64_t{track.start_offset_ms} + w.start_ms);
        // A window whose end lies before its first sample counts as empty; the unsigned difference
        // would otherwise be enormous.
        const std::uint64_t samples = w.end_sample >= w.first_sample ? w.end_sample - w.first_sample : 0;
        // samples × 1000 / 16000 without the product overflowing.
        const std::uint32_t length = saturate(samples / 16);
        // The end follows from the sample count, not from the next window: 480000 samples are
        // 30000 ms, so a segment starting at 31500 ends at 61500. It is never before the start.
        seg.end_ms = saturate(std::uint64_t{seg.start_ms} + length);
        seg.id = new_id();
        seg.session_id = std::string(capture_id);
        seg.track_id = track.id;
        seg.text = std::string(text);
        seg.source = track.source;
        out.push_back(std::move(seg));
    }
    return out;
}

std::optional<std::string> describe_failed_windows(std::span<const WindowTally> tallies) {
    std::string items;
    for (const WindowTally& t : tallies) {
        // Tracks without failures are left out, and this also keeps `items` empty when there is
        // nothing to report.
        if (t.failed == 0) continue;
        // Tests by subtraction, since the sum itself could wrap; a total too large for 64 bits is
        // shown as the maximum.
        const std::uint64_t total = t.transcribed > std::numeric_limits<std::uint64_t>::max() - t.failed
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : t.transcribed + t.failed;
        // Only the first item spells out "windows failed"; the later ones lean on it.
        if (items.empty())
            items = fmt::format("{} of {} windows failed on {}", t.failed, total, t.label);
        else
            items += fmt::format(", {} of {} on {}", t.failed, total, t.label);
    }
    if (items.empty()) return std::nullopt;
    return "Part of this recording could not be transcribed: " + items + ".";
}

std::vector<CaptureSegment> sort_timeline(std::span<const CaptureSegment> segments) {
    std::vector<CaptureSegment> out(segments.begin(), segments.end());
    // The later keys make the order of simultaneous segments independent of the input order as
    // long as their ids differ. Segments equal in all four keys keep their input order.
    std::stable_sort(out.begin(), out.end(), [](const CaptureSegment& a, const CaptureSegment& b) {
        if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
        if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
        // Compared as text, so the enumerators' order plays no part.
        const std::string_view sa = name_of(a.source), sb = name_of(b.source);
        if (sa != sb) return sa < sb;
        return a.id < b.id;
    });
    return out;
}

std::string render_transcript(std::span<const CaptureSegment> segments, std::span<const TrackLabel> labels) {
    std::string out;
    for (const CaptureSegment& seg : segments) {
        // Fractions of a second are cut off, not rounded. A start of 3725999 ms gives 3725
        // seconds, which becomes hour 1, minute 2, second 5: "[01:02:05]".
        const std::uint32_t seconds = seg.start_ms / 1000;
        // Hours do not roll over into days; two digits are a minimum width, so 100 hours print as
        // "100".
        const std::uint32_t hours = seg.start_ms / 3'600'000;
        const std::uint32_t minutes = (seconds % 3600) / 60;
        // Used when no entry of `labels` has the segment's track id. The first matching entry
        // wins, even with an empty label.
        std::string_view label = seg.source == CaptureSource::Microphone ? "Microphone" : "System audio";
        for (const TrackLabel& l : labels) {
            if (l.track_id == seg.track_id) {
                label = l.label;
                break;
            }
        }
        out += fmt::format("[{:02}:{:02}:{:02}] {}: {}\n", hours, minutes, seconds % 60, label, seg.text);
    }
    return out;
}

std::string join_segment_texts(std::span<const CaptureSegment> segments) {
    std::string out;
    for (const CaptureSegment& seg : segments) {
        const std::string_view t = text::trim(seg.text);
        if (t.empty()) continue;
        // Depends on what has been written so far, so skipped blank segments leave no doubled or
        // leading space.
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

std::vector<CaptureSegment> reclean_segments(std::span<const CaptureSegment> segments,
                                             std::span<const TextStage> text_chain, const IdSource& new_id) {
    std::vector<CaptureSegment> out;
    for (const CaptureSegment& seg : segments) {
        // Needs its own variable: `text` is a view into it and would dangle over a temporary.
        const std::string cleaned = chains::apply_text_chain(seg.text, text_chain);
        const std::string_view text = text::trim(cleaned);
        if (text.empty()) continue;
        // Times, session, track and source carry over; only the id and the text are replaced. The
        // input segments are not touched.
        CaptureSegment next = seg;
        next.id = new_id();
        next.text = std::string(text);
        out.push_back(std::move(next));
    }
    return out;
}

}  // namespace kelo::capture_model
