// Doubles of the services the setup and the library ask of the desktop:
// file dialogs that answer from a script, a microphone permission the test
// sets, and desktop settings that record which pane was opened. Each is
// thread-safe, so a test may inspect it while a worker calls in.
#pragma once

#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_settings.h"
#include "platform/file_chooser.h"
#include "platform/microphone_access.h"

namespace kelo::platform {

class FakeFileChooser final : public FileChooser {
public:
    using Answer = Choice;
    enum class Kind { open_file, pick_folder, save_file };
    // One dialog shown: its kind and what it was asked with (a save
    // dialog's request; the title alone for the others).
    struct Shown {
        Kind kind;
        SaveFileRequest request;
        bool operator==(const Shown&) const = default;
    };

    // The answers of the next dialogs of any kind, in order; with none left
    // a dialog is closed without a choice.
    void script(Answer answer);
    Choice choose_file(const std::string& title) override;
    Choice choose_folder(const std::string& title) override;
    Choice save_file(const SaveFileRequest& request) override;
    // The titles of the dialogs shown.
    std::vector<std::string> titles() const;
    std::vector<Shown> shown() const;

private:
    Choice answer(Kind kind, SaveFileRequest request);

    mutable std::mutex mu_;
    std::deque<Answer> answers_;
    std::vector<Shown> shown_;
};

class FakeMicrophoneAccess final : public MicrophoneAccess {
public:
    MicrophoneAuthorization authorization_status() override;
    void request_access() override;

    void set_status(MicrophoneAuthorization status);
    // What a request turns the status into (none: unchanged).
    void answer_requests_with(std::optional<MicrophoneAuthorization> status);
    int requests() const;

private:
    mutable std::mutex mu_;
    MicrophoneAuthorization status_ = MicrophoneAuthorization::not_determined;
    std::optional<MicrophoneAuthorization> on_request_;
    int requests_ = 0;
};

class FakeDesktopSettings final : public DesktopSettings {
public:
    Result<void> open(SettingsPane pane) override;
    // The next opens fail with `error` (none: they succeed).
    void fail_with(std::optional<Error> error);
    std::vector<SettingsPane> opened() const;

private:
    mutable std::mutex mu_;
    std::optional<Error> error_;
    std::vector<SettingsPane> opened_;
};

}  // namespace kelo::platform
