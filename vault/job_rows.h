// Writing a job's row on a connection the caller holds, for the vault's own
// files that write a job inside a larger transaction.
#pragma once

#include "vault/records.h"
#include "vault/sqlite.h"

namespace kelo::vault {

VaultResult<void> write_job_row(Connection& conn, const Job& job);

}  // namespace kelo::vault
