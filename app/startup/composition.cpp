// Everything the application registers and every hook it fills, in one
// place, over the desktop services it is given.
#include "app/startup/composition.h"

#include <future>

#include "app/captures/captures.h"
#include "app/commands/commands.h"
#include "app/commands/page_bridge.h"
#include "app/detection/detection.h"
#include "app/dictation/dictation.h"
#include "app/hotkeys/hotkeys.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/login/login.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/setup/setup.h"
#include "app/socket/socket.h"
#include "app/startup/carry_over.h"
#include "app/startup/env_overrides.h"
#include "app/startup/main_window.h"
#include "app/startup/second_half.h"
#include "app/tray/tray.h"
#include "app/updater/updater.h"
#include "app/windows/windows.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/thread.h"
#include "engine-adapter/transcribe_engine.h"
#include "platform/microphone_access.h"
#include "system-audio/clients.h"
#include "system-audio/probe.h"
#include "web/context/context.h"

namespace kelo::startup {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";
// Once the take in flight is stored, the workers only empty their queues.
constexpr std::chrono::milliseconds kWorkersEnd{10000};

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
    // Fixed at construction, so the calls above walk it without a lock, in list order and on the
    // caller's thread; a slow sink delays the ones after it. Entries must not be null, because
    // they are dereferenced unchecked.
    std::vector<std::shared_ptr<audio::LevelSink>> sinks_;
};

// The dictation workers, kept so the exit can wait for them.
struct DictationWorkers {
    std::mutex mutex;
    // Emptied by the first drain_for_exit that reaches it, so a second drain, such as the engine's
    // shutdown after an update's restart hook, finds no threads to join.
    std::optional<dictation::DictationThreads> threads;  // guarded by mutex
};

// Runs `body` on a thread of its own and waits at most `limit` for it; a
// body still running then is left to the process's end. True when it ended.
bool run_bounded(const char* name, std::function<void()> body, std::chrono::milliseconds limit) {
    // Shared by this function and the new thread: after a timeout this side returns and drops its
    // reference, and a body that ends later still sets a live promise.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto thread = spawn_named_thread(name, [body = std::move(body), done] {
        body();
        done->set_value();
    });
    if (!thread) {
        log::error(kLog, "{}", thread.error().message());
        return false;
    }
    if (finished.wait_for(limit) == std::future_status::ready) {
        thread->join();
        return true;
    }
    // The detached body goes on after the caller's frame is gone, so it must own what it uses;
    // drain_for_exit passes the worker threads in a shared_ptr for that reason.
    thread->detach();
    return false;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so a limit of zero still gets one test. With a
    // limit of 50 ms the tests fall at about 0, 20, 40 and 60 ms, and the one at 60 gives up; the
    // wait can overrun by about one sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool take_in_flight(const AppHandle& app) {
    auto take = app->try_state<dictation::TakeHandle>();
    // A missing handle counts as no take, so an exit before dictation was set up does not wait out
    // the limit.
    return take && take->flag->load(std::memory_order_acquire);
}

// The hooks a settings save reaches: the active profile applied (engine,
// chains, file, tray), the recorder's delivery flags, the live caption and
// the pill's caption, call detection and the capture offers.
void register_save_hooks(const AppHandle& app) {
    // The hooks are stored in the very AppStates they reach, so a strong handle inside them would
    // form a cycle and the states would not be freed. They lock the weak one when called and look
    // the other states up then, which lets them be registered before those states exist.
    std::weak_ptr<AppStates> weak = app;
    auto hooks = std::make_shared<save::SaveHooks>();
    hooks->apply_active_profile = [weak](Settings next, const Settings& old) -> Result<void> {
        auto a = weak.lock();
        auto state = a ? a->try_state<SettingsState>() : nullptr;
        if (!state) return fail(ErrorKind::unavailable, "kelo is shutting down");
        return apply_active_profile(dictation::profile_parts(a), std::move(next), old, *state);
    };
    hooks->set_delivery_flags = [weak](bool paste_at_cursor, bool capture_only) {
        auto a = weak.lock();
        auto recorder = a ? a->try_state<dictation::RecorderState>() : nullptr;
        if (!recorder) return;
        // Both flags change under one hold of the recorder's lock, so code that takes the lock
        // does not see one new and one old value.
        std::lock_guard lock(recorder->mutex);
        recorder->recorder.paste_at_cursor = paste_at_cursor;
        recorder->recorder.capture_only = capture_only;
    };
    hooks->set_live_caption = [weak](bool enabled) {
        auto a = weak.lock();
        auto live = a ? a->try_state<dictation::LiveCaptionState>() : nullptr;
        return live && live->caption && live->caption->set_enabled(enabled);
    };
    hooks->clear_pill_caption = [weak] {
        auto a = weak.lock();
        if (auto pill = a ? a->try_state<dictation::Pill>() : nullptr) (void)pill->emit_partial("");
    };
    hooks->replace_capture_profiles = [weak](const std::vector<CaptureProfile>& next) {
        if (auto a = weak.lock()) detection::replace_profiles(a, next);
    };
    hooks->publish_capture_offers = [weak] {
        if (auto a = weak.lock()) captures::publish_capture_offers(a);
    };
    app->manage(hooks);
}

