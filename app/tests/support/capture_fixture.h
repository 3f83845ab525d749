// Captures over doubles: a library in a temporary folder with its slot,
// settings, recorded events and a tray, a CaptureState whose sources a test
// scripts, a source that writes a sine into its track in real time, and a
// thread that feeds a fake microphone in real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/captures/capture_state.h"
#include "app/captures/stop.h"
#include "app/dictation/window_ports.h"
#include "app/library/vault_slot.h"
#include "app/settings/settings_state.h"
#include "app/tray/tray.h"
#include "core/util/thread.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_tray.h"
#include "support/recording_events.h"
#include "support/vault_dir.h"

namespace kelo::testing {

// A source whose start and stop answers are set by the test; it writes
// nothing unless `frames` is set, then that many frames of 0.25 at once.
class ScriptedSource final : public capture_model::TrackSource {
public:
    // The defaults describe a mono microphone that starts, writes no samples and stops with a
    // default report. `start_error` is answered before the writer is touched, `stop_error` only
    // after it has been finished.
    struct Script {
        bool system = false;
        std::optional<CoreError> start_error;
        std::optional<CoreError> stop_error;
        capture_model::TrackReport report;
        std::uint16_t channels = 1;
        std::size_t frames = 0;
        // Runs inside start, before it answers (a test may block there).
        std::function<void()> during_start;
        // Runs inside stop, before the writer finishes (a test may block there).
        std::function<void()> during_stop;
    };
    explicit ScriptedSource(Script script) : script_(std::move(script)) {}
    // Finishes the track of a source that was started but never stopped. After a stop or a failed
    // start `writer_` is null and there is nothing to do.
    ~ScriptedSource() override {
        if (writer_) (void)writer_->finish();
    }

    bool records_system_output() const override { return script_.system; }
    capture_model::SourceCapabilities capabilities() const override { return {}; }
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override {
        // The hook runs even when an error is scripted, so a test can hold up a start that is
        // going to fail.
        if (script_.during_start) script_.during_start();
        if (script_.start_error) return std::unexpected(*script_.start_error);
        // The writer is kept only once everything has succeeded. On an early return it is
        // destroyed with the parameter, and `writer_` stays null, so neither stop nor the
        // destructor tries to finish it.
        if (auto f = writer->set_format(48000, script_.channels); !f) return std::unexpected(f.error());
        if (script_.frames > 0) {
            // One value per channel and frame: 480 frames on 2 channels make 960 floats.
            std::vector<float> samples(script_.frames * script_.channels, 0.25f);
            if (auto w = writer->write(samples); !w) return std::unexpected(w.error());
        }
        writer_ = std::move(writer);
        return capture_model::TrackFormat{48000, script_.channels};
    }
    Expected<capture_model::TrackReport, CoreError> stop() override {
        stopped = true;
        if (script_.during_stop) script_.during_stop();
        if (writer_) (void)writer_->finish();
        // Dropping the writer keeps the destructor, or a second stop, from finishing the same
        // track twice.
        writer_.reset();
        if (script_.stop_error) return std::unexpected(*script_.stop_error);
        // This is the report the test scripted, not one measured from what was written: with
        // `frames` set, its counts match only if the test filled them in.
        return script_.report;
    }

    // True as soon as stop is entered, before its hook runs, and also when stop then answers an
    // error.
    bool stopped = false;

private:
    Script script_;
    std::unique_ptr<capture_model::TrackWriter> writer_;
};

// Writes a sine of `hz` into its track every 10 ms, as a sound server would
// deliver it, until stopped; level frames go to its sinks.
class ToneSource final : public capture_model::TrackSource {
public:
    ToneSource(double hz, float amplitude, std::uint16_t channels, captures::SourceSinks sinks)
        : hz_(hz), amplitude_(amplitude), channels_(channels), sinks_(std::move(sinks)) {}
    // Joins the thread before the members it uses are destroyed. If the source was stopped already
    // or never started, stop only answers "not running", which is ignored here.
    ~ToneSource() override { (void)stop(); }

