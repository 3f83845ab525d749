// Waiting for a message dialog's answer.
#include "platform/message_dialogs.h"

#include <future>
#include <memory>

namespace kelo::platform {

bool confirm(MessageDialogs& dialogs, DialogRequest request) {
    auto answer = std::make_shared<std::promise<DialogButton>>();
    auto chosen = answer->get_future();
    dialogs.show(std::move(request), [answer](DialogButton b) { answer->set_value(b); });
    return chosen.get() == DialogButton::ok;
}

}  // namespace kelo::platform
