// The one test object built with this checkout's paths (see test_paths.h).
#include "testing/test_paths.h"

namespace kelo_test_paths {

const char* source_dir() {
    return KELO_TEST_SOURCE_DIR;
}
const char* binary_dir() {
    return KELO_TEST_BINARY_DIR;
}
const char* ort_library() {
    return KELO_TEST_ORT_LIBRARY;
}
const char* silero_model() {
    return KELO_TEST_SILERO_MODEL;
}

}  // namespace kelo_test_paths
