/*
 * Builds the answer for one opened capture in two steps: it reads the session, tracks, segments
 * and jobs from the library, ending at the first failure, then looks at each track's audio file
 * and writes the JSON. Results per track are kept in vectors that share the index of the track
 * list. The waveforms are all projected onto the capture's clock by one function, called with a
 * single track for its own picture and with all of them for the combined one.
 */
#include "app/captures/detail.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/captures/finalize.h"
#include "app/captures/mixdown.h"
#include "app/captures/profiles.h"
#include "core/jobs/job.h"
#include "core/json/json.h"
#include "vault/track_reader.h"

namespace kelo::captures {
namespace {

using nlohmann::ordered_json;

ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
}

ordered_json peaks_json(const std::vector<float>& peaks) {
    ordered_json out = ordered_json::array();
    for (float p : peaks) out.push_back(json::float_for_writing(p));
    return out;
}

// The loudest of one item's peaks within [s, e) on the capture's clock; 0
// when the item has nothing there.
float item_value(const WaveformItem& item, std::uint64_t s, std::uint64_t e) {
    const std::uint64_t p = item.peaks.size();
    const std::uint64_t o = item.start_offset_ms;
    const std::uint64_t l = item.duration_ms;
    if (p == 0 || l == 0) return 0.0f;
    // The sum is made in 64 bits, so a late offset plus a long duration cannot wrap round, and is
    // then capped at the largest 32-bit millisecond.
    const std::uint64_t end = std::min<std::uint64_t>(o + l, std::numeric_limits<std::uint32_t>::max());
    const std::uint64_t a = std::max(s, o);
    const std::uint64_t b = std::min(end, e);
    if (a >= b) return 0.0f;
    // The first index rounds down and the last rounds up, so a peak that is only partly inside the
    // range still counts. With 4 peaks over 1000 ms from offset 500, the range [700, 800) is 200
    // to 300 ms into the item: first is 4 * 200 / 1000 = 0, last is (1200 + 999) / 1000 = 2, and
    // peaks 0 and 1 are compared. The clamps keep at least one peak and stay inside the array.
    const std::uint64_t first = std::min(p - 1, p * (a - o) / l);
    const std::uint64_t last = std::max(first + 1, std::min((p * (b - o) + l - 1) / l, p));
    float value = 0.0f;
    for (std::uint64_t k = first; k < last; ++k)
        if (item.peaks[k] > value) value = item.peaks[k];  // NaN is passed over
    return value;
}

}  // namespace

std::vector<float> capture_waveform(std::uint32_t length_ms, std::span<const WaveformItem> items) {
    if (length_ms == 0) return {};
    const std::uint64_t d = length_ms;
    const std::uint64_t n = kCaptureWaveformBuckets;
    std::vector<float> out(n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Start rounds down and end rounds up, so no millisecond falls between buckets and
        // neighbours may overlap. At 1000 ms, bucket 1 covers [1, 3). At 100 ms there are more
        // buckets than milliseconds, and buckets 0 to 7 all cover [0, 1).
        const std::uint64_t s = d * i / n;
        const std::uint64_t e = std::max((d * (i + 1) + n - 1) / n, s + 1);
        float value = 0.0f;
        for (const WaveformItem& item : items) value = std::max(value, item_value(item, s, e));
        out[i] = std::min(value, 1.0f);
    }
    return out;
}

Answer get_capture(const TrackNaming& naming, const MeasureTrack& measure, const VaultAccess& access,
                   const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id));
    auto session = vault->get_capture_session(id);
    if (!session) return fail(from_core(session.error()));
    if (!*session) return fail(ErrorKind::not_found, std::string(kCaptureGone));
    auto tracks = vault->list_tracks(id);
    if (!tracks) return fail(from_core(tracks.error()));
    // The profile may be gone while the capture remains; the labels are then made without one.
    const auto labels = capture_track_labels(naming.services, *tracks,
                                             find_capture_profile(naming.settings, (*session)->profile_id));
    auto segments = vault->list_segments(id);
    if (!segments) return fail(from_core(segments.error()));
    auto jobs = vault->list_jobs();
    if (!jobs) return fail(from_core(jobs.error()));
    const auto notice = jobs::transcript_notice(*jobs, id, !segments->empty());

    const std::uint32_t length = capture_length_ms(*tracks);
    std::vector<std::vector<float>> own_peaks(tracks->size());
    std::vector<bool> has_audio(tracks->size(), false);
    std::uint64_t audio_bytes = 0;
    for (std::size_t i = 0; i < tracks->size(); ++i) {
        const auto& track = (*tracks)[i];
        const auto file = vault::stored_track_file(vault->root(), track);
        // A track without a stored file, or whose size cannot be read, does not fail the answer:
        // it stays in the list with has_audio false, flat peaks and no share in audio_bytes.
        if (!file) continue;
        std::error_code ec;
        const auto size = std::filesystem::file_size(*file, ec);
        if (ec) continue;
        has_audio[i] = true;
        audio_bytes += size;
        own_peaks[i] = track_peaks(*vault, track, measure);
    }

    // The items only view the vectors in own_peaks, which must therefore stay alive and unchanged
    // until the last waveform is drawn.
    std::vector<WaveformItem> items;
    for (std::size_t i = 0; i < tracks->size(); ++i)
        items.push_back({own_peaks[i], (*tracks)[i].start_offset_ms, (*tracks)[i].duration_ms});

    const vault::CaptureSession& s = **session;
    ordered_json out;
    out["id"] = s.id;
    out["state"] = capture_model::capture_state_word(s.state);
    out["started_at"] = s.started_at;
    out["duration_ms"] = length;
    out["self_audio_included"] = s.self_audio_included;
    out["error"] = optional_text(s.error);
    out["transcript_notice"] = optional_text(notice);
    ordered_json track_list = ordered_json::array();
    // Labels are matched to tracks by position, so the loop also stops at the end of the label
    // list.
    for (std::size_t i = 0; i < tracks->size() && i < labels.size(); ++i) {
        const auto& t = (*tracks)[i];
        ordered_json o;
        o["id"] = t.id;
        o["source"] = name_of(t.source);
        o["label"] = labels[i].label;
        o["duration_ms"] = t.duration_ms;
        o["start_offset_ms"] = t.start_offset_ms;
        o["heard_audio"] = t.heard_audio;
        o["rate_diverged"] = t.rate_diverged;
        // Each track is drawn over the whole capture's length so that the pictures line up: in a
        // capture of 10000 ms, a track starting at 5000 ms has its first 400 buckets at 0.
        o["peaks"] = peaks_json(capture_waveform(length, std::span(&items[i], 1)));
        o["has_audio"] = has_audio[i] ? true : false;
        track_list.push_back(std::move(o));
    }
    out["tracks"] = std::move(track_list);
    // Where tracks overlap, the louder one is shown; their levels are not added.
    out["peaks"] = peaks_json(capture_waveform(length, items));
    ordered_json segment_list = ordered_json::array();
    for (const auto& seg : *segments) {
        ordered_json o;
        o["id"] = seg.id;
        o["session_id"] = seg.session_id;
        o["track_id"] = seg.track_id;
        o["source"] = name_of(seg.source);
        o["label"] = segment_label(seg, labels);
        o["start_ms"] = seg.start_ms;
        o["end_ms"] = seg.end_ms;
        o["text"] = seg.text;
        segment_list.push_back(std::move(o));
    }
    out["segments"] = std::move(segment_list);
    out["markdown"] = capture_model::render_transcript(*segments, labels);
    out["audio_bytes"] = audio_bytes;
    return json::dump_compact(out);
}

}  // namespace kelo::captures