// The library's move, which is refused while a capture records.
void register_relocation_ports(const AppHandle& app) {
    std::weak_ptr<AppStates> weak = app;
    auto ports = std::make_shared<library::RelocationPorts>();
    ports->capture_recording = [weak] {
        auto a = weak.lock();
        auto capture = a ? captures::try_capture_state(a) : nullptr;
        return capture && capture->recording();
    };
    app->manage(ports);
}

// The tray's profile entries, drawn from the registered settings and the
// queued switch the tray's actions report.
void render_tray_profiles(const AppHandle& app) {
    // The temporary shared pointers live until the full call ends, so the raw pointers stay valid
    // throughout it. A state not yet registered arrives as null.
    tray::render_profile_entries(app->try_state<tray::TrayState>().get(),
                                 app->try_state<SettingsState>().get(),
                                 app->try_state<tray::TrayActions>().get());
}

// What each tray entry does, and how the dictation pipeline re-renders the
// tray's profile entries.
void register_tray_actions(const AppHandle& app, std::shared_ptr<platform::FileReveal> reveal) {
    std::weak_ptr<AppStates> weak = app;
    auto actions = std::make_shared<tray::TrayActions>();
    actions->navigate_main = [weak](std::string_view view, std::optional<std::string> section,
                                    std::optional<std::string> focus) {
        if (auto a = weak.lock()) navigate_main(a, {std::string(view), std::move(section), std::move(focus)});
    };
    // Quits at once when no takes are held or no dialogs are registered. With two takes held, say,
    // it shows a request for two and returns; the shell then quits only from the dialog's
    // callback, on the answer ok.
    actions->quit = [weak] {
        auto a = weak.lock();
        if (!a) return;
        // Looks the shell up again when it runs, since the dialog's answer can come long after
        // this action returned, when the application may be gone.
        auto quit = [weak] {
            auto a = weak.lock();
            if (auto shell = a ? a->try_state<platform::WindowShell>() : nullptr) shell->quit();
        };
        // Takes held only in memory are not dropped unasked.
        auto unsaved = a->try_state<dictation::UnsavedTakes>();
        auto dialogs = a->try_state<platform::MessageDialogs>();
        const auto held = unsaved ? unsaved->snapshot() : dictation::UnsavedTakes::Snapshot{};
        if (dialogs && !held.takes.empty()) {
            auto spool = a->try_state<dictation::TakeSpoolFolder>();
            const bool kept_past_quit = spool && spool->last_resort;
            dialogs->show(
                dictation::quit_with_unsaved_request(held.takes.size(), held.reason, kept_past_quit),
                [quit](platform::DialogButton chosen) {
                    if (chosen == platform::DialogButton::ok) quit();
                });
            return;
        }
        quit();
    };
    actions->queued_profile = [weak] { return dictation::queued_profile(weak); };
    actions->request_profile_switch = [weak](const std::string& id) {
        auto a = weak.lock();
        // True only for SwitchNow; the pipeline's other answers and an application that is gone
        // both read as false, so the caller learns just whether to switch at once.
        return a && dictation::request_profile_switch(a, id) == dictation::SwitchAnswer::SwitchNow;
    };
    actions->switch_profile_from_tray = [weak](const std::string& id) {
        if (auto a = weak.lock()) dictation::tray_profile_switch_worker(dictation::switch_parts(a), id);
    };
    actions->toggle_capture = [weak] {
        if (auto a = weak.lock()) captures::toggle_capture(a);
    };
    actions->record_with_profile = [weak](const std::string& id) {
        if (auto a = weak.lock()) captures::record_with_profile(a, id);
    };
    actions->record_playing_app = [weak](const std::string& id) {
        if (auto a = weak.lock()) detection::record_playing_app(a, id);
    };
    actions->answer_prompt = [weak](const std::string& id, std::uint64_t generation, bool accepted) {
        if (auto a = weak.lock()) detection::answer_prompt(a, id, generation, accepted);
    };
    actions->reveal = std::move(reveal);
    app->manage(actions);
    app->manage(std::make_shared<dictation::TrayProfileEntries>(dictation::TrayProfileEntries{[weak] {
        if (auto a = weak.lock()) render_tray_profiles(a);
    }}));
}

