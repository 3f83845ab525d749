// Kelo's process entry: the logger first, then the application over the
// desktop's real services (GTK and WebKitGTK, PulseAudio, X11), run until it
// quits.
#include <memory>

#include "app/captures/capture_state.h"
#include "app/captures/job_link.h"
#include "app/captures/offers.h"
#include "app/captures/recovery.h"
#include "app/captures/sound_server_sources.h"
#include "app/commands/commands.h"
#include "app/detection/events.h"
#include "app/detection/watcher.h"
#include "app/dictation/input_level.h"
#include "app/dictation/install.h"
#include "app/dictation/lane.h"
#include "app/dictation/live_caption.h"
#include "app/hotkeys/install.h"
#include "app/jobs/runner.h"
#include "app/library/retention.h"
#include "app/login/login_item.h"
#include "app/models/active_model.h"
#include "app/models/downloads.h"
#include "app/models/found_models.h"
#include "app/models/model_host.h"
#include "app/models/model_list.h"
#include "app/models/model_scan.h"
#include "app/settings/save_settings.h"
#include "app/setup/access_probe.h"
#include "app/setup/system_audio.h"
#include "app/shell/instance_lock.h"
#include "app/shell/page_bridge.h"
#include "app/shell/run.h"
#include "app/socket/pipeline_link.h"
#include "app/socket/server.h"
#include "app/startup/carry_over.h"
#include "app/startup/second_half.h"
#include "app/tray/capture_actions.h"
#include "app/tray/tray.h"
#include "app/updater/updater.h"
#include "app/windows/windows.h"
#include "audio/vad/silero_vad.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "engine-adapter/transcribe_engine.h"
#include "platform/linux/command_runner.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/gio_app_catalog.h"
#include "platform/linux/gtk/gtk_file_chooser.h"
#include "platform/linux/gtk/gtk_window_shell.h"
#include "platform/linux/notify/libnotify_notifications.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/linux/tray/indicator_tray.h"
#include "platform/linux/x11/global_shortcuts.h"
#include "platform/linux/x11/x11_delivery.h"
#include "platform/microphone_access.h"
#include "system-audio/clients.h"
#include "system-audio/probe.h"
#include "web/context/context.h"

namespace {

using namespace kelo;

// The capture's level frames go to the console meter and then to the pill.
class LevelFanOut final : public audio::LevelSink {
public:
    explicit LevelFanOut(std::vector<std::shared_ptr<audio::LevelSink>> sinks) : sinks_(std::move(sinks)) {}
    void on_take_start() override {
        for (auto& s : sinks_) s->on_take_start();
    }
    void on_peak(float peak) override {
        for (auto& s : sinks_) s->on_peak(peak);
    }
    void on_level(const audio::LevelFrame& frame) override {
        for (auto& s : sinks_) s->on_level(frame);
    }

private:
    std::vector<std::shared_ptr<audio::LevelSink>> sinks_;
};

// The X11 shortcut layer starts inside the set-up hook, after GTK has opened
// its display; its chords reach the dictation pipeline.
std::expected<void, std::string> install_dictation(const AppHandle& app, const Settings& settings) {
    auto shortcuts = platform::start_global_shortcuts(app->try_state<UiDispatch>());
    std::weak_ptr<AppStates> weak = app;
    shortcuts->set_handler([weak](const std::string& chord, platform::ShortcutEvent event) {
        if (auto a = weak.lock()) dictation::on_shortcut(a, chord, event);
    });
    app->manage(shortcuts);
    auto services = std::make_shared<commands::InlineServices>();
    services->navigate_main = [weak](std::string_view view, std::optional<std::string> section) {
        if (auto a = weak.lock())
            windows::navigate_main(a, {std::string(view), std::move(section), std::nullopt});
    };
    services->stop_dictation = [weak] {
        if (auto a = weak.lock()) dictation::on_auto_stop(a);
    };
    app->manage(services);
    return shortcuts::install_dictation(app, settings, [](const AppHandle& a) -> Result<void> {
        auto threads = dictation::start_workers(a);
        if (!threads) return std::unexpected(threads.error());
        threads->detach();
        a->manage(socket::make_pipeline_link(a));
        return {};
    });
}

// A fresh Silero detector, or why there is none.
jobs::PlanDetector make_detector() {
    auto vad = std::make_unique<SileroVad>(SileroVad::create());
    jobs::PlanDetector d;
    if (!vad->available()) d.unavailable = vad->unavailable_reason();
    d.detector = std::move(vad);
    return d;
}

// The model commands, profile switches and result checks reach the models
// through one host over the registered states.
void register_model_host(const AppHandle& app) {
    auto host = std::make_shared<models::ModelHost>(models::ModelHost::with_defaults());
    host->settings = app->try_state<SettingsState>();
    host->events = app->try_state<EventSink>();
    host->downloads = app->try_state<models::Downloads>();
    host->probes = app->try_state<models::ModelProbes>();
    host->found_in = models::found_in(app->try_state<models::FoundModels>());
    std::weak_ptr<AppStates> weak = app;
    host->replace_recorder_transcriber = [weak](std::shared_ptr<recorder::Transcriber> t) {
        auto a = weak.lock();
        auto recorder = a ? a->try_state<dictation::RecorderState>() : nullptr;
        if (!recorder) return;
        std::lock_guard lock(recorder->mutex);
        recorder->recorder.transcriber = std::move(t);
    };
    host->replace_live_transcriber = [weak](std::shared_ptr<recorder::LiveTranscriber> t) {
        auto a = weak.lock();
        auto live = a ? a->try_state<dictation::LiveCaptionState>() : nullptr;
        if (live && live->transcriber) live->transcriber->set(std::move(t));
    };
    app->manage(host);
}

// The settings save and the tray reach call detection and the captures
// through their hooks, filled once detection is about to start.
void hook_call_detection(const AppHandle& app) {
    auto hooks = app->try_state<save::SaveHooks>();
    if (!hooks) {
        hooks = std::make_shared<save::SaveHooks>();
        app->manage(hooks);
    }
    std::weak_ptr<AppStates> weak = app;
    hooks->replace_capture_profiles = [weak](const std::vector<CaptureProfile>& next) {
        if (auto a = weak.lock()) detection::replace_profiles(a, next);
    };
    hooks->publish_capture_offers = [weak] {
        if (auto a = weak.lock()) captures::publish_capture_offers(a);
    };
    auto actions = app->try_state<tray::TrayActions>();
    if (!actions) {
        actions = std::make_shared<tray::TrayActions>();
        app->manage(actions);
    }
    actions->toggle_capture = [weak] {
        if (auto a = weak.lock()) tray::toggle_capture(a);
    };
    actions->record_with_profile = [weak](const std::string& id) {
        if (auto a = weak.lock()) tray::record_with_profile(a, id);
    };
    actions->record_playing_app = [weak](const std::string& id) {
        if (auto a = weak.lock()) detection::record_playing_app(a, id);
    };
    actions->answer_prompt = [weak](const std::string& id, std::uint64_t generation, bool accepted) {
        if (auto a = weak.lock()) detection::answer_prompt(a, id, generation, accepted);
    };
}

}  // namespace

