// Capture rows after the capture controller created them: sessions, tracks,
// transcript segments per version, cached waveform peaks, and removing a
// capture's audio folders.
#include "core/util/log.h"
#include "vault/paths.h"
#include "vault/sqlite.h"
#include "vault/version_rows.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

// capture_session_from_row reads these columns by position, from id at 0 to error at 8. Change the
// order here and there together, or fields will silently take each other's values.
constexpr const char* kSessionColumns =
    "id, title, state, started_at, ended_at, self_audio_included, trigger, profile_id, error";
// Read by position in list_tracks, from id at 0 to rate_diverged at 11; the two must change
// together. The peaks are not among them, so listing tracks does not load that text; read_peaks
// fetches it alone.
constexpr const char* kTrackColumns =
    "id, session_id, source, capture_scope, audio_filepath, archive_format, sample_rate, channels, "
    "start_offset_ms, duration_ms, heard_audio, rate_diverged";

// Any word other than "microphone", an unknown one included, reads as system output.
CaptureSource track_source(std::string_view word) {
    return word == "microphone" ? CaptureSource::Microphone : CaptureSource::SystemOutput;
}
// Segments may also carry "Me" as the speaker, which counts as the microphone. write_segments
// itself stores the source's name.
CaptureSource segment_speaker(std::string_view word) {
    return word == "microphone" || word == "Me" ? CaptureSource::Microphone : CaptureSource::SystemOutput;
}

}  // namespace

// Expects a row selected with kSessionColumns. A state or trigger word that does not parse gets a
// fallback instead of an error, so one odd row does not make a whole list fail: an unknown state
// reads as Interrupted, an unknown trigger as Detected.
CaptureSession capture_session_from_row(Statement& s) {
    CaptureSession c;
    c.id = s.text(0);
    c.title = s.text(1);
    c.state = parse_capture_state(s.text(2)).value_or(CaptureSessionState::Interrupted);
    c.started_at = s.int64(3);
    c.ended_at = s.opt_int64(4);
    c.self_audio_included = s.flag(5);
    c.trigger = parse_capture_trigger(s.text(6)).value_or(CaptureTrigger::Detected);
    c.profile_id = s.opt_text(7);
    c.error = s.opt_text(8);
    return c;
}

// The recording and its session go in together, so neither is stored without the other. Both must
// carry the same id, because update_capture_session and list_segments find the recording by the
// session's id. The recording starts with no current version; store_capture_version sets one
// later.
VaultResult<void> Vault::insert_capture(const Recording& rec, const CaptureSession& session) {
    std::lock_guard lock(mu_);
    return in_transaction(*conn_, [&]() -> VaultResult<void> {
        KELO_TRY_ASSIGN(auto r, conn_->prepare("INSERT INTO recordings (id, kind, created_at, duration_ms, "
                                               "audio_filepath, is_starred, current_version_id) VALUES (?1, "
                                               "?2, ?3, ?4, ?5, ?6, NULL)"));
        r.bind(1, rec.id)
            .bind(2, recording_kind_word(rec.kind))
            .bind(3, rec.created_at)
            .bind(4, rec.duration_ms)
            .bind(5, rec.audio_filepath)
            .bind(6, rec.is_starred);
        KELO_TRY(r.run());
        KELO_TRY_ASSIGN(auto c, conn_->prepare("INSERT INTO capture_sessions (id, title, state, started_at, "
                                               "ended_at, self_audio_included, trigger, profile_id, error) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        c.bind(1, session.id)
            .bind(2, session.title)
            .bind(3, capture_state_word(session.state))
            .bind(4, session.started_at)
            .bind(5, session.ended_at)
            .bind(6, session.self_audio_included)
            .bind(7, capture_trigger_word(session.trigger))
            .bind(8, session.profile_id)
            .bind(9, session.error);
        return c.run();
    });
}

// The peaks are not written here; store_peaks adds them once they have been computed.
VaultResult<void> Vault::insert_track(const AudioTrack& track) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt,
                    conn_->prepare("INSERT INTO audio_tracks (id, session_id, source, capture_scope, "
                                   "audio_filepath, archive_format, sample_rate, channels, start_offset_ms, "
                                   "duration_ms, heard_audio, rate_diverged) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                   "?7, ?8, ?9, ?10, ?11, ?12)"));
    stmt.bind(1, track.id)
        .bind(2, track.session_id)
        .bind(3, name_of(track.source))
        .bind(4, track.capture_scope.word())
        .bind(5, track.audio_filepath)
        .bind(6, archive_format_word(track.archive_format))
        .bind(7, track.sample_rate)
        .bind(8, std::uint32_t{track.channels})
        .bind(9, track.start_offset_ms)
        .bind(10, track.duration_ms)
        .bind(11, track.heard_audio)
        .bind(12, track.rate_diverged);
    return stmt.run();
}

// An empty result means either that there is no such track or that its peaks are NULL, as they are
// after delete_capture_audio. Callers cannot tell the two apart.
VaultResult<std::optional<std::string>> Vault::read_peaks(const std::string& track_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("SELECT peaks FROM audio_tracks WHERE id = ?1"));
    stmt.bind(1, track_id);
    KELO_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<std::string>{};
    auto text = stmt.opt_text(0);
    // Checked before returning, so that a failed read comes back as an error and not as missing
    // peaks.
    if (auto e = stmt.take_read_error()) return std::unexpected(*e);
    return text;
}

