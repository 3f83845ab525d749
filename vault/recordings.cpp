// Single library items: storing a dictation with its WAV file and first
// transcript, transcript versions, reading a dictation's audio back, tags and
// deletes. Files are written before their rows commit and removed only after
// the rows that freed them are gone.
#include <fstream>
#include <iterator>

#include "core/text/unicode.h"
#include "core/util/log.h"
#include "vault/job_rows.h"
#include "vault/paths.h"
#include "vault/sqlite.h"
#include "vault/version_rows.h"
#include "vault/wav.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

// Turns each request on one library item into prepared SQLite statements, run on the vault's one
// connection while mu_ is held. The three inserts that bring audio share one path: check id and
// path, write the WAV, take the lock, write the rows, and remove the file again if the rows fail.
// Reads and deletes go the other way: the stored path is fetched under the lock, and the file is
// touched only after the lock is released. The row helpers take no lock and start no transaction,
// so their callers must supply both where needed.
constexpr const char* kInsertRecording =
    "INSERT INTO recordings (id, kind, title, created_at, duration_ms, audio_filepath, is_starred, "
    "current_version_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)";
constexpr const char* kInsertVersion =
    "INSERT INTO transcript_versions (id, recording_id, created_at, kind, model_used, profile_id, "
    "profile_name, "
    "profile_snapshot, raw_transcript, cleaned_transcript) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// list_versions reads these columns by position, so a change of order here must be matched by the
// indexes there.
constexpr const char* kVersionColumns =
    "id, recording_id, created_at, kind, model_used, profile_id, profile_name, profile_snapshot, "
    "raw_transcript, "
    "cleaned_transcript";

// rec.current_version_id is not written: the row starts with NULL there, and a later UPDATE sets
// it once a version exists.
VaultResult<void> insert_recording_row(Connection& conn, const Recording& rec) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare(kInsertRecording));
    stmt.bind(1, rec.id)
        .bind(2, recording_kind_word(rec.kind))
        .bind(3, rec.title)
        .bind(4, rec.created_at)
        .bind(5, rec.duration_ms)
        .bind(6, rec.audio_filepath)
        .bind(7, rec.is_starred);
    return stmt.run();
}

// Three outcomes: an error when the query or the read fails, an empty optional when no row has
// this id, and otherwise the stored path. Callers rely on the difference, as a missing row is an
// error for reading audio but an ordinary result for deletes.
VaultResult<std::optional<std::string>> read_audio_path(Connection& conn, const std::string& id) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare("SELECT audio_filepath FROM recordings WHERE id = ?1"));
    stmt.bind(1, id);
    KELO_TRY_ASSIGN(auto row, stmt.step());
    if (!row) return std::optional<std::string>{};
    std::string path = stmt.text(0);
    // text() hands back a plain string, so a failed read shows only here; without this check it
    // would pass for a real path.
    if (auto e = stmt.take_read_error()) return std::unexpected(*e);
    return std::optional<std::string>{std::move(path)};
}

CoreError refused_path(std::string_view rel) {
    return CoreError::vault("the stored audio path \"" + std::string(rel) +
                            "\" is not inside the library's folders");
}

// A dictation's WAV file lies in the folder "recordings".
std::optional<fs::path> dictation_path(const fs::path& root, std::string_view rel) {
    // "recordings/a.wav" goes on to library_path, while "captures/a.wav" stops here. The prefix
    // alone proves little, since "recordings/../x" has it too, so library_path still has to accept
    // the whole path.
    if (!rel.starts_with("recordings/")) return std::nullopt;
    return library_path(root, rel);
}

// The id names the item's file: only the UUID form may.
VaultResult<fs::path> new_audio_path(const fs::path& root, const Recording& rec) {
    if (!is_uuid(rec.id))
        return std::unexpected(CoreError::vault("recording id \"" + rec.id + "\" is not a UUID"));
    auto path = dictation_path(root, rec.audio_filepath);
    if (!path) return std::unexpected(refused_path(rec.audio_filepath));
    return *path;
}

// Writes a take's audio at its new path, then `rows` under `mu`; the file
// goes again when the rows fail, so neither is left without the other.
template <class Rows>
VaultResult<void> store_with_rows(const fs::path& root, std::mutex& mu, const Recording& rec,
                                  const std::vector<float>& samples, Rows&& rows) {
    KELO_TRY_ASSIGN(auto path, new_audio_path(root, rec));
    // Runs before the lock is taken, so writing a long take does not hold up other users of the
    // connection. A failure returns at once: no row has been written, and the remove below is not
    // reached.
    KELO_TRY(write_new_dictation_wav(path, samples));
    VaultResult<void> r;
    {
        std::lock_guard lock(mu);
        // rows must not lock mu itself: a std::mutex cannot be taken twice by one thread.
        r = rows();
    }
    if (!r) {
        std::error_code ec;
        // The error_code form does not throw, and its result is dropped on purpose, so the caller
        // gets the reason the rows failed and not that of the cleanup.
        fs::remove(path, ec);
    }
    return r;
}

}  // namespace

