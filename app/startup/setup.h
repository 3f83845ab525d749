// The set-up hook, first half: run once on the main thread when the window
// shell's loop is ready, it builds the long-lived parts in a fixed order
// (carry-over, activation policy, tray, pill, settings, zoom, model,
// detectors, microphone, live caption, recorder, dictation hotkeys) and
// registers their shared states. The parts other modules build are reached
// through SetupPorts, so tests compose the start-up from doubles. Every port
// is required: a composition that leaves one out does not start, and one
// that runs without a part hands an explicit null part instead.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "audio/capture/mic_capture.h"
#include "core/dsp/voice_activity.h"
#include "core/jobs/windows.h"
#include "core/recorder/delivery.h"
#include "core/util/error.h"
#include "platform/audio_device.h"

namespace kelo::dictation {
class Pill;
}

namespace kelo::startup {

// A voice-activity detector, or why there is none.
// A voice-activity detector, held even when unavailable: it answers with the error.
using Detector = jobs::PlanDetector;

struct Delivery {
    std::unique_ptr<recorder::TextInjector> injector;
    std::unique_ptr<recorder::FocusProbe> focus;
    std::unique_ptr<recorder::Clipboard> clipboard;
};

// What the first half hands to the second.
struct SetupOutcome {
    settings::LoadResult settings;
    models::LoadedModel engine;
    audio::CaptureControls controls;
};

struct SetupPorts {
    // Builds the tray and registers its state; an error ends start-up.
    std::function<Result<void>(const AppHandle&)> build_tray;
    // Takes over what the sibling application left (a null part: nothing).
    std::function<void()> carry_over;
    std::function<settings::LoadResult()> load_settings;
    // (app, model id, language, engine prompt)
    std::function<models::LoadedModel(const AppHandle&, const std::string&, const LanguageChoice&,
                                      std::optional<std::string>)>
        load_model;
    std::function<Detector()> make_detector;
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    std::function<Delivery(const AppHandle&)> delivery;
    // The microphone's level frames (log meter, then the pill); called once
    // the pill is registered.
    std::function<std::shared_ptr<audio::LevelSink>(const AppHandle&)> level_sink;
    // Hands an elapsed silence window to the dictation worker.
    std::function<void(const AppHandle&)> auto_stop;
    // Registers the dictation lane, take handle, listen and hotkey states,
    // starts the dictation workers and binds the chords.
    std::function<Result<void>(const AppHandle&, const Settings&)> install_dictation;
    // The environment; none for unset or not UTF-8.
    std::function<std::optional<std::string>(const char*)> env;
    // The second half of the hook.
    std::function<Result<void>(const AppHandle&, SetupOutcome)> second_half;
};

// The active profile: the one whose id is the active id, else the first.
const Profile& active_profile(const Settings& settings);

// Builds the pill over the shared states (events, windows, UI thread, its
// flags, the settings and the live caption) and registers it; null when the
// window services are missing.
std::shared_ptr<dictation::Pill> register_pill(const AppHandle& app);
// The pill's side of the microphone's level frames: the registered pill.
std::shared_ptr<audio::LevelSink> pill_level_sink(const AppHandle& app);

// The name of the first of `parts` (a name and whether it is given) that is
// not given, or none.
std::optional<std::string> first_missing(std::initializer_list<std::pair<const char*, bool>> parts);
// The failure of a start whose part `name` was left empty (internal): "the
// start-up part `<name>` is missing".
std::unexpected<Error> missing_part(std::string_view name);

// The name of the first port of `ports` left empty ("build_tray", ...,
// "second_half"), or none when all are given.
std::optional<std::string> missing_setup_port(const SetupPorts& ports);

// Runs the hook; an error when a port is missing, the tray cannot be built or
// a worker thread cannot start.
Result<void> setup(const AppHandle& app, std::optional<std::string> log_file_reason, SetupPorts ports);

}  // namespace kelo::startup
