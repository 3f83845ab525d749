// Whether kelo may record the microphone, in the four states the setup view
// knows. A Linux sound server has no per-application permission to ask for:
// access is granted when it lets kelo open an input stream, and denied when
// it refuses one although an input is there. Nothing is decided yet while
// there is no input to ask about (no server, or no input device).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/audio_device.h"

namespace kelo::platform {

enum class MicrophoneAuthorization : std::uint8_t {
    not_determined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// 0..3 as above; any larger code reads as not_determined.
MicrophoneAuthorization authorization_from_code(unsigned code);
// "not_determined", "restricted", "denied" or "granted".
std::string_view authorization_word(MicrophoneAuthorization status);

class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    // Asks the system now; any thread, bounded by the sound server's timeout.
    virtual MicrophoneAuthorization authorization_status() = 0;
    // Asks the system to let kelo record; returns without waiting for a
    // decision (the caller reads the status afterwards).
    virtual void request_access() = 0;
};

// Access as the sound server behind `devices` grants it: an input stream
// on the default input is built (never started) and released again. Once
// granted, the answer is kept: the probe would otherwise open the device
// every time the setup view polls, and a sound server does not take a
// granted stream back. Thread-safe.
class SoundServerMicrophoneAccess final : public MicrophoneAccess {
public:
    explicit SoundServerMicrophoneAccess(std::shared_ptr<AudioDeviceLayer> devices)
        : devices_(std::move(devices)) {}
    MicrophoneAuthorization authorization_status() override;
    // There is nothing to ask for: probes again and logs the answer.
    void request_access() override;

private:
    std::shared_ptr<AudioDeviceLayer> devices_;
    std::mutex mu_;
    bool granted_ = false;  // guarded by mu_
};

}  // namespace kelo::platform
