// Kelo's process entry: the logger first, then the application over the
// desktop's real services (GTK and WebKitGTK, PulseAudio, X11), run until it
// quits.
#include <memory>

#include "app/models/active_model.h"
#include "app/shell/run.h"
#include "app/startup/carry_over.h"
#include "audio/vad/silero_vad.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "engine-adapter/transcribe_engine.h"
#include "platform/linux/gtk/gtk_window_shell.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/x11/x11_delivery.h"

int main() {
    using namespace kelo;
    std::optional<std::string> log_file_reason = log::init_from_environment();

    auto shell = std::make_shared<platform::GtkWindowShell>(paths::kBundleId);
    auto app = std::make_shared<AppStates>();

    RunParts parts;
    parts.shell = shell;
    parts.dialogs = std::make_shared<platform::GtkMessageDialogs>(shell);
    parts.shutdown_engine = [] { TranscribeEngine::shutdown(); };

    startup::SetupPorts& s = parts.setup;
    s.load_model = [](const AppHandle&, const std::string& id, const LanguageChoice& language,
                      std::optional<std::string> prompt) {
        return models::load_active_model(models::ModelHost::with_defaults(), id, language, std::move(prompt));
    };
    s.make_detector = [] {
        auto vad = std::make_unique<SileroVad>(SileroVad::create());
        startup::Detector d;
        if (!vad->available()) d.unavailable = vad->unavailable_reason();
        d.detector = std::move(vad);
        return d;
    };
    s.devices = std::make_shared<platform::PulseAudioDevices>();
    s.delivery = [](const AppHandle&) {
        auto x11 = std::make_shared<platform::X11Session>();
        startup::Delivery d;
        d.injector = std::make_unique<platform::X11PasteInjector>(x11);
        d.focus = std::make_unique<platform::X11FocusProbe>(x11);
        d.clipboard = std::make_unique<platform::X11Clipboard>(x11);
        return d;
    };
    s.level_sink = startup::pill_level_sink;
    s.carry_over = [] { startup::carry_over_sibling(); };
    s.second_half = startup::interim_second_half;

    return run_app(app, std::move(parts), std::move(log_file_reason));
}
