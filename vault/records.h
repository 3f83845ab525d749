// The library's records: the rows of recordings, transcript versions,
// captures, jobs, tags and bulk facts as the vault reads and writes them, the
// fixed words their enumerations are stored as, and the text rules of tag
// names, search queries and ids.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bulk/bulk.h"
#include "core/capture/session.h"
#include "core/error.h"
#include "core/jobs/job.h"
#include "core/settings/retention.h"

namespace kelo::vault {

template <class T>
using VaultResult = Expected<T, CoreError>;

// --- recordings and transcript versions ------------------------------------

enum class RecordingKind { Dictation, Capture };
std::string_view recording_kind_word(RecordingKind kind);
RecordingKind recording_kind_from_word(std::string_view word);

struct Recording {
    std::string id;
    std::string audio_filepath;  // relative to the library folder, "/" separated
    std::optional<std::string> title;
    std::optional<std::string> current_version_id;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    std::uint32_t duration_ms = 0;
    RecordingKind kind = RecordingKind::Dictation;
    bool is_starred = false;
};

enum class VersionKind { Capture, ReClean, ReTranscribe };
std::string_view version_kind_word(VersionKind kind);
VersionKind version_kind_from_word(std::string_view word);

struct TranscriptVersion {
    std::string id;
    std::string recording_id;
    std::int64_t created_at = 0;
    VersionKind kind = VersionKind::Capture;
    std::string model_used;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_name;
    std::optional<std::string> profile_snapshot;
    std::string raw_transcript;
    std::string cleaned_transcript;
};

// --- captures ---------------------------------------------------------------

// The capture words, the session row and the segment record are the capture
// model's own.
using capture_model::capture_state_word;
using capture_model::capture_trigger_word;
using capture_model::CaptureScope;
using capture_model::CaptureSession;
using capture_model::CaptureSessionState;
using capture_model::CaptureTrigger;
using capture_model::parse_capture_state;
using capture_model::parse_capture_trigger;

enum class ArchiveFormat { OggOpus, Flac };
std::string_view archive_format_word(ArchiveFormat format);

struct AudioTrack {
    std::string id;
    std::string session_id;
    CaptureSource source = CaptureSource::Microphone;
    CaptureScope capture_scope;
    std::string audio_filepath;
    ArchiveFormat archive_format = ArchiveFormat::OggOpus;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    std::uint32_t start_offset_ms = 0;
    std::uint32_t duration_ms = 0;
    bool heard_audio = false;
    bool rate_diverged = false;
};

// A capture_model::CaptureSegment stored with its source word in the speaker column.
using TranscriptSegment = capture_model::CaptureSegment;

// Waveform peaks as stored in audio_tracks.peaks: "0.000,0.412,1.000".
std::string format_peaks(const std::vector<float>& peaks);
// Yields the stored values one by one; a piece that does not parse ends the
// sequence and marks the parse failed.
class PeaksParser {
public:
    explicit PeaksParser(std::string_view text) : rest_(text), done_(text.empty()) {}
    std::optional<float> next();  // peaks_parse_next
    bool failed() const { return failed_; }

private:
    std::string_view rest_;
    bool done_;
    bool failed_ = false;
};

// --- library list and search ------------------------------------------------

struct RecordingFilter {
    std::vector<RecordingKind> kinds;  // empty: every kind
    std::set<std::string> tag_ids;     // empty: any tags; else every one of them
};

struct LibraryEntry {
    Recording recording;
    std::string raw_transcript;
    std::string cleaned_transcript;
    std::optional<std::string> model_used;
    std::optional<std::string> version_profile_id;
    std::optional<CaptureTrigger> trigger;
    std::optional<std::string> capture_profile_id;
    std::optional<std::string> started_by_app;
    bool audio_present = false;
};

struct TagCount {
    std::string id;
    std::string name;
    std::int32_t usage_count = 0;
};

struct LibraryCounts {
    std::int64_t dictations = 0;
    std::int64_t captures = 0;
    std::int64_t starred = 0;
};

// --- jobs ---------------------------------------------------------------------

// The job row and its words are the job rules' own (core/jobs).
using jobs::Job;
using jobs::job_kind_from_word;
using jobs::job_kind_word;
using jobs::job_state_from_word;
using jobs::job_state_word;
using jobs::JobKind;
using jobs::JobState;

// --- retention ----------------------------------------------------------------

// What a policy drops at one instant: at most one item per recording, oldest
// recording first. The policy, the rules and the plan's summary are the
// settings' own (core/settings).
using RetentionPlan = std::vector<PurgeItem>;

// --- bulk facts ---------------------------------------------------------------

// The facts and the tag record are the bulk planner's own (core/bulk); the
// tags of an item come by name, ASCII case ignored.
using bulk::BulkItem;
using bulk::Tag;

// --- text rules -----------------------------------------------------------------

using bulk::normalize_tag_name;
// A MATCH expression in which every run of letters or digits is one quoted
// prefix term: "run"*. None when the text holds no such run. Whatever the
// user typed, FTS5 never sees it as query syntax.
std::optional<std::string> fts_match_query(std::string_view text);
// True for the 36-character text form of a UUID (hex digits and dashes).
bool is_uuid(std::string_view id);
// A fresh random (version 4) UUID in its text form.
std::string new_uuid();

}  // namespace kelo::vault
