/*
 * Makes test audio in memory: a sentence piped through a speech synthesiser and a converter and
 * read back as raw floats, or seeded Gaussian noise. A failed pipeline aborts the process, so a
 * caller of spoken never receives an empty vector.
 */
#include "vad_speech.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kelo::test_audio {

std::vector<float> spoken(std::string_view text) {
    // The text goes through a file, never through the shell.
    const auto text_file =
        std::filesystem::temp_directory_path() / ("kelo-vad-speech-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream dies at the end of this statement, which flushes and closes the file
    // before espeak-ng opens it.
    std::ofstream(text_file) << text;
    const std::string command = "espeak-ng -v en-us -s 150 -f '" + text_file.string() +
                                "' --stdout | sox -q -t wav - -t raw -e floating-point -b 32 -c 1 -r 16000 -";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        std::fprintf(stderr, "cannot run espeak-ng and sox\n");
        std::abort();
    }
    std::vector<float> samples;
    float block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, sizeof(float), 4096, pipe)) > 0)
        samples.insert(samples.end(), block, block + got);
    const int status = ::pclose(pipe);
    std::filesystem::remove(text_file);
    // popen only starts a shell, so a missing tool shows up here, not as a null pipe.
    if (status != 0 || samples.empty()) {
        std::fprintf(stderr, "espeak-ng | sox failed (status %d, %zu samples)\n", status, samples.size());
        std::abort();
    }
    return samples;
}

std::vector<float> room_tone(std::size_t samples, double rms, unsigned seed) {
    // With a mean of zero, the standard deviation is the RMS.
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, rms);
    std::vector<float> out(samples);
    for (float& x : out) x = static_cast<float>(dist(gen));
    return out;
}

}  // namespace kelo::test_audio
