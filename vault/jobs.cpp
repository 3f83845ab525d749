// The vault's side of the transcription queue: job rows in rowid order.
#include "vault/job_rows.h"
#include "vault/sqlite.h"

namespace kelo::vault {

// Turns Job values into rows of the jobs table and back. insert_job_row and read_job_rows take no
// lock and work on the connection or statement they are given, while each Vault method holds mu_
// for its whole body and runs one statement on conn_. The queries select kJobColumns, so that list
// and the column numbers in read_job_rows must change together. next_queued_job only reads;
// claim_job then makes the change of state depend on the row still being queued, and update_job
// overwrites by id without such a check.
VaultResult<void> insert_job_row(Connection& conn, const Job& job) {
    KELO_TRY_ASSIGN(
        auto stmt,
        conn.prepare(
            "INSERT INTO jobs (id, kind, recording_id, profile_id, state, error, progress, created_at, "
            "started_at, finished_at, interrupted_runs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    stmt.bind(1, job.id)
        .bind(2, job_kind_word(job.kind))
        .bind(3, job.recording_id)
        .bind(4, job.profile_id)
        .bind(5, job_state_word(job.state))
        .bind(6, job.error)
        .bind(7, static_cast<double>(job.progress))
        .bind(8, job.created_at)
        .bind(9, job.started_at)
        .bind(10, job.finished_at)
        .bind(11, job.interrupted_runs);
    return stmt.run();
}

VaultResult<void> Vault::insert_job(const Job& job) {
    std::lock_guard lock(mu_);
    return insert_job_row(*conn_, job);
}

// Matches on id alone, whatever state the row is in, so the caller's copy replaces anything stored
// since it was read. The row's kind, recording_id and created_at stay as inserted.
VaultResult<void> Vault::update_job(const Job& job) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "UPDATE jobs SET state = ?2, error = ?3, progress = ?4, started_at = ?5, finished_at = ?6, "
            "profile_id = ?7, interrupted_runs = ?8 WHERE id = ?1"));
    stmt.bind(1, job.id)
        .bind(2, job_state_word(job.state))
        .bind(3, job.error)
        .bind(4, static_cast<double>(job.progress))
        .bind(5, job.started_at)
        .bind(6, job.finished_at)
        .bind(7, job.profile_id)
        .bind(8, job.interrupted_runs);
    return stmt.run();
}

VaultResult<std::vector<Job>> read_job_rows(Statement& stmt) {
    return collect<Job>(stmt, [](Statement& s) {
        Job j;
        j.id = s.text(0);
        j.kind = job_kind_from_word(s.text(1));
        j.recording_id = s.text(2);
        j.profile_id = s.text(3);
        j.state = job_state_from_word(s.text(4));
        j.error = s.opt_text(5);
        // SQLite types each value rather than each column, so a whole number such as 1 may be
        // stored as an integer; both forms are accepted.
        j.progress = static_cast<float>(s.real_or_int(6));
        j.created_at = s.int64(7);
        j.started_at = s.opt_int64(8);
        j.finished_at = s.opt_int64(9);
        j.rowid = s.int64(10);
        j.interrupted_runs = s.int64(11);
        return j;
    });
}

namespace {

// No row is a success holding nullopt, kept apart from a failed read, which is passed on as an
// error.
VaultResult<std::optional<Job>> first_job(Statement& stmt) {
    KELO_TRY_ASSIGN(auto jobs, read_job_rows(stmt));
    if (jobs.empty()) return std::nullopt;
    return std::move(jobs.front());
}

// Stored words that read as queued: every word but the four other states'.
constexpr std::string_view kNotQueued = "j.state NOT IN ('running', 'done', 'failed', 'canceled')";

}  // namespace

VaultResult<std::vector<Job>> Vault::list_jobs() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("SELECT " + std::string(kJobColumns) +
                                              " FROM jobs j ORDER BY j.rowid ASC"));
    return read_job_rows(stmt);
}

VaultResult<std::optional<Job>> Vault::next_queued_job(const std::set<std::string>& skip) {
    std::lock_guard lock(mu_);
    std::string sql = "SELECT " + std::string(kJobColumns) + " FROM jobs j WHERE " + std::string(kNotQueued);
    // Only placeholders enter the text: two ids to skip add "AND j.id NOT IN (?, ?)", and an empty
    // set adds no condition.
    if (!skip.empty()) {
        sql += " AND j.id NOT IN (";
        for (std::size_t i = 0; i < skip.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
    }
    sql += " ORDER BY j.rowid ASC, j.id ASC LIMIT 1";
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare(sql));
    // kNotQueued takes no parameters, so the first skipped id is parameter 1.
    int i = 1;
    for (const std::string& id : skip) stmt.bind(i++, id);
    return first_job(stmt);
}

VaultResult<std::vector<Job>> Vault::running_jobs() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare("SELECT " + std::string(kJobColumns) +
                                              " FROM jobs j WHERE j.state = 'running' ORDER BY j.rowid ASC"));
    return read_job_rows(stmt);
}

// Gives one row per recording: its newest job, placed where its oldest job stands. With recording
// A at rowids 1 and 5 and B at 3, A's row 5 comes first and B's row 3 second, so a retry keeps its
// place. The state test applies to the newest job only: if row 5 is done, A is left out even if
// row 1 failed.
VaultResult<std::vector<Job>> Vault::queue_view_jobs() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "SELECT " + std::string(kJobColumns) +
            " FROM jobs j JOIN (SELECT recording_id, MIN(rowid) AS first, MAX(rowid) AS last FROM jobs "
            "GROUP BY recording_id) g ON j.rowid = g.last WHERE j.state NOT IN ('done', 'canceled') "
            "ORDER BY g.first ASC"));
    return read_job_rows(stmt);
}

VaultResult<std::optional<Job>> Vault::latest_job(const std::string& recording_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt,
                    conn_->prepare("SELECT " + std::string(kJobColumns) +
                                   " FROM jobs j WHERE j.recording_id = ?1 ORDER BY j.rowid DESC LIMIT 1"));
    stmt.bind(1, recording_id);
    return first_job(stmt);
}

// Tests and changes the state in one statement, so a job that left the queue after next_queued_job
// returned it is not overwritten. That case, like an unknown id, gives false rather than an error.
// Unlike update_job it leaves profile_id and interrupted_runs alone.
VaultResult<bool> Vault::claim_job(const Job& started) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt,
                    conn_->prepare("UPDATE jobs SET state = ?2, error = ?3, progress = ?4, started_at = "
                                   "?5, finished_at = ?6 WHERE id = ?1 AND state = ?7"));
    stmt.bind(1, started.id)
        .bind(2, job_state_word(started.state))
        .bind(3, started.error)
        .bind(4, static_cast<double>(started.progress))
        .bind(5, started.started_at)
        .bind(6, started.finished_at)
        .bind(7, job_state_word(JobState::Queued));
    KELO_TRY(stmt.run());
    // The count belongs to the connection's latest change, so it must be read before the lock is
    // released.
    return conn_->changes() == 1;
}

}  // namespace kelo::vault
