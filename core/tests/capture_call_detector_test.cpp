// The call detector over scripted samples on explicit times: the claim rule,
// the sustain and quiet thresholds at their edges, prompts and their
// generations, automatic starts and stops, answers, the tray's record-playing
// action, profile replacement, and the tray's record view.
#include <gtest/gtest.h>

#include "core/capture/call_detector.h"

namespace kelo::detection {
namespace {

using E = DetectionEvent;

// A profile that watches apps. The id is copied into p.id and not moved, because the name is built
// from it on the next line.
CaptureProfile detected(std::string id, std::vector<WatchedClient> clients,
                        std::uint32_t stop_after_ms = 5000) {
    CaptureProfile p;
    p.id = id;
    p.name = "Profile " + id;
    DetectedTrigger t;
    t.clients = std::move(clients);
    t.stop_after_ms = stop_after_ms;
    p.trigger = ProfileTrigger(t);
    return p;
}

// The trigger keeps its default, and such a profile claims no app.
CaptureProfile manual(std::string id) {
    CaptureProfile p;
    p.id = id;
    p.name = "Profile " + id;
    return p;
}

constexpr ClientPolicy kAsk = ClientPolicy::Ask;
constexpr ClientPolicy kAuto = ClientPolicy::AutoRecord;
constexpr ClientPolicy kIgnore = ClientPolicy::Ignore;

// Sets the last flag alone: sound is coming out. Two seconds of this make a watch Active.
AppSample playing(std::string id) {
    return {std::move(id), false, true};
}
// Sets the other flag alone. It brings a quiet watch back to Active, but the app does not count as
// playing, so record_playing and next_claimed_playing_app pass it over.
AppSample in_call(std::string id) {
    return {std::move(id), true, false};
}
// The app is still in the sample but neither flag is set, which the detector treats as quiet.
AppSample silent(std::string id) {
    return {std::move(id), false, false};
}

// Ticks at `t` with the samples.
Events at(CallDetector& d, std::int64_t t, std::vector<AppSample> samples, bool capture_recording = false) {
    // Time comes in as a plain number of milliseconds, so the tests can stand exactly on a
    // threshold without waiting for a clock.
    return d.tick(samples, t, capture_recording);
}

TEST(CallDetectorClaims, FirstProfileAndFirstEntryDecide) {
    // Profile "a" names "zoom" twice, and its first entry, Ignore, settles the matter for that
    // profile: the Ask behind it is not reached. The search then goes on to "b".
    const std::vector<CaptureProfile> profiles = {
        manual("m"),
        detected("a", {{"zoom", kIgnore}, {"zoom", kAsk}, {"meet", kAsk}}),
        detected("b", {{"zoom", kAuto}, {"meet", kAuto}}, 9000),
        detected("c", {{"Zoom", kAsk}}),
    };
    struct Case {
        std::string app;
        std::optional<std::string> profile;
        ClientPolicy policy = kAsk;
    } cases[] = {
        {"zoom", "b", kAuto},                          // ignored by the first entry of "a", so "b" claims it
        {"meet", "a", kAsk},     {"Zoom", "c", kAsk},  // ids compare byte for byte
        {"zoom ", std::nullopt}, {"teams", std::nullopt},
    };
    for (const auto& c : cases) {
        const Claim claim = find_claim(profiles, c.app);
        ASSERT_EQ(static_cast<bool>(claim), c.profile.has_value()) << c.app;
        // A claim that converts to false has no profile to look at.
        if (!claim) continue;
        EXPECT_EQ(claim.profile->id, *c.profile) << c.app;
        EXPECT_EQ(claim.policy, c.policy) << c.app;
    }
    // The quiet time comes from the profile that won the claim: 9000 from "b" and not the 5000 of
    // "a".
    EXPECT_EQ(find_claim(profiles, "zoom").stop_after_ms, 9000u);

    CallDetector d(profiles);
    // An app named by several profiles is asked for once, while "zoom" and "Zoom" stay two
    // different apps.
    EXPECT_EQ(d.requested_apps(), (std::vector<std::string>{"zoom", "meet", "Zoom"}));
    EXPECT_TRUE(d.claims_any());
    // A manual profile and an Ignore entry leave nothing to watch for.
    EXPECT_FALSE(CallDetector({manual("m"), detected("x", {{"zoom", kIgnore}})}).claims_any());
}

TEST(CallDetectorTick, OutputCountsAsSustainedAtTwoThousandMilliseconds) {
    // One millisecond on either side of the edge: 1999 is still Hearing, and 2000 is sustained.
    for (std::int64_t second : {1999, 2000}) {
        CallDetector d({detected("p", {{"zoom", kAsk}})});
        // The first sample with sound just opens the watch. Starting at 10'000 shows that the
        // difference between the times counts and not the time itself.
        EXPECT_TRUE(at(d, 10'000, {playing("zoom")}).empty());
        ASSERT_EQ(d.watches.size(), 1u);
        EXPECT_EQ(d.watches[0].state, WatchState::Hearing);
        const Events events = at(d, 10'000 + second, {playing("zoom")});
        if (second == 1999) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(d.watches[0].state, WatchState::Hearing);
        } else {
            EXPECT_EQ(events, (Events{E::prompt(1, "zoom", "p")}));
            EXPECT_EQ(d.watches[0].state, WatchState::Active);
            // State and phase are separate: the state follows the sound, and the phase tells what
            // was done about it.
            EXPECT_EQ(d.watches[0].phase, WatchPhase::Prompted);
            EXPECT_EQ(d.watches[0].generation, 1u);
        }
    }
}

TEST(CallDetectorTick, AOneSampleGapStartsTheCountAgain) {
    CallDetector d({detected("p", {{"zoom", kAsk}})});
    at(d, 0, {playing("zoom")});
    at(d, 1000, {playing("zoom")});
    // Silent at 1999, one millisecond before the stretch would have counted.
    at(d, 2000 - 1, {silent("zoom")});
    EXPECT_TRUE(d.watches.empty());  // idle with nothing done: dropped
    // The count begins anew at 2000. At 3999 it stands at 1999, and at 4000 it reaches the
    // threshold.
    EXPECT_TRUE(at(d, 2000, {playing("zoom")}).empty());
    EXPECT_TRUE(at(d, 3000, {playing("zoom")}).empty());
    EXPECT_TRUE(at(d, 3999, {playing("zoom")}).empty());
    EXPECT_EQ(at(d, 4000, {playing("zoom")}), (Events{E::prompt(1, "zoom", "p")}));
}

TEST(CallDetectorTick, OnlyTheFirstOfTwoAutoRecordAppsStarts) {
    CallDetector d({detected("p", {{"zoom", kAuto}, {"meet", kAuto}})});
    // Both apps start at the same time, so both are sustained in the same tick and compete for the
    // one recording.
    at(d, 0, {playing("zoom"), playing("meet")});
    const Events events = at(d, 2000, {playing("zoom"), playing("meet")});
    EXPECT_EQ(events, (Events{E::auto_start("zoom", "p")}));
    EXPECT_EQ(d.recording_client, "zoom");
    EXPECT_EQ(d.find_watch("zoom")->phase, WatchPhase::Recording);
    EXPECT_EQ(d.find_watch("meet")->state, WatchState::Active);
    // The chance was used up while zoom took the recording. A lapsed watch stays Active, because
    // the sound goes on.
    EXPECT_EQ(d.find_watch("meet")->phase, WatchPhase::Lapsed);
    // It stays lapsed for this stretch.
    EXPECT_TRUE(at(d, 3000, {playing("zoom"), playing("meet")}).empty());
    EXPECT_EQ(d.find_watch("meet")->phase, WatchPhase::Lapsed);
}

TEST(CallDetectorTick, NothingIsOfferedWhileACaptureRecords) {
    CallDetector d({detected("p", {{"zoom", kAsk}, {"meet", kAuto}})});
    // The last argument says that a capture is running, here one that the detector did not start.
    at(d, 0, {playing("zoom"), playing("meet")}, true);
    // Both policies lapse without an event: neither a prompt for zoom nor a start for meet.
    EXPECT_TRUE(at(d, 2000, {playing("zoom"), playing("meet")}, true).empty());
    for (const CallWatch& w : d.watches) {
        EXPECT_EQ(w.state, WatchState::Active) << w.app;
        EXPECT_EQ(w.phase, WatchPhase::Lapsed) << w.app;
    }
    // Set only for a recording the detector started, since this is the app whose silence brings
    // the automatic stop.
    EXPECT_FALSE(d.recording_client);
}

TEST(CallDetectorTick, APromptSurvivesQuietShorterThanThreeSeconds) {
    struct Case {
        std::int64_t quiet_ms;
        bool withdrawn;
    } cases[] = {{2500, false}, {2999, false}, {3000, true}};
    for (const Case& c : cases) {
        // The long stop-after time of 60'000 keeps the watch alive through the quiet, so its phase
        // can still be looked at after the prompt is withdrawn.
        CallDetector d({detected("p", {{"zoom", kAsk}}, 60'000)});
        at(d, 0, {playing("zoom")});
        ASSERT_EQ(at(d, 2000, {playing("zoom")}).size(), 1u);
        EXPECT_TRUE(at(d, 3000, {silent("zoom")}).empty());  // the gap's first quiet sample
        // Quiet is counted from the first silent sample at 3000 and not from the last sound at
        // 2000. With 2999 the app has been without sound for 3999 in all, and the prompt still
        // stands.
        const Events events = at(d, 3000 + c.quiet_ms, {silent("zoom")});
        const CallWatch& w = d.watches.at(0);
        EXPECT_EQ(w.state, WatchState::Quiet) << c.quiet_ms;
        if (c.withdrawn) {
            EXPECT_EQ(events, (Events{E::withdraw(1, "zoom")}));
            EXPECT_EQ(w.phase, WatchPhase::Lapsed);
            // The generation goes with the prompt, so a late answer finds nothing to match.
            EXPECT_FALSE(w.generation);
        } else {
            EXPECT_TRUE(events.empty()) << c.quiet_ms;
            // A call without sound is enough to end the quiet. The open prompt carries on, and no
            // second one is raised.
            EXPECT_EQ(at(d, 3000 + c.quiet_ms + 1000, {in_call("zoom")}), Events{});
            EXPECT_EQ(d.watches.at(0).phase, WatchPhase::Prompted);
            EXPECT_EQ(d.watches.at(0).state, WatchState::Active);
        }
    }
}

TEST(CallDetectorTick, GenerationsStartAtOneAndGrowByOnePerPrompt) {
    CallDetector d({detected("p", {{"zoom", kAsk}}), detected("q", {{"meet", kAsk}})});
    at(d, 0, {playing("zoom"), playing("meet")});
    // One counter serves the whole detector, so two prompts from the same tick get different
    // numbers even across profiles.
    EXPECT_EQ(at(d, 2000, {playing("zoom"), playing("meet")}),
              (Events{E::prompt(1, "zoom", "p"), E::prompt(2, "meet", "q")}));
    EXPECT_EQ(d.next_generation, 3u);
}

TEST(CallDetectorTick, AutoRecordStopsAfterTheProfilesQuietTime) {
    CallDetector d({detected("p", {{"zoom", kAuto}}, 5000)});
    at(d, 0, {playing("zoom")});
    ASSERT_EQ(at(d, 2000, {playing("zoom")}), (Events{E::auto_start("zoom", "p")}));
    EXPECT_TRUE(at(d, 3000, {silent("zoom")}).empty());
    // Quiet since 3000: 7999 makes 4999, one short of the profile's 5000, and 8000 reaches it.
    EXPECT_TRUE(at(d, 7999, {silent("zoom")}).empty());
    EXPECT_EQ(at(d, 8000, {silent("zoom")}), (Events{E::auto_stop("zoom")}));
    EXPECT_FALSE(d.recording_client);
    // Once the stop is out, the watch is dropped, and the next sound starts a new one.
    EXPECT_TRUE(d.watches.empty());
}

TEST(CallDetectorTick, AnAppNoLongerClaimedLosesItsWatchAndPrompt) {
    CallDetector d({detected("p", {{"zoom", kAsk}, {"meet", kAuto}})});
    at(d, 0, {playing("zoom")});
    at(d, 2000, {playing("zoom")});
    at(d, 3000, {playing("meet")});
    // The prompt for zoom is still open at this point: the start of meet is the one event, with no
    // withdrawal beside it.
    ASSERT_EQ(at(d, 5000, {playing("meet")}), (Events{E::auto_start("meet", "p")}));
    // The settings leave "zoom" to nobody and "meet" to ignore; the list
    // changes under the detector between two ticks.
    d.profiles = {detected("p", {{"zoom", kIgnore}, {"meet", kIgnore}, {"slack", kAsk}})};
    // "slack" keeps one app claimed, so this takes the path on which watches are checked one by
    // one; the next test covers the case where nothing is claimed.
    EXPECT_EQ(at(d, 6000, {silent("slack")}), (Events{E::withdraw(1, "zoom")}));
    EXPECT_TRUE(d.watches.empty());
    EXPECT_FALSE(d.recording_client);  // and no AutoStop for it
}

TEST(CallDetectorTick, NoClaimedAppAtAllClearsEverything) {
    CallDetector d({detected("p", {{"zoom", kAsk}})});
    at(d, 0, {playing("zoom")});
    at(d, 2000, {playing("zoom")});
    // Set directly, without replace_profiles, so the next tick has to notice by itself that
    // nothing is claimed.
    d.profiles = {manual("m")};
    EXPECT_EQ(at(d, 3000, {}), (Events{E::withdraw(1, "zoom")}));
    EXPECT_TRUE(d.watches.empty());
}

TEST(CallDetectorTick, AClockSteppingBackKeepsTheStretchGoing) {
    CallDetector d({detected("p", {{"zoom", kAsk}})});
    at(d, 10'000, {playing("zoom")});
    // The time is 5000 before the start of the stretch. This neither completes the stretch nor
    // restarts it.
    EXPECT_TRUE(at(d, 5'000, {playing("zoom")}).empty());
    EXPECT_EQ(d.watches.at(0).state, WatchState::Hearing);
    // 12'000 is 2000 after the original start at 10'000. Had the step back moved the start to
    // 5'000, the prompt would have been due at 7'000.
    EXPECT_EQ(at(d, 12'000, {playing("zoom")}).size(), 1u);
    // Far-apart readings saturate instead of wrapping.
    CallDetector far({detected("p", {{"zoom", kAsk}})});
    // The distance between these two times does not fit into 64 signed bits, and signed overflow
    // is undefined in C++. Saturated, it is simply far more than 2000.
    at(far, INT64_MIN, {playing("zoom")});
    EXPECT_EQ(at(far, INT64_MAX, {playing("zoom")}).size(), 1u);
}

// A detector with "zoom" prompted (generation 1) at t = 2000.
CallDetector prompted_zoom(std::uint32_t stop_after_ms = 5000) {
    CallDetector d({detected("p", {{"zoom", kAsk}}, stop_after_ms)});
    at(d, 0, {playing("zoom")});
    // EXPECT and not ASSERT, since the fatal macros of googletest return without a value and so
    // need a void function.
    EXPECT_EQ(at(d, 2000, {playing("zoom")}).size(), 1u);
    return d;
}

TEST(CallDetectorAnswer, AnAcceptStartsOnlyWhileTheAppIsActiveAndNothingRecords) {
    {
        CallDetector d = prompted_zoom();
        // The withdrawal comes before the start, so a caller handling the events in order closes
        // the prompt first.
        EXPECT_EQ(d.answer("zoom", 1, true, false),
                  (Events{E::withdraw(1, "zoom"), E::auto_start("zoom", "p")}));
        EXPECT_EQ(d.recording_client, "zoom");
        EXPECT_EQ(d.watches[0].phase, WatchPhase::Recording);
        EXPECT_FALSE(d.watches[0].generation);
        EXPECT_TRUE(d.answer("zoom", 1, true, false).empty());  // a second answer finds nothing open
    }
    {
        CallDetector d = prompted_zoom();
        at(d, 3000, {silent("zoom")});  // quiet
        // The prompt outlives a short quiet, but accepting it during the quiet starts nothing: the
        // answer just closes it.
        EXPECT_EQ(d.answer("zoom", 1, true, false), (Events{E::withdraw(1, "zoom")}));
        EXPECT_EQ(d.watches[0].phase, WatchPhase::Lapsed);
        EXPECT_FALSE(d.recording_client);
    }
    {
        CallDetector d = prompted_zoom();
        // A capture already runs, so the accept is spent and the watch lapses.
        EXPECT_EQ(d.answer("zoom", 1, true, true), (Events{E::withdraw(1, "zoom")}));
        EXPECT_EQ(d.watches[0].phase, WatchPhase::Lapsed);
    }
    {
        CallDetector d = prompted_zoom();
        EXPECT_EQ(d.answer("zoom", 1, false, false), (Events{E::withdraw(1, "zoom")}));
        EXPECT_EQ(d.watches[0].phase, WatchPhase::Lapsed);
        // Declined: no new prompt until it has been quiet for the stop-after time.
        EXPECT_TRUE(at(d, 3000, {playing("zoom")}).empty());
        // Quiet from 4000 on, so at 9000 the 5000 are over and the watch is dropped. No event
        // comes with it, as there is no open prompt and no recording.
        at(d, 4000, {silent("zoom")});
        EXPECT_TRUE(at(d, 9000, {silent("zoom")}).empty());
        EXPECT_TRUE(d.watches.empty());
        at(d, 10'000, {playing("zoom")});
        // A new stretch from 10'000 gives a new prompt, and its generation goes on to 2.
        EXPECT_EQ(at(d, 12'000, {playing("zoom")}), (Events{E::prompt(2, "zoom", "p")}));
    }
    {
        CallDetector d = prompted_zoom();
        // The generation ties an answer to one prompt. An answer meant for another one changes
        // nothing, and the prompt stays open.
        EXPECT_TRUE(d.answer("zoom", 2, true, false).empty());  // another generation
        EXPECT_TRUE(d.answer("meet", 1, true, false).empty());
        EXPECT_EQ(d.watches[0].phase, WatchPhase::Prompted);
    }
}

TEST(CallDetectorRecordPlaying, StartsAPlayingLiveAppAndWithdrawsItsPrompt) {
    {
        CallDetector d = prompted_zoom();
        // Does in one step what an accepted prompt does, with the same events in the same order.
        EXPECT_EQ(d.record_playing("zoom", false),
                  (Events{E::withdraw(1, "zoom"), E::auto_start("zoom", "p")}));
        EXPECT_EQ(d.recording_client, "zoom");
        EXPECT_TRUE(d.record_playing("zoom", false).empty());  // already recording it
    }
    {
        CallDetector d({detected("p", {{"zoom", kAsk}})});
        at(d, 0, {playing("zoom")});  // hearing: not sustained
        EXPECT_TRUE(d.record_playing("zoom", false).empty());
    }
    {
        CallDetector d = prompted_zoom();
        at(d, 3000, {in_call("zoom")});  // live, but silent at the last sample
        EXPECT_TRUE(d.record_playing("zoom", false).empty());
        at(d, 4000, {playing("zoom")});
        EXPECT_TRUE(d.record_playing("zoom", true).empty());   // a capture records
        EXPECT_TRUE(d.record_playing("meet", false).empty());  // not claimed
        // Playing again and with no capture running, it goes through: the withdrawal of the prompt
        // and the start make two events.
        EXPECT_EQ(d.record_playing("zoom", false).size(), 2u);
    }
}

TEST(CallDetectorRelease, LapsesOnlyTheFirstWatchOfTheRecordedApp) {
    CallDetector d({detected("p", {{"zoom", kAuto}, {"meet", kAsk}})});
    // With nothing being recorded the call has no effect.
    d.release_recording_client();
    EXPECT_TRUE(d.watches.empty());
    at(d, 0, {playing("zoom"), playing("meet")});
    at(d, 2000, {playing("zoom"), playing("meet")});
    ASSERT_EQ(d.recording_client, "zoom");
    // Lets go of the app while its sound goes on. The watch lapses instead of disappearing, so the
    // same stretch does not start a second recording.
    d.release_recording_client();
    EXPECT_FALSE(d.recording_client);
    EXPECT_EQ(d.find_watch("zoom")->phase, WatchPhase::Lapsed);
    EXPECT_EQ(d.find_watch("meet")->phase, WatchPhase::Lapsed);  // lapsed by the tick: zoom was busy
    // Quiet afterwards makes no AutoStop.
    at(d, 3000, {silent("zoom")});
    // 8000 is 5000 after the first silent sample, which is when the stop would have come had zoom
    // not been released.
    EXPECT_TRUE(at(d, 8000, {silent("zoom")}).empty());
}

TEST(CallDetectorReplace, WithdrawsPromptsAndKeepsTheRecordedAppWhileStillClaimed) {
    {
        CallDetector d = prompted_zoom();
        // The prompt goes even though the new list claims the app just as before.
        EXPECT_EQ(d.replace_profiles({detected("p", {{"zoom", kAsk}})}), (Events{E::withdraw(1, "zoom")}));
        EXPECT_TRUE(d.watches.empty());
        // The counter is not set back: a prompt raised after the change gets 2, and a late answer
        // to generation 1 cannot hit it.
        EXPECT_EQ(d.next_generation, 2u);
    }
    {
        CallDetector d({detected("p", {{"zoom", kAuto}}, 5000)});
        at(d, 0, {playing("zoom")});
        at(d, 2000, {playing("zoom")});
        // The claiming profile now has another id. What matters is that some profile still claims
        // the app, so the recording goes on undisturbed.
        EXPECT_TRUE(d.replace_profiles({detected("p2", {{"zoom", kAuto}}, 5000)}).empty());
        EXPECT_EQ(d.recording_client, "zoom");
        ASSERT_EQ(d.watches.size(), 1u);
        at(d, 3000, {silent("zoom")});
        EXPECT_EQ(at(d, 8000, {silent("zoom")}), (Events{E::auto_stop("zoom")}));  // the auto-stop holds
    }
    {
        CallDetector d({detected("p", {{"zoom", kAuto}})});
        at(d, 0, {playing("zoom")});
        at(d, 2000, {playing("zoom")});
        EXPECT_TRUE(d.replace_profiles({detected("p", {{"zoom", kIgnore}, {"x", kAsk}})}).empty());
        // Zoom is ignored now, so the detector lets go of the recording without an event and will
        // not stop it later.
        EXPECT_FALSE(d.recording_client);
        EXPECT_TRUE(d.watches.empty());
    }
}

TEST(CallDetectorPlaying, YieldsOnlyLiveUnrecordedAppsThatPlayed) {
    CallDetector d({detected("p", {{"zoom", kAsk}, {"meet", kAsk}, {"slack", kAuto}})});
    EXPECT_FALSE(d.next_claimed_playing_app());
    at(d, 0, {playing("slack"), playing("zoom")});
    EXPECT_FALSE(d.next_claimed_playing_app());  // hearing only
    // slack, first in the sample, takes the recording at 2000. zoom is just as sustained but
    // lapses, and is still offered here: the phase does not rule it out, being recorded does.
    at(d, 2000, {playing("slack"), playing("zoom"), playing("meet")});
    // slack is recorded, meet only hearing: zoom is the one.
    EXPECT_EQ(d.next_claimed_playing_app(), (std::pair<std::string, std::string>{"zoom", "p"}));
    at(d, 3000, {playing("slack"), in_call("zoom"), playing("meet")});
    // None of the three qualifies: slack is being recorded, zoom is live but silent, and meet has
    // played for 1000 of the 2000 needed.
    EXPECT_FALSE(d.next_claimed_playing_app());
}

TEST(RecordMenu, LabelsOfferAndProfilesEntry) {
    const DetectedOffer offer{"Zoom", "Meetings", true};
    struct Case {
        std::optional<std::string> name;
        bool capture_runs;
        std::string label;
        bool offer_kept, with_profile;
    } cases[] = {
        {std::nullopt, false, "Start recording", true, false},
        {"Meetings", false, "Start recording with Meetings", true, true},
        {"Meetings", true, "Stop recording", false, false},
    };
    for (const Case& c : cases) {
        // A running capture drops both the offer and the profile name, as the button then stops
        // the recording and there is nothing to choose.
        const RecordMenuState s = RecordMenuState::make(c.name, offer, c.capture_runs);
        EXPECT_EQ(record_texts::record_button_label(s), c.label);
        EXPECT_EQ(s.offer.has_value(), c.offer_kept) << c.label;
        EXPECT_EQ(s.with_profile, c.with_profile) << c.label;
    }
    EXPECT_EQ(record_texts::record_app_with(offer), "Record Zoom with Meetings");
    EXPECT_EQ(record_texts::app_is_playing("Zoom"), "Zoom is playing audio");
}

}  // namespace
}  // namespace kelo::detection
