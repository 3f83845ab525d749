// AppAudioProbe: how call detection and the trigger-app picker see which
// applications use audio. One probe is made at start-up and shared; it keeps
// no state of its own beyond the installed-app cache.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "system-audio/clients.h"

namespace kelo::system_audio {

struct AppActivity {
    std::string id;
    bool active = false;  // records audio now
    bool output = false;  // plays audio now
    bool operator==(const AppActivity&) const = default;
};

class AppAudioProbe {
public:
    virtual ~AppAudioProbe() = default;
    virtual Expected<std::vector<clients::AppEntry>, CoreError> list_applications() = 0;
    // Why application audio cannot be observed on this computer; none when it can.
    virtual std::optional<std::string> unavailable_reason() = 0;
    // The requested ids in order, each with its flags, then every other
    // application or client that uses audio now. Fails when the server cannot
    // list its streams ("could not list audio processes: ...").
    virtual Expected<std::vector<AppActivity>, CoreError> sample(std::span<const std::string> ids) = 0;
};

// The probe over a sound server.
class SoundServerAppAudioProbe final : public AppAudioProbe {
public:
    SoundServerAppAudioProbe(std::shared_ptr<platform::SoundServer> server,
                             std::shared_ptr<clients::InstalledAppCache> apps);
    Expected<std::vector<clients::AppEntry>, CoreError> list_applications() override;
    std::optional<std::string> unavailable_reason() override;
    Expected<std::vector<AppActivity>, CoreError> sample(std::span<const std::string> ids) override;

private:
    std::shared_ptr<platform::SoundServer> server_;
    std::shared_ptr<clients::InstalledAppCache> apps_;
};

}  // namespace kelo::system_audio
