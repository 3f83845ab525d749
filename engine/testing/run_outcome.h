// A run's whole result as one text, for tests that compare runs exactly.
#pragma once

#include <string>

#include "transcribe.h"

namespace transcribe_test {

// The status, the full text and every segment and token (times, ids, texts
// and each token's probability by its bits), one item per line: two runs
// that did the same arithmetic give the same text.
std::string run_outcome(transcribe_status status, const transcribe_session* session);

}  // namespace transcribe_test