// Writes every session column except the id, so the caller must pass a complete session: a field
// left at its default overwrites the stored value. The duration lives in the recordings row, which
// is found by the same id and updated in the same transaction. An id with no row changes nothing
// and still succeeds.
VaultResult<void> Vault::update_capture_session(const CaptureSession& session, std::uint32_t duration_ms) {
    std::lock_guard lock(mu_);
    return in_transaction(*conn_, [&]() -> VaultResult<void> {
        KELO_TRY_ASSIGN(
            auto stmt,
            conn_->prepare(
                "UPDATE capture_sessions SET title = ?2, state = ?3, started_at = ?4, ended_at = ?5, "
                "self_audio_included = ?6, trigger = ?7, profile_id = ?8, error = ?9 WHERE id = ?1"));
        stmt.bind(1, session.id)
            .bind(2, session.title)
            .bind(3, capture_state_word(session.state))
            .bind(4, session.started_at)
            .bind(5, session.ended_at)
            .bind(6, session.self_audio_included)
            .bind(7, capture_trigger_word(session.trigger))
            .bind(8, session.profile_id)
            .bind(9, session.error);
        KELO_TRY(stmt.run());
        KELO_TRY_ASSIGN(auto rec, conn_->prepare("UPDATE recordings SET duration_ms = ?2 WHERE id = ?1"));
        rec.bind(1, session.id).bind(2, duration_ms);
        return rec.run();
    });
}

// An unknown id is not an error; it gives an empty optional.
VaultResult<std::optional<CaptureSession>> Vault::get_capture_session(const std::string& id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare(std::string("SELECT ") + kSessionColumns +
                                              " FROM capture_sessions WHERE id = ?1"));
    stmt.bind(1, id);
    KELO_TRY_ASSIGN(auto rows, collect<CaptureSession>(stmt, capture_session_from_row));
    if (rows.empty()) return std::optional<CaptureSession>{};
    return std::optional<CaptureSession>{std::move(rows.front())};
}

// Newest first, by start time.
VaultResult<std::vector<CaptureSession>> Vault::list_capture_sessions() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare(std::string("SELECT ") + kSessionColumns +
                                              " FROM capture_sessions ORDER BY started_at DESC"));
    return collect<CaptureSession>(stmt, capture_session_from_row);
}

// Changes only what can differ once recording has begun: duration, heard audio, start offset and
// rate divergence. Changes to the track's path, format, source or scope are not saved here.
VaultResult<void> Vault::update_track(const AudioTrack& track) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("UPDATE audio_tracks SET duration_ms = ?2, heard_audio = ?3, "
                                              "start_offset_ms = ?4, rate_diverged = "
                                              "?5 "
                                              "WHERE id = ?1"));
    stmt.bind(1, track.id)
        .bind(2, track.duration_ms)
        .bind(3, track.heard_audio)
        .bind(4, track.start_offset_ms)
        .bind(5, track.rate_diverged);
    return stmt.run();
}

