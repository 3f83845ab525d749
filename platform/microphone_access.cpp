// The microphone probe over the audio-device layer.
#include "platform/microphone_access.h"

#include "core/util/log.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform::microphone";

}  // namespace

MicrophoneAuthorization authorization_from_code(unsigned code) {
    // The bound keeps the cast within the named enumerators: 3 gives authorized, while 4 falls
    // back to not_determined.
    return code <= 3 ? static_cast<MicrophoneAuthorization>(code) : MicrophoneAuthorization::not_determined;
}

std::string_view authorization_word(MicrophoneAuthorization status) {
    switch (status) {
        case MicrophoneAuthorization::restricted:
            return "restricted";
        case MicrophoneAuthorization::denied:
            return "denied";
        case MicrophoneAuthorization::authorized:
            return "granted";
        // Leaves the switch for the return below it, which also answers for a value outside the
        // enumerators.
        case MicrophoneAuthorization::not_determined:
            break;
    }
    return "not_determined";
}

MicrophoneAuthorization SoundServerMicrophoneAccess::authorization_status() {
    // Held across the device calls too, so concurrent callers probe one at a time, and one that
    // waited finds granted_ already set if the probe before it succeeded.
    std::lock_guard lock(mu_);
    if (granted_) return MicrophoneAuthorization::authorized;
    if (!devices_) return MicrophoneAuthorization::not_determined;
    // No server or no input: there is nothing to be refused yet.
    auto device = devices_->default_input_device();
    if (!device) return MicrophoneAuthorization::not_determined;
    auto config = devices_->default_input_config(*device);
    if (!config) return MicrophoneAuthorization::not_determined;
    // The callbacks are empty because the stream is never played. It is a local declared after the
    // lock, so it is released before the mutex is.
    auto stream = devices_->build_input_stream(
        *device, *config, false, [](const void*, std::size_t) {}, [](std::string_view) {});
    // An input and its config exist by now, so a failure here counts as a refusal. It is not
    // stored: the next call probes again.
    if (!stream) {
        log::debug(kTarget, "the sound server refused an input stream: {}", stream.error());
        return MicrophoneAuthorization::denied;
    }
    granted_ = true;
    return MicrophoneAuthorization::authorized;
}

void SoundServerMicrophoneAccess::request_access() {
    // Called without holding mu_, which authorization_status locks itself and which is not
    // recursive.
    const bool granted = authorization_status() == MicrophoneAuthorization::authorized;
    log::info(kTarget, "microphone access {}", granted ? "granted" : "not granted");
}

}  // namespace kelo::platform
