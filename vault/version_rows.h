// Writing a transcript version's row on a connection the caller holds, for
// the vault's own files that write a version inside a larger transaction.
#pragma once

#include "vault/records.h"
#include "vault/sqlite.h"

namespace kelo::vault {

VaultResult<void> insert_version_row(Connection& conn, const TranscriptVersion& v);

}  // namespace kelo::vault
