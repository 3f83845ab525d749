// Call detection over doubles: the capture fixture's application with a
// DetectionState over a probe a test scripts (or a real one over the fake
// sound server), the detected-audio registration on the recording
// notification double, and helpers to tick the watcher at chosen times and
// wait for its workers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/detection/detection_state.h"
#include "app/detection/events.h"
#include "app/detection/watcher.h"
#include "app/startup/second_half.h"
#include "platform/fake/fake_notifications.h"
#include "support/capture_fixture.h"

namespace kelo::testing {

// Answers samples from a table the test sets; unknown ids are silent.
class ScriptedProbe final : public system_audio::AppAudioProbe {
public:
    // Replaces any earlier entry for the same id; the new values show from the next sample() on.
    void set(const std::string& id, bool active, bool output) {
        std::lock_guard lock(mu_);
        activity_[id] = {id, active, output};
    }
    // Makes each later sample() fail with this text until nullopt is passed.
    void fail(std::optional<std::string> why) {
        std::lock_guard lock(mu_);
        failure_ = std::move(why);
    }
    // Appends without checking for duplicates, so naming an id twice lists it twice.
    void name(const std::string& id, const std::string& display) {
        std::lock_guard lock(mu_);
        names_.push_back({id, display, false});
    }
    // Includes samples that failed, since sample() counts before it checks for a failure.
    int samples() const {
        std::lock_guard lock(mu_);
        return samples_;
    }

    // Not affected by fail(), which only concerns sample().
    Expected<std::vector<system_audio::clients::AppEntry>, CoreError> list_applications() override {
        std::lock_guard lock(mu_);
        return names_;
    }
    std::optional<std::string> unavailable_reason() override { return std::nullopt; }
    // Gives one entry per requested id, in the order asked, repeats included. For ids {"a", "b"}
    // with only "a" set, the result is the stored "a" followed by "b" with both flags false.
    Expected<std::vector<system_audio::AppActivity>, CoreError> sample(
        std::span<const std::string> ids) override {
        std::lock_guard lock(mu_);
        ++samples_;
        if (failure_) return std::unexpected(CoreError::audio(*failure_));
        std::vector<system_audio::AppActivity> out;
        for (const auto& id : ids) {
            auto it = activity_.find(id);
            out.push_back(it == activity_.end() ? system_audio::AppActivity{id, false, false} : it->second);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, system_audio::AppActivity> activity_;
    std::vector<system_audio::clients::AppEntry> names_;
    std::optional<std::string> failure_;
    int samples_ = 0;
};

// A capture profile whose trigger is detection of the given clients; by default it records the
// system source and has a stop delay of 5000 ms.
inline CaptureProfile watching(std::string id, std::vector<WatchedClient> clients,
                               std::uint32_t stop_after_ms = 5000,
                               std::vector<ProfileSource> sources = {system_source()}) {
    CaptureProfile p = capture_profile(std::move(id), std::move(sources));
    DetectedTrigger t;
    t.clients = std::move(clients);
    t.stop_after_ms = stop_after_ms;
    p.trigger = ProfileTrigger(t);
    return p;
}

// Used both to install the notifications and in identifier(), so the identifiers a test builds are
// based on the same process id as the installed ones.
inline constexpr std::uint32_t kPid = 4242;

struct DetectionApp : CaptureApp {
    std::shared_ptr<system_audio::AppAudioProbe> probe;
    std::shared_ptr<detection::DetectionState> detection;
    std::shared_ptr<platform::FakeNotifications> notes = std::make_shared<platform::FakeNotifications>();
    // Handed to install_detected_audio, and kept as a member so it lasts as long as the fixture.
    platform::AnswerCell cell;
    // The registered detected-audio notifications; null without a server.
    std::shared_ptr<platform::DetectedAudioNotifications> installed;

    explicit DetectionApp(std::vector<CaptureProfile> profiles,
                          std::shared_ptr<system_audio::AppAudioProbe> p = std::make_shared<ScriptedProbe>(),
                          bool notification_server = true)
        : CaptureApp(profiles), probe(std::move(p)) {
        // The profiles are moved only here, after the base class has been given them.
        detection = std::make_shared<detection::DetectionState>(probe, std::move(profiles));
        app->manage(detection);
        // Must come before the install below, which is where the refused connection takes effect.
        if (!notification_server) notes->refuse_connection(Error(ErrorKind::unavailable, "no server"));
        installed =
            platform::install_detected_audio(notes, detection::on_notification_answer(app), cell, kPid);
        // Registered even when installed is null, so code looking up this state finds it with or
        // without a server.
        app->manage(std::make_shared<detection::NotificationDelegateState>(
            detection::NotificationDelegateState{installed}));
        app->manage(std::make_shared<captures::CaptureHooks>(
            captures::CaptureHooks{nullptr, detection::release_recording_client}));
    }
    // Waits for the workers while the members and the base class are still alive, as workers may
    // be using the application.
    ~DetectionApp() { settle(); }

    // An unchecked cast: valid only when the fixture was built with a ScriptedProbe, as it is by
    // default.
    ScriptedProbe& scripted() { return static_cast<ScriptedProbe&>(*probe); }

    // A tick at `t` ms, then every worker it started has finished.
    void tick(std::int64_t t) {
        // The time comes from the test, not a clock, so stop delays can be crossed without
        // waiting.
        detection::tick(app, t);
        settle();
    }
    void settle() { detection->workers->wait_for_none(); }

    // Returns a copy made inside the detector's callback, so no pointer into the detector escapes.
    // An unknown id gives a default CallWatch, not an error.
    detection::CallWatch watch(const std::string& id) {
        return detection->with_detector([&](detection::CallDetector& d) {
            auto* w = d.find_watch(id);
            return w ? *w : detection::CallWatch{};
        });
    }
    // A copy taken under prompt_mu; it does not follow later changes to the prompt.
    std::optional<detection::PendingPrompt> prompt() {
        std::lock_guard lock(detection->prompt_mu);
        return detection->prompt;
    }
    // The generation is part of the identifier, so a test must pass that of the prompt it means to
    // answer.
    std::string identifier(std::uint64_t generation, const std::string& id) const {
        return platform::request_identifier(kPid, generation, id);
    }
};

}  // namespace kelo::testing