    bool records_system_output() const override { return true; }
    capture_model::SourceCapabilities capabilities() const override {
        capture_model::SourceCapabilities c;
        c.system_output = true;
        c.exclude_self = true;
        return c;
    }
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override {
        if (auto f = writer->set_format(48000, channels_); !f) return std::unexpected(f.error());
        // The writer and the flag are set before the thread is spawned because run() reads both at
        // once. With the flag set later, the loop could see false and end without writing
        // anything.
        writer_ = std::move(writer);
        running_ = true;
        auto thread = spawn_named_thread("test-tone-source", [this] { run(); });
        if (!thread) return std::unexpected(CoreError::audio(thread.error().message()));
        thread_ = std::move(*thread);
        return capture_model::TrackFormat{48000, channels_};
    }
    Expected<capture_model::TrackReport, CoreError> stop() override {
        // The exchange lets only one call get past this line, so the thread is joined and the
        // writer finished once. A later call gets an error.
        if (!running_.exchange(false)) return std::unexpected(CoreError::audio("not running"));
        // The join has to come before finish and before `frames_` is read: run() uses the writer
        // and the counter without a lock, and only the join makes them this thread's to use.
        thread_.join();
        auto duration = writer_->finish();
        writer_.reset();
        if (!duration) return std::unexpected(duration.error());
        capture_model::TrackReport r;
        r.first_audio_ms = 0;
        r.frames = frames_;
        r.duration_ms = *duration;
        // Taken from the configured amplitude, not from the samples: a source made with amplitude
        // 0 writes real frames of silence and reports that nothing was heard.
        r.heard_audio = amplitude_ > 0.0f;
        return r;
    }

private:
    void run() {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<float> chunk;
        while (running_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Counts the frames that should exist by now from the time elapsed, not from the
            // number of sleeps, so a late wake-up is made up for. If 480 frames are written and
            // the thread wakes at 25 ms, 1200 are due and the next chunk has 720.
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * 48000.0);
            // Also keeps `n` above zero, which the division by `n` below relies on.
            if (due <= frames_) continue;
            const std::size_t n = static_cast<std::size_t>(due - frames_);
            chunk.assign(n * channels_, 0.0f);
            captures::LevelFrame levels{};
            for (std::size_t i = 0; i < n; ++i) {
                // Time runs on from the frames already written, so the sine has no jump where two
                // chunks meet.
                const double t = static_cast<double>(frames_ + i) / 48000.0;
                const float v = amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz_ * t));
                for (std::uint16_t c = 0; c < channels_; ++c) chunk[i * channels_ + c] = v;
                // Spreads the chunk evenly over the level slots, each keeping the highest absolute
                // value in its share. With 10 slots and 480 frames, frames 0 to 47 would go to
                // slot 0 and frame 479 to slot 9. If the chunk has fewer frames than there are
                // slots, some slots stay at zero.
                auto& slot = levels[std::min<std::size_t>(i * levels.size() / n, levels.size() - 1)];
                slot = std::max(slot, std::abs(v));
            }
            // A failed write ends the thread but leaves `running_` true, so a later stop still
            // joins it, finishes the writer and reports the frames written up to then.
            if (!writer_->write(chunk)) return;
            frames_ += n;
            // Called on the tone thread, and only after the samples of the same chunk have been
            // written.
            if (sinks_.levels) sinks_.levels(levels);
        }
    }

    double hz_;
    float amplitude_;
    std::uint16_t channels_;
    captures::SourceSinks sinks_;
    std::unique_ptr<capture_model::TrackWriter> writer_;
    // Atomic because stop clears it while the tone thread is polling it. The thread notices after
    // its current sleep and chunk, so a stop can take 10 ms or a little longer.
    std::atomic<bool> running_{false};
    NamedThread thread_;
    std::uint64_t frames_ = 0;
};

// Sources a test chooses: a scripted or real microphone, a scripted system
// source or a tone, and the answers of the checks.
class TestSources final : public captures::CaptureSources {
public:
    capture_model::InputDeviceCheck mic_check;
    // Starts with system output, self-exclusion and app scope all supported; a test clears a field
    // to play a platform that lacks it.
    capture_model::SourceCapabilities system_caps = [] {
        capture_model::SourceCapabilities c;
        c.system_output = true;
        c.exclude_self = true;
        c.app_scope = true;
        return c;
    }();
    // When this or `make_system` is left empty, a silent ScriptedSource is handed out instead.
    // Both are read without `mu`, so set them before a capture starts.
    std::function<std::unique_ptr<capture_model::TrackSource>(const std::optional<std::string>&,
                                                              captures::SourceSinks)>
        make_mic;
    std::function<std::unique_ptr<capture_model::TrackSource>(captures::SystemAudioRequest)> make_system;

    // Guards the two lists below, which are filled on whichever thread asks for a source. A test
    // that reads them while a capture may be starting should hold it too.
    std::mutex mu;
    std::vector<std::optional<std::string>> mic_devices;
    std::vector<captures::SystemAudioRequest> system_requests;