// The main window's navigation, for the dictation pipeline and the inline
// commands.
void register_navigation(const AppHandle& app) {
    std::weak_ptr<AppStates> weak = app;
    app->manage(std::make_shared<dictation::MainNavigator>(main_navigator(weak)));
    auto services = std::make_shared<commands::InlineServices>();
    services->navigate_main = [weak](std::string_view view, std::optional<std::string> section) {
        if (auto a = weak.lock()) navigate_main(a, {std::string(view), std::move(section), std::nullopt});
    };
    services->stop_dictation = [weak] {
        // The same call as the automatic stop in compose and the stop in drain_for_exit, so these
        // share one path. The lane pointer is null while no lane is registered.
        if (auto a = weak.lock()) dictation::on_auto_stop(a->try_state<dictation::DictationLane>().get());
    };
    app->manage(services);
}

// The updater replaces the folder the program runs from; before the new
// program starts, the running work is finished as at exit.
void register_updater(const AppHandle& app, const DesktopServices& services) {
    auto updates = std::make_shared<updater::UpdaterState>();
    const context::AppContext ctx = context::generate_context();
    // at() throws on a missing key instead of giving a default, so the embedded context must carry
    // an updater section with a pubkey and at least one endpoint; only the first is used. The
    // strings are copied out, as ctx ends with this function.
    const nlohmann::json& plugin = ctx.plugins.at("updater");
    updates->config.endpoint = plugin.at("endpoints").at(0).get<std::string>();
    updates->config.pubkey = plugin.at("pubkey").get<std::string>();
    updates->config.current_version = ctx.version;
    updates->config.http.client = services.update_http;
    const std::filesystem::path program = login_item::running_program_path();
    // A program at /opt/kelo/kelo gives the folder /opt/kelo and the name kelo. When the path is
    // unknown install_dir stays empty, which also keeps compose's second_half hook from discarding
    // a previous copy.
    if (!program.empty()) {
        updates->config.install_dir = program.parent_path();
        updates->config.program = program.filename().string();
    }
    std::weak_ptr<AppStates> weak = app;
    updates->before_restart = [weak, limit = services.exit_wait_limit] {
        if (auto a = weak.lock()) drain_for_exit(a, limit);
    };
    updates->close_engine = [] { TranscribeEngine::shutdown(); };
    updates->remove_socket_file = [weak] {
        if (auto a = weak.lock()) socket::remove_socket_file(a);
    };
    updates->restart = services.restart;
    app->manage(updates);
}

