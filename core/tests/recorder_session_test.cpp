// The session's transition table, its error text, and the debug forms of the
// outcomes, which must never carry a dictated text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "core/recorder/outcomes.h"
#include "core/recorder/session.h"

namespace kelo::recorder {
namespace {

using S = SessionState;
using E = SessionEvent;

// Tries all 4 x 6 = 24 pairs of state and event against the 7 allowed ones, so the other 17 must
// be refused. A new state or event has to be added to the loops by hand, or its pairs go untested.
TEST(RecorderSession, AppliesExactlyTheListedTransitions) {
    const std::map<std::pair<S, E>, S> allowed = {
        {{S::Idle, E::StartRecording}, S::Recording},
        {{S::Recording, E::FinishRecording}, S::Transcribing},
        {{S::Recording, E::Cancel}, S::Idle},
        {{S::Transcribing, E::TranscriptionReady}, S::Delivering},
        {{S::Transcribing, E::TranscriptionEmpty}, S::Idle},
        {{S::Transcribing, E::Cancel}, S::Idle},
        {{S::Delivering, E::DeliveryDone}, S::Idle},
    };
    for (S from : {S::Idle, S::Recording, S::Transcribing, S::Delivering}) {
        for (E event : {E::StartRecording, E::FinishRecording, E::TranscriptionReady, E::TranscriptionEmpty,
                        E::DeliveryDone, E::Cancel}) {
            SCOPED_TRACE(std::string(name(from)) + " + " + std::string(name(event)));
            // apply() changes its argument in place, so it gets a copy and `from` stays available
            // for the lookup and the unchanged-state check.
            S state = from;
            const auto result = apply(state, event);
            const auto it = allowed.find({from, event});
            if (it != allowed.end()) {
                // Fatal on purpose: the next line dereferences the result, which is only valid
                // when it holds a state. The refused branch does the same before it reads the
                // error.
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(*result, it->second);
                EXPECT_EQ(state, it->second);
            } else {
                ASSERT_FALSE(result.has_value());
                // The expected error is built with the same name() calls, so this checks which
                // state and event are reported; their exact spelling is pinned by the next test.
                EXPECT_EQ(result.error(),
                          CoreError::invalid_transition(std::string(name(from)), std::string(name(event))));
                // A refused event must leave the state as it was, so a caller can carry on after
                // the error.
                EXPECT_EQ(state, from);
            }
        }
    }
}

// Spells the messages out in full, so a change to a state name, an event name or the wording shows
// up here.
TEST(RecorderSession, RefusedTransitionNamesEventAndState) {
    S state = S::Idle;
    EXPECT_EQ(apply(state, E::FinishRecording).error().display(),
              "invalid session transition: cannot apply `finish-recording` while `idle`");
    state = S::Delivering;
    EXPECT_EQ(apply(state, E::Cancel).error().display(),
              "invalid session transition: cannot apply `cancel` while `delivering`");
    EXPECT_EQ(state, S::Delivering);
}

TEST(RecorderOutcomes, DebugFormsNameFieldsButNeverTheText) {
    // The raw text is 17 bytes and the cleaned one 18, because of the added full stop, so swapped
    // fields would show in the expected strings.
    const Transcript t{"secret words here", "Secret words here."};
    struct Case {
        std::string got;
        std::string want;
    };
    // Wrapped outcomes are included because a nested debug form could leak what the outer one
    // hides. Transcripts appear as byte counts and audio as a sample count, while a failure
    // message is printed in full.
    const Case cases[] = {
        {debug_string(DeliveryOutcome{DeliveryOutcome::Copied{t, CopyReason::PasteDisabled}}),
         "Copied(Transcript { raw_transcript: <17 bytes>, cleaned_transcript: <18 bytes> }, PasteDisabled)"},
        {debug_string(CommandOutcome{
             CommandOutcome::Stopped{StopOutcome{std::vector<float>(48000), DeliveryOutcome::Stashed{t}}}}),
         "Stopped(StopOutcome { samples: [48000 samples], transcript: Stashed(Transcript { raw_transcript: <17 "
         "bytes>, cleaned_transcript: <18 bytes> }) })"},
        {debug_string(Completion{TakeCancelled{}}), "TakeCancelled"},
        {debug_string(DeliveryOutcome{DeliveryOutcome::Failed{"transcription failed: engine closed"}}),
         "Failed(\"transcription failed: engine closed\")"},
        {debug_string(FinishedRecording{FinishedRecording::NotRecording{}}), "NotRecording"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want);
        // The search leaves out the first letter so that it matches both "secret" in the raw text
        // and "Secret" in the cleaned one.
        EXPECT_EQ(c.got.find("ecret"), std::string::npos);
    }
}

TEST(RecorderOutcomes, EveryCopyReasonHasItsText) {
    EXPECT_EQ(reason_text(CopyReason::PasteDisabled), "paste at cursor is off in Settings");
    EXPECT_EQ(reason_text(CopyReason::SelfFrontmost), "kelo's own window was frontmost");
    EXPECT_EQ(reason_text(CopyReason::SecureInput), "secure input is active (a password field)");
    EXPECT_EQ(reason_text(CopyReason::PermissionDenied),
              "kelo cannot send key events in this desktop session, so the paste keystroke would be lost — "
              "Settings › Dictation tells what this session allows");
}

}  // namespace
}  // namespace kelo::recorder
