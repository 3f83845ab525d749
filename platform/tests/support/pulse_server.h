// The private PulseAudio server of the integration tests. scripts/test-services
// starts one for the whole test run and writes its address to
// <build>/services/pulse/server; a test program run on its own starts one for
// itself with the same script and stops it when it exits.
//
// The server's default source "kelo_test_mic" ("Kelo Test Microphone") plays,
// in a loop, 44.1 kHz stereo: a 441 Hz sine at half scale on the left channel,
// silence on the right.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_paths.h"

namespace kelo::testing {

class PulseTestServer {
public:
    static constexpr const char* kMicName = "kelo_test_mic";
    static constexpr const char* kMicDescription = "Kelo Test Microphone";
    static constexpr double kToneHz = 441.0;
    static constexpr double kToneAmplitude = 0.5;

    static PulseTestServer& get() {
        static PulseTestServer server;
        return server;
    }

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    const std::string& problem() const { return problem_; }

    // Runs pactl against the server; its standard output, or none when it fails.
    std::optional<std::string> pactl(const std::string& args) const {
        const std::string command = "pactl -s '" + address_ + "' " + args + " 2>/dev/null";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return std::nullopt;
        std::string out;
        std::array<char, 256> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        if (pclose(p) != 0) return std::nullopt;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    ~PulseTestServer() {
        if (!own_dir_.empty()) {
            run_script("stop");
            std::error_code ec;
            std::filesystem::remove_all(own_dir_, ec);
        }
    }

private:
    PulseTestServer() {
        const std::filesystem::path shared = std::filesystem::path(KELO_BINARY_DIR) / "services";
        if (auto address = read_address(shared); address && answers(*address)) {
            address_ = *address;
            return;
        }
        own_dir_ = std::filesystem::path(KELO_BINARY_DIR) / ("services-" + std::to_string(getpid()));
        if (run_script("start") != 0) {
            problem_ = "scripts/test-services could not start a PulseAudio server in " + own_dir_.string();
            return;
        }
        if (auto address = read_address(own_dir_))
            address_ = *address;
        else
            problem_ = "no server address in " + own_dir_.string();
    }

    static std::optional<std::string> read_address(const std::filesystem::path& services) {
        std::ifstream in(services / "pulse" / "server");
        std::string address;
        if (!(in >> address) || address.empty()) return std::nullopt;
        return address;
    }

    static bool answers(const std::string& address) {
        return std::system(("pactl -s '" + address + "' info >/dev/null 2>&1").c_str()) == 0;
    }

    int run_script(const char* what) const {
        const std::string command = "KELO_SERVICES_DIR='" + own_dir_.string() + "' '" + KELO_SOURCE_DIR +
                                    "/scripts/test-services' " + what + " >/dev/null 2>&1";
        return std::system(command.c_str());
    }

    std::string address_;
    std::string problem_;
    std::filesystem::path own_dir_;
};

// Amplitude of the `hz` component of every `stride`-th sample from `first`
// on: the median over 50 ms windows, so that a short underrun of the test
// server's player under load does not count.
inline double tone_amplitude(const std::vector<float>& s, std::size_t first, std::size_t stride, double hz,
                             double rate) {
    const auto window = static_cast<std::size_t>(rate / 20);
    std::vector<double> amps;
    for (std::size_t w = first; w + window * stride <= s.size(); w += window * stride) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < window; ++n) {
            const double ph = 2 * std::numbers::pi * hz * static_cast<double>(n) / rate;
            re += s[w + n * stride] * std::cos(ph);
            im += s[w + n * stride] * std::sin(ph);
        }
        amps.push_back(2 * std::hypot(re, im) / static_cast<double>(window));
    }
    if (amps.empty()) return 0;
    std::nth_element(amps.begin(), amps.begin() + amps.size() / 2, amps.end());
    return amps[amps.size() / 2];
}

}  // namespace kelo::testing
