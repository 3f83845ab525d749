// Applications composed for the dictation pipeline's tests. DictationApp: the
// recorder over scripted ports, the pill over recording windows, the UI
// thread as a queue the test drains, the shortcut service's double, recorded
// dialogs, a settings state with two profiles, and a listen helper.
// PipelineApp: the recorder over given ports (a FakeMicrophone behind the
// real capture worker, say) with the three dictation workers running.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/install.h"
#include "app/dictation/lane.h"
#include "app/dictation/pill.h"
#include "app/dictation/profile_switch.h"
#include "app/dictation/results.h"
#include "app/events.h"
#include "app/settings/settings_state.h"
#include "app/shell/app_states.h"
#include "audio/capture/mic_capture.h"
#include "core/tests/support/recorder_doubles.h"
#include "core/util/clock.h"
#include "core/util/ui_dispatch.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/message_dialogs.h"
#include "support/window_fakes.h"

namespace kelo::testing {

// Polls `done` until it holds; the caller's test time limit bounds the wait.
template <class F>
void wait_until(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Keeps every request and answers through `answer` on demand.
class RecordingDialogs final : public platform::MessageDialogs {
public:
    void show(platform::DialogRequest request, Answer on_answer) override {
        std::lock_guard lock(mu_);
        shown_.push_back(std::move(request));
        answers_.push_back(std::move(on_answer));
    }
    // Drops the answer callbacks (they hold the application).
    void forget() {
        std::lock_guard lock(mu_);
        answers_.clear();
    }
    std::vector<platform::DialogRequest> shown() const {
        std::lock_guard lock(mu_);
        return shown_;
    }
    void answer(std::size_t index, platform::DialogButton button) {
        Answer a;
        {
            std::lock_guard lock(mu_);
            a = answers_.at(index);
        }
        if (a) a(button);
    }

private:
    mutable std::mutex mu_;
    std::vector<platform::DialogRequest> shown_;
    std::vector<Answer> answers_;
};

// Keeps every broadcast.
class BroadcastLog final : public kelo::EventSink {
public:
    void emit_json_all(std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mu_);
        sent_.emplace_back(std::string(name), std::string(payload));
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [n, p] : sent_) out.push_back(n);
        return out;
    }
    // The payloads of the broadcasts named `name`, in order.
    std::vector<nlohmann::json> named(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : sent_)
            if (n == name) out.push_back(nlohmann::json::parse(p));
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> sent_;
};

// The pill's flash timer: sleeps end at once (no timer thread outlives a
// test) unless the test sets `on_sleep`.
class FlashClock final : public Clock {
public:
    TimePoint now() const override { return {}; }
    std::int64_t unix_millis() const override { return 0; }
    void sleep_for(Duration d) override {
        if (on_sleep) on_sleep(d);
    }
    std::function<void(Duration)> on_sleep;
};

inline Settings two_profile_settings() {
    Settings s = Settings::defaults();
    Profile second = s.profiles.front();
    second.id = "notes";
    second.name = "Notes";
    second.model = "other-model";
    second.hotkey = "Ctrl+Alt+N";
    s.profiles.push_back(second);
    s.active_profile_id = s.profiles.front().id;
    return s;
}

