// kelo_vault: the library ("vault"). One folder holding the SQLite database
// vault.sqlite3 and the audio files of dictations (recordings/<id>.wav) and
// captures (captures/<id>/, older libraries meetings/<id>/).
//
// Threading: a `Vault` is shared by std::shared_ptr between the workers and
// command handlers. It owns exactly one SQLite connection, guarded by one
// mutex; every method takes that mutex for its database work and releases it
// before slow file work. Callers that must plan and apply in one hold (the
// retention pass, bulk apply) take `Vault::lock()` and pass the connection to
// the methods that take a `Connection&`.
//
// Paths: every relative path read from the database, and every path built from
// an id, is checked by `vault::library_path` before any file is read or removed;
// a row that fails the check is logged and its file left alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/settings/retention.h"
#include "core/settings/vault.h"

namespace kelo::vault {

template <class T>
using VaultResult = std::expected<T, CoreError>;

class Connection;  // the vault's SQLite connection (internal)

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

enum class CaptureSessionState { Preparing, Recording, Finalizing, Complete, Failed, Interrupted };
std::string_view capture_state_word(CaptureSessionState state);
// Exact words only; anything else is none.
std::optional<CaptureSessionState> parse_capture_state(std::string_view word);

enum class CaptureTrigger { Detected, Manual };
std::string_view capture_trigger_word(CaptureTrigger trigger);
std::optional<CaptureTrigger> parse_capture_trigger(std::string_view word);

enum class CaptureSource { Microphone, SystemOutput };
std::string_view capture_source_word(CaptureSource source);

enum class ArchiveFormat { OggOpus, Flac };
std::string_view archive_format_word(ArchiveFormat format);

// "system", or one application's audio ("client:<app id>").
struct CaptureScope {
    std::optional<std::string> app_id;  // none: the whole system
    // "system" or "client:<id>" (short keys zoom, teams, slack expanded);
    // anything else is none.
    static std::optional<CaptureScope> parse(std::string_view text);
    std::string word() const;
    bool operator==(const CaptureScope&) const = default;
};

struct CaptureSession {
    std::string id;
    std::string title;
    CaptureSessionState state = CaptureSessionState::Preparing;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    bool self_audio_included = false;
    CaptureTrigger trigger = CaptureTrigger::Detected;
    std::optional<std::string> profile_id;
    std::optional<std::string> error;
};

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

struct TranscriptSegment {
    std::string id;
    std::string session_id;
    std::string track_id;
    CaptureSource source = CaptureSource::Microphone;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::string text;
};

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

enum class JobKind { Transcribe, TranscribeCapture };
std::string_view job_kind_word(JobKind kind);
JobKind job_kind_from_word(std::string_view word);

enum class JobState { Queued, Running, Done, Failed, Canceled };
std::string_view job_state_word(JobState state);
JobState job_state_from_word(std::string_view word);

struct Job {
    std::string id;
    JobKind kind = JobKind::Transcribe;
    std::string recording_id;
    std::string profile_id;
    JobState state = JobState::Queued;
    std::optional<std::string> error;
    float progress = 0;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::int64_t queue_order = 0;  // rowid; filled by list_jobs
};

// --- retention ----------------------------------------------------------------

// What a policy drops at one instant: at most one item per recording, oldest
// recording first. The policy, the rules and the plan's summary are the
// settings' own (core/settings).
using RetentionPlan = std::vector<PurgeItem>;

// --- bulk facts ---------------------------------------------------------------

struct Tag {
    std::string id;
    std::string name;
    bool operator==(const Tag&) const = default;
};

struct BulkItem {
    std::string id;
    std::vector<Tag> tags;  // by name, ASCII case ignored
    bool is_capture = false;
    bool is_starred = false;
    bool has_version = false;
    bool has_text = false;
    bool audio_present = false;
    bool job_active = false;
    bool still_recording = false;
    std::string audio_filepath;  // filled by bulk_facts_query, cleared by bulk_items
};

// The database half of the bulk facts, on a connection whose lock the caller
// holds; `audio_present` is false and `audio_filepath` set.
VaultResult<std::vector<BulkItem>> bulk_facts_query(Connection& conn, const std::vector<std::string>& ids);

// --- folders ------------------------------------------------------------------

struct FolderInspection {
    enum class Kind { Library, Empty, Unusable };
    Kind kind = Kind::Empty;
    bool nested = false;      // Library: the library is in the subfolder "kelo"
    std::uint8_t reason = 0;  // Unusable: 0 drive not connected, 1 holds other files
    bool operator==(const FolderInspection&) const = default;
};

bool volume_mounted(const std::filesystem::path& path);
FolderInspection inspect_folder(const std::filesystem::path& path);
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_network_volume(const std::filesystem::path& path);

// --- helpers shared with the library commands -----------------------------------

// Trims white space and collapses inner runs to one space; none when empty.
std::optional<std::string> normalize_tag_name(std::string_view typed);
// Full Unicode lower-casing (the key of a tag).
std::string unicode_lower(std::string_view text);
// A MATCH expression in which every run of letters or digits is one quoted
// prefix term: "run"*. None when the text holds no such run. Whatever the
// user typed, FTS5 never sees it as query syntax.
std::optional<std::string> fts_match_query(std::string_view text);
// True for the 36-character text form of a UUID (hex digits and dashes).
bool is_uuid(std::string_view id);
// A fresh random (version 4) UUID in its text form.
std::string new_uuid();

// A stored relative path resolved under `root`, or none when it is not one
// of the library's own: relative, no "." or ".." parts, first part
// "recordings", "captures" or "meetings", and the resolved path (symbolic
// links followed as far as they exist) inside `root`.
std::optional<std::filesystem::path> library_path(const std::filesystem::path& root, std::string_view rel);

// Writes a 16 kHz mono 16-bit WAV file (canonical 44-byte header).
VaultResult<void> write_dictation_wav(const std::filesystem::path& path, const std::vector<float>& samples);
// The same for a new item's file: fails when anything already lies at the
// path (another item's audio is never written over), and removes its own
// partly written file when the write fails.
VaultResult<void> write_new_dictation_wav(const std::filesystem::path& path,
                                          const std::vector<float>& samples);
// Decodes a WAV file's bytes to mono floats (frames averaged).
VaultResult<std::vector<float>> decode_wav(const std::vector<std::uint8_t>& bytes);

// --- the vault ----------------------------------------------------------------

class Vault {
public:
    // Holds the vault's mutex; gives the connection to the methods that run
    // inside a caller's lock hold.
    class Guard {
    public:
        Connection& conn() { return *conn_; }

