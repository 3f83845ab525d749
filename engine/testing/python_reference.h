// Runs the Python references with Debian's interpreter, and gives tests a
// scratch folder and the file formats they exchange with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine_test {

// Exit status of `/usr/bin/python3 <script> args...` (`script` relative to the
// repository root; the shared GGUF reader gguf_io is importable), or -1 when it
// could not be started or did not exit normally.
int run_python_reference(const std::string& script, const std::vector<std::string>& args);

// A path for `name` in a folder private to this test process.
std::string scratch_path(const std::string& name);

// Raw native float32 files, as numpy's tofile and fromfile use them.
void write_f32(const std::string& path, const std::vector<float>& values);
std::vector<float> read_f32(const std::string& path);

// A JSON array of the values, precise enough to give back the same floats.
std::string json_floats(const std::vector<float>& values);

// n seeded uniform samples in [-amplitude, amplitude).
std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f);

}  // namespace engine_test
