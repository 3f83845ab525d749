// kelo_vault: the library ("vault"). One folder holding the SQLite database
// vault.sqlite3 and the audio files of dictations (recordings/<id>.wav) and
// captures (captures/<id>/, older libraries meetings/<id>/).
//
// Threading: a `Vault` is shared by std::shared_ptr between the workers and
// command handlers. It owns exactly one SQLite connection, guarded by one
// mutex; every method takes that mutex for its database work and releases it
// before slow file work. Callers that must plan and apply in one hold (the
// retention pass, bulk apply) take `Vault::lock()` and pass the `Guard` to the
// methods that take one.
//
// Paths: every relative path read from the database, and every path built from
// an id, is checked by `vault::library_path` before any file is read or removed;
// a row that fails the check is logged and its file left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/settings/library.h"
#include "vault/records.h"

namespace kelo::vault {

class Connection;  // the vault's SQLite connection (internal)

// How far a recording's stamp may lie ahead of a clock that is right (a time
// server slewing it).
inline constexpr std::int64_t kStampSlackMs = 60 * 1000;

// Whether a recording's audio left the disk.
enum class AudioRemoval { Gone, Remains };

class Vault {
public:
    // Holds the vault's mutex; the methods that run inside a caller's lock
    // hold take it as proof of the hold.
    class Guard {
    private:
        friend class Vault;
        friend struct GuardAccess;  // the vault's own code reaches the connection through it
        Guard(std::mutex& mu, Connection& conn) : lock_(mu), conn_(&conn) {}
        std::unique_lock<std::mutex> lock_;
        Connection* conn_;
    };

    // Opens (creating and migrating as needed) the database at `db_path`
    // with `root` as the library folder, then sweeps orphan audio into the
    // holding folder "orphaned" (never when the database is new, knows no
    // recording or fails its integrity check). An open that fails has moved
    // nothing.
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
    // The recording with the job that owes its text, committed together, so
    // that no crash leaves the audio without it; a job row that cannot be
    // written leaves the recording stored, and the inner answer says why.
    VaultResult<VaultResult<void>> insert_recording(const Recording& rec, const std::vector<float>& samples,
                                                    const Job& job);
    VaultResult<void> insert_version(const TranscriptVersion& version);
    VaultResult<void> set_current_version(const std::string& recording_id, const std::string& version_id);
    VaultResult<std::vector<TranscriptVersion>> list_versions(const std::string& recording_id);
    VaultResult<std::vector<float>> read_dictation_audio(const std::string& recording_id);
    VaultResult<void> add_tag(const std::string& recording_id, std::string_view typed_name);
    VaultResult<void> remove_tag(const std::string& recording_id, const std::string& tag_id);
    // Stars or unstars one item; an unknown id changes nothing.
    VaultResult<void> set_starred(const std::string& recording_id, bool starred);
    // Renames one item (none: no title); an unknown id changes nothing.
    VaultResult<void> set_title(const std::string& recording_id, const std::optional<std::string>& title);
    // The row goes at once; the audio after the lock is released, and the
    // answer says whether some of it is still on disk.
    VaultResult<AudioRemoval> delete_recording(const std::string& recording_id);
    VaultResult<AudioRemoval> delete_recording_audio(const std::string& recording_id);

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
    // The queued job of smallest (rowid, id) whose id is not in `skip`.
    VaultResult<std::optional<Job>> next_queued_job(const std::set<std::string>& skip);
    VaultResult<std::vector<Job>> running_jobs();
    // The queue the library view shows, in one query (jobs::queue_view's rule).
    VaultResult<std::vector<Job>> queue_view_jobs();
    // The recording's job of greatest rowid.
    VaultResult<std::optional<Job>> latest_job(const std::string& recording_id);
    // Writes `started` (a job moved to running) only while its row is still
    // queued; true when this call claimed it.
    VaultResult<bool> claim_job(const Job& started);

    // Captures.
    // The capture's recordings row and its session row, in one transaction.
    VaultResult<void> insert_capture(const Recording& rec, const CaptureSession& session);
    VaultResult<void> insert_track(const AudioTrack& track);
    // The track's cached waveform text; none for no row or a NULL column.
    VaultResult<std::optional<std::string>> read_peaks(const std::string& track_id);
    VaultResult<void> update_capture_session(const CaptureSession& session, std::uint32_t duration_ms);
    VaultResult<std::optional<CaptureSession>> get_capture_session(const std::string& id);
    VaultResult<std::vector<CaptureSession>> list_capture_sessions();
    VaultResult<void> update_track(const AudioTrack& track);
    VaultResult<std::vector<AudioTrack>> list_tracks(const std::string& session_id);
    VaultResult<void> replace_segments(const std::string& session_id, const std::string& version_id,
                                       const std::vector<TranscriptSegment>& segments);
    // A capture's new transcript version with its segments, made its current
    // version, in one transaction: all of it or none.
    VaultResult<void> store_capture_version(const TranscriptVersion& version,
                                            const std::vector<TranscriptSegment>& segments);
    VaultResult<std::vector<TranscriptSegment>> list_segments(const std::string& session_id);
    VaultResult<AudioRemoval> delete_capture_audio(const std::string& id);
    VaultResult<void> store_peaks(const std::string& track_id, const std::vector<float>& peaks);
    // Ids of the unfinished captures; the caller holds the lock.
    static VaultResult<std::unordered_set<std::string>> capture_states(Guard& guard);