    capture_model::InputDeviceCheck check_microphone(const std::optional<std::string>&) override {
        return mic_check;
    }
    std::optional<std::string> microphone_name(const std::optional<std::string>& device) override {
        // A chosen device is its own name here; only the default input gets a made-up one.
        return device ? device : std::optional<std::string>("Default Mic");
    }
    capture_model::SourceCapabilities system_audio_capabilities() override { return system_caps; }
    std::unique_ptr<capture_model::TrackSource> microphone(const std::optional<std::string>& device,
                                                           captures::SourceSinks sinks) override {
        {
            // The lock is released before `make_mic` runs, so a factory may block or look at the
            // recorded lists without a deadlock.
            std::lock_guard lock(mu);
            mic_devices.push_back(device);
        }
        if (!make_mic) return std::make_unique<ScriptedSource>(ScriptedSource::Script{});
        return make_mic(device, std::move(sinks));
    }
    std::unique_ptr<capture_model::TrackSource> system_audio(captures::SystemAudioRequest request) override {
        {
            std::lock_guard lock(mu);
            // Only the copy loses its sinks; the request passed to `make_system` keeps them.
            // Stored sinks would close a cycle, since the application holds the capture state,
            // which is built on these sources, and neither would be freed.
            captures::SystemAudioRequest seen = request;
            seen.sinks = {};  // the sinks hold the application
            system_requests.push_back(std::move(seen));
        }
        if (!make_system) {
            ScriptedSource::Script s;
            s.system = true;
            // Follows the channel count of the request, so the default source writes the layout
            // the caller asked for.
            s.channels = request.channels;
            return std::make_unique<ScriptedSource>(s);
        }
        return make_system(std::move(request));
    }
};

// A 48 kHz mono "Desk Mic" playing a 440 Hz sine at half scale, made the
// default input of `devices`.
inline platform::AudioDeviceId add_desk_mic(platform::FakeAudioDevices& devices) {
    const auto mic = devices.add_device(platform::fake_microphone(
        "Desk Mic", {48000, 1, platform::SampleFormat::F32}, platform::fake_sine(440, {0.5f})));
    devices.set_default_input(mic);
    return mic;
}

// Feeds the fake microphone `device` in real time, 10 ms at a time.
class MicPump {
public:
    MicPump(std::shared_ptr<platform::FakeAudioDevices> devices, platform::AudioDeviceId device)
        : devices_(std::move(devices)), device_(device) {
        // Started in the body and not in the initializer list, so that `stop_`, which the thread
        // reads at once, is already initialized.
        thread_ = std::thread([this] {
            const auto begin = std::chrono::steady_clock::now();
            std::uint64_t sent = 0;
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() *
                    48000.0);
                // Sends whatever the clock says is missing, as ToneSource does, so the sleeps
                // don't add up to a drift. The sum assumes a 48 kHz device, which is what
                // add_desk_mic creates.
                if (due > sent) devices_->pump(device_, static_cast<std::size_t>(due - sent), 480);
                sent = due;
            }
        });
    }
    ~MicPump() {
        // The flag has to be set before the join or the loop would never end. The join itself is
        // required, as destroying a joinable std::thread terminates the program.
        stop_ = true;
        thread_.join();
    }

private:
    std::shared_ptr<platform::FakeAudioDevices> devices_;
    platform::AudioDeviceId device_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The main window as the live meter sees it: whether it is open, and the
// events sent to a window, payloads parsed.
class MeterWindows final : public dictation::EventSink, public dictation::WindowHost {
public:
    struct Sent {
        std::string window;
        std::string event;
        nlohmann::json payload;
    };
    // Atomic so that a test can open or close the window while a meter thread is asking about it.
    std::atomic<bool> main_open{true};

    Result<void> emit(std::string_view window, std::string_view event, std::string payload) override {
        std::lock_guard lock(mu_);
        // Parsing here lets tests compare fields instead of text. A payload that is not valid JSON
        // throws out of emit.
        sent_.push_back({std::string(window), std::string(event), nlohmann::json::parse(payload)});
        return {};
    }
    // Returns copies in the order they were sent, so a test can go through them while other
    // threads are still emitting.
    std::vector<Sent> named(std::string_view event) const {
        std::lock_guard lock(mu_);
        std::vector<Sent> out;
        for (const auto& e : sent_)
            if (e.event == event) out.push_back(e);
        return out;
    }
    // No window other than the main one ever exists here, and visible() gives the same answer, so
    // an open window always counts as visible.
    bool exists(std::string_view window) override { return window == dictation::kMainWindow && main_open; }
    bool visible(std::string_view window) override { return exists(window); }
    std::optional<dictation::Monitor> monitor_under_pointer() override { return std::nullopt; }
    std::optional<dictation::Monitor> fallback_monitor() override { return std::nullopt; }
    void move(std::string_view, int, int) override {}
    Result<void> raise_without_focus(std::string_view) override { return {}; }
    void hide(std::string_view) override {}

