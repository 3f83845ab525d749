// Holding a system-audio stream open long enough for the desktop to notice.
#include "app/setup/system_audio.h"

#include <chrono>

#include "app/setup/meter.h"

namespace kelo::setup {

namespace {

// Lets a capture source serve as a system-audio stream: it owns the source and turns its stop
// error into an io failure with the displayable text.
class SourceStream final : public SystemAudioStream {
public:
    explicit SourceStream(std::unique_ptr<capture_model::TrackSource> source) : source_(std::move(source)) {}
    Result<void> stop() override {
        if (auto stopped = source_->stop(); !stopped) return fail(ErrorKind::io, stopped.error().display());
        return {};
    }

private:
    std::unique_ptr<capture_model::TrackSource> source_;
};

}  // namespace

SystemAudioOpener track_source_opener(std::function<std::unique_ptr<capture_model::TrackSource>()> make) {
    SystemAudioOpener opener;
    // Makes a new source per call and returns it already started. A source that fails to start is
    // destroyed on return.
    opener.open = [make = std::move(make)]() -> Result<std::unique_ptr<SystemAudioStream>> {
        std::unique_ptr<capture_model::TrackSource> source = make();
        if (!source) return fail(ErrorKind::unavailable, "system audio capture is not available");
        // The samples go to a writer that drops them, as only the open stream matters.
        if (auto started = source->start(std::make_unique<DiscardWriter>()); !started)
            return fail(ErrorKind::unavailable, started.error().display());
        return std::make_unique<SourceStream>(std::move(source));
    };
    return opener;
}

Result<void> ask_for_system_audio(const SystemAudioOpener& opener, Clock& clock) {
    if (!opener.open) return fail(ErrorKind::unsupported, "system audio capture is not part of this build");
    auto stream = opener.open();
    if (!stream) return fail(std::move(stream).error());
    // Blocks the caller, with the wait going through the given clock so that another clock can
    // control it.
    clock.sleep_for(std::chrono::seconds(2));
    // The stop's result is kept until the stream is destroyed, and a failed stop becomes the
    // answer.
    auto stopped = (*stream)->stop();
    stream->reset();
    return stopped;
}

}  // namespace kelo::setup
