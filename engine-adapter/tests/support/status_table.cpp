/*
 * Keeps one list that pairs an engine status code with the WrapperError kind and the exact display
 * text a test should see for it. The list is built on the first call, and every later call gets
 * the same object by reference.
 */
#include "support/status_table.h"

namespace wordloom::testing {

// Every row is a failure. A test that loops over the rows expects each run to fail, so a row for
// status 0 would break it.
const std::vector<StatusCase>& run_status_cases() {
    using K = WrapperError::Kind;
    // Being static, the list outlives every caller, so holding the returned reference or a row's
    // text pointer is fine. Its first initialisation is thread-safe.
    static const std::vector<StatusCase> cases = {
        {1, K::InvalidArgument, "invalid argument (status 1)"},
        {2, K::NotImplemented, "not implemented (status 2)"},
        {3, K::ModelNotFound, "file not found (status 3)"},
        {4, K::LoadFailed, "gguf load error (status 4)"},
        {5, K::LoadFailed, "unsupported architecture (status 5)"},
        {6, K::LoadFailed, "unsupported variant (status 6)"},
        {7, K::OutOfMemory, "out of memory (status 7)"},
        {8, K::Backend, "backend error (status 8)"},
        {9, K::InvalidArgument, "sample rate mismatch (status 9)"},
        {10, K::Unsupported, "unsupported language (status 10)"},
        {11, K::Unsupported, "unsupported task (status 11)"},
        {12, K::Unsupported, "unsupported timestamp granularity (status 12)"},
        {13, K::Aborted, "aborted by callback (status 13)"},
        {14, K::AbiMismatch, "caller-owned struct missing or has bad struct_size (status 14)"},
        {15, K::Unsupported,
         "model does not support runtime PNC control (reserved; not currently "
         "returned) "
         "(status 15)"},
        {16, K::Unsupported,
         "model does not support runtime ITN control (reserved; not currently "
         "returned) "
         "(status 16)"},
        {17, K::InputTooLong, "input audio too long for model context (status 17)"},
        {18, K::Truncated,
         "output truncated: decode hit the context/generation "
         "cap "
         "before end-of-stream (status 18)"},
        {19, K::Other, "unknown status (status 19)"},
        {-3, K::Other, "unknown status (status -3)"},
    };
    return cases;
}

}  // namespace wordloom::testing
