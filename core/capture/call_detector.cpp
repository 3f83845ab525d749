// The call detector's claim rule, its steps and the tray's record view.
#include "core/capture/call_detector.h"

#include <algorithm>
#include <limits>

#include "core/util/try.h"

namespace kelo::detection {
namespace {

// now − since, saturating instead of wrapping.
std::int64_t elapsed(std::int64_t now, std::int64_t since) {
    std::int64_t d = 0;
    // An overflow here means the true difference lies outside the 64-bit range, and the sign of
    // since tells which end to clamp to. With now at the maximum and since at -1 the result is the
    // maximum; with now at the minimum and since at 1 it is the minimum.
    if (__builtin_sub_overflow(now, since, &d))
        return since < 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    return d;
}

}  // namespace

std::string_view name_of(WatchState s) {
    switch (s) {
        case WatchState::Active:
            return "active";
        case WatchState::Quiet:
            return "quiet";
        case WatchState::Idle:
            return "idle";
        case WatchState::Hearing:
            return "hearing";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "?";
}

std::string_view name_of(WatchPhase p) {
    switch (p) {
        case WatchPhase::None:
            return "none";
        case WatchPhase::Prompted:
            return "prompted";
        case WatchPhase::Lapsed:
            return "lapsed";
        case WatchPhase::Recording:
            return "recording";
    }
    return "?";
}

// The returned claim points into the given vector, so it must not be used after that vector is
// changed or destroyed.
Claim find_claim(const std::vector<CaptureProfile>& profiles, std::string_view app) {
    for (const CaptureProfile& p : profiles) {
        const DetectedTrigger* trigger = p.trigger.detected();
        if (!trigger) continue;
        auto client = std::find_if(trigger->clients.begin(), trigger->clients.end(),
                                   [&](const WatchedClient& c) { return c.id == app; });
        // An ignore entry ends the search in this profile only; a later profile may still claim
        // the application.
        if (client == trigger->clients.end() || client->policy == ClientPolicy::Ignore) continue;
        return {&p, client->policy, trigger->stop_after_ms};
    }
    return {};
}

// Only open prompts yield an event; a watch in the Recording phase is dropped without an AutoStop.
// next_generation is left alone, so an answer to a prompt withdrawn here can't match a later
// prompt.
Events CallDetector::clear() {
    std::vector<CallWatch> taken = std::move(watches);
    watches.clear();
    recording_client.reset();
    Events events;
    for (CallWatch& w : taken)
        if (w.prompted()) events.push_back(DetectionEvent::withdraw(*w.generation, std::move(w.app)));
    return events;
}

Events CallDetector::replace_profiles(std::vector<CaptureProfile> next) {
    profiles = std::move(next);
    // clear() below empties both the watches and recording_client, so the watch to keep and its
    // client are copied out first and put back afterwards. The kept watch is in the Recording
    // phase, so clear() emits no Withdraw for it.
    std::optional<CallWatch> kept;
    if (recording_client && find_claim(profiles, *recording_client))
        if (CallWatch* w = find_watch(*recording_client); w && w->phase == WatchPhase::Recording) kept = *w;
    std::optional<std::string> client = kept ? recording_client : std::nullopt;
    Events events = clear();
    if (kept) {
        watches.push_back(std::move(*kept));
        recording_client = std::move(client);
    }
    return events;
}

bool CallDetector::still_claimed(const CallWatch& watch, Events& events) const {
    if (find_claim(profiles, watch.app)) return true;
    if (watch.prompted()) events.push_back(DetectionEvent::withdraw(*watch.generation, watch.app));
    return false;
}

bool CallDetector::claims_any() const {
    for (const CaptureProfile& p : profiles)
        if (const DetectedTrigger* t = p.trigger.detected())
            for (const WatchedClient& c : t->clients)
                if (c.policy != ClientPolicy::Ignore) return true;
    return false;
}

std::vector<std::string> CallDetector::requested_apps() const {
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const CaptureProfile& p : profiles)
        if (const DetectedTrigger* t = p.trigger.detected())
            for (const WatchedClient& c : t->clients)
                if (c.policy != ClientPolicy::Ignore) add(c.id);
    // Watches that no profile claims are asked about as well.
    for (const CallWatch& w : watches) add(w.app);
    return ids;
}

// The pointer goes into watches, so adding or erasing a watch can invalidate it.
CallWatch* CallDetector::find_watch(std::string_view app) {
    auto it = std::find_if(watches.begin(), watches.end(), [&](const CallWatch& w) { return w.app == app; });
    return it == watches.end() ? nullptr : &*it;
}

Events CallDetector::tick(std::span<const AppSample> samples, std::int64_t now, bool capture_recording) {
    if (!claims_any()) return clear();
    Events events;
    // Taken before a recording client without a claim is dropped below, so that client still
    // blocks new starts and prompts for the rest of this tick.
    bool busy = capture_recording || recording_client.has_value();
    // The predicate also appends the Withdraw events. It runs once per watch, so each dropped
    // prompt is withdrawn once.
    std::erase_if(watches, [&](const CallWatch& w) { return !still_claimed(w, events); });
    if (recording_client && !find_claim(profiles, *recording_client)) recording_client.reset();

    // A watch without a sample in this tick is not stepped and keeps its state and times.
    for (const AppSample& sample : samples) {
        const Claim claim = find_claim(profiles, sample.id);
        if (!claim) continue;
        CallWatch* watch = find_watch(sample.id);
        if (!watch) {
            // A new watch starts Idle and is stepped with this same sample, so output moves it to
            // Hearing at once. Without output it stays Idle and is erased after the loop.
            CallWatch fresh;
            fresh.app = sample.id;
            watches.push_back(std::move(fresh));
            watch = &watches.back();
        }
        step(*watch, sample, claim, now, busy, capture_recording, events);
    }
    std::erase_if(watches, [](const CallWatch& w) {
        return w.state == WatchState::Idle && w.phase == WatchPhase::None;
    });
    return events;
}

void CallDetector::step(CallWatch& w, const AppSample& sample, const Claim& claim, std::int64_t now,
                        bool& busy, bool capture_recording, Events& events) {
    // The phase before the step is compared with the phase after it at the end, so the branches
    // only change the phase, and the prompt events come from one place.
    const bool was_prompted = w.prompted();
    switch (w.state) {
        case WatchState::Idle:
            // Only output starts a watch; audio input alone leaves it Idle.
            if (sample.output) {
                w.state = WatchState::Hearing;
                w.since_ms = now;
            }
            break;
        case WatchState::Hearing:
            // One sample without output discards the stretch, and the next output starts a new
            // one. With output since 10000, a sample at 11999 still waits and one at 12000 goes on
            // to the decision below.
            if (!sample.output) {
                w.state = WatchState::Idle;
            } else if (elapsed(now, w.since_ms) < kSustainMs) {
                // not sustained yet
            } else if (busy) {
                // Lapsed lasts until the application has been quiet for its stop-after time, so
                // the end of the other recording does not bring up a late prompt for this call.
                w.state = WatchState::Active;
                w.phase = WatchPhase::Lapsed;
            } else if (claim.policy == ClientPolicy::AutoRecord) {
                recording_client = w.app;
                events.push_back(DetectionEvent::auto_start(w.app, claim.profile->id));
                w.state = WatchState::Active;
                w.phase = WatchPhase::Recording;
                // busy is shared by the samples of a tick, so a later application that becomes
                // Active in this tick lapses instead of starting a second capture.
                busy = true;
            } else {
                KELO_VERIFY(next_generation < std::numeric_limits<std::uint64_t>::max(),
                            "prompt generations must not be exhausted");
                w.generation = next_generation++;
                w.state = WatchState::Active;
                w.phase = WatchPhase::Prompted;
            }
            break;
        case WatchState::Active:
        case WatchState::Quiet: {
            // Input or output alone keeps the call going and ends a quiet stretch. The phase is
            // untouched, so a lapsed prompt does not return.
            if (sample.active || sample.output) {
                w.state = WatchState::Active;
                break;
            }
            // The first silent sample opens the stretch at now, so d is 0; later ones measure from
            // the stored start. Quiet since 50000, a prompt survives a sample at 52999 and lapses
            // at 53000.
            const std::int64_t q = w.state == WatchState::Quiet ? w.since_ms : now;
            const std::int64_t d = elapsed(now, q);
            if (d > kPromptQuietMs && w.phase == WatchPhase::Prompted) w.phase = WatchPhase::Lapsed;
            // Reaching the limit exactly ends the call: with stop_after_ms 5000 and quiet since
            // 50000, that is at 55000. A limit of 0 ends it at the first silent sample.
            if (d < static_cast<std::int64_t>(claim.stop_after_ms)) {
                w.state = WatchState::Quiet;
                w.since_ms = q;
            } else if (w.phase == WatchPhase::Recording) {
                recording_client.reset();
                events.push_back(DetectionEvent::auto_stop(w.app));
                w.state = WatchState::Idle;
                w.phase = WatchPhase::None;
                // The AutoStop is carried out only after the tick, so a capture reported as
                // running at its start still blocks the remaining samples.
                busy = capture_recording;
            } else {
                w.state = WatchState::Idle;
                w.phase = WatchPhase::None;
            }
            break;
        }
    }
    w.last_output = sample.output;

    const bool prompted_now = w.phase == WatchPhase::Prompted;
    if (was_prompted && !prompted_now) {
        // The branches above leave the generation in place when a prompt ends, because this event
        // still needs it.
        events.push_back(DetectionEvent::withdraw(*w.generation, w.app));
        w.generation.reset();
    } else if (!was_prompted && prompted_now) {
        KELO_VERIFY(w.generation.has_value(), "a pending watch must carry its prompt generation");
        events.push_back(DetectionEvent::prompt(*w.generation, w.app, claim.profile->id));
    }
}

Events CallDetector::answer(std::string_view app, std::uint64_t generation, bool accepted,
                            bool capture_recording) {
    const Claim claim = find_claim(profiles, app);
    CallWatch* w = find_watch(app);
    // A late or repeated answer stops here: the phase has moved on or the generation differs, and
    // an empty generation equals no number.
    if (!w || w->phase != WatchPhase::Prompted || w->generation != generation || !w->live()) return {};
    Events events{DetectionEvent::withdraw(generation, w->app)};
    w->generation.reset();
    // An accepted prompt whose application is Quiet at this moment lapses instead of starting a
    // capture.
    if (claim && accepted && !capture_recording && !recording_client && w->state == WatchState::Active) {
        w->phase = WatchPhase::Recording;
        recording_client = w->app;
        events.push_back(DetectionEvent::auto_start(w->app, claim.profile->id));
    } else {
        w->phase = WatchPhase::Lapsed;
    }
    return events;
}

Events CallDetector::record_playing(std::string_view app, bool capture_recording) {
    if (capture_recording || recording_client || profiles.empty()) return {};
    const Claim claim = find_claim(profiles, app);
    if (!claim) return {};
    CallWatch* w = find_watch(app);
    // A lapsed watch passes, so an application whose prompt was declined can still be recorded
    // this way. One still in Hearing does not.
    if (!w || !w->live() || !w->last_output || w->phase == WatchPhase::Recording) return {};
    Events events;
    if (w->prompted()) {
        events.push_back(DetectionEvent::withdraw(*w->generation, w->app));
        w->generation.reset();
    }
    w->phase = WatchPhase::Recording;
    recording_client = w->app;
    events.push_back(DetectionEvent::auto_start(w->app, claim.profile->id));
    return events;
}

void CallDetector::release_recording_client() {
    std::optional<std::string> app = std::move(recording_client);
    // Moving from an optional leaves it engaged, so it has to be reset explicitly.
    recording_client.reset();
    if (!app) return;
    // Lapsed rather than None: the call may still be going on, and it should not prompt or start
    // again before it has gone quiet.
    if (CallWatch* w = find_watch(*app)) w->phase = WatchPhase::Lapsed;
}

std::optional<std::pair<std::string, std::string>> CallDetector::next_claimed_playing_app() const {
    for (const CallWatch& w : watches) {
        // The same conditions on the watch as in record_playing, but without its check that
        // nothing records; that is left to the caller.
        if (!w.live() || !w.last_output || w.phase == WatchPhase::Recording) continue;
        if (const Claim claim = find_claim(profiles, w.app)) return std::pair{w.app, claim.profile->id};
    }
    return std::nullopt;
}

RecordMenuState RecordMenuState::make(const std::optional<std::string>& profile_name,
                                      const std::optional<DetectedOffer>& offer, bool capture_runs) {
    RecordMenuState s;
    if (capture_runs) {
        s.label = Label::Stop;
        // Returning early leaves the offer and profile fields at their defaults, so all states
        // made while a capture runs compare equal.
        return s;
    }
    if (profile_name) {
        s.label = Label::StartWith;
        s.profile_name = *profile_name;
        s.with_profile = true;
    }
    s.offer = offer;
    return s;
}

namespace record_texts {

std::string record_button_label(const RecordMenuState& state) {
    switch (state.label) {
        case RecordMenuState::Label::Start:
            return "Start recording";
        case RecordMenuState::Label::Stop:
            return "Stop recording";
        case RecordMenuState::Label::StartWith:
            return "Start recording with " + state.profile_name;
    }
    return "Start recording";
}

std::string record_app_with(const DetectedOffer& offer) {
    return "Record " + offer.app_name + " with " + offer.profile_name;
}

std::string app_is_playing(std::string_view app_name) {
    return std::string(app_name) + " is playing audio";
}

}  // namespace record_texts

}  // namespace kelo::detection
