// Where this checkout's tests find their sources, build tree and run-time
// dependencies. The paths are compiled into one object (test_paths.cpp) alone,
// so that every other test object's command line is the same in any checkout
// and the compiler cache serves it to all of them.
#pragma once

namespace kelo_test_paths {

const char* source_dir();    // the repository's root
const char* binary_dir();    // the build tree's root
const char* ort_library();   // the ONNX Runtime shared library
const char* silero_model();  // the Silero VAD model file

}  // namespace kelo_test_paths

#define KELO_SOURCE_DIR (::kelo_test_paths::source_dir())
#define KELO_BINARY_DIR (::kelo_test_paths::binary_dir())
#define KELO_ORT_LIBRARY (::kelo_test_paths::ort_library())
#define KELO_SILERO_MODEL (::kelo_test_paths::silero_model())
