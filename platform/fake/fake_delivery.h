// Recording doubles of the recorder's delivery ports. Each keeps what it was
// asked to do, answers from flags the test sets, and fails an operation with
// a scripted error. Thread-safe: a test may inspect them while a worker calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/recorder/delivery.h"

namespace kelo::platform {

class FakeTextInjector final : public recorder::TextInjector {
public:
    Expected<void, CoreError> paste(const std::string& text) override;
    bool secure_input_active() override;
    bool lacks_post_event_access() override;

    // Texts handed to paste, failed ones included, in order.
    std::vector<std::string> pasted() const;
    // The next paste calls fail with `error` (none: they succeed).
    void fail_paste_with(std::optional<CoreError> error);
    void set_secure_input(bool on);
    void set_lacks_post_event_access(bool lacks);

private:
    mutable std::mutex mu_;
    std::vector<std::string> pasted_;
    std::optional<CoreError> paste_error_;
    bool secure_input_ = false;
    bool lacks_access_ = false;
};

class FakeFocusProbe final : public recorder::FocusProbe {
public:
    bool own_app_frontmost() override;
    void set_own_app_frontmost(bool frontmost);

private:
    mutable std::mutex mu_;
    bool frontmost_ = false;
};

// A clipboard holding one optional text.
class FakeClipboard final : public recorder::Clipboard {
public:
    Expected<std::optional<std::string>, CoreError> read_text() override;
    Expected<void, CoreError> write_text(const std::string& text) override;

    // What the clipboard holds now (as another application would see it).
    std::optional<std::string> contents() const;
    void set_contents(std::optional<std::string> text);
    // Texts handed to write_text, failed ones included, in order.
    std::vector<std::string> writes() const;
    void fail_read_with(std::optional<CoreError> error);
    void fail_write_with(std::optional<CoreError> error);

private:
    mutable std::mutex mu_;
    std::optional<std::string> contents_;
    std::vector<std::string> writes_;
    std::optional<CoreError> read_error_;
    std::optional<CoreError> write_error_;
};

}  // namespace kelo::platform
