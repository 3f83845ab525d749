// Writing and reading a job's row on a connection the caller holds, for the
// vault's own files that touch jobs inside a larger transaction or lock hold.
#pragma once

#include <string_view>
#include <vector>

#include "vault/records.h"
#include "vault/sqlite.h"

namespace kelo::vault {

// The columns of a job row as read_job_rows reads them, for a query that
// names the jobs table "j".
inline constexpr std::string_view kJobColumns =
    "j.id, j.kind, j.recording_id, j.profile_id, j.state, j.error, j.progress, j.created_at, j.started_at, "
    "j.finished_at, j.rowid, j.interrupted_runs";

VaultResult<void> insert_job_row(Connection& conn, const Job& job);

// Every row of a statement that selects kJobColumns.
VaultResult<std::vector<Job>> read_job_rows(Statement& stmt);

}  // namespace kelo::vault