struct DictationApp {
    DictationApp() : DictationApp(std::make_shared<ScriptedTranscriber>()) {}
    explicit DictationApp(std::shared_ptr<recorder::Transcriber> engine) {
        auto capture_owned = std::make_unique<ScriptedCapture>();
        auto vad_owned = std::make_unique<ScriptedVoiceActivity>();
        auto injector_owned = std::make_unique<RecordingInjector>(calls);
        auto focus_owned = std::make_unique<FakeFocus>(calls);
        auto clipboard_owned = std::make_unique<RecordingClipboard>(calls);
        capture = capture_owned.get();
        vad = vad_owned.get();
        injector = injector_owned.get();
        focus = focus_owned.get();
        clipboard = clipboard_owned.get();
        recorder::RecorderPorts ports{std::move(capture_owned), std::move(vad_owned),
                                      std::move(engine),        std::move(injector_owned),
                                      std::move(focus_owned),   std::move(clipboard_owned)};
        recorder::Recorder r(std::move(ports));
        // Clean-up only: the default filler stage would change the words a test checks.
        r.text_chain.clear();
        app->manage(std::make_shared<dictation::RecorderState>(std::move(r)));

        settings::LoadResult loaded;
        loaded.settings = two_profile_settings();
        settings = std::make_shared<SettingsState>(std::move(loaded));
        app->manage(settings);
        app->manage(std::shared_ptr<UiDispatch>(ui));
        app->manage(std::shared_ptr<platform::GlobalShortcuts>(shortcuts));
        app->manage(std::shared_ptr<platform::MessageDialogs>(dialogs));
        app->manage(std::shared_ptr<dictation::EventSink>(events));
        app->manage(std::shared_ptr<kelo::EventSink>(broadcasts));
        app->manage(loading);
        app->manage(shown);
        app->manage(notice);
        app->manage(std::shared_ptr<Clock>(clock));
        windows->windows["pill"];
        windows->windows["main"].visible = true;
        dictation::PillParts parts;
        parts.events = events;
        parts.windows = windows;
        parts.ui = ui;
        parts.shown = shown;
        parts.loading = loading;
        parts.settings = settings;
        parts.queued_profile_id = [weak = std::weak_ptr<AppStates>(app)] {
            return dictation::queued_profile(weak);
        };
        pill = std::make_shared<dictation::Pill>(parts);
        app->manage(pill);
        // Speech everywhere: a take goes to the engine whole.
        for (std::size_t i = 0; i < 4096; ++i) vad->speech.insert(i);
    }

    // Jobs left for the UI thread and dialog answers hold the application.
    ~DictationApp() {
        ui->close();
        dialogs->forget();
    }
    DictationApp(const DictationApp&) = delete;
    DictationApp& operator=(const DictationApp&) = delete;

    dictation::RecorderState& rec() { return app->state<dictation::RecorderState>(); }
    // What a flash and a take's report reach here, as the workers' start hands
    // them on; no model host and no main window navigation.
    dictation::FlashParts flash_parts() {
        return {pill, loading, app->try_state<dictation::RecorderState>(), clock};
    }
    dictation::ResultParts result_parts() {
        dictation::ResultParts parts;
        parts.flash = flash_parts();
        parts.events = events;
        parts.ui = ui;
        return parts;
    }
    recorder::SessionState state() {
        std::lock_guard lock(rec().mutex);
        return rec().recorder.state();
    }

    AppHandle app = std::make_shared<AppStates>();
    CallLog calls;
    ScriptedCapture* capture = nullptr;
    ScriptedVoiceActivity* vad = nullptr;
    RecordingInjector* injector = nullptr;
    FakeFocus* focus = nullptr;
    RecordingClipboard* clipboard = nullptr;
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts =
        std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<BroadcastLog> broadcasts = std::make_shared<BroadcastLog>();
    std::shared_ptr<FakeWindowHost> windows = std::make_shared<FakeWindowHost>();
    std::shared_ptr<dictation::PillLoading> loading = std::make_shared<dictation::PillLoading>();
    std::shared_ptr<dictation::PillShown> shown = std::make_shared<dictation::PillShown>();
    std::shared_ptr<dictation::PendingNotice> notice = std::make_shared<dictation::PendingNotice>();
    std::shared_ptr<FlashClock> clock = std::make_shared<FlashClock>();
    std::shared_ptr<dictation::Pill> pill;
};

// A `listen` as the socket server parks it.
inline dictation::Receiver<dictation::ListenReply> park_listen(const AppHandle& app) {
    auto [tx, rx] = dictation::make_channel<dictation::ListenReply>();
    auto& listen = app->state<dictation::ListenState>();
    std::lock_guard lock(listen.mutex);
    listen.sender = std::move(tx);
    return std::move(rx);
}

