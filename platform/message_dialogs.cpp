// Waiting for a message dialog's answer.
#include "platform/message_dialogs.h"

#include <future>
#include <memory>

namespace kelo::platform {

bool confirm(MessageDialogs& dialogs, DialogRequest request) {
    // Only the callback holds the promise, so a callback dropped unasked
    // breaks it and the wait ends.
    auto answer = std::make_shared<std::promise<DialogButton>>();
    auto chosen = answer->get_future();
    dialogs.show(std::move(request), [answer = std::move(answer)](DialogButton b) { answer->set_value(b); });
    try {
        return chosen.get() == DialogButton::ok;
    } catch (const std::future_error&) {
        return false;  // the answer was dropped unasked (the window shell ended): nothing was chosen
    }
}

}  // namespace kelo::platform