// The X11 shortcut layer starts inside the set-up hook, after the display is
// open; its chords reach the dictation pipeline. The dictation workers are
// kept for the exit's drain.
Result<void> install_dictation(const AppHandle& app, const Settings& settings,
                               const decltype(DesktopServices::shortcuts)& make_shortcuts) {
    auto shortcuts = make_shortcuts(app->try_state<UiDispatch>());
    std::weak_ptr<AppStates> weak = app;
    // Set before the layer is handed to shortcuts::install_dictation, so an event it delivers from
    // then on finds a receiver.
    shortcuts->set_handler([weak](const std::string& chord, platform::ShortcutEvent event) {
        if (auto a = weak.lock()) dictation::on_shortcut(a, chord, event);
    });
    app->manage(shortcuts);
    // The callback borrows app by reference, so it must run before this call returns; what is
    // stored in the states takes weak handles instead.
    auto installed = shortcuts::install_dictation(*shortcuts, settings, [&app]() -> Result<void> {
        auto threads = dictation::start_workers(app);
        if (!threads) return fail(threads.error());
        // Registered as soon as the workers run, so that drain_for_exit can find and join them
        // even if a later step of set-up fails.
        auto kept = std::make_shared<DictationWorkers>();
        kept->threads = std::move(*threads);
        app->manage(kept);
        std::weak_ptr<AppStates> weak_app = app;
        // The recorder and listen states are resolved here and handed to the link, so they must be
        // registered by now. Commands go back through a weak handle, because the link itself is
        // kept in the application's states.
        app->manage(socket::make_pipeline_link({app->try_state<dictation::RecorderState>(),
                                                app->try_state<dictation::ListenState>(),
                                                [weak_app](const recorder::DictationCommand& command) {
                                                    if (auto a = weak_app.lock())
                                                        dictation::dispatch_command(a, command);
                                                }}));
        return {};
    });
    if (!installed) return fail(installed.error());
    app->manage(std::move(*installed));
    return {};
}