// Counts the capture worker's passes while it records.
class LevelCount final : public audio::LevelSink {
public:
    void on_take_start() override {}
    void on_peak(float) override {}
    void on_level(const audio::LevelFrame&) override { ++passes_; }
    std::size_t count() const { return passes_.load(); }

private:
    std::atomic<std::size_t> passes_{0};
};

// A 16 kHz microphone of the fake audio devices, the system default input,
// for the real capture worker.
struct FakeMicrophone {
    FakeMicrophone() {
        mic = devices->add_device(
            platform::fake_microphone("Test Mic", {16000, 1, platform::SampleFormat::F32}));
        devices->set_default_input(mic);
    }
    // The capture worker over this microphone; it counts its passes in `levels`.
    std::unique_ptr<audio::MicCapture> capture() const {
        audio::MicCaptureConfig config;
        config.devices = devices;
        config.level_sink = levels;
        return std::make_unique<audio::MicCapture>(std::move(config));
    }
    // Delivers `samples` while a take records, a slice at a time: each slice
    // waits for passes of the capture worker, as a real device's pace would.
    void speak(const std::vector<float>& samples) {
        devices->set_signal(mic, platform::fake_samples(samples, 1));
        for (std::size_t done = 0; done < samples.size(); done += 4800) {
            const std::size_t seen = levels->count();
            devices->pump(mic, std::min<std::size_t>(4800, samples.size() - done), 480);
            wait_until([&] { return levels->count() >= seen + 2; });
        }
    }

    std::shared_ptr<platform::FakeAudioDevices> devices = std::make_shared<platform::FakeAudioDevices>();
    std::shared_ptr<LevelCount> levels = std::make_shared<LevelCount>();
    platform::AudioDeviceId mic{};
};

// The dictation pipeline with its workers running: the recorder over
// `ports`, the UI thread as a queue the test drains, the shortcut service
// (the double unless `make_shortcuts` builds another over the UI queue),
// recorded events, the pill, and the three worker threads, which end with
// the fixture.
struct PipelineApp {
    using MakeShortcuts =
        std::function<std::shared_ptr<platform::GlobalShortcuts>(const std::shared_ptr<UiDispatch>&)>;

    explicit PipelineApp(recorder::RecorderPorts ports, const MakeShortcuts& make_shortcuts = {}) {
        app->manage(std::make_shared<dictation::RecorderState>(recorder::Recorder(std::move(ports))));
        app->manage(std::shared_ptr<UiDispatch>(ui));
        shortcuts = make_shortcuts ? make_shortcuts(ui) : std::make_shared<platform::FakeGlobalShortcuts>();
        if (shortcuts) app->manage(shortcuts);
        app->manage(std::shared_ptr<dictation::EventSink>(events));
        windows->windows["main"].visible = true;
        dictation::PillParts pill;
        pill.events = events;
        pill.windows = windows;
        pill.ui = ui;
        app->manage(std::make_shared<dictation::Pill>(std::move(pill)));
        auto started = dictation::start_workers(app);
        if (started)
            threads = std::move(*started);
        else
            problem = started.error().message();
    }
    // The workers end first; jobs left for the UI thread hold the application.
    ~PipelineApp() {
        if (auto lane = app->try_state<dictation::DictationLane>()) lane->close();
        threads.join();
        ui->close();
    }
    PipelineApp(const PipelineApp&) = delete;
    PipelineApp& operator=(const PipelineApp&) = delete;

    bool ok() const { return problem.empty() && shortcuts != nullptr; }
    recorder::SessionState state() {
        auto& rec = app->state<dictation::RecorderState>();
        std::lock_guard lock(rec.mutex);
        return rec.recorder.state();
    }
    void wait_for(recorder::SessionState s) {
        wait_until([&] { return state() == s; });
    }

    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<FakeWindowHost> windows = std::make_shared<FakeWindowHost>();
    dictation::DictationThreads threads;
    std::string problem;  // why the workers did not start
};

}  // namespace kelo::testing