    private:
        friend class Vault;
        Guard(std::mutex& mu, Connection& conn) : lock_(mu), conn_(&conn) {}
        std::unique_lock<std::mutex> lock_;
        Connection* conn_;
    };

    // Opens (creating and migrating as needed) the database at `db_path`
    // with `root` as the library folder, then sweeps orphan audio.
    static VaultResult<std::shared_ptr<Vault>> open(const std::filesystem::path& db_path,
                                                    const std::filesystem::path& root);
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    const std::filesystem::path& root() const { return root_; }
    Guard lock() { return Guard(mu_, *conn_); }

    // Recordings, versions, tags, deletes.
    VaultResult<void> insert_dictation(const Recording& rec, const TranscriptVersion& version,
                                       const std::vector<float>& samples);
    VaultResult<void> insert_recording(const Recording& rec, const std::vector<float>& samples);
    VaultResult<void> insert_version(const TranscriptVersion& version);
    VaultResult<void> set_current_version(const std::string& recording_id, const std::string& version_id);
    VaultResult<std::vector<TranscriptVersion>> list_versions(const std::string& recording_id);
    VaultResult<std::vector<float>> read_dictation_audio(const std::string& recording_id);
    VaultResult<void> add_tag(const std::string& recording_id, std::string_view typed_name);
    VaultResult<void> remove_tag(const std::string& recording_id, const std::string& tag_id);
    // Stars or unstars one item; an unknown id changes nothing.
    VaultResult<void> set_starred(const std::string& recording_id, bool starred);
    VaultResult<void> delete_recording(const std::string& recording_id);
    VaultResult<void> delete_recording_audio(const std::string& recording_id);

