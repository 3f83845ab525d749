// Call detection's model: which capture profile claims an application, one
// watch per watched application stepped once a second from its audio
// activity, the prompts, automatic starts and stops those steps decide, and
// the tray's record entries as a view value. Plain values: the caller holds
// its lock around every operation and carries out the events afterwards.
//
// A watch's sound, from one sample to the next:
//
//   idle --output--> hearing --output for 2000 ms--> active <--> quiet
//     ^                 |                              quiet for stop_after_ms
//     +---no output-----+                                      |
//     +--------------------------------------------------------+
//
// and what detection did about it: none -> prompted (policy "ask") or
// recording (policy "auto_record") or lapsed (something else recorded);
// prompted -> lapsed after 3000 ms of quiet or an answer; everything back to
// none when the application has been quiet for the stop-after time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/capture.h"

namespace kelo::detection {

// Output has to run this long, without a gap between samples, to count.
inline constexpr std::int64_t kSustainMs = 2000;
// A prompt lapses once its application has been quiet longer than this.
inline constexpr std::int64_t kPromptQuietMs = 2999;

enum class WatchState : std::uint8_t { Active, Quiet, Idle, Hearing };
enum class WatchPhase : std::uint8_t { None, Prompted, Lapsed, Recording };

std::string_view name_of(WatchState s);
std::string_view name_of(WatchPhase p);

struct CallWatch {
    std::string app;
    // The open prompt's generation: present exactly while phase is Prompted.
    std::optional<std::uint64_t> generation;
    WatchState state = WatchState::Idle;
    // Wall-clock ms at which the current hearing or quiet stretch began.
    std::int64_t since_ms = 0;
    bool last_output = false;
    WatchPhase phase = WatchPhase::None;

    bool live() const { return state == WatchState::Active || state == WatchState::Quiet; }
    bool prompted() const { return phase == WatchPhase::Prompted && generation.has_value(); }
    bool operator==(const CallWatch&) const = default;
};

// What one step decides; carried out in order after the lock is released.
struct DetectionEvent {
    enum class Kind : std::uint8_t { Prompt, Withdraw, AutoStart, AutoStop };
    Kind kind = Kind::Prompt;
    std::uint64_t generation = 0;  // Prompt, Withdraw
    std::string app;
    std::string profile;  // Prompt, AutoStart: the claiming capture profile's id

    static DetectionEvent prompt(std::uint64_t generation, std::string app, std::string profile) {
        return {Kind::Prompt, generation, std::move(app), std::move(profile)};
    }
    static DetectionEvent withdraw(std::uint64_t generation, std::string app) {
        return {Kind::Withdraw, generation, std::move(app), {}};
    }
    static DetectionEvent auto_start(std::string app, std::string profile) {
        return {Kind::AutoStart, 0, std::move(app), std::move(profile)};
    }
    static DetectionEvent auto_stop(std::string app) { return {Kind::AutoStop, 0, std::move(app), {}}; }
    bool operator==(const DetectionEvent&) const = default;
};
using Events = std::vector<DetectionEvent>;

// One application's activity at a sample.
struct AppSample {
    std::string id;
    bool active = false;  // audio input running
    bool output = false;  // audio output running
};

// The profile that governs an application: the first, in list order, whose
// detected trigger names it with a policy other than ignore (only the first
// entry naming it counts).
struct Claim {
    const CaptureProfile* profile = nullptr;
    ClientPolicy policy = ClientPolicy::Ask;
    std::uint32_t stop_after_ms = 0;
    explicit operator bool() const { return profile != nullptr; }
};
Claim find_claim(const std::vector<CaptureProfile>& profiles, std::string_view app);

class CallDetector {
public:
    CallDetector() = default;
    explicit CallDetector(std::vector<CaptureProfile> profiles) : profiles(std::move(profiles)) {}

    // Stores the new profiles and forgets every watch (prompts withdrawn),
    // except the watch of the application detection records while the new
    // profiles still claim it: that capture keeps its automatic stop.
    Events replace_profiles(std::vector<CaptureProfile> next);
    // Drops every watch and the recording client; a Withdraw per open prompt.
    Events clear();
    // Whether some profile claims the watch's application; when not, an open
    // prompt of it is withdrawn into `events`.
    bool still_claimed(const CallWatch& watch, Events& events) const;
    // Some detected trigger names an application with a policy other than ignore.
    bool claims_any() const;
    // The ids a sample asks about: every claimed client, in profile then
    // client order, then the apps of watches not listed yet; each once.
    std::vector<std::string> requested_apps() const;

    // One tick over the probe's answer at `now` (wall-clock ms).
    // `capture_recording`: some capture records now.
    Events tick(std::span<const AppSample> samples, std::int64_t now, bool capture_recording);

    // The user's answer to a prompt: acts only while the app's watch is still
    // prompted with this generation and live. Withdraws the prompt, then starts
    // a capture when accepted, the app is claimed, nothing records and the app
    // is active; otherwise the watch lapses.
    Events answer(std::string_view app, std::uint64_t generation, bool accepted, bool capture_recording);
    // The tray's record-playing action: starts a capture of a claimed app whose
    // watch is live, played at the last sample and is not recorded, when
    // nothing records; an open prompt of it is withdrawn first.
    Events record_playing(std::string_view app, bool capture_recording);
    // Forgets the recorded application and lapses its first watch (a capture
    // ended, or its start failed).
    void release_recording_client();

    // The first watched app that plays now and can be recorded from the
    // tray, with its claiming profile's id.
    std::optional<std::pair<std::string, std::string>> next_claimed_playing_app() const;

    CallWatch* find_watch(std::string_view app);

    std::vector<CaptureProfile> profiles;
    std::vector<CallWatch> watches;
    std::optional<std::string> recording_client;
    std::uint64_t next_generation = 1;

private:
    void step(CallWatch& watch, const AppSample& sample, const Claim& claim, std::int64_t now, bool& busy,
              bool capture_recording, Events& events);
};

// What the tray offers for a detected application.
struct DetectedOffer {
    std::string app_name;      // the id when no name is known
    std::string profile_name;  // the profile id when the profile is gone
    bool prompt = false;       // an open prompt (accept, decline) or a playing app (record)
    bool operator==(const DetectedOffer&) const = default;
};

// The tray's record entries as one value.
struct RecordMenuState {
    enum class Label : std::uint8_t { Start, Stop, StartWith };
    std::optional<DetectedOffer> offer;  // never while a capture runs
    Label label = Label::Start;
    std::string profile_name;   // StartWith
    bool with_profile = false;  // "Other recording profiles" can be opened

    static RecordMenuState make(const std::optional<std::string>& profile_name,
                                const std::optional<DetectedOffer>& offer, bool capture_runs);
    bool operator==(const RecordMenuState&) const = default;
};

namespace record_texts {
// "Start recording", "Stop recording", "Start recording with <profile>".
std::string record_button_label(const RecordMenuState& state);
// "Record <app> with <profile>".
std::string record_app_with(const DetectedOffer& offer);
// "<app> is playing audio".
std::string app_is_playing(std::string_view app_name);
}  // namespace record_texts

}  // namespace kelo::detection
