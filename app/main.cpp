// Kelo's process entry: the logger first, then the application composed over
// the desktop's real services (GTK and WebKitGTK, PulseAudio, X11,
// libnotify), run until it quits.
#include <cstdio>
#include <memory>

#include "app/models/models.h"
#include "app/setup/setup.h"
#include "app/shell/instance_lock.h"
#include "app/startup/composition.h"
#include "app/startup/desktop_session.h"
#include "app/startup/env_overrides.h"
#include "app/startup/run.h"
#include "app/updater/updater.h"
#include "audio/vad/silero_vad.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "platform/linux/command_runner.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/gio_app_catalog.h"
#include "platform/linux/gtk/gtk_file_chooser.h"
#include "platform/linux/gtk/gtk_window_shell.h"
#include "platform/linux/http/curl_http_client.h"
#include "platform/linux/notify/libnotify_notifications.h"
#include "platform/linux/portal/portal_file_chooser.h"
#include "platform/linux/portal/portal_global_shortcuts.h"
#include "platform/linux/portal/portal_remote_desktop.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/linux/tray/indicator_tray.h"
#include "platform/linux/wayland/wayland_delivery.h"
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
    in.session.kind = startup::SessionKind::x11;
    return in;
}

// The desktop portal's keyboard, where the compositor lacks its own virtual
// keyboard or its data control, with the portal's clipboard where there is no
// data control; none without such a portal.
std::shared_ptr<platform::PortalRemoteDesktop> portal_keyboard(bool clipboard) {
    platform::RemoteDesktopOptions options;
    options.clipboard = clipboard;
    if (!platform::PortalRemoteDesktop::available(options)) return nullptr;
    if (auto folder = paths::app_data_dir()) options.token_file = *folder / "remote-desktop.token";
    auto keyboard = platform::PortalRemoteDesktop::start(std::move(options));
    if (!keyboard) {
        log::warn("kelo_app_lib::desktop", "the desktop's remote-desktop portal could not be used: {}",
                  keyboard.error());
        return nullptr;
    }
    return std::move(*keyboard);
}

// On a Wayland session: the compositor's virtual keyboard and data control
// where it has them, else the portal's keyboard over data control or over
// the portal's own clipboard, else XWayland's XTEST and selection, each port
// from the layer chosen for it.
startup::DesktopInput wayland_input() {
    platform::WaylandOptions options;
    options.app_id = paths::kBundleId;
    // For the tests: a compositor without a virtual keyboard, on a desk that has one.
    if (startup::env_value("KELO_TEST_IGNORE_VIRTUAL_KEYBOARD").value_or("") == "1") {
        options.ignore_virtual_keyboard = true;
        log::info("kelo_app_lib::desktop",
                  "KELO_TEST_IGNORE_VIRTUAL_KEYBOARD=1: the compositor's virtual "
                  "keyboard is left unused");
    }
    // For the tests: a compositor without data control, as GNOME's.
    if (startup::env_value("KELO_TEST_IGNORE_DATA_CONTROL").value_or("") == "1") {
        options.ignore_data_control = true;
        log::info("kelo_app_lib::desktop",
                  "KELO_TEST_IGNORE_DATA_CONTROL=1: the compositor's data control is left unused");
    }
    auto wayland = std::make_shared<platform::WaylandSession>(options);
    auto x11 = std::make_shared<platform::X11Session>();
    const platform::WaylandAbilities offered = wayland->abilities();
    startup::WaylandOffer offer;
    offer.compositor = offered.connected;
    offer.data_control = offered.data_control;
    offer.virtual_keyboard = offered.virtual_keyboard;
    std::shared_ptr<platform::PortalRemoteDesktop> keyboard;
    if (offer.compositor && !(offer.data_control && offer.virtual_keyboard))
        keyboard = portal_keyboard(!offer.data_control);
    // Without data control the portal's keyboard pastes only what its own clipboard serves.
    if (keyboard && !offer.data_control && !keyboard->offers_clipboard()) keyboard.reset();
    offer.portal_keyboard = keyboard != nullptr;
    offer.portal_clipboard = keyboard && keyboard->offers_clipboard();
    const char* display = std::getenv("DISPLAY");
    if (display && *display && !(offer.virtual_keyboard && offer.data_control)) {
        if (!offer.portal_keyboard)
            offer.xwayland_keys = !platform::X11PasteInjector(x11).lacks_post_event_access();
        offer.xwayland_clipboard = true;
    }
    startup::DesktopInput in;
    in.session = startup::choose_wayland_delivery(offer);
    if (in.session.keystrokes == startup::Layer::xwayland) {
        in.delivery.injector = std::make_unique<platform::X11PasteInjector>(x11);
        in.delivery.focus = std::make_unique<platform::X11FocusProbe>(x11);
        in.access =
            std::make_shared<setup::PostEventAccessProbe>(std::make_shared<platform::X11PasteInjector>(x11));
    } else if (in.session.keystrokes == startup::Layer::portal) {
        std::shared_ptr<platform::SharedClipboard> lent;
        if (in.session.clipboard == startup::Layer::portal) lent = keyboard;
        in.delivery.injector = std::make_unique<platform::WaylandPasteInjector>(wayland, keyboard, lent);
        in.delivery.focus = std::make_unique<platform::WaylandFocusProbe>(wayland);
        in.access = std::make_shared<setup::GrantedKeystrokeProbe>(
            std::make_shared<platform::WaylandPasteInjector>(wayland, keyboard, lent), keyboard);
        // Not allowed yet is what the permission rows offer to ask: told there alone.
        in.keystroke_problem = [keyboard] { return keyboard->trouble(); };
    } else {
        in.delivery.injector = std::make_unique<platform::WaylandPasteInjector>(wayland);
        in.delivery.focus = std::make_unique<platform::WaylandFocusProbe>(wayland);
        in.access = std::make_shared<setup::PostEventAccessProbe>(
            std::make_shared<platform::WaylandPasteInjector>(wayland));
    }
    if (in.session.clipboard == startup::Layer::xwayland) {
        in.delivery.clipboard = std::make_unique<platform::X11Clipboard>(x11);
        in.library_clipboard = std::make_shared<platform::X11Clipboard>(x11);
    } else if (in.session.clipboard == startup::Layer::portal) {
        // Until the user allows the portal's clipboard, or once it is gone, copies
        // go to XWayland's, which the desktop passes on to its Wayland windows.
        std::shared_ptr<recorder::Clipboard> fallback;
        if (offer.xwayland_clipboard) fallback = std::make_shared<platform::X11Clipboard>(x11);
        in.delivery.clipboard = std::make_unique<platform::WaylandClipboard>(wayland, keyboard, fallback);
        in.library_clipboard = std::make_shared<platform::WaylandClipboard>(wayland, keyboard, fallback);
    } else {
        in.delivery.clipboard = std::make_unique<platform::WaylandClipboard>(wayland);
        in.library_clipboard = std::make_shared<platform::WaylandClipboard>(wayland);
    }
    return in;
}