    // Registers both roles with `app`.
    static std::shared_ptr<MeterWindows> install(const AppHandle& app) {
        auto w = std::make_shared<MeterWindows>();
        // One object is registered twice. The casts hand manage the interface type each time and
        // not MeterWindows, so code that asks for either role reaches the same record.
        app->manage(std::static_pointer_cast<dictation::EventSink>(w));
        app->manage(std::static_pointer_cast<dictation::WindowHost>(w));
        return w;
    }

private:
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

// A capture profile with the given sources.
inline CaptureProfile capture_profile(std::string id, std::vector<ProfileSource> sources,
                                      bool detected = false) {
    CaptureProfile p;
    p.id = id;
    p.name = "Profile " + id;
    p.sources = std::move(sources);
    // Without `detected` the trigger stays as CaptureProfile sets it by default.
    if (detected) p.trigger = ProfileTrigger(DetectedTrigger{});
    return p;
}
// Without a device the profile names none, and TestSources then answers "Default Mic" for its
// name.
inline ProfileSource mic_source(std::optional<std::string> device = std::nullopt) {
    ProfileSource s;
    s.source = CaptureSource::Microphone;
    s.device = std::move(device);
    return s;
}
inline ProfileSource system_source(std::optional<ArchiveQuality> quality = std::nullopt) {
    ProfileSource s;
    s.source = CaptureSource::SystemOutput;
    s.quality = quality;
    return s;
}

// The members depend on their order: the slot is opened from `dir` and the vault is taken from the
// slot. Destruction runs in reverse, so the temporary folder outlives this struct's own handles to
// the library.
struct CaptureApp {
    VaultDir dir;
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<library::VaultSlot> slot = dir.open_slot();
    std::shared_ptr<vault::Vault> vault = slot->vault_arc();
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<TestSources> sources = std::make_shared<TestSources>();
    std::shared_ptr<captures::CaptureState> state;
    std::shared_ptr<platform::FakeTray> fake_tray = std::make_shared<platform::FakeTray>();
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    std::shared_ptr<tray::TrayState> tray;

    explicit CaptureApp(std::vector<CaptureProfile> profiles = {},
                        std::optional<std::filesystem::path> settings_path = std::nullopt,
                        std::shared_ptr<Clock> clock = nullptr) {
        settings::LoadResult loaded;
        loaded.settings = Settings::defaults();
        // An empty list means "keep the default profiles", so this constructor can't set up an
        // application with no profiles at all.
        if (!profiles.empty()) loaded.settings.captures.profiles = std::move(profiles);
        loaded.path = std::move(settings_path);
        settings = std::make_shared<SettingsState>(std::move(loaded));
        library::register_vault_slot(app, slot);
        app->manage(settings);
        app->manage(std::static_pointer_cast<EventSink>(events));
        // The state shares `sources` with the test, which can script them after construction, as
        // long as it does so before the capture asks for them.
        state = std::make_shared<captures::CaptureState>(sources, std::move(clock));
        app->manage(state);
        tray = std::make_shared<tray::TrayState>(fake_tray, ui);
        app->manage(tray);
    }

    ~CaptureApp() {
        // Ends a capture the test left running, while the application and its states are still
        // whole. The result is ignored because a test may have scripted the stop to fail.
        if (state->status()) (void)captures::end_capture(app);
        // Waits even if no capture is running, since one that was stopped earlier may still be
        // finalizing. Without this the members, the temporary folder among them, could be
        // destroyed under that work.
        state->finalizers->wait_for_none();
    }

    // Gives the names only, in recorded order, which suits a check on the sequence of events. An
    // empty prefix matches every event.
    std::vector<std::string> event_names(std::string_view prefix = "capture-") const {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name.starts_with(prefix)) out.push_back(e.name);
        return out;
    }
    // Matches the whole name, unlike event_names, and returns the full events, so their contents
    // can be checked as well.
    std::vector<SentEvent> named(std::string_view name) const {
        std::vector<SentEvent> out;
        for (const auto& e : events->events())
            if (e.name == name) out.push_back(e);
        return out;
    }
};

}  // namespace kelo::testing