// The model commands, profile switches and result checks reach the models
// through one host over the registered states.
void register_model_host(const AppHandle& app, std::shared_ptr<platform::HttpClient> http) {
    auto host = std::make_shared<models::ModelHost>(models::ModelHost::with_defaults());
    host->http = std::move(http);
    // Unlike the states the hooks use, these are resolved now: one registered later would not
    // reach the host. Settings, event sink, downloads, probes and found models therefore have to
    // be in place before this function runs, so the register_found_models port must be called
    // before register_model_host.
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

// Builds the callbacks for the later part of set-up without running them. services belongs to
// compose and ends with it, so the closures copy the shared pointers and factories they need. Most
// ports receive the application as an argument when called; app is used here just for the weak
// handle that the retention and library-watch callbacks keep.
SecondHalfPorts second_half_ports(const AppHandle& app, const DesktopServices& services,
                                  std::shared_ptr<system_audio::clients::InstalledAppCache> installed_apps) {
    SecondHalfPorts second;
    second.env = env_value;
    second.program_path = login_item::running_program_path;
    second.set_login_item = [](const login_item::LoginItemState& item, bool enabled) -> Result<void> {
        auto set = login_item::set_enabled(item, enabled);
        if (!set) return fail(ErrorKind::io, set.error().message());
        return {};
    };
    second.app_data_dir = paths::app_data_dir;
    auto sound_server = services.sound_server;
    auto devices = services.devices;
    // Captures record the microphone through the same device layer and the
    // computer's output through the sound server; they tell the capture
    // offers and call detection when they start and stop.
    second.register_capture_state = [devices, sound_server, installed_apps](const AppHandle& a) {
        auto sources = std::make_shared<captures::DeviceSources>(devices);
        captures::record_output_through(*sources, sound_server, installed_apps);
        captures::register_capture_state(a, sources);
        a->manage(std::make_shared<captures::CaptureHooks>(
            captures::CaptureHooks{captures::publish_capture_offers, detection::release_recording_client}));
    };
    second.publish_capture_offers = captures::publish_capture_offers;
    second.answer_handler = detection::on_notification_answer;
    // Call detection watches the sound server's streams.
    auto probe = std::make_shared<system_audio::SoundServerAppAudioProbe>(sound_server, installed_apps);
    second.start_call_detection = [probe, clock = services.clock](
                                      const AppHandle& a, std::vector<CaptureProfile> profiles) -> Spawned {
        auto started = detection::start_call_detection(a, probe, std::move(profiles), clock);
        if (!started) return fail(started.error());
        return {};
    };
    second.start_capture_recovery = [](const AppHandle& a) -> Spawned {
        return captures::start_capture_recovery(a);
    };
    second.register_found_models = [](const AppHandle& a) {
        a->manage(std::make_shared<models::FoundModels>());
    };
    second.register_model_host = [http = services.http](const AppHandle& a) { register_model_host(a, http); };
    second.render_profile_entries = render_tray_profiles;
    second.notifications = services.notifications;
    std::weak_ptr<AppStates> weak = app;
    second.start_retention = [weak](std::shared_ptr<library::VaultSlot> slot) -> Spawned {
        auto worker = retention::start_retention_worker(std::move(slot));
        if (!worker) return fail(worker.error());
        if (auto a = weak.lock()) a->manage(*worker);
        return {};
    };
    second.start_library_watch = [weak](const AppHandle& a, std::shared_ptr<library::VaultSlot> slot,
                                        std::filesystem::path chosen) -> Spawned {
        // The last argument wraps the process-wide SystemClock in a shared pointer whose deleter
        // does nothing, because the singleton is not the watch's to free. The callback holds a
        // weak handle, as the watch is itself kept in the states.
        auto watch = std::make_shared<library::LibraryWatch>(
            std::move(slot), std::move(chosen),
            [weak](const std::filesystem::path& folder) {
                auto app = weak.lock();
                if (!app) return;
                library::announce_library_back(app->try_state<EventSink>().get(),
                                               app->try_state<UiDispatch>(),
                                               app->try_state<platform::MessageDialogs>(), folder);
                // The queue waited for the library.
                jobs::wake_runner(app->try_state<jobs::JobQueue>().get());
            },
            std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
        if (auto started = watch->start(); !started) return fail(started.error());
        a->manage(watch);
        return {};
    };
    second.start_job_worker = [probe, make_detector = services.make_detector](const AppHandle& a) -> Spawned {
        jobs::JobServices job_services = jobs::job_services(a);
        job_services.make_detector = make_detector;
        // The applications are listed when the link calls this, not when the worker starts. A
        // failed listing gives an empty list rather than an error, so the link sees no names
        // instead of a failure.
        job_services.capture = captures::make_job_link(a, [probe] {
            std::vector<std::pair<std::string, std::string>> names;
            if (auto apps = probe->list_applications())
                for (const auto& entry : *apps) names.emplace_back(entry.id, entry.name);
            return names;
        });
        auto queue = jobs::start_job_runner(a, std::move(job_services));
        if (!queue) return fail(queue.error());
        return {};
    };
    second.start_socket = [](const AppHandle& a) { socket::start_server(a); };
    return second;
}

// The name of the first service the application cannot do without that
// `services` leaves empty.
std::optional<std::string> missing_service(const DesktopServices& s) {
    // The order decides which name is reported: with shell and tray both empty the answer is
    // `shell`. session is left out because compose substitutes an X11 session for an empty one.
    return first_missing({
        {"shell", bool(s.shell)},
        {"dialogs", bool(s.dialogs)},
        {"devices", bool(s.devices)},
        {"sound_server", bool(s.sound_server)},
        {"app_catalog", bool(s.app_catalog)},
        {"command_runner", bool(s.command_runner)},
        {"file_chooser", bool(s.file_chooser)},
        {"desktop_settings", bool(s.desktop_settings)},
        {"file_reveal", bool(s.file_reveal)},
        {"http", bool(s.http)},
        {"update_http", bool(s.update_http)},
        {"clock", bool(s.clock)},
        {"tray", bool(s.tray)},
        {"shortcuts", bool(s.shortcuts)},
        {"input", bool(s.input)},
        {"notifications", bool(s.notifications)},
        {"make_detector", bool(s.make_detector)},
        {"load_model", bool(s.load_model)},
        {"restart", bool(s.restart)},
    });
}

}  // namespace

// Registers the services and hooks, then returns the callbacks that do the starting later; the
// tray, the shortcuts and the dictation workers do not run yet when it returns. The services are
// checked first, then registered, then the hooks and ports are built over them. An error return
// leaves the states registered so far in place.
Result<RunParts> compose(const AppHandle& app, DesktopServices services) {
    // Comes first because the factories below are captured unchecked, and an empty one would fail
    // only when called.
    if (auto missing = missing_service(services))
        return fail(ErrorKind::internal, "the desktop service `" + *missing + "` is missing");
    // Desktop services the commands and workers look up by type.
    app->manage(services.clock);
    app->manage(services.sound_server);
    auto installed_apps =
        std::make_shared<system_audio::clients::InstalledAppCache>(services.app_catalog, services.clock);
    app->manage(installed_apps);
    app->manage(services.command_runner);
    app->manage(services.devices);
    // Wrapped in the interface's pointer type because states are found by type: registered as the
    // concrete class, a lookup of MicrophoneAccess would miss it.
    app->manage(std::shared_ptr<platform::MicrophoneAccess>(
        std::make_shared<platform::SoundServerMicrophoneAccess>(services.devices)));
    app->manage(services.file_chooser);
    app->manage(services.desktop_settings);
    app->manage(services.session ? services.session
                                 : std::make_shared<DesktopSessionState>(SessionKind::x11));
    app->manage(std::make_shared<setup::SystemAudioOpener>(
        setup::track_source_opener([sound_server = services.sound_server, installed_apps] {
            return captures::output_source(sound_server, installed_apps);
        })));
    register_navigation(app);
    register_tray_actions(app, services.file_reveal);
    register_save_hooks(app);
    register_relocation_ports(app);
    register_updater(app, services);

    RunParts parts;
    parts.shell = services.shell;
    parts.dialogs = services.dialogs;
    parts.build_context = [] { return Result<AppContext>(embedded_context()); };
    auto dispatcher = std::make_shared<commands::Dispatcher>(std::make_shared<commands::ThreadTaskRunner>());
    commands::install_commands(*dispatcher);
    parts.invoke = [dispatcher](const AppHandle& a, std::string window, std::string command, std::string args,
                                platform::CommandReply reply) {
        invoke_from_page(a, *dispatcher, window, command, args, std::move(reply));
    };
    // The exit finishes the work in hand before the engine closes.
    std::weak_ptr<AppStates> weak = app;
    // The drain comes first because the workers may still be transcribing with the engine. The
    // engine is shut down even if the application is already gone.
    parts.shutdown_engine = [weak, limit = services.exit_wait_limit] {
        if (auto a = weak.lock()) drain_for_exit(a, limit);
        TranscribeEngine::shutdown();
    };
    // Covers the bounded waits of drain_for_exit: one limit for the capture, one for the take in
    // flight and 10 s for the workers, with 10 s to spare for the rest. With a limit of 5 s that
    // is 2 * 5 + 10 + 10 = 30 s. A further bounded step in the drain has to be added here too.
    parts.exit_wait_limit = 2 * services.exit_wait_limit + kWorkersEnd + std::chrono::seconds(10);
    parts.remove_socket_file = [](const AppHandle& a) { socket::remove_socket_file(a); };
    // Copies the callback registered by register_tray_actions, which therefore has to run earlier.
    // Quitting this way asks about unsaved takes just as the tray entry does.
    parts.quit = app->state<tray::TrayActions>().quit;

    SetupPorts& s = parts.setup;
    s.env = env_value;
    s.load_settings = [] { return settings::load_settings(); };
    s.carry_over = [] { carry_over_sibling(); };
    s.build_tray = [make_tray = services.tray](const AppHandle& a) -> Result<void> {
        auto tray = tray::build_tray(a, make_tray(), a->try_state<UiDispatch>());
        if (!tray) return fail(ErrorKind::unavailable, tray.error().message());
        return {};
    };
    s.load_model = [load = services.load_model](
                       const AppHandle&, const std::string& id, const LanguageChoice& language,
                       std::optional<std::string> prompt) { return load(id, language, std::move(prompt)); };
    s.make_detector = services.make_detector;
    s.devices = services.devices;
    s.delivery = [input = services.input](const AppHandle& a) {
        DesktopInput made = input();
        // Both parts are optional and registered only when the input factory provides them, so
        // code that looks them up must cope with finding none.
        if (made.access) a->manage(made.access);
        if (made.library_clipboard) a->manage(made.library_clipboard);
        return std::move(made.delivery);
    };
    s.level_sink = [](const AppHandle& a) -> std::shared_ptr<audio::LevelSink> {
        std::vector<std::shared_ptr<audio::LevelSink>> sinks{std::make_shared<dictation::InputLevelSink>()};
        // Without a pill the meter is the only sink; the null check keeps LevelFanOut's rule that
        // entries are not null.
        if (auto pill = pill_level_sink(a)) sinks.push_back(std::move(pill));
        return std::make_shared<LevelFanOut>(std::move(sinks));
    };
    s.auto_stop = [](const AppHandle& a) {
        dictation::on_auto_stop(a->try_state<dictation::DictationLane>().get());
    };
    s.install_dictation = [make_shortcuts = services.shortcuts](const AppHandle& a,
                                                                const Settings& settings) {
        return install_dictation(a, settings, make_shortcuts);
    };
    SecondHalfPorts second = second_half_ports(app, services, installed_apps);
    // The closure takes a copy of second, so the ports must be complete by this line; later
    // changes would not reach it. The copy an update replaced is discarded only after a successful
    // second half, so a start that fails there leaves it on disk.
    s.second_half = [second](const AppHandle& a, SetupOutcome outcome) {
        auto done = second_half(a, std::move(outcome), second);
        // This program runs: the copy an update replaced is no longer needed.
        if (done)
            if (auto updates = a->try_state<updater::UpdaterState>();
                updates && !updates->config.install_dir.empty())
                updater::discard_previous_copy(updates->config.install_dir);
        return done;
    };
    // A port left empty is reported by name here, before set-up, instead of surfacing as a call
    // through an empty function halfway through it.
    if (auto missing = missing_second_half_port(second)) return missing_part(*missing);
    if (auto missing = missing_run_part(parts)) return missing_part(*missing);
    return parts;
}

// Runs before the engine closes, both at exit and before an update's restart. Work is cut off at
// its source first: hold the job queue, stop the capture, stop and wait for the take, close the
// lane, join the workers. States that are not registered are skipped, so it also works after a
// partial set-up. A step that times out is logged and the exit goes on.
void drain_for_exit(const AppHandle& app, std::chrono::milliseconds limit) {
    // No transcription job starts while kelo ends: one the stop below queues
    // waits for the next start, rather than being cut off mid-write.
    if (auto queue = app->try_state<jobs::JobQueue>()) queue->hold();
    // A running capture becomes a finished one, its transcription queued.
    if (!captures::stop_for_exit(app, limit))
        log::warn(kLog, "the capture did not stop within {} ms; it will be recovered at the next start",
                  limit.count());
    // A take being recorded is stopped and, like one being transcribed,
    // delivered and stored before the workers end.
    if (auto recorder = app->try_state<dictation::RecorderState>()) {
        bool recording = false;
        {
            // Only the state is read under the lock; it is released before on_auto_stop and the
            // wait, during which the pipeline may need the recorder to finish the take.
            std::lock_guard lock(recorder->mutex);
            recording = recorder->recorder.state() == recorder::SessionState::Recording;
        }
        if (recording) dictation::on_auto_stop(app->try_state<dictation::DictationLane>().get());
    }
    if (!wait_for([&] { return !take_in_flight(app); }, limit))
        log::warn(kLog, "the take in flight did not finish within {} ms; exiting without it", limit.count());
    // Closed after the wait, since the stop above goes through this lane, and before the join, so
    // the workers are not left waiting for more commands.
    if (auto lane = app->try_state<dictation::DictationLane>()) lane->close();
    if (auto workers = app->try_state<DictationWorkers>()) {
        std::optional<dictation::DictationThreads> threads;
        {
            std::lock_guard lock(workers->mutex);
            // Swapping takes the threads out under the lock and leaves none behind, so two drains
            // cannot join the same threads, and the lock is not held through the join.
            threads.swap(workers->threads);
        }
        if (threads) {
            // Shared ownership lets the body outlive this function: if the 10 s pass, the detached
            // thread still holds the workers it is joining.
            auto shared = std::make_shared<dictation::DictationThreads>(std::move(*threads));
            if (!run_bounded(
                    "kelo-exit-drain", [shared] { shared->join(); }, kWorkersEnd))
                log::warn(kLog, "the dictation workers did not end within {} ms", kWorkersEnd.count());
        }
    }
}

}  // namespace kelo::startup
