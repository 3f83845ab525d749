/*
 * Builds the long-lived parts in turn and registers them in the application's shared states, where
 * later steps and the ports look them up by type. The order carries the dependencies: the settings
 * and the live caption are registered before the pill that reads them, and the pill before the
 * level sink that feeds it. The detectors, the caption and the capture controls meet in one
 * microphone configuration, which is finally moved into the recorder. A missing port, or a failing
 * tray, caption worker or hotkey step, returns at once, and what was registered before stays
 * registered.
 */
#include "app/startup/setup.h"

#include "app/dictation/dictation.h"
#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "app/startup/env_overrides.h"
#include "app/startup/pill_window.h"
#include "app/windows/windows.h"
#include "core/text/chains.h"
#include "core/util/log.h"

namespace kelo::startup {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";

// Keeps kelo-streaming running for the life of the application.
struct LiveCaptionWorkerState {
    // Sole owner of the worker; the shared states hold this struct, so the worker lives as long as
    // they do.
    std::unique_ptr<dictation::LiveCaptionWorker> worker;
};

}  // namespace

const Profile& active_profile(const Settings& settings) {
    // The first match wins when two profiles share an id. The result refers into the settings, so
    // it must not outlive them.
    for (const auto& p : settings.profiles)
        if (p.id == settings.active_profile_id) return p;
    // An active id that matches nothing falls back to the first profile, which requires the list
    // to be non-empty.
    return settings.profiles.front();
}

// Events, windows and UI dispatch are required, and without one of them nothing is registered. The
// remaining parts are looked up once, here, so a state registered later never reaches this pill.
std::shared_ptr<dictation::Pill> register_pill(const AppHandle& app) {
    dictation::PillParts parts;
    parts.events = app->try_state<dictation::EventSink>();
    parts.windows = app->try_state<dictation::WindowHost>();
    parts.ui = app->try_state<UiDispatch>();
    if (!parts.events || !parts.windows || !parts.ui) return nullptr;
    parts.shown = app->try_state<dictation::PillShown>();
    parts.loading = app->try_state<dictation::PillLoading>();
    parts.settings = app->try_state<SettingsState>();
    if (auto live = app->try_state<dictation::LiveCaptionState>()) parts.caption = live->caption;
    // The pill is itself held by the shared states, so a strong handle here would form a cycle and
    // neither would ever be freed.
    parts.queued_profile_id = [weak = std::weak_ptr<AppStates>(app)] {
        return dictation::queued_profile(weak);
    };
    auto pill = std::make_shared<dictation::Pill>(std::move(parts));
    // A refused registration means a pill is already there; the caller gets that one and the new
    // pill is dropped.
    if (!app->manage(pill)) return app->try_state<dictation::Pill>();
    return pill;
}

std::shared_ptr<audio::LevelSink> pill_level_sink(const AppHandle& app) {
    auto pill = app->try_state<dictation::Pill>();
    if (!pill) pill = register_pill(app);
    if (!pill) return nullptr;
    // The sink shares ownership of the pill, so level frames cannot arrive at a destroyed one.
    return std::make_shared<dictation::PillLevelSink>(std::move(pill));
}

// List order decides the answer: with env given and both delivery and level_sink absent, listed in
// that order, the result is "delivery".
std::optional<std::string> first_missing(std::initializer_list<std::pair<const char*, bool>> parts) {
    for (const auto& [name, present] : parts)
        if (!present) return std::string(name);
    return std::nullopt;
}

std::unexpected<Error> missing_part(std::string_view name) {
    return fail(ErrorKind::internal, "the start-up part `" + std::string(name) + "` is missing");
}

std::optional<std::string> missing_setup_port(const SetupPorts& p) {
    // An empty std::function converts to false, and so does a null pointer, which is how devices
    // is checked. A new port needs its own row here, or its absence shows only when it is called.
    return first_missing({
        {"build_tray", bool(p.build_tray)},
        {"carry_over", bool(p.carry_over)},
        {"load_settings", bool(p.load_settings)},
        {"load_model", bool(p.load_model)},
        {"make_detector", bool(p.make_detector)},
        {"devices", bool(p.devices)},
        {"delivery", bool(p.delivery)},
        {"level_sink", bool(p.level_sink)},
        {"auto_stop", bool(p.auto_stop)},
        {"install_dictation", bool(p.install_dictation)},
        {"env", bool(p.env)},
        {"second_half", bool(p.second_half)},
    });
}

