// Kelo's process entry: the logger first, then the application composed over
// the desktop's real services (GTK and WebKitGTK, PulseAudio, X11,
// libnotify), run until it quits.
#include <memory>

#include "app/setup/access_probe.h"
#include "app/shell/instance_lock.h"
#include "app/shell/run.h"
#include "app/startup/composition.h"
#include "app/updater/updater.h"
#include "audio/vad/silero_vad.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "platform/linux/command_runner.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/gio_app_catalog.h"
#include "platform/linux/gtk/gtk_file_chooser.h"
#include "platform/linux/gtk/gtk_window_shell.h"
#include "platform/linux/notify/libnotify_notifications.h"
#include "platform/linux/portal/portal_file_chooser.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/linux/tray/indicator_tray.h"
#include "platform/linux/x11/global_shortcuts.h"
#include "platform/linux/x11/x11_delivery.h"

namespace {

using namespace kelo;

// A fresh Silero detector, or why there is none.
startup::Detector make_detector() {
    auto vad = std::make_unique<SileroVad>(SileroVad::create());
    startup::Detector d;
    if (!vad->available()) d.unavailable = vad->unavailable_reason();
    d.detector = std::move(vad);
    return d;
}

// Paste, focus and clipboard over one X11 session; input access is what paste
// delivery checks: the display and its XTEST.
startup::DesktopInput x11_input() {
    auto x11 = std::make_shared<platform::X11Session>();
    startup::DesktopInput in;
    in.delivery.injector = std::make_unique<platform::X11PasteInjector>(x11);
    in.delivery.focus = std::make_unique<platform::X11FocusProbe>(x11);
    in.delivery.clipboard = std::make_unique<platform::X11Clipboard>(x11);
    in.library_clipboard = std::make_shared<platform::X11Clipboard>(x11);
    in.access =
        std::make_shared<setup::PostEventAccessProbe>(std::make_shared<platform::X11PasteInjector>(x11));
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> log_file_reason = log::init_from_environment();
    // One kelo per user: a second start shows the first one's window instead.
    shell::InstanceStart instance = shell::claim_single_instance(paths::app_data_dir(), [] {
        return platform::GtkWindowShell::activate_running_instance(paths::kBundleId);
    });
    if (!instance.proceed) return instance.exit_code;

    auto shell = std::make_shared<platform::GtkWindowShell>(paths::kBundleId);
    if (platform::GtkWindowShell::automation_requested(argc, argv)) shell->allow_automation();
    startup::DesktopServices services;
    services.shell = shell;
    services.dialogs = std::make_shared<platform::GtkMessageDialogs>(shell);
    // The microphone and the computer's output share one sound-server connection.
    auto pulse = std::make_shared<platform::PulseConnection>(platform::PulseAudioOptions{});
    services.devices = std::make_shared<platform::PulseAudioDevices>(pulse);
    services.sound_server = std::make_shared<platform::PulseSoundServer>(pulse);
    services.app_catalog = std::make_shared<platform::GioAppCatalog>();
    services.command_runner = std::make_shared<platform::SpawnCommandRunner>();
    services.file_chooser = std::make_shared<platform::DesktopFileChooser>(
        shell, std::make_shared<platform::PortalFileChooser>());
    services.desktop_settings = std::make_shared<platform::LinuxDesktopSettings>();
    services.file_reveal = std::make_shared<platform::DesktopFileReveal>();
    services.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
    services.tray = [] { return std::make_shared<platform::IndicatorTray>(); };
    services.shortcuts = [](std::shared_ptr<UiDispatch> ui) { return platform::start_global_shortcuts(ui); };
    services.input = x11_input;
    services.notifications = [] {
        return std::make_shared<platform::LibnotifyNotifications>(
            platform::LibnotifyNotifications::default_ledger());
    };
    services.make_detector = make_detector;
    services.restart = updater::exec_program;

    auto app = std::make_shared<AppStates>();
    RunParts parts = startup::compose(app, std::move(services));
    return run_app(app, std::move(parts), std::move(log_file_reason));
}
