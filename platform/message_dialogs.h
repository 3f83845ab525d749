// Message dialogs that never block the caller: a request is shown on the
// main thread and the chosen button, if anyone asked, comes back through a
// callback (also on the main thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelo::platform {

enum class DialogKind { information, warning };
enum class DialogButton { ok, cancel };

struct DialogRequest {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::information;
    // Without labels the dialog has one "OK" button; with them, an OK button
    // with `ok_label` and a cancel button with `cancel_label`.
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
    bool operator==(const DialogRequest&) const = default;
};

class MessageDialogs {
public:
    using Answer = std::function<void(DialogButton chosen)>;
    virtual ~MessageDialogs() = default;
    // Any thread; returns at once. Closing the dialog without a choice
    // answers `cancel` (or `ok` when there is only one button).
    virtual void show(DialogRequest request, Answer on_answer = {}) = 0;
};

// Shows request and waits for the answer: true for the OK button, false for
// any other and when the dialogs drop the answer unasked. Never on the
// thread that runs the dialogs.
bool confirm(MessageDialogs& dialogs, DialogRequest request);

}  // namespace kelo::platform
