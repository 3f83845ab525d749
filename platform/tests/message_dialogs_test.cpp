// Waiting for a message dialog's answer: the button chosen, and no choice
// when the dialogs drop the request unanswered (a window shell that ended).
#include "platform/message_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kelo::platform {
namespace {

// Answers each request with `button`, or drops it unanswered.
class ScriptedDialogs final : public MessageDialogs {
public:
    explicit ScriptedDialogs(std::optional<DialogButton> button) : button_(button) {}
    void show(DialogRequest request, Answer on_answer) override {
        shown = std::move(request);
        if (button_ && on_answer) on_answer(*button_);
    }
    DialogRequest shown;

private:
    std::optional<DialogButton> button_;
};

TEST(Confirm, IsTrueOnlyForOkAndFalseWhenTheAnswerIsDropped) {
    const DialogRequest request{"Move your library?", "It moves.", DialogKind::information, "Move", "Cancel"};
    const std::pair<std::optional<DialogButton>, bool> rows[] = {
        {DialogButton::ok, true}, {DialogButton::cancel, false}, {std::nullopt, false}};
    for (auto [button, want] : rows) {
        // On a thread of its own, so a wait that never ends fails the test
        // rather than hanging it.
        auto dialogs = std::make_shared<ScriptedDialogs>(button);
        auto answered = std::make_shared<std::promise<bool>>();
        auto got = answered->get_future();
        std::thread([dialogs, answered, request] {
            answered->set_value(confirm(*dialogs, request));
        }).detach();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "confirm still waits for an answer that can no longer come";
        EXPECT_EQ(got.get(), want);
        EXPECT_EQ(dialogs->shown, request);
    }
}

}  // namespace
}  // namespace kelo::platform
