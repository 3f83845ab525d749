// The calls every stream kind answers alike, whatever its family: feeding or
// flushing before a stream begins, after it was flushed and until a new
// begin gives the invalid-argument status and changes nothing.
#pragma once

#include <vector>

#include "engine/core/api/arch_ops.h"

namespace transcribe_test {

// Walks session through closed, open, flushed and reopened streams with the
// family's ops, feeding pcm (a few hundred milliseconds are enough) with
// stream params (null for the family's defaults); fails the calling test at
// the first answer that differs.
void expect_stream_lifecycle(const transcribe::ArchOps& ops, transcribe_session* session,
                             const transcribe_stream_params* stream, const std::vector<float>& pcm);

}  // namespace transcribe_test
