/*
 * Answers desktop requests from scripted state and records what was asked. The three dialog
 * methods all go through answer(), which takes from one queue shared by every kind, so a script
 * must follow the order in which the dialogs appear. The microphone and settings doubles hold a
 * single current outcome instead, which stays until a test changes it.
 */
#include "platform/fake/fake_setup_services.h"

namespace kelo::platform {

void FakeFileChooser::script(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
}

FileChooser::Choice FakeFileChooser::answer(Kind kind, SaveFileRequest request) {
    std::lock_guard lock(mu_);
    // Recorded before the queue is checked, so a dialog that finds no scripted answer still shows
    // up in shown() and titles().
    shown_.push_back({kind, std::move(request)});
    if (answers_.empty()) return std::optional<std::string>();
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    return next;
}

FileChooser::Choice FakeFileChooser::choose_file(const std::string& title) {
    return answer(Kind::open_file, {.title = title});
}

FileChooser::Choice FakeFileChooser::choose_folder(const std::string& title) {
    return answer(Kind::pick_folder, {.title = title});
}

FileChooser::Choice FakeFileChooser::save_file(const SaveFileRequest& request) {
    return answer(Kind::save_file, request);
}

std::vector<std::string> FakeFileChooser::titles() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> titles;
    for (const Shown& s : shown_) titles.push_back(s.request.title);
    return titles;
}

std::vector<FakeFileChooser::Shown> FakeFileChooser::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

MicrophoneAuthorization FakeMicrophoneAccess::authorization_status() {
    std::lock_guard lock(mu_);
    return status_;
}

void FakeMicrophoneAccess::request_access() {
    std::lock_guard lock(mu_);
    // Counted even when no outcome is scripted and the status stays as it was.
    ++requests_;
    if (on_request_) status_ = *on_request_;
}

void FakeMicrophoneAccess::set_status(MicrophoneAuthorization status) {
    std::lock_guard lock(mu_);
    status_ = status;
}

void FakeMicrophoneAccess::answer_requests_with(std::optional<MicrophoneAuthorization> status) {
    std::lock_guard lock(mu_);
    on_request_ = status;
}

int FakeMicrophoneAccess::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

Result<void> FakeDesktopSettings::open(SettingsPane pane) {
    std::lock_guard lock(mu_);
    // A failed open is not recorded, and the error stays set for later opens until fail_with() is
    // given none.
    if (error_) return std::unexpected(*error_);
    opened_.push_back(pane);
    return {};
}

void FakeDesktopSettings::fail_with(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
}

std::vector<SettingsPane> FakeDesktopSettings::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

}  // namespace kelo::platform
