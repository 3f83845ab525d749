// What the socket's methods need from the rest of the application, as small
// ports registered in the application's shared states: the dictation
// pipeline (commands, the recorder's readable state, the listen slot) and the
// capture controller. The library is reached through the commands' VaultAccess.
// The composition registers the real ones; tests register doubles.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/recorder/session.h"
#include "core/settings/capture.h"
#include "core/util/channel.h"
#include "core/util/error.h"

namespace kelo::socket {

// What ends a waiting listen: the take's delivered text, a take without
// speech, a cancelled take, or a failed one with its text.
struct ListenOutcome {
    struct Transcript {
        std::string text;
    };
    struct Empty {};
    struct Cancelled {};
    struct Failed {
        std::string text;
    };
    std::variant<Transcript, Empty, Cancelled, Failed> kind;
};

// Held by the listen slot while a listen waits; dropping it unanswered (the
// dictation lane closed) ends the listen as interrupted.
using ListenSender = OneShot<ListenOutcome>::Sender;

// The recorder as the socket reads it, copied under the recorder's lock.
struct DictationSnapshot {
    recorder::SessionState state = recorder::SessionState::Idle;
    std::string model_id;
    std::optional<std::string> last_transcript;  // the last delivered take's cleaned text
};

// Unavailable: the listen could not be set up to wait (nothing was started).
enum class ListenRefusal { Busy, AnotherListen, Unavailable };

// The dictation pipeline. Called from connection threads, several at once.
class DictationLink {
public:
    virtual ~DictationLink() = default;
    // Hands a command to the dictation worker; says nothing of its effect.
    virtual void dispatch(const recorder::DictationCommand& command) = 0;
    virtual DictationSnapshot snapshot() = 0;
    // Under the recorder's lock, then the listen slot's: Busy when the
    // session is not idle, AnotherListen when a listen already waits;
    // otherwise the slot takes `sender`, known by `ticket`. The pipeline
    // answers it once when the take ends and empties the slot.
    virtual std::optional<ListenRefusal> arm_listen(std::uint64_t ticket, ListenSender sender) = 0;
    // Called once after every armed listen, however it ended. Empties the
    // slot only while it still holds the sender of `ticket`, so a listen that
    // gave up never drops a newer one's.
    virtual void disarm_listen(std::uint64_t ticket) = 0;
};

struct CaptureSnapshot {
    std::string id;
    std::uint32_t elapsed_ms = 0;
};

// The capture controller.
class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    // The running capture, or none.
    virtual std::optional<CaptureSnapshot> status() = 0;
    // Starts a manual capture with no triggering application; its id, which
    // may be missing, or the controller's failure.
    virtual Result<std::optional<std::string>> begin_capture(const CaptureProfile& profile) = 0;
    // Stops the running capture; its id or the failure.
    virtual Result<std::string> end_capture() = 0;
};

}  // namespace kelo::socket