// Callers in this file hold mu_ already. The bind numbers follow the column order of
// kInsertVersion, counted from 1.
VaultResult<void> insert_version_row(Connection& conn, const TranscriptVersion& v) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare(kInsertVersion));
    stmt.bind(1, v.id)
        .bind(2, v.recording_id)
        .bind(3, v.created_at)
        .bind(4, version_kind_word(v.kind))
        .bind(5, v.model_used)
        .bind(6, v.profile_id)
        .bind(7, v.profile_name)
        .bind(8, v.profile_snapshot)
        .bind(9, v.raw_transcript)
        .bind(10, v.cleaned_transcript);
    return stmt.run();
}

VaultResult<void> Vault::insert_dictation(const Recording& rec, const TranscriptVersion& version,
                                          const std::vector<float>& samples) {
    return store_with_rows(root_, mu_, rec, samples, [&] {
        return in_transaction(*conn_, [&]() -> VaultResult<void> {
            KELO_TRY(insert_recording_row(*conn_, rec));
            KELO_TRY(insert_version_row(*conn_, version));
            // The two rows name each other, so the link is closed last: recording with NULL, then
            // its version, then this update. The shared transaction keeps a recording without its
            // first transcript from being committed.
            KELO_TRY_ASSIGN(auto stmt,
                            conn_->prepare("UPDATE recordings SET current_version_id = ?2 WHERE id = ?1"));
            stmt.bind(1, rec.id).bind(2, version.id);
            return stmt.run();
        });
    });
}

VaultResult<void> Vault::insert_recording(const Recording& rec, const std::vector<float>& samples) {
    // One INSERT is atomic in SQLite by itself, so no transaction is opened. The recording has no
    // current version yet.
    return store_with_rows(root_, mu_, rec, samples, [&] { return insert_recording_row(*conn_, rec); });
}

VaultResult<void> Vault::insert_recording_with_job(const Recording& rec, const std::vector<float>& samples,
                                                   const Job& job) {
    // Recording and job commit together; if the job row fails, the recording row is undone and
    // store_with_rows removes the WAV.
    return store_with_rows(root_, mu_, rec, samples, [&] {
        return in_transaction(*conn_, [&]() -> VaultResult<void> {
            KELO_TRY(insert_recording_row(*conn_, rec));
            return insert_job_row(*conn_, job);
        });
    });
}

// Adds the version without making it current; that takes a separate set_current_version call.
VaultResult<void> Vault::insert_version(const TranscriptVersion& version) {
    std::lock_guard lock(mu_);
    return insert_version_row(*conn_, version);
}

VaultResult<void> Vault::set_current_version(const std::string& recording_id, const std::string& version_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("UPDATE recordings SET current_version_id = ?2 WHERE id = ?1"));
    stmt.bind(1, recording_id).bind(2, version_id);
    return stmt.run();
}

VaultResult<std::vector<TranscriptVersion>> Vault::list_versions(const std::string& recording_id) {
    std::lock_guard lock(mu_);
    // rowid settles ties: two versions both created at 1000 come back lower rowid first, so the
    // order stays the same between calls.
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            std::string("SELECT ") + kVersionColumns +
            " FROM transcript_versions WHERE recording_id = ?1 ORDER BY created_at ASC, rowid ASC"));
    stmt.bind(1, recording_id);
    return collect<TranscriptVersion>(stmt, [](Statement& s) {
        TranscriptVersion v;
        v.id = s.text(0);
        v.recording_id = s.text(1);
        v.created_at = s.int64(2);
        v.kind = version_kind_from_word(s.text(3));
        v.model_used = s.text(4);
        v.profile_id = s.opt_text(5);
        v.profile_name = s.opt_text(6);
        v.profile_snapshot = s.opt_text(7);
        v.raw_transcript = s.text(8);
        v.cleaned_transcript = s.text(9);
        return v;
    });
}