int main() {
    std::optional<std::string> log_file_reason = log::init_from_environment();
    shell::InstanceStart instance = shell::claim_single_instance(paths::app_data_dir(), [] {
        return platform::GtkWindowShell::activate_running_instance(paths::kBundleId);
    });
    if (!instance.proceed) return instance.exit_code;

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
    s.make_detector = make_detector;
    // The microphone and the computer's output share one sound-server connection.
    auto pulse = std::make_shared<platform::PulseConnection>(platform::PulseAudioOptions{});
    auto devices = std::make_shared<platform::PulseAudioDevices>(pulse);
    s.devices = devices;
    auto sound_server =
        std::shared_ptr<platform::SoundServer>(std::make_shared<platform::PulseSoundServer>(pulse));
    auto installed_apps = std::make_shared<system_audio::clients::InstalledAppCache>(
        std::make_shared<platform::GioAppCatalog>(), std::make_shared<SystemClock>());
    app->manage(sound_server);
    app->manage(installed_apps);
    app->manage(std::shared_ptr<platform::CommandRunner>(std::make_shared<platform::SpawnCommandRunner>()));
    app->manage(std::make_shared<setup::SystemAudioOpener>(setup::track_source_opener(
        [sound_server, installed_apps] { return captures::output_source(sound_server, installed_apps); })));
    // The setup's desktop services: the sound server's microphone answer,
    // the open-file dialog and the desktop's settings programs.
    app->manage(std::static_pointer_cast<platform::AudioDeviceLayer>(devices));
    app->manage(std::shared_ptr<platform::MicrophoneAccess>(
        std::make_shared<platform::SoundServerMicrophoneAccess>(devices)));
    app->manage(std::shared_ptr<platform::FileChooser>(std::make_shared<platform::DesktopFileChooser>(
        shell, std::make_shared<platform::PortalFileChooser>())));
    app->manage(
        std::shared_ptr<platform::DesktopSettings>(std::make_shared<platform::LinuxDesktopSettings>()));
    s.delivery = [](const AppHandle& app) {
        auto x11 = std::make_shared<platform::X11Session>();
        startup::Delivery d;
        d.injector = std::make_unique<platform::X11PasteInjector>(x11);
        // Input access is what paste delivery checks: the display and its XTEST.
        app->manage(std::shared_ptr<access::AccessProbe>(std::make_shared<setup::PostEventAccessProbe>(
            std::make_shared<platform::X11PasteInjector>(x11))));
        d.focus = std::make_unique<platform::X11FocusProbe>(x11);
        d.clipboard = std::make_unique<platform::X11Clipboard>(x11);
        // The library's copy command has a clipboard of its own on the same display.
        app->manage(
            std::static_pointer_cast<recorder::Clipboard>(std::make_shared<platform::X11Clipboard>(x11)));
        return d;
    };
    s.level_sink = [](const AppHandle& app) -> std::shared_ptr<audio::LevelSink> {
        return std::make_shared<LevelFanOut>(std::vector<std::shared_ptr<audio::LevelSink>>{
            std::make_shared<dictation::InputLevelSink>(), startup::pill_level_sink(app)});
    };
    s.auto_stop = [](const AppHandle& app) { dictation::on_auto_stop(app); };
    s.install_dictation = install_dictation;
    s.build_tray = [](const AppHandle& app) -> std::expected<void, std::string> {
        auto tray =
            tray::build_tray(app, std::make_shared<platform::IndicatorTray>(), app->try_state<UiDispatch>());
        if (!tray) return std::unexpected(tray.error());
        return {};
    };
    parts.build_context = [] { return std::expected<AppContext, std::string>(embedded_context()); };
    auto dispatcher = std::make_shared<commands::Dispatcher>(std::make_shared<commands::ThreadTaskRunner>());
    commands::install_commands(*dispatcher);
    parts.invoke = [dispatcher](const AppHandle& app, std::string window, std::string command,
                                std::string args, platform::CommandReply reply) {
        invoke_from_page(app, *dispatcher, window, command, args, std::move(reply));
    };
    s.carry_over = [] { startup::carry_over_sibling(); };
    startup::SecondHalfPorts second;
    // Captures record the microphone through the same device layer and the
    // computer's output through the sound server; they tell the capture
    // offers and call detection when they start and stop.
    second.register_capture_state = [devices, sound_server, installed_apps](const AppHandle& app) {
        auto sources = std::make_shared<captures::DeviceSources>(devices);
        captures::record_output_through(*sources, sound_server, installed_apps);
        captures::register_capture_state(app, sources);
        app->manage(std::make_shared<captures::CaptureHooks>(
            captures::CaptureHooks{captures::publish_capture_offers, detection::release_recording_client}));
    };
    second.publish_capture_offers = captures::publish_capture_offers;
    second.answer_handler = detection::on_notification_answer;
    // Call detection watches the sound server's streams.
    auto probe = std::make_shared<system_audio::SoundServerAppAudioProbe>(sound_server, installed_apps);
    second.start_call_detection = [probe](const AppHandle& app,
                                          std::vector<CaptureProfile> profiles) -> startup::Spawned {
        hook_call_detection(app);
        return detection::start_call_detection(
            app, probe, std::move(profiles), std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
    };
    second.start_capture_recovery = [](const AppHandle& app) -> startup::Spawned {
        return captures::start_capture_recovery(app);
    };
    second.register_found_models = [](const AppHandle& app) {
        app->manage(std::make_shared<models::FoundModels>());
    };
    second.register_model_host = register_model_host;
    second.render_profile_entries = [](const AppHandle& app) { tray::render_profile_entries(app); };
    second.notifications = [] {
        return std::make_shared<platform::LibnotifyNotifications>(
            platform::LibnotifyNotifications::default_ledger());
    };
    second.start_retention = [app](std::shared_ptr<library::VaultSlot> slot) -> startup::Spawned {
        auto worker = retention::start_retention_worker(std::move(slot));
        if (!worker) return std::unexpected(worker.error());
        app->manage(*worker);
        return {};
    };
    second.start_job_worker = [probe](const AppHandle& app) -> startup::Spawned {
        jobs::JobServices services = jobs::job_services(app);
        services.make_detector = make_detector;
        services.capture = captures::make_job_link(app, [probe] {
            std::vector<std::pair<std::string, std::string>> names;
            if (auto apps = probe->list_applications())
                for (const auto& entry : *apps) names.emplace_back(entry.id, entry.name);
            return names;
        });
        auto queue = jobs::start_job_runner(app, std::move(services));
        if (!queue) return std::unexpected(queue.error());
        return {};
    };
    second.start_socket = [](const AppHandle& app) { socket::start_server(app); };
    s.second_half = [second](const AppHandle& app, startup::SetupOutcome outcome) {
        return startup::second_half(app, std::move(outcome), second);
    };
    parts.remove_socket_file = [](const AppHandle& app) { socket::remove_socket_file(app); };

    // The updater replaces the folder the program runs from.
    auto updates = std::make_shared<updater::UpdaterState>();
    {
        const context::AppContext ctx = context::generate_context();
        const nlohmann::json& plugin = ctx.plugins.at("updater");
        updates->config.endpoint = plugin.at("endpoints").at(0).get<std::string>();
        updates->config.pubkey = plugin.at("pubkey").get<std::string>();
        updates->config.current_version = ctx.version;
        const std::filesystem::path program = login_item::running_program_path();
        if (!program.empty()) {
            updates->config.install_dir = program.parent_path();
            updates->config.program = program.filename().string();
        }
    }
    updates->close_engine = [] { TranscribeEngine::shutdown(); };
    updates->remove_socket_file = [weak = std::weak_ptr<AppStates>(app)] {
        if (auto a = weak.lock()) socket::remove_socket_file(a);
    };
    updates->restart = updater::exec_program;
    app->manage(updates);

    return run_app(app, std::move(parts), std::move(log_file_reason));
}