// Sorting by source and then id gives the same order on every call, even when two tracks share a
// source. A session without tracks gives an empty list.
VaultResult<std::vector<AudioTrack>> Vault::list_tracks(const std::string& session_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt,
                    conn_->prepare(std::string("SELECT ") + kTrackColumns +
                                   " FROM audio_tracks WHERE session_id = ?1 ORDER BY source ASC, id ASC"));
    stmt.bind(1, session_id);
    return collect<AudioTrack>(stmt, [](Statement& s) {
        AudioTrack t;
        t.id = s.text(0);
        t.session_id = s.text(1);
        t.source = track_source(s.text(2));
        // A scope that does not parse becomes the default one, so the track is still listed.
        t.capture_scope = CaptureScope::parse(s.text(3)).value_or(CaptureScope{});
        t.audio_filepath = s.text(4);
        // Every word other than "flac" reads as Ogg Opus, so a further format needs its own case
        // here.
        t.archive_format = s.text(5) == "flac" ? ArchiveFormat::Flac : ArchiveFormat::OggOpus;
        t.sample_rate = static_cast<std::uint32_t>(s.int64(6));
        t.channels = static_cast<std::uint16_t>(s.int64(7));
        t.start_offset_ms = static_cast<std::uint32_t>(s.int64(8));
        t.duration_ms = static_cast<std::uint32_t>(s.int64(9));
        t.heard_audio = s.flag(10);
        t.rate_diverged = s.flag(11);
        return t;
    });
}

namespace {

// The version's segments of the capture replaced by `segments`; the caller
// holds a transaction.
VaultResult<void> write_segments(Connection& conn, const std::string& session_id,
                                 const std::string& version_id,
                                 const std::vector<TranscriptSegment>& segments) {
    {
        // Only this version's segments go; those of the capture's other versions stay. With an
        // empty `segments` the version ends up with none.
        KELO_TRY_ASSIGN(
            auto del,
            conn.prepare("DELETE FROM transcript_segments WHERE session_id = ?1 AND version_id = ?2"));
        del.bind(1, session_id).bind(2, version_id);
        KELO_TRY(del.run());
        for (const auto& seg : segments) {
            KELO_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO transcript_segments (id, session_id, "
                                                   "version_id, track_id, speaker, start_ms, "
                                                   "end_ms, "
                                                   "text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
            // The version comes from the argument, whatever the segment says, but the session id
            // comes from the segment. It must equal `session_id`: the DELETE above looks for that
            // id, so a row stored under another would outlive the next replacement.
            ins.bind(1, seg.id)
                .bind(2, seg.session_id)
                .bind(3, version_id)
                .bind(4, seg.track_id)
                .bind(5, name_of(seg.source))
                .bind(6, seg.start_ms)
                .bind(7, seg.end_ms)
                .bind(8, seg.text);
            KELO_TRY(ins.run());
        }
        return {};
    }
}

}  // namespace

// The transaction joins the delete and the inserts, so a failure midway does not leave the version
// with half its segments. It does not touch which version is current.
VaultResult<void> Vault::replace_segments(const std::string& session_id, const std::string& version_id,
                                          const std::vector<TranscriptSegment>& segments) {
    std::lock_guard lock(mu_);
    return in_transaction(*conn_, [&]() -> VaultResult<void> {
        return write_segments(*conn_, session_id, version_id, segments);
    });
}

// Stores a new version, its segments and the recording's link to it in one transaction, so readers
// never find a current version whose segments are still to come. The version's recording_id serves
// as the session id too, as a capture has one id for both.
VaultResult<void> Vault::store_capture_version(const TranscriptVersion& version,
                                               const std::vector<TranscriptSegment>& segments) {
    std::lock_guard lock(mu_);
    return in_transaction(*conn_, [&]() -> VaultResult<void> {
        KELO_TRY(insert_version_row(*conn_, version));
        KELO_TRY(write_segments(*conn_, version.recording_id, version.id, segments));
        // Comes last, when the version row it names exists.
        KELO_TRY_ASSIGN(auto current,
                        conn_->prepare("UPDATE recordings SET current_version_id = ?2 WHERE id = ?1"));
        current.bind(1, version.recording_id).bind(2, version.id);
        return current.run();
    });
}

// Returns the segments of the current version only. While the recording has no current version the
// comparison with NULL matches nothing, so the list is empty even if segments are stored. Ties are
// settled by end time and then id: of two segments starting at 1,000 ms, one ending at 1,800 comes
// before one ending at 2,500.
VaultResult<std::vector<TranscriptSegment>> Vault::list_segments(const std::string& session_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare("SELECT s.id, s.session_id, s.track_id, s.speaker, s.start_ms, s.end_ms, s.text FROM "
                       "transcript_segments s "
                       "JOIN recordings r ON r.id = s.session_id WHERE s.session_id = ?1 AND s.version_id = "
                       "r.current_version_id "
                       "ORDER BY s.start_ms ASC, s.end_ms ASC, s.id ASC"));
    stmt.bind(1, session_id);
    return collect<TranscriptSegment>(stmt, [](Statement& s) {
        TranscriptSegment seg;
        seg.id = s.text(0);
        seg.session_id = s.text(1);
        seg.track_id = s.text(2);
        seg.source = segment_speaker(s.text(3));
        seg.start_ms = static_cast<std::uint32_t>(s.int64(4));
        seg.end_ms = static_cast<std::uint32_t>(s.int64(5));
        seg.text = s.text(6);
        return seg;
    });
}

