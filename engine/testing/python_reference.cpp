/*
 * Starts a Python script as a child process, blocks until it ends, and supplies the means by which
 * a test and that script exchange data. Float arrays travel as headerless binary files in a
 * per-process scratch folder, or as JSON text. The runner hands back just an exit status, so a
 * test writes its inputs first and reads result files after the call returns.
 */
#include "engine/testing/python_reference.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "testing/test_paths.h"

// POSIX leaves this declaration to the program. Inside the namespace it would name a different
// variable.
extern char** environ;

namespace engine_test {

int run_python_reference(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {"/usr/bin/python3", std::string(KELO_SOURCE_DIR) + "/" + script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_text, which must not grow from here on: a
    // reallocation would leave them dangling.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The scripts share the GGUF reader in engine/testing/reference.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        // Dropping the inherited entry leaves one PYTHONPATH in the child. The "=" spares
        // variables whose names merely start alike.
        if (std::string_view(*e).starts_with("PYTHONPATH=")) continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back("PYTHONPATH=" + std::string(KELO_SOURCE_DIR) + "/engine/testing/reference");
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    // Waiting also reaps the child. A script killed by a signal gives -1, one that calls exit(3)
    // gives 3.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// One scratch folder per test process, removed when the process exits so a
// full test run leaves nothing behind in the temporary folder.
struct ScratchDir {
    // The process id keeps test programs running in parallel apart.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelo-engine-test-" + std::to_string(getpid()));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string scratch_path(const std::string& name) {
    static ScratchDir dir;
    // Brings the folder back if a test deleted it; otherwise this does nothing.
    std::filesystem::create_directories(dir.path);
    return (dir.path / name).string();
}

void write_f32(const std::string& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> read_f32(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return {};
    // The file was opened at its end, so tellg is its size in bytes. A partial last value is
    // dropped: 10 bytes give 2 floats.
    std::vector<float> values(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(values.data()),
           static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

std::string json_floats(const std::vector<float>& values) {
    std::ostringstream out;
    out.precision(9);
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << "]";
    return out.str();
}

std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

}  // namespace engine_test
