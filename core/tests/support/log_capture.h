// Sends every log record (all levels, no standard error) to a temporary
// kelo.log while it lives, and reads them back as "LEVEL target] message".
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/log.h"

namespace kelo::testing {

class LogCapture {
public:
    LogCapture() {
        dir_ =
            std::filesystem::temp_directory_path() / ("kelo-logcap-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(dir_);
        log::prepare_log_file(dir_);
        log::Options o;
        o.filter = log::parse_filter("trace").filter;
        o.to_stderr = false;
        o.folder = dir_;
        log::configure(std::move(o));
    }
    ~LogCapture() {
        log::Options o;
        o.filter = log::parse_filter("info").filter;
        log::configure(std::move(o));
        std::filesystem::remove_all(dir_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record without its time stamp: "INFO  kelo_app_lib] text".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "kelo.log");
        for (std::string line; std::getline(in, line);) {
            // "[2026-12-17T04:27:01Z " is 22 bytes.
            out.push_back(line.size() > 22 ? line.substr(22) : line);
        }
        return out;
    }
    // The messages alone.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    bool contains(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace kelo::testing