    // List and search.
    VaultResult<std::vector<LibraryEntry>> list_recordings(const RecordingFilter& filter, std::int64_t limit,
                                                           bool starred_only);
    VaultResult<std::vector<LibraryEntry>> search_recordings(const std::string& match_expr,
                                                             const RecordingFilter& filter,
                                                             std::int64_t limit, bool starred_only);
    VaultResult<std::optional<LibraryEntry>> get_recording(const std::string& recording_id);
    VaultResult<std::vector<TagCount>> tag_counts(const std::vector<RecordingKind>& kinds, bool starred_only);
    VaultResult<std::vector<TagCount>> recording_tags(const std::string& recording_id);
    VaultResult<LibraryCounts> library_counts();

    // Jobs.
    VaultResult<void> insert_job(const Job& job);
    VaultResult<void> update_job(const Job& job);
    VaultResult<std::vector<Job>> list_jobs();

    // Captures.
    VaultResult<void> update_capture_session(const CaptureSession& session, std::uint32_t duration_ms);
    VaultResult<std::optional<CaptureSession>> get_capture_session(const std::string& id);
    VaultResult<std::vector<CaptureSession>> list_capture_sessions();
    VaultResult<void> update_track(const AudioTrack& track);
    VaultResult<std::vector<AudioTrack>> list_tracks(const std::string& session_id);
    VaultResult<void> replace_segments(const std::string& session_id, const std::string& version_id,
                                       const std::vector<TranscriptSegment>& segments);
    VaultResult<std::vector<TranscriptSegment>> list_segments(const std::string& session_id);
    VaultResult<void> delete_capture_audio(const std::string& id);
    VaultResult<void> store_peaks(const std::string& track_id, const std::vector<float>& peaks);
    // Ids of the unfinished captures; the caller holds the lock.
    static VaultResult<std::unordered_set<std::string>> capture_states(Connection& conn);

    // Retention: the caller holds the lock (`lock()`) across planning and
    // purging, so nothing changes in between.
    VaultResult<RetentionPlan> plan_retention(Connection& conn, const RetentionPolicy& policy,
                                              std::int64_t now);
    // Applies the items in one transaction; removes the freed audio after the commit.
    VaultResult<void> purge(Connection& conn, const std::vector<PurgeItem>& items);
    // Recordings whose last transcription finished only in part (and were not
    // transcribed again since); with an id, only that recording is considered.
    static VaultResult<std::unordered_set<std::string>> failed_run_ids(
        Connection& conn, const std::optional<std::string>& recording_id);

    // Bulk facts for a selection, in the database's order per group of ids.
    VaultResult<std::vector<BulkItem>> bulk_items(const std::vector<std::string>& ids);

    // Removes an audio file (dictation) or folder tree (capture) named by a
    // stored path, after checking it; failures are ignored.
    void remove_stored_audio(std::string_view rel) const;
    // Whether the stored path names audio that exists (links followed).
    bool audio_exists(std::string_view rel) const;

private:
    Vault(std::filesystem::path root, std::unique_ptr<Connection> conn);
    VaultResult<void> sweep_orphan_dictation_files();
    VaultResult<void> sweep_orphan_capture_folders();

    std::filesystem::path root_;
    std::mutex mu_;
    std::unique_ptr<Connection> conn_;  // guarded by mu_
};

// True when the stored path names a capture folder ("captures/…", "meetings/…").
bool is_capture_path(std::string_view rel);

}  // namespace kelo::vault
