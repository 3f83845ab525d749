// Capture session rules: the stored words, the transition table, the session
// clock, recovery's choice of sessions and the channel plan.
#include "core/capture/session.h"

#include <fmt/format.h>

#include <limits>

namespace kelo::capture_model {
namespace {

// Indexed by the enumerator's value and turned back into it by `parse_capture_state`, so the order
// must match `CaptureSessionState`. The words are stored in rows: renaming one makes rows that
// hold the old word parse as none.
constexpr std::string_view kStateWords[] = {"preparing", "recording", "finalizing",
                                            "complete",  "failed",    "interrupted"};
// In the order of `SessionEvent::Kind`, whose value is the index in `word` and
// `invalid_transition`.
constexpr std::string_view kEventWords[] = {"begin", "begin_finalize", "complete", "fail", "recover"};

// Shared by the transition table and `unfinished_sessions`, so both agree on which states are
// still open. A new open state has to be added here as well.
bool is_unfinished(CaptureSessionState state) {
    return state == CaptureSessionState::Preparing || state == CaptureSessionState::Recording ||
           state == CaptureSessionState::Finalizing;
}

// The state an event leads to from `from`, or none when the pair is invalid.
std::optional<CaptureSessionState> next_state(CaptureSessionState from, SessionEvent::Kind event) {
    using S = CaptureSessionState;
    using E = SessionEvent::Kind;
    // Has to come before the switch: Fail and Recover do not look at `from`, so without this check
    // a complete session could still become failed or interrupted.
    if (!is_unfinished(from)) return std::nullopt;
    switch (event) {
        case E::Begin:
            return from == S::Preparing ? std::optional(S::Recording) : std::nullopt;
        case E::BeginFinalize:
            return from == S::Recording ? std::optional(S::Finalizing) : std::nullopt;
        case E::Complete:
            return from == S::Finalizing ? std::optional(S::Complete) : std::nullopt;
        case E::Fail:
            return S::Failed;
        case E::Recover:
            return S::Interrupted;
    }
    return std::nullopt;
}

}  // namespace

std::string_view capture_state_word(CaptureSessionState state) {
    // The index is not checked; `state` must be one of the declared enumerators.
    return kStateWords[static_cast<int>(state)];
}

std::optional<CaptureSessionState> parse_capture_state(std::string_view word) {
    // The position found becomes the state: "finalizing" is at index 2, which is `Finalizing`.
    for (std::size_t i = 0; i < std::size(kStateWords); ++i)
        if (kStateWords[i] == word) return static_cast<CaptureSessionState>(i);
    return std::nullopt;
}

std::string_view capture_trigger_word(CaptureTrigger trigger) {
    return trigger == CaptureTrigger::Manual ? "manual" : "detected";
}

std::optional<CaptureTrigger> parse_capture_trigger(std::string_view word) {
    if (word == "detected") return CaptureTrigger::Detected;
    if (word == "manual") return CaptureTrigger::Manual;
    return std::nullopt;
}

std::optional<CaptureScope> CaptureScope::parse(std::string_view text) {
    if (text == "system") return system();
    constexpr std::string_view prefix = "client:";
    // Rejects a bare "client:" too, so a parsed application scope never has an empty id.
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
    const std::string_view id = text.substr(prefix.size());
    // Rows with a short key do not come back word for word: "client:zoom" parses to an id that
    // `word` writes as "client:us.zoom.xos". The match is exact, so "client:Zoom" keeps "Zoom" as
    // its id.
    if (id == "zoom") return client("us.zoom.xos");
    if (id == "teams") return client("com.microsoft.teams2");
    if (id == "slack") return client("com.tinyspeck.slackmacgap");
    return client(std::string(id));
}

std::string CaptureScope::word() const {
    // A scope built by hand with an empty id gives "client:", which `parse` does not accept.
    return app_id ? "client:" + *app_id : "system";
}

std::string_view SessionEvent::word() const {
    return kEventWords[static_cast<int>(kind)];
}

CoreError invalid_transition(CaptureSessionState state, SessionEvent::Kind event) {
    return CoreError::invalid_transition(std::string(capture_state_word(state)),
                                         std::string(kEventWords[static_cast<int>(event)]));
}

Expected<void, CoreError> CaptureSession::apply(const SessionEvent& event, const Clock& clock) {
    // Decided before any field is written, which is what leaves the session unchanged on an
    // invalid pair.
    const auto next = next_state(state, event.kind);
    if (!next) return std::unexpected(invalid_transition(state, event.kind));
    // A clock set before the Unix epoch counts as 0, so `ended_at` is never negative.
    const std::int64_t now = std::max<std::int64_t>(clock.unix_millis(), 0);
    switch (event.kind) {
        case SessionEvent::Kind::Begin:
            // Taken from the event, not from `now`: the caller works the start out from its
            // tracks' start times, and it may lie before this call.
            started_at = event.session_start;
            break;
        case SessionEvent::Kind::BeginFinalize:
            ended_at = now;
            break;
        case SessionEvent::Kind::Fail:
            // A failure while finalizing keeps the end that BeginFinalize set, when recording
            // stopped. A failure while preparing or recording has no end yet and takes `now`.
            if (!ended_at) ended_at = now;
            error = event.failure;
            break;
        case SessionEvent::Kind::Complete:
        // Neither sets an end: Complete keeps the one from BeginFinalize, and a session recovered
        // while recording still has none.
        case SessionEvent::Kind::Recover:
            break;
    }
    state = *next;
    return {};
}

std::int64_t earliest_start(std::span<const std::int64_t> start_times, std::int64_t fallback) {
    // `min_element` of an empty range gives its end, which must not be dereferenced.
    if (start_times.empty()) return fallback;
    return *std::min_element(start_times.begin(), start_times.end());
}

std::uint32_t start_offset(std::int64_t track_start, std::int64_t session_start) {
    // Besides keeping early tracks at 0, this makes the unsigned difference below the true
    // distance.
    if (track_start <= session_start) return 0;
    // The difference of two int64 values can overflow int64; it cannot overflow uint64.
    const std::uint64_t diff =
        static_cast<std::uint64_t>(track_start) - static_cast<std::uint64_t>(session_start);
    // Clamped before narrowing: a distance of 4294967296 ms would otherwise wrap to 0 instead of
    // staying at 4294967295.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(diff, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<CaptureSession> unfinished_sessions(std::span<const CaptureSession> sessions) {
    std::vector<CaptureSession> out;
    for (const CaptureSession& s : sessions) {
        if (!is_unfinished(s.state)) continue;
        // The input stays as it was; the caller has to store the returned copies for the change to
        // last.
        CaptureSession copy = s;
        copy.state = CaptureSessionState::Interrupted;  // "recover" changes nothing else
        out.push_back(std::move(copy));
    }
    return out;
}

Expected<ChannelMap, CoreError> ChannelMap::plan(std::uint16_t source_channels,
                                                 std::uint16_t track_channels) {
    if (source_channels == 0)
        return std::unexpected(CoreError::audio("a capture source delivered 0 channels"));
    if (track_channels != 1 && track_channels != 2)
        return std::unexpected(CoreError::audio(fmt::format(
            "a track cannot be archived in {} channel(s); kelo records mono and stereo tracks only",
            track_channels)));
    // The order of these tests carries the mapping: 1 to 1 and 2 to 2 copy, then a mono track
    // averages whatever is left (6 to 1). Past that the track is stereo, so one channel spreads (1
    // to 2) and 3 to 2 falls through to the error.
    if (source_channels == track_channels) return ChannelMap{Kind::Copy};
    if (track_channels == 1) return ChannelMap{Kind::Average};
    if (source_channels == 1) return ChannelMap{Kind::Spread};
    return std::unexpected(CoreError::audio(
        fmt::format("a source delivering {} channels cannot be archived in {}: kelo spreads one channel "
                    "across several and averages several into one, and has no mapping for anything in "
                    "between",
                    source_channels, track_channels)));
}

}  // namespace kelo::capture_model