VaultResult<std::vector<float>> Vault::read_dictation_audio(const std::string& recording_id) {
    std::optional<std::string> rel;
    {
        std::lock_guard lock(mu_);
        // Only the lookup needs the lock. A file deleted between here and the open below shows up
        // as a read error.
        KELO_TRY_ASSIGN(rel, read_audio_path(*conn_, recording_id));
    }
    if (!rel) return std::unexpected(CoreError::vault("recording " + recording_id + " not found"));
    auto path = library_path(root_, *rel);
    // Wider than dictation_path: a path outside "recordings/" is accepted if library_path resolves
    // it, but capture audio is refused.
    if (!path || is_capture_path(*rel)) {
        log::warn("kelo_vault", "refused to read the audio of recording {}: stored path \"{}\"", recording_id,
                  *rel);
        return std::unexpected(refused_path(*rel));
    }
    std::ifstream in(*path, std::ios::binary);
    std::error_code ec;
    // A directory can open as a stream on Linux, hence the second test. It is skipped when the
    // open failed, so errno is not overwritten before the next line reads it.
    if (!in || fs::is_directory(*path, ec)) {
        auto err = std::make_error_code(in ? std::errc::is_a_directory : static_cast<std::errc>(errno));
        return std::unexpected(CoreError::vault("read " + path->string() + ": " + err.message()));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(CoreError::vault("read " + path->string() + ": input/output error"));
    return decode_wav(bytes);
}

VaultResult<void> Vault::add_tag(const std::string& recording_id, std::string_view typed_name) {
    auto name = normalize_tag_name(typed_name);
    // A name with nothing left after normalizing counts as success and changes nothing.
    if (!name) return {};
    std::string id = text::to_lower_full(*name);  // the key of a tag
    std::lock_guard lock(mu_);
    return in_transaction(*conn_, [&]() -> VaultResult<void> {
        // With "Work" stored under the id "work", adding "WORK" finds the same id, so the insert
        // is ignored and the first spelling stays. The link below is ignored likewise when the
        // recording already has the tag.
        KELO_TRY_ASSIGN(auto tag, conn_->prepare("INSERT OR IGNORE INTO tags (id, name) VALUES (?1, ?2)"));
        tag.bind(1, id).bind(2, *name);
        KELO_TRY(tag.run());
        KELO_TRY_ASSIGN(
            auto link,
            conn_->prepare("INSERT OR IGNORE INTO recording_tags (recording_id, tag_id) VALUES (?1, ?2)"));
        link.bind(1, recording_id).bind(2, id);
        return link.run();
    });
}

// Removes only the link; the row in tags stays, even when no other recording uses it.
VaultResult<void> Vault::remove_tag(const std::string& recording_id, const std::string& tag_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt,
                    conn_->prepare("DELETE FROM recording_tags WHERE recording_id = ?1 AND tag_id = ?2"));
    stmt.bind(1, recording_id).bind(2, tag_id);
    return stmt.run();
}

VaultResult<void> Vault::set_starred(const std::string& recording_id, bool starred) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("UPDATE recordings SET is_starred = ?2 WHERE id = ?1"));
    stmt.bind(1, recording_id).bind(2, starred);
    return stmt.run();
}

VaultResult<void> Vault::set_title(const std::string& recording_id, const std::optional<std::string>& title) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("UPDATE recordings SET title = ?2 WHERE id = ?1"));
    stmt.bind(1, recording_id).bind(2, title);
    return stmt.run();
}

VaultResult<AudioRemoval> Vault::delete_recording(const std::string& recording_id) {
    std::optional<std::string> rel;
    {
        std::lock_guard lock(mu_);
        // The path must be read before the DELETE, which takes the only copy used here. One lock
        // spans both, so the path belongs to the row that goes.
        KELO_TRY_ASSIGN(rel, read_audio_path(*conn_, recording_id));
        KELO_TRY_ASSIGN(auto stmt, conn_->prepare("DELETE FROM recordings WHERE id = ?1"));
        stmt.bind(1, recording_id);
        KELO_TRY(stmt.run());
    }
    if (!rel) return AudioRemoval::Gone;
    // Reached only once the row is gone: a crash before this leaves a file without a row, not a
    // row whose audio is missing.
    return remove_stored_audio(*rel);
}

VaultResult<AudioRemoval> Vault::delete_recording_audio(const std::string& recording_id) {
    std::optional<std::string> rel;
    {
        std::lock_guard lock(mu_);
        KELO_TRY_ASSIGN(rel, read_audio_path(*conn_, recording_id));
    }
    if (!rel) return AudioRemoval::Gone;
    // Capture audio is removed by recording id and not by this one path. The recording's row is
    // not deleted here in either case.
    if (is_capture_path(*rel)) return delete_capture_audio(recording_id);
    return remove_stored_audio(*rel);
}

}  // namespace kelo::vault