// Clears the cached peaks, then removes the capture's folders. The track rows stay. Gone means
// that neither folder is there afterwards, which also holds if they never existed; Remains means
// at least one was left.
VaultResult<AudioRemoval> Vault::delete_capture_audio(const std::string& id) {
    // The id becomes a folder name: only the UUID form may do that.
    if (!is_uuid(id))
        return std::unexpected(
            CoreError::vault("capture id \"" + id + "\" is not a UUID; its audio folders are left alone"));
    {
        // The block ends the lock before the folders are removed, as deleting large files can take
        // long. The peaks are cleared first, so they are gone even when a folder then remains.
        std::lock_guard lock(mu_);
        KELO_TRY_ASSIGN(auto stmt,
                        conn_->prepare("UPDATE audio_tracks SET peaks = NULL WHERE session_id = ?1"));
        stmt.bind(1, id);
        KELO_TRY(stmt.run());
    }
    AudioRemoval outcome = AudioRemoval::Gone;
    // A capture's audio may lie under either name, so both are tried. A problem with the first
    // does not stop the second, and Remains, once set, is not taken back.
    for (const char* folder : {"captures/", "meetings/"}) {
        std::string rel = folder + id;
        auto path = library_path(root_, rel);
        if (!path) {
            log::warn("kelo_vault::captures", "left {} alone: it leads outside the library folder",
                      (root_ / rel).string());
            outcome = AudioRemoval::Remains;
            continue;
        }
        std::error_code ec;
        // With an error code the call reports failure there instead of throwing a filesystem
        // exception.
        fs::remove_all(*path, ec);
        std::error_code probe;
        // The result rests on what is on disk now, not on `ec`. symlink_status looks at a link
        // itself, so a dangling link still counts as present, and a check that fails does not
        // count as not found.
        if (fs::symlink_status(*path, probe).type() == fs::file_type::not_found) continue;
        log::warn("kelo_vault::captures", "could not remove {}: {}", path->string(),
                  ec ? ec.message() : "it is still there");
        outcome = AudioRemoval::Remains;
    }
    return outcome;
}

// The text is made before the lock is taken, to keep the hold short. An unknown track id changes
// no row and still succeeds.
VaultResult<void> Vault::store_peaks(const std::string& track_id, const std::vector<float>& peaks) {
    std::string text = format_peaks(peaks);
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("UPDATE audio_tracks SET peaks = ?2 WHERE id = ?1"));
    stmt.bind(1, track_id).bind(2, text);
    return stmt.run();
}

// Returns the ids of captures still in progress, not their states: those preparing, recording or
// finalizing. It takes the caller's guard and does not lock, so bulk_facts_query can call it under
// the lock it already has.
VaultResult<std::unordered_set<std::string>> Vault::capture_states(Guard& guard) {
    KELO_TRY_ASSIGN(auto stmt, guarded_connection(guard).prepare("SELECT id, state FROM capture_sessions"));
    std::unordered_set<std::string> out;
    while (true) {
        KELO_TRY_ASSIGN(auto row, stmt.step());
        if (!row) break;
        auto id = stmt.text(0);
        auto state = stmt.opt_text(1);
        if (auto e = stmt.take_read_error()) return std::unexpected(*e);
        // A missing or unknown state leaves the capture out of the set, in line with
        // capture_session_from_row, which reads an unknown state as Interrupted.
        auto parsed = state ? parse_capture_state(*state) : std::nullopt;
        if (parsed == CaptureSessionState::Preparing || parsed == CaptureSessionState::Recording ||
            parsed == CaptureSessionState::Finalizing)
            out.insert(std::move(id));
    }
    return out;
}

}  // namespace kelo::vault
