// Holding a system-audio stream open long enough for the desktop to notice.
#include "app/setup/system_audio.h"

#include <chrono>

namespace kelo::setup {

std::expected<void, std::string> ask_for_system_audio(const SystemAudioOpener& opener, Clock& clock) {
    if (!opener.open) return std::unexpected(std::string("system audio capture is not part of this build"));
    auto stream = opener.open();
    if (!stream) return std::unexpected(std::move(stream).error());
    clock.sleep_for(std::chrono::seconds(2));
    auto stopped = (*stream)->stop();
    stream->reset();
    return stopped;
}

}  // namespace kelo::setup