Result<void> setup(const AppHandle& app, std::optional<std::string> log_file_reason, SetupPorts ports) {
    // Checked before the first side effect, so an incomplete composition leaves nothing half
    // built.
    if (auto missing = missing_setup_port(ports)) return missing_part(*missing);
    const auto& env = ports.env;

    // 1. Log file.
    if (log_file_reason)
        log::error(kLog, "no app log file this run ({}); logging to stderr only", *log_file_reason);

    // 2. Carry-over from the sibling application.
    ports.carry_over();

    // 3. No taskbar entry until the main window is shown.
    if (auto shell = app->try_state<platform::WindowShell>()) (void)shell->set_activation_policy(false);

    // 4. Tray.
    KELO_TRY(ports.build_tray(app));

    // 5. Pill window.
    create_pill_window(app);

    // 6. Settings.
    SetupOutcome outcome;
    outcome.settings = ports.load_settings();
    // A reference into the outcome: edits to doc are edits to what the second half receives, and
    // doc is not to be used once the outcome has been moved.
    Settings& doc = outcome.settings.settings;

    // 7. Interface zoom.
    if (auto shell = app->try_state<platform::WindowShell>()) windows::apply_zoom(*shell, doc.interface_zoom);

    // 8. Active model.
    const Profile profile = active_profile(doc);
    // Written before the settings are copied into the shared state, so the shared document names
    // the profile's model, the same one loaded below.
    doc.model = profile.model;
    std::optional<std::string> prompt = chains::engine_prompt(profile);
    outcome.engine = ports.load_model(app, doc.model, doc.language, std::move(prompt));
    // The settings are shared from here on: the pill, the workers and the
    // commands all read the one document.
    app->manage(std::make_shared<SettingsState>(outcome.settings));

    // 9. The recorder's detector.
    Detector trim = ports.make_detector();
    // Only a warning: the detector is still handed to the recorder in step 18.
    if (trim.unavailable)
        log::warn(
            kLog,
            "voice-activity detection unavailable ({}); silence trim is disabled and full takes will be "
            "transcribed",
            *trim.unavailable);

    // 10.
    app->manage(std::make_shared<dictation::PillShown>());

    // 12. Always-on microphone and keep-warm window.
    const bool always_on = always_on_microphone(doc.always_on_microphone, env("KELO_ALWAYS_ON_MIC"));
    const std::uint32_t keep_warm = keep_warm_ms(env("KELO_MIC_KEEP_WARM_MS"));

    // 13. Keep-warm report.
    if (log::enabled(log::Level::info)) {
        std::optional<std::string> device;
        std::optional<audio::InputTransport> transport;
        // The device is looked up only when the report will be logged, and its transport only when
        // a name was found.
        device = audio::resolve_input_device_name(*ports.devices, doc.input_device.named);
        if (device) transport = audio::transport_classifier(ports.devices)(*device);
        log_keep_warm(keep_warm, device, transport, always_on);
    }

    // 14. Capture controls and microphone.
    audio::CaptureControls controls;
    controls.set_input_device(doc.input_device.named);
    // Auto-stop and live transcription stay off until step 17, when the detector hook and the
    // caption worker they depend on are in place.
    controls.set_auto_stop(std::nullopt);
    controls.set_always_on_microphone(always_on);
    controls.set_live_transcription(false);
    audio::MicCaptureConfig mic;
    mic.devices = ports.devices;
    // This copy is taken before step 17 sets the final values, so those reach the microphone only
    // because copies of the controls share their state.
    mic.controls = controls;
    mic.classifier = audio::transport_classifier(ports.devices);
    mic.keep_warm_ms = keep_warm;

    // 15. Auto-stop detector.
    Detector stop_detector = ports.make_detector();
    // A second detector, separate from the recorder's, which is moved away on its own. When it is
    // unavailable the microphone gets no auto-stop hook at all.
    if (stop_detector.unavailable) {
        log::warn(kLog, "auto-stop VAD unavailable ({}); auto-stop can't be enabled until a model is present",
                  *stop_detector.unavailable);
    } else {
        auto shared = std::make_shared<audio::SharedDetector>();
        shared->detector = std::move(stop_detector.detector);
        std::weak_ptr<AppStates> weak = app;
        // The microphone ends up inside the application's own states, hence the weak handle. The
        // port is copied because ports is gone once setup returns.
        mic.auto_stop = audio::AutoStopHook{shared, [weak, auto_stop = ports.auto_stop] {
                                                if (auto a = weak.lock()) auto_stop(a);
                                            }};
    }

    // 16. Live caption.
    dictation::LiveCaptionState live;
    {
        std::weak_ptr<AppStates> weak = app;
        // Partial text is dropped quietly when the application is gone or has no event sink.
        live.caption =
            std::make_shared<dictation::LiveCaption>(doc.live_transcription, [weak](std::string_view text) {
                if (auto a = weak.lock())
                    if (auto events = a->try_state<dictation::EventSink>())
                        (void)dictation::emit_partial(*events, text);
            });
        live.transcriber = std::make_shared<dictation::LiveTranscriberSlot>(outcome.engine.live);
    }
    // Started before the recorder exists, so a worker that cannot start ends the start-up before
    // any take is possible.
    auto worker = dictation::LiveCaptionWorker::start(live);
    if (!worker) return std::unexpected(std::move(worker.error()));
    app->manage(std::make_shared<LiveCaptionWorkerState>(LiveCaptionWorkerState{std::move(*worker)}));
    // Holds the caption itself, not the local live, which ends with this function.
    mic.live_sink = [caption = live.caption](std::span<const float> take) { caption->post_snapshot(take); };
    app->manage(std::make_shared<dictation::LiveCaptionState>(live));

    // 17. Auto-stop.
    controls.set_auto_stop(auto_stop_ms(doc.auto_stop_silence_ms, env("KELO_AUTO_STOP_MS")));
    controls.set_live_transcription(doc.live_transcription);
    app->manage(std::make_shared<MicCaptureState>(MicCaptureState{controls}));

    // 18. Recorder, and the pill that shows its takes; the microphone's level
    // frames go to the pill and the log meter.
    app->manage(std::make_shared<dictation::PillLoading>());
    app->manage(std::make_shared<dictation::PendingNotice>());
    // The result is ignored on purpose of control flow: without window services there is no pill
    // and the start-up goes on.
    register_pill(app);
    mic.level_sink = ports.level_sink(app);
    Delivery delivery = ports.delivery(app);
    recorder::RecorderPorts parts;
    // The configuration is moved here, so the detector hook, live sink and level sink must all be
    // set above this line.
    parts.capture = std::make_unique<audio::MicCapture>(std::move(mic));
    parts.voice_activity = std::move(trim.detector);
    parts.transcriber = outcome.engine.transcriber;
    parts.injector = std::move(delivery.injector);
    parts.focus = std::move(delivery.focus);
    parts.clipboard = std::move(delivery.clipboard);
    auto recorder_state = std::make_shared<dictation::RecorderState>(recorder::Recorder(std::move(parts)));
    // The chains come from the profile copied in step 8, and these fields are filled in before the
    // recorder is registered, so no reader of the state sees it half configured.
    recorder_state->recorder.audio_chain = profile.audio_chain;
    recorder_state->recorder.text_chain = profile.text_chain;
    recorder_state->recorder.paste_at_cursor = doc.paste_at_cursor;
    recorder_state->recorder.capture_only = doc.capture_only;
    app->manage(recorder_state);

    // 19. Dictation hotkeys.
    KELO_TRY(ports.install_dictation(app, doc));

    // Handed over so that the second half can reach the same capture controls as the microphone.
    outcome.controls = controls;
    return ports.second_half(app, std::move(outcome));
}

}  // namespace kelo::startup
