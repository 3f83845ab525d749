// The application composed once: every shared state, port, hook, tray
// action and save hook, and the order of the shut-down, built from the
// desktop's services. The program hands it the real services (GTK, X11,
// PulseAudio, libnotify); the tests hand it the in-memory doubles, so what
// the program runs with is what the tests check.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/models/models.h"
#include "app/setup/setup.h"
#include "app/startup/desktop_session.h"
#include "app/startup/run.h"
#include "app/startup/setup.h"
#include "core/recorder/delivery.h"
#include "core/util/clock.h"
#include "platform/app_catalog.h"
#include "platform/audio_device.h"
#include "platform/command_runner.h"
#include "platform/desktop_settings.h"
#include "platform/file_chooser.h"
#include "platform/global_shortcuts.h"
#include "platform/http_client.h"
#include "platform/message_dialogs.h"
#include "platform/notifications.h"
#include "platform/sound_server.h"
#include "platform/tray.h"
#include "platform/window_shell.h"

namespace kelo::startup {

// Key events, the clipboard and the input-access check, made once the
// display is open.
struct DesktopInput {
    Delivery delivery;
    // The library's copy command has a clipboard of its own.
    std::shared_ptr<recorder::Clipboard> library_clipboard;
    std::shared_ptr<access::AccessProbe> access;
    // The session and the layer chosen for each service.
    DesktopSession session;
    // Why a keystroke the desktop grants cannot be typed now (none: it can).
    std::function<std::optional<std::string>()> keystroke_problem;
};

// What the application takes from the desktop. Every member must be given
// except where it says otherwise: compose refuses services that lack one.
struct DesktopServices {
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<platform::MessageDialogs> dialogs;
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    std::shared_ptr<platform::SoundServer> sound_server;
    std::shared_ptr<platform::AppCatalog> app_catalog;
    std::shared_ptr<platform::CommandRunner> command_runner;
    std::shared_ptr<platform::FileChooser> file_chooser;
    std::shared_ptr<platform::DesktopSettings> desktop_settings;
    std::shared_ptr<platform::FileReveal> file_reveal;
    // The model downloads' transfers, and the updater's (shorter time limits).
    std::shared_ptr<platform::HttpClient> http;
    std::shared_ptr<platform::HttpClient> update_http;
    std::shared_ptr<Clock> clock;
    // Made inside the set-up hook, on the main thread, once the loop runs.
    std::function<std::shared_ptr<platform::Tray>()> tray;
    std::function<std::shared_ptr<platform::GlobalShortcuts>(std::shared_ptr<UiDispatch>)> shortcuts;
    std::function<DesktopInput()> input;
    // The session and its layers, filled in by `input` and `shortcuts`;
    // none: an X11 session's layers, nothing to tell.
    std::shared_ptr<DesktopSessionState> session;
    // The notification server; a null one (returning none): no notifications.
    std::function<std::shared_ptr<platform::Notifications>()> notifications;
    // The voice-activity detector (a fresh one per call).
    std::function<Detector()> make_detector;
    // Loads the active model (the program's: from the models folder, by the
    // engine).
    std::function<models::LoadedModel(const std::string& id, const LanguageChoice& language,
                                      std::optional<std::string> prompt)>
        load_model;
    // Starts the updated program in place of this process; returns only on
    // failure.
    std::function<Result<void>(const std::filesystem::path& program)> restart;
    // How long the exit waits for a running capture to be saved, and again
    // for a take in flight to be transcribed and stored: long enough for a
    // slow model on a long take, so quitting never drops one that would
    // have finished.
    std::chrono::milliseconds exit_wait_limit{60000};
};

// Registers the states that exist before the loop runs and answers the
// run's parts; run_app then runs them. Fails, before registering anything,
// (internal) naming the first required service or part that is missing.
Result<RunParts> compose(const AppHandle& app, DesktopServices services);

// The shut-down, in order: a running capture stopped and finalised, the
// take in flight delivered and stored, the dictation workers ended, then the
// engine closed and the socket file removed. The capture and the take are
// each waited for at most `limit`, the workers' end a few seconds more.
void drain_for_exit(const AppHandle& app, std::chrono::milliseconds limit);

}  // namespace kelo::startup
