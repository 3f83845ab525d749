// The capture vocabulary that sessions, tracks and segments store, and the
// rules every writer and reader of those rows follows: session states and the
// events between them, the trigger and scope words, where a session starts on
// the clock and where each track sits on it, which sessions a restart must
// close, how a source's channels map onto a track's, and one transcript
// segment. Plain functions over values: no locks, no threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings/capture.h"
#include "core/util/clock.h"

namespace kelo::capture_model {

using kelo::CaptureSource;

// Stored in capture_sessions.state as its word.
enum class CaptureSessionState { Preparing, Recording, Finalizing, Complete, Failed, Interrupted };
std::string_view capture_state_word(CaptureSessionState state);
// Exact, case-sensitive words only; anything else is none.
std::optional<CaptureSessionState> parse_capture_state(std::string_view word);

// "detected": started by call detection; "manual": by the user.
enum class CaptureTrigger { Detected, Manual };
std::string_view capture_trigger_word(CaptureTrigger trigger);
std::optional<CaptureTrigger> parse_capture_trigger(std::string_view word);

// What a system-output track records: the whole system ("system") or one
// application's audio ("client:<bundle id>").
struct CaptureScope {
    std::optional<std::string> app_id;  // none: the whole system

    static CaptureScope system() { return {}; }
    static CaptureScope client(std::string app_id) { return {std::move(app_id)}; }
    // "system", or "client:" and a non-empty id; the short keys of older rows
    // ("client:zoom", "client:teams", "client:slack") give their bundle ids.
    // Anything else is none.
    static std::optional<CaptureScope> parse(std::string_view text);
    std::string word() const;
    bool operator==(const CaptureScope&) const = default;
};

// An event of the session's life, with what it carries.
struct SessionEvent {
    enum class Kind { Begin, BeginFinalize, Complete, Fail, Recover };
    Kind kind = Kind::Begin;
    std::int64_t session_start = 0;  // Begin: ms since the Unix epoch
    std::string failure;             // Fail: the error text kept with the session

    static SessionEvent begin(std::int64_t session_start) { return {Kind::Begin, session_start, {}}; }
    static SessionEvent begin_finalize() { return {Kind::BeginFinalize, 0, {}}; }
    static SessionEvent complete() { return {Kind::Complete, 0, {}}; }
    static SessionEvent fail(std::string failure) { return {Kind::Fail, 0, std::move(failure)}; }
    static SessionEvent recover() { return {Kind::Recover, 0, {}}; }

    // "begin", "begin_finalize", "complete", "fail", "recover".
    std::string_view word() const;
};

// "invalid session transition: cannot apply `<event>` while `<state>`".
CoreError invalid_transition(CaptureSessionState state, SessionEvent::Kind event);

// A capture as the library keeps it (the capture_sessions row).
struct CaptureSession {
    std::string id;
    std::string title;
    CaptureSessionState state = CaptureSessionState::Preparing;
    std::int64_t started_at = 0;  // ms since the Unix epoch
    std::optional<std::int64_t> ended_at;
    bool self_audio_included = false;
    CaptureTrigger trigger = CaptureTrigger::Detected;
    std::optional<std::string> profile_id;
    std::optional<std::string> error;

    // preparing -begin-> recording -begin_finalize-> finalizing -complete->
    // complete; fail from any unfinished state to failed, recover to
    // interrupted. The last three states are final. An invalid pair leaves
    // the session unchanged. `clock` gives "now" for ended_at.
    Expected<void, CoreError> apply(const SessionEvent& event, const Clock& clock);

    bool operator==(const CaptureSession&) const = default;
};

// One piece of a capture's transcript, on the session clock.
struct CaptureSegment {
    std::string id;  // a version-4 UUID, new for every segment
    std::string session_id;
    std::string track_id;
    std::string text;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    CaptureSource source = CaptureSource::Microphone;

    bool operator==(const CaptureSegment&) const = default;
};

// The earliest of the tracks' start times (ms since the epoch, one per track
// in track order), or `fallback` when there are none.
std::int64_t earliest_start(std::span<const std::int64_t> start_times, std::int64_t fallback);
// Where a track that started at `track_start` sits after `session_start`:
// never negative, saturated to 32 bits.
std::uint32_t start_offset(std::int64_t track_start, std::int64_t session_start);

// Sets `start_offset_ms` of each track that has a start time (the first
// min(times, tracks) ones) and gives the session start.
template <class Track>
std::int64_t session_start(std::span<const std::int64_t> start_times, std::span<Track> tracks,
                           std::int64_t fallback) {
    const std::int64_t start = earliest_start(start_times, fallback);
    const std::size_t n = std::min(start_times.size(), tracks.size());
    for (std::size_t i = 0; i < n; ++i) tracks[i].start_offset_ms = start_offset(start_times[i], start);
    return start;
}

// Copies of the sessions left preparing, recording or finalizing, in order,
// each already moved to interrupted.
std::vector<CaptureSession> unfinished_sessions(std::span<const CaptureSession> sessions);

// How a source's interleaved channels become a track's.
struct ChannelMap {
    enum class Kind {
        Copy,     // same channel count
        Spread,   // one source channel on every track channel
        Average,  // all source channels averaged into one
    };
    Kind kind = Kind::Copy;

    // Tracks have 1 or 2 channels; a source of 3 or more channels has no
    // stereo mapping. Failures are Audio errors.
    static Expected<ChannelMap, CoreError> plan(std::uint16_t source_channels, std::uint16_t track_channels);
    bool operator==(const ChannelMap&) const = default;
};

}  // namespace kelo::capture_model
