// The vault's side of the transcription queue: job rows in rowid order.
#include "vault/sqlite.h"

namespace kelo::vault {

VaultResult<void> Vault::insert_job(const Job& job) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "INSERT INTO jobs (id, kind, recording_id, profile_id, state, error, progress, created_at, "
            "started_at, "
            "finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    stmt.bind(1, job.id)
        .bind(2, job_kind_word(job.kind))
        .bind(3, job.recording_id)
        .bind(4, job.profile_id)
        .bind(5, job_state_word(job.state))
        .bind(6, job.error)
        .bind(7, static_cast<double>(job.progress))
        .bind(8, job.created_at)
        .bind(9, job.started_at)
        .bind(10, job.finished_at);
    return stmt.run();
}

VaultResult<void> Vault::update_job(const Job& job) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "UPDATE jobs SET state = ?2, error = ?3, progress = ?4, started_at = ?5, finished_at = ?6, "
            "profile_id = ?7 "
            "WHERE id = ?1"));
    stmt.bind(1, job.id)
        .bind(2, job_state_word(job.state))
        .bind(3, job.error)
        .bind(4, static_cast<double>(job.progress))
        .bind(5, job.started_at)
        .bind(6, job.finished_at)
        .bind(7, job.profile_id);
    return stmt.run();
}

VaultResult<std::vector<Job>> Vault::list_jobs() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "SELECT id, kind, recording_id, profile_id, state, error, progress, created_at, started_at, "
            "finished_at, "
            "rowid FROM jobs ORDER BY rowid ASC"));
    return collect<Job>(stmt, [](Statement& s) {
        Job j;
        j.id = s.text(0);
        j.kind = job_kind_from_word(s.text(1));
        j.recording_id = s.text(2);
        j.profile_id = s.text(3);
        j.state = job_state_from_word(s.text(4));
        j.error = s.opt_text(5);
        j.progress = static_cast<float>(s.real_or_int(6));
        j.created_at = s.int64(7);
        j.started_at = s.opt_int64(8);
        j.finished_at = s.opt_int64(9);
        j.queue_order = s.int64(10);
        return j;
    });
}

}  // namespace kelo::vault