// On a Wayland session: the desktop portal's GlobalShortcuts where the
// session has it, else XWayland's key grabs (they see keys only while an X11
// window has the focus).
std::shared_ptr<platform::GlobalShortcuts> wayland_shortcuts(std::shared_ptr<UiDispatch> ui,
                                                             startup::DesktopSessionState& session) {
    startup::DesktopSession chosen;
    if (platform::PortalGlobalShortcuts::available()) {
        auto portal = platform::PortalGlobalShortcuts::start(ui);
        if (portal) {
            startup::choose_wayland_shortcuts(chosen, true, false);
            std::shared_ptr<platform::PortalGlobalShortcuts> shared = std::move(*portal);
            const std::weak_ptr weak(shared);
            startup::ShortcutPortalHooks hooks;
            hooks.triggers = [weak] {
                auto s = weak.lock();
                return s ? s->triggers() : std::vector<std::pair<std::string, std::string>>{};
            };
            hooks.has_dialog = [weak] {
                auto s = weak.lock();
                return s && s->can_configure();
            };
            hooks.cancel_problem = [weak]() -> std::optional<std::string> {
                auto s = weak.lock();
                return s ? s->key_alone_problem() : std::nullopt;
            };
            hooks.open_dialog = [weak]() -> Result<void> {
                auto s = weak.lock();
                if (!s) return fail(ErrorKind::unavailable, "the shortcuts portal is gone");
                return s->configure();
            };
            session.set_shortcuts(
                chosen,
                [weak]() -> std::optional<std::string> {
                    auto s = weak.lock();
                    return s ? s->problem() : std::nullopt;
                },
                std::move(hooks));
            return shared;
        }
        log::warn("kelo_app_lib::desktop", "the desktop's shortcuts portal could not be used: {}",
                  portal.error());
    }
    const char* display = std::getenv("DISPLAY");
    startup::choose_wayland_shortcuts(chosen, false, display && *display);
    session.set_shortcuts(chosen);
    return platform::start_global_shortcuts(ui);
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
    services.http = platform::make_curl_client();
    // The update check and download give up sooner than a model download.
    platform::CurlClientOptions update_limits;
    update_limits.connect_timeout_s = 20;
    update_limits.stall_timeout_s = 30;
    services.update_http = platform::make_curl_client(update_limits);
    services.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
    services.tray = [] { return std::make_shared<platform::IndicatorTray>(); };
    // The session decides the layers, once.
    const startup::SessionKind kind = startup::session_kind_from_environment();
    const bool wayland = kind == startup::SessionKind::wayland;
    auto session = std::make_shared<startup::DesktopSessionState>(kind);
    services.session = session;
    services.input = [session, wayland] {
        startup::DesktopInput in = wayland ? wayland_input() : x11_input();
        session->set_delivery(in.session, in.keystroke_problem);
        return in;
    };
    services.shortcuts = [session, wayland](std::shared_ptr<UiDispatch> ui) {
        return wayland ? wayland_shortcuts(ui, *session) : platform::start_global_shortcuts(ui);
    };
    services.notifications = [] {
        return std::make_shared<platform::LibnotifyNotifications>(
            platform::LibnotifyNotifications::default_ledger());
    };
    services.make_detector = make_detector;
    services.load_model = [](const std::string& id, const LanguageChoice& language,
                             std::optional<std::string> prompt) {
        return models::load_active_model(models::ModelHost::with_defaults(), id, language, std::move(prompt));
    };
    services.restart = updater::exec_program;

    auto app = std::make_shared<AppStates>();
    auto parts = startup::compose(app, std::move(services));
    if (!parts) {
        std::fprintf(stderr, "kelo cannot start: %s\n", parts.error().message().c_str());
        return 101;
    }
    return run_app(app, std::move(*parts), std::move(log_file_reason));
}
