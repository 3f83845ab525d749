// Runs the Python references with Debian's interpreter, and gives tests a
// scratch folder for the files they exchange with them.
#pragma once

#include <string>
#include <vector>

namespace engine_test {

// Exit status of `/usr/bin/python3 <script> args...` (`script` relative to the
// repository root; the shared GGUF reader gguf_io is importable), or -1 when it
// could not be started or did not exit normally.
int run_python_reference(const std::string& script, const std::vector<std::string>& args);

// A path for `name` in a folder private to this test process.
std::string scratch_path(const std::string& name);

}  // namespace engine_test