    // Retention: the caller holds the lock (`lock()`) across planning and
    // purging, so nothing changes in between.
    VaultResult<RetentionPlan> plan_retention(Guard& guard, const RetentionPolicy& policy, std::int64_t now);
    // Applies the items in one transaction; removes the freed audio after the commit.
    // remained, when given, receives the stored paths whose audio is still
    // inside the library afterwards.
    VaultResult<void> purge(Guard& guard, const std::vector<PurgeItem>& items,
                            std::unordered_set<std::string>* remained = nullptr);
    // What the library has seen of the wall clock, for a retention pass.
    struct ClockFacts {
        std::int64_t newest_stamp = 0;  // the latest created_at; 0 for an empty library
        std::int64_t trusted_at = 0;    // the clock of the last pass that trusted it; 0 for none
        // Recordings added since that pass but stamped well before it: a
        // clock that was behind stamped them.
        std::unordered_set<std::string> stamped_behind;
    };
    static VaultResult<ClockFacts> clock_facts(Guard& guard);
    // Records `now` as a trusted clock reading, unless the library is empty
    // or `now` reads earlier than a recording's stamp or the last trusted
    // reading; true when recorded.
    static VaultResult<bool> trust_clock(Guard& guard, std::int64_t now);
    // What the user chose to keep of a held-back retention plan; passes
    // remove none of it until a plan is confirmed.
    static VaultResult<std::vector<PurgeItem>> kept_from_retention(Guard& guard);
    static VaultResult<void> keep_from_retention(Guard& guard, const std::vector<PurgeItem>& items);
    static VaultResult<void> forget_kept_from_retention(Guard& guard);
    // Recordings whose last transcription finished only in part (and were not
    // transcribed again since); with an id, only that recording is considered.
    static VaultResult<std::unordered_set<std::string>> failed_run_ids(
        Guard& guard, const std::optional<std::string>& recording_id);

    // Bulk facts for a selection, in the database's order per group of ids.
    VaultResult<std::vector<BulkItem>> bulk_items(const std::vector<std::string>& ids);
    // Star, unstar, tag, untag, delete the audio or delete the items the
    // planner finds eligible, under one lock hold from the facts to the last
    // change: the plan's Skipped outcomes, then one Done or Failed outcome
    // per eligible id. Row changes commit together or not at all.
    VaultResult<std::vector<bulk::ItemOutcome>> apply_bulk(const std::vector<std::string>& ids,
                                                           const bulk::BulkAction& action);
    // Inserts the jobs in one transaction; a job whose insert fails is left
    // out (its error in its place of the answer) and the others go on.
    VaultResult<std::vector<VaultResult<void>>> insert_jobs(const std::vector<Job>& jobs);
    // The listed jobs that exist, read in groups of 500 ids.
    VaultResult<std::vector<Job>> jobs_by_ids(const std::vector<std::string>& ids);
    // Cancels the listed jobs that are still queued, under one lock hold and
    // in one transaction; a job that left the queue meanwhile is passed over.
    // The canceled jobs as they now stand, in the order read.
    VaultResult<std::vector<Job>> cancel_queued_jobs(const std::vector<std::string>& ids, std::int64_t now);

    // Removes an audio file (dictation) or folder tree (capture) named by a
    // stored path, after checking it (a refused path is left alone). Remains
    // when something is still there afterwards; failures are logged.
    AudioRemoval remove_stored_audio(std::string_view rel) const;
    // Whether the stored path names audio that exists (links followed).
    bool audio_exists(std::string_view rel) const;

private:
    Vault(std::filesystem::path root, std::unique_ptr<Connection> conn);
    // Moves the audio files and capture folders that no row knows into the
    // library's holding folder; `fresh`: this open created the database.
    VaultResult<void> sweep_orphans(bool fresh);

    std::filesystem::path root_;
    std::mutex mu_;
    std::unique_ptr<Connection> conn_;  // guarded by mu_
};

// The database half of the bulk facts, inside the caller's lock hold;
// `audio_present` is false and `audio_filepath` set.
VaultResult<std::vector<BulkItem>> bulk_facts_query(Vault::Guard& guard, const std::vector<std::string>& ids);

}  // namespace kelo::vault
