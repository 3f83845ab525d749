/*
 * Stands in for text injection, a focus query and a clipboard, using state in memory that a test
 * sets and reads back. Each object has its own mutex, held for the whole of each method, and the
 * getters return copies, so no caller keeps a reference into guarded state. Pastes and clipboard
 * writes are recorded before the scripted error is looked at, so those lists show attempts rather
 * than successes.
 */
#include "platform/fake/fake_delivery.h"

namespace kelo::platform {

Expected<void, CoreError> FakeTextInjector::paste(const std::string& text) {
    std::lock_guard lock(mu_);
    pasted_.push_back(text);
    // The error is copied and stays set, so later pastes fail as well until fail_paste_with is
    // given nullopt.
    if (paste_error_) return std::unexpected(*paste_error_);
    return {};
}

bool FakeTextInjector::secure_input_active() {
    std::lock_guard lock(mu_);
    return secure_input_;
}

bool FakeTextInjector::lacks_post_event_access() {
    std::lock_guard lock(mu_);
    return lacks_access_;
}

std::vector<std::string> FakeTextInjector::pasted() const {
    std::lock_guard lock(mu_);
    return pasted_;
}

void FakeTextInjector::fail_paste_with(std::optional<CoreError> error) {
    std::lock_guard lock(mu_);
    paste_error_ = std::move(error);
}

void FakeTextInjector::set_secure_input(bool on) {
    std::lock_guard lock(mu_);
    secure_input_ = on;
}

void FakeTextInjector::set_lacks_post_event_access(bool lacks) {
    std::lock_guard lock(mu_);
    lacks_access_ = lacks;
}

bool FakeFocusProbe::own_app_frontmost() {
    std::lock_guard lock(mu_);
    return frontmost_;
}

void FakeFocusProbe::set_own_app_frontmost(bool frontmost) {
    std::lock_guard lock(mu_);
    frontmost_ = frontmost;
}

Expected<std::optional<std::string>, CoreError> FakeClipboard::read_text() {
    std::lock_guard lock(mu_);
    // A scripted error hides the contents but leaves them as they are. Without one, an empty
    // clipboard is a success that holds nullopt.
    if (read_error_) return std::unexpected(*read_error_);
    return contents_;
}

Expected<void, CoreError> FakeClipboard::write_text(const std::string& text) {
    std::lock_guard lock(mu_);
    writes_.push_back(text);
    // Returning before the assignment keeps the old text: with "a" held, a failed write of "b"
    // adds "b" to writes() while contents() still gives "a".
    if (write_error_) return std::unexpected(*write_error_);
    contents_ = text;
    return {};
}

std::optional<std::string> FakeClipboard::contents() const {
    std::lock_guard lock(mu_);
    return contents_;
}

void FakeClipboard::set_contents(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    // Leaves writes_ alone, so text placed by the test does not show up as a write.
    contents_ = std::move(text);
}

std::vector<std::string> FakeClipboard::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

void FakeClipboard::fail_read_with(std::optional<CoreError> error) {
    std::lock_guard lock(mu_);
    read_error_ = std::move(error);
}

void FakeClipboard::fail_write_with(std::optional<CoreError> error) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error);
}

}  // namespace kelo::platform
