// Collects the engine's log lines for the lifetime of the object, so a test
// can check what was reported. Not for use from several tests at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace transcribe_test {

struct LogLine {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when some line equals text exactly (level ignored when 0).
    bool has(const std::string& text, int level = 0) const;
    // Number of lines containing part.
    int count_containing(const std::string& part) const;
    std::string joined() const;
    void clear();

private:
    static void on_line(int level, const char* text, void* self);
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};

}  // namespace transcribe_test
