// Engine log capture for tests.
#include "engine/testing/log_capture.h"

#include "engine/core/runtime/engine_log.h"

namespace transcribe_test {

LogCapture::LogCapture() {
    // The callback receives the object's own address, so the object must stay where it was built;
    // the header deletes copying for that.
    transcribe::set_log_callback(&LogCapture::on_line, this);
}

LogCapture::~LogCapture() {
    // Runs while mu_ and lines_ still exist. It leaves no callback set, so one registered before
    // this capture does not come back.
    transcribe::set_log_callback(nullptr, nullptr);
}

void LogCapture::on_line(int level, const char* text, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mu_);
    // text is turned into a std::string here, so it must be non-null and end in a zero byte.
    capture->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool LogCapture::has(const std::string& text, int level) const {
    std::lock_guard lock(mu_);
    for (const LogLine& l : lines_) {
        // Level 0 matches every line, so has() cannot ask for level 0 alone.
        if (l.text == text && (level == 0 || l.level == level)) return true;
    }
    return false;
}

int LogCapture::count_containing(const std::string& part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const LogLine& l : lines_) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::string LogCapture::joined() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const LogLine& l : lines_) all += std::to_string(l.level) + ": " + l.text + "\n";
    return all;
}

void LogCapture::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

}  // namespace transcribe_test
