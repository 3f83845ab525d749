// The capture session model: stored words and their parsers, the transition
// table with its side effects, the session clock, recovery's choice and the
// channel plans with the mono downmix.
#include <gtest/gtest.h>

#include "core/capture/session.h"
#include "core/channel_mix/average.h"

namespace kelo::capture_model {
namespace {

using State = CaptureSessionState;
using Event = SessionEvent::Kind;

// The order is relied on below: it gives the rows of the transition table, and the three
// unfinished states must stay in front for the recovery test to compare results by index.
constexpr State kStates[] = {State::Preparing, State::Recording, State::Finalizing,
                             State::Complete,  State::Failed,    State::Interrupted};
// The order gives the columns of the transition table, so a new or moved event needs the same
// change in each row there.
constexpr Event kEvents[] = {Event::Begin, Event::BeginFinalize, Event::Complete, Event::Fail,
                             Event::Recover};

// Builds an event with a fixed payload for the kinds that carry one: a start time for begin, a
// message for fail. The table test uses it to walk over kinds without caring about payloads.
SessionEvent event_of(Event kind) {
    switch (kind) {
        case Event::Begin:
            return SessionEvent::begin(1'000);
        case Event::BeginFinalize:
            return SessionEvent::begin_finalize();
        case Event::Complete:
            return SessionEvent::complete();
        case Event::Fail:
            return SessionEvent::fail("disk full");
        case Event::Recover:
            return SessionEvent::recover();
    }
    return {};
}

// Each state's word must parse back to the same state. Parsing is exact, so a capital letter or an
// empty string gives no value instead of a default.
TEST(CaptureSession, WordsReadBackExactlyAndNothingElse) {
    for (State s : kStates) EXPECT_EQ(parse_capture_state(capture_state_word(s)), s);
    EXPECT_EQ(capture_state_word(State::Finalizing), "finalizing");
    EXPECT_FALSE(parse_capture_state("Recording"));
    EXPECT_FALSE(parse_capture_state(""));
    EXPECT_EQ(parse_capture_trigger("manual"), CaptureTrigger::Manual);
    EXPECT_EQ(parse_capture_trigger("detected"), CaptureTrigger::Detected);
    EXPECT_FALSE(parse_capture_trigger("Manual"));
    EXPECT_EQ(event_of(Event::BeginFinalize).word(), "begin_finalize");

    // A scope is either the exact word "system" or "client:" followed by a non-empty id. The short
    // names zoom, teams and slack turn into full bundle ids while parsing, and other ids pass
    // through as they are, so "client:x" stays "x".
    struct ScopeCase {
        std::string text;
        std::optional<CaptureScope> scope;
    };
    const ScopeCase scopes[] = {
        {"system", CaptureScope::system()},
        {"system ", std::nullopt},
        {"System", std::nullopt},
        {"client:", std::nullopt},
        {"client:x", CaptureScope::client("x")},
        {"client:zoom", CaptureScope::client("us.zoom.xos")},
        {"client:teams", CaptureScope::client("com.microsoft.teams2")},
        {"client:slack", CaptureScope::client("com.tinyspeck.slackmacgap")},
        {"client:us.zoom.xos", CaptureScope::client("us.zoom.xos")},
        {"client", std::nullopt},
        {"", std::nullopt},
    };
    for (const ScopeCase& c : scopes) EXPECT_EQ(CaptureScope::parse(c.text), c.scope) << '"' << c.text << '"';
    // Writing uses the full id, so a scope read from "client:zoom" does not come back out as the
    // short name.
    EXPECT_EQ(CaptureScope::client("com.a").word(), "client:com.a");
    EXPECT_EQ(CaptureScope::system().word(), "system");
}

// Covers all 30 pairs of state and event. The last three rows are empty, which makes each of their
// cells a refusal: Complete, Failed and Interrupted are final states.
TEST(CaptureSession, TransitionTable) {
    // The state each event leads to from each state; none: invalid.
    const std::optional<State> table[6][5] = {
        {State::Recording, {}, {}, State::Failed, State::Interrupted},
        {{}, State::Finalizing, {}, State::Failed, State::Interrupted},
        {{}, {}, State::Complete, State::Failed, State::Interrupted},
        {},
        {},
        {},
    };
    ManualClock clock(5'000);
    for (std::size_t s = 0; s < 6; ++s) {
        for (std::size_t e = 0; e < 5; ++e) {
            // A new session for each pair keeps an accepted event from changing the starting point
            // of the next pair.
            CaptureSession session;
            session.state = kStates[s];
            // The copy lets the refusal branch compare the whole session, so a refused event that
            // had already touched a time or the error text would be noticed.
            const CaptureSession before = session;
            auto applied = session.apply(event_of(kEvents[e]), clock);
            const std::string pair = std::string(capture_state_word(kStates[s])) + " + " +
                                     std::string(event_of(kEvents[e]).word());
            if (table[s][e]) {
                EXPECT_TRUE(applied) << pair;
                EXPECT_EQ(session.state, *table[s][e]) << pair;
            } else {
                // This has to stop the test when it fails, since the next line reads the error,
                // which exists only on a refusal.
                ASSERT_FALSE(applied) << pair;
                EXPECT_EQ(applied.error(), invalid_transition(kStates[s], kEvents[e])) << pair;
                EXPECT_EQ(session, before) << pair;
            }
        }
    }
    CaptureSession recording;
    recording.state = State::Recording;
    EXPECT_EQ(recording.apply(SessionEvent::complete(), clock).error().display(),
              "invalid session transition: cannot apply `complete` while `recording`");
}

// Follows one session through begin, finalize and fail on a clock moved by hand, so each stored
// time can be traced to either the event or the clock.
TEST(CaptureSession, SideEffectsOfEachEvent) {
    ManualClock clock(2'000'000);
    CaptureSession s;
    s.id = "c";
    ASSERT_TRUE(s.apply(SessionEvent::begin(1'999'000), clock));
    // The start time comes from the event, not from the clock, which reads 2'000'000 at this
    // point.
    EXPECT_EQ(s.started_at, 1'999'000);
    EXPECT_FALSE(s.ended_at);

    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(s.apply(SessionEvent::begin_finalize(), clock));
    // The end time is the clock's reading when finalizing begins: 2'000'000 + 500.
    EXPECT_EQ(s.ended_at, 2'000'500);
    // A second begin_finalize names the event and the state it met.
    auto twice = s.apply(SessionEvent::begin_finalize(), clock);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(),
              "invalid session transition: cannot apply `begin_finalize` while `finalizing`");

    // fail keeps an ended_at already set and replaces the error text.
    s.error = "earlier";
    clock.advance(std::chrono::milliseconds(700));
    ASSERT_TRUE(s.apply(SessionEvent::fail("the disk is full"), clock));
    EXPECT_EQ(s.state, State::Failed);
    // The clock now reads 2'001'200, so an unchanged 2'000'500 shows that the later failure did
    // not overwrite the end time.
    EXPECT_EQ(s.ended_at, 2'000'500);
    EXPECT_EQ(s.error, "the disk is full");
    // Failed accepts neither a second failure nor recovery, so the first recorded failure stands.
    EXPECT_FALSE(s.apply(SessionEvent::fail("again"), clock));
    EXPECT_FALSE(s.apply(SessionEvent::recover(), clock));

    // fail without an end time sets it to now; a clock before the epoch reads 0.
    CaptureSession early;
    ManualClock before_epoch(-10'000);
    ASSERT_TRUE(early.apply(SessionEvent::fail("no device"), before_epoch));
    EXPECT_EQ(early.ended_at, 0);

    // complete and recover change nothing but the state.
    CaptureSession fin;
    fin.state = State::Finalizing;
    fin.ended_at = 7;
    ASSERT_TRUE(fin.apply(SessionEvent::complete(), clock));
    EXPECT_EQ(fin.ended_at, 7);
    EXPECT_FALSE(fin.error);
    CaptureSession prep;
    // A default session starts in Preparing, the one state from which begin is accepted, and
    // recovery can take it straight to Interrupted. No end time is made up for it.
    ASSERT_TRUE(prep.apply(SessionEvent::recover(), clock));
    EXPECT_EQ(prep.state, State::Interrupted);
    EXPECT_FALSE(prep.ended_at);
}

struct Track {
    // The default of 77 is a marker: an offset that was never written stays distinguishable from
    // one that was set to 0.
    std::uint32_t start_offset_ms = 77;
};

TEST(CaptureSession, SessionStartAndTrackOffsets) {
    std::vector<Track> tracks(3);
    const std::int64_t starts[] = {1000, 1500, 900};
    // The earliest start becomes the session start and each track stores its distance from it:
    // 1000 - 900 = 100, 1500 - 900 = 600, 900 - 900 = 0. The fallback 5 is ignored because times
    // exist.
    EXPECT_EQ(session_start<Track>(starts, tracks, 5), 900);
    EXPECT_EQ(tracks[0].start_offset_ms, 100u);
    EXPECT_EQ(tracks[1].start_offset_ms, 600u);
    EXPECT_EQ(tracks[2].start_offset_ms, 0u);

    // No times: the fallback, tracks untouched; fewer times than tracks:
    // only the first ones move.
    std::vector<Track> untouched(2);
    EXPECT_EQ(session_start<Track>({}, untouched, 42), 42);
    EXPECT_EQ(untouched[0].start_offset_ms, 77u);
    const std::int64_t one[] = {3000};
    // With one time and two tracks, that time is also the earliest, so the first track gets offset
    // 0 and the second keeps its 77.
    EXPECT_EQ(session_start<Track>(one, untouched, 42), 3000);
    EXPECT_EQ(untouched[0].start_offset_ms, 0u);
    EXPECT_EQ(untouched[1].start_offset_ms, 77u);

    // An offset beyond 32 bits saturates.
    EXPECT_EQ(start_offset(std::int64_t{1} << 40, 0), 4294967295u);
    // The true difference is 2^64 - 1, which does not fit a signed 64-bit integer. A plain signed
    // subtraction would overflow, so the limit has to be applied without relying on one.
    EXPECT_EQ(start_offset(INT64_MAX, INT64_MIN), 4294967295u);
}

// One session per state, with the state's word as its id, so the result shows by id which states
// count as unfinished.
TEST(CaptureSession, UnfinishedSessionsBecomeInterruptedCopies) {
    std::vector<CaptureSession> all(6);
    for (std::size_t i = 0; i < 6; ++i) {
        all[i].id = std::string(capture_state_word(kStates[i]));
        all[i].state = kStates[i];
        all[i].title = "t" + std::to_string(i);
    }
    const auto out = unfinished_sessions(all);
    ASSERT_EQ(out.size(), 3u);
    const char* ids[] = {"preparing", "recording", "finalizing"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].id, ids[i]);
        EXPECT_EQ(out[i].state, State::Interrupted);
        // Comparing index i on both sides works only because the unfinished states are the first
        // three of kStates and the result keeps the input order.
        EXPECT_EQ(out[i].title, all[i].title);
    }
    // The result holds changed copies. The sessions passed in keep their states.
    EXPECT_EQ(all[0].state, State::Preparing);
}

// Equal counts copy, several into one average, and one into two spread. Anything else is refused
// with a message saying whether the pair, the track's count or the source's count is to blame.
TEST(CaptureSession, ChannelPlans) {
    using K = ChannelMap::Kind;
    struct Case {
        std::uint16_t source, track;
        // Empty means the plan must be refused, and only then is the message looked at.
        std::optional<K> kind;
        std::string message;
    };
    const Case cases[] = {
        {2, 2, K::Copy, ""},
        {1, 1, K::Copy, ""},
        {6, 1, K::Average, ""},
        {1, 2, K::Spread, ""},
        {3,
         2,
         {},
         "a source delivering 3 channels cannot be archived in 2: kelo spreads one channel across several and "
         "averages several into one, and has no mapping for anything in between"},
        {2, 3, {}, "a track cannot be archived in 3 channel(s); kelo records mono and stereo tracks only"},
        {2, 0, {}, "a track cannot be archived in 0 channel(s); kelo records mono and stereo tracks only"},
        {0, 1, {}, "a capture source delivered 0 channels"},
    };
    for (const Case& c : cases) {
        auto plan = ChannelMap::plan(c.source, c.track);
        const std::string pair = std::to_string(c.source) + "->" + std::to_string(c.track);
        if (c.kind) {
            ASSERT_TRUE(plan) << pair;
            EXPECT_EQ(plan->kind, *c.kind) << pair;
        } else {
            ASSERT_FALSE(plan) << pair;
            EXPECT_EQ(plan.error().kind(), CoreError::Kind::Audio);
            // The case holds just the specific part of the message. The prefix is what an Audio
            // error adds when displayed.
            EXPECT_EQ(plan.error().display(), "audio capture failed: " + c.message) << pair;
        }
    }
}

TEST(CaptureSession, AverageToMono) {
    const std::vector<float> seven = {1, 3, 0.5f, 0.25f, -1, 1, 9};
    // Samples are taken two at a time: (1 + 3) / 2 = 2, (0.5 + 0.25) / 2 = 0.375, (-1 + 1) / 2 =
    // 0. The seventh sample has no partner and is dropped, not averaged as a partial frame.
    EXPECT_EQ(channel_mix::average_to_mono(seven, 2), (std::vector<float>{2, 0.375f, 0}));
    EXPECT_EQ(channel_mix::average_to_mono(seven, 1), seven);
    // A channel count of 0 returns the samples unchanged, as a count of 1 does, so it never
    // becomes a divisor.
    EXPECT_EQ(channel_mix::average_to_mono(seven, 0), seven);
    // Three channels: the sum times the single-precision 1/3.
    const std::vector<float> three = {0.1f, 0.2f, 0.4f};
    // The comparison is exact, so the expected value repeats the same float operations in the same
    // order. Dividing by 3 could round to a neighbouring value and fail.
    EXPECT_EQ(channel_mix::average_to_mono(three, 3),
              (std::vector<float>{(0.1f + 0.2f + 0.4f) * (1.0f / 3.0f)}));
}

}  // namespace
}  // namespace kelo::capture_model
