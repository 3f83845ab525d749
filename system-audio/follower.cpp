/*
 * Keeps a running track's tap on the right sound while it records. Each pass waits, decides
 * whether the streams or the monitor have changed or the server has ended some of the tap's
 * streams, and if so replaces the tap in the shared slot. The old tap's counts are added to the
 * carried totals before it is released, and the new ring then goes to the writer through the swap
 * channel. What the current tap covers is remembered between passes, so an unchanged situation
 * costs only the queries.
 */
#include "system-audio/follower.h"

#include "core/util/log.h"

namespace kelo::system_audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kelo_system_audio::source";
constexpr auto kCheckEvery = 2s;
// Bounds how long a stop waits for the follower to notice it while it is idle: about 50 ms instead
// of the full two seconds.
constexpr auto kStep = 50ms;

// Waits two seconds in short steps; false when told to stop meanwhile.
bool wait_for_check(FollowerState& s) {
    const auto deadline = s.tap.clock->now() + kCheckEvery;
    while (s.tap.clock->now() < deadline) {
        if (!s.running->load(std::memory_order_acquire)) return false;
        s.tap.clock->sleep_for(kStep);
    }
    // Read once more, since the flag may have been cleared during the last sleep.
    return s.running->load(std::memory_order_acquire);
}

// What the next tap should record. A mixdown fills the streams and leaves the monitor empty; a
// global target does the reverse.
struct Target {
    TapScope scope;
    std::vector<std::uint32_t> streams;
    std::string monitor;
    bool tap_lost = false;  // the server ended some of the running tap's streams
};

class Follower {
public:
    explicit Follower(FollowerState s) : s_(std::move(s)) {}
    // Runs when an exception unwinds the thread as well as on a normal return, so the channel is
    // closed either way.
    ~Follower() {
        if (s_.swaps) s_.swaps->close();  // the writer sees the follower gone
    }

    void run() {
        while (wait_for_check(s_)) {
            auto target = decide();
            if (!target) continue;
            if (!replace(std::move(*target))) return;
        }
    }

private:
    // The tap's record streams the server ended since the last rebuild.
    bool tap_lost_streams() {
        std::lock_guard lock(s_.slot->mu);
        if (!s_.slot->tap) return false;
        const auto ended = s_.slot->tap->counters()->ended_streams.load(std::memory_order_relaxed);
        // The counter only grows during a tap's life, so a loss is new when it exceeds the count
        // already dealt with: 2 ended with 1 handled asks for a rebuild, 2 with 2 does not.
        return ended > handled_ended_;
    }

    // Returns none when the running tap should stay, which includes a failed query: the next check
    // simply asks again.
    std::optional<Target> decide() {
        const bool lost = tap_lost_streams();
        if (s_.app_id) {
            const auto apps = s_.apps ? s_.apps->any() : std::vector<platform::DesktopApp>{};
            auto found = clients::process_objects_for(*s_.tap.server, apps, *s_.app_id);
            if (!found) {
                log::warn(kTarget, "kelo-system-audio: could not re-resolve {}'s processes: {}", *s_.app_id,
                          found.error().display());
                return std::nullopt;
            }
            if (!found->empty()) {
                // A plain comparison is enough because the indices come in ascending order.
                if (*found == s_.current && !lost) return std::nullopt;
                // Braced initialisers are evaluated from left to right, so the scope is built from
                // the list before the list is moved away.
                return Target{TapScope::mixdown(*found), std::move(*found), {}, lost};
            }
            // An application that plays nothing leaves a narrowed tap as it is.
            if (!s_.current.empty()) return std::nullopt;
        }
        // Reached by a whole-system track, and by an application's track that is still global
        // because nothing of the application's plays; both follow the default output.
        auto output = s_.tap.server->default_output();
        if (!output) return std::nullopt;  // the tap keeps recording what it can
        if (output->monitor == s_.current_monitor && !lost) return std::nullopt;
        return Target{TapScope::global(), {}, output->monitor, lost};
    }

    // False when the follower must end.
    bool replace(Target target) {
        const std::string what = s_.app_id ? *s_.app_id + "'s audio" : std::string("the default output");
        const std::uint32_t handled_before = handled_ended_;
        {
            std::lock_guard lock(s_.slot->mu);
            // Taken before the replacement is opened. A stream that ends while a failing attempt
            // is under way therefore still counts as a new loss at the next check.
            if (s_.slot->tap) handled_ended_ = s_.slot->tap->counters()->ended_streams.load();
        }
        // Opened while the old tap is still recording, so a failure here leaves the track with a
        // working tap.
        auto opened = open_tap_stream(s_.tap, false, target.scope);
        if (!opened) {
            if (target.tap_lost) {
                // The running tap hears less than it should, or nothing at
                // all: the next check tries again rather than leaving the
                // rest of the track silent.
                handled_ended_ = handled_before;
                log::warn(kTarget,
                          "kelo-system-audio: the sound server ended the tap's streams and the replacement "
                          "could not be built ({}); trying again in two seconds",
                          opened.error().display());
                return true;
            }
            log::warn(
                kTarget,
                "kelo-system-audio: {} moved but the replacement tap could not be built ({}); keeping the "
                "tap already running",
                what, opened.error().display());
            // Remembered although it failed, so the same target is not tried again every two
            // seconds. Another change or a lost stream starts a new attempt.
            remember(target);
            return true;
        }
        const StreamFormat format = opened->stream->declared_format();
        if (format.sample_rate != s_.track_rate)
            log::warn(
                kTarget,
                "kelo-system-audio: the replacement tap reports {} Hz while the track is being written as {} Hz",
                format.sample_rate, s_.track_rate);
        {
            std::unique_lock lock(s_.slot->mu);
            if (!s_.slot->tap) {
                lock.unlock();
                return false;  // retired meanwhile: the replacement is released on the way out
            }
            std::unique_ptr<TapStream> old = std::move(s_.slot->tap);
            // Stopped before its counters are read, so samples that arrive up to the stop are in
            // the totals. An error is logged and the swap goes on.
            if (auto stopped = old->stop(); !stopped)
                log::warn(kTarget, "kelo-system-audio: error stopping the tap being replaced: {}",
                          stopped.error().display());
            {
                std::lock_guard carried(s_.carried->mu);
                const TapCounters& c = *old->counters();
                // Counters hold samples, totals hold frames: 96000 samples of a stereo tap are
                // 48000 frames. The division is done here, per tap, because the replacement may
                // have another channel count.
                const std::uint64_t channels = std::max<std::uint16_t>(old->declared_format().channels, 1);
                s_.carried->delivered_frames += c.samples_pushed.load() / channels;
                s_.carried->dropped_frames += c.samples_dropped.load() / channels;
                const std::uint64_t first = c.first_callback_ns.load();
                // Zero means that this tap had no callback. The offset is turned into a time point
                // now, since it counts from the old tap's own time base.
                if (!s_.carried->first_audio && first != 0)
                    s_.carried->first_audio = old->time_base() + std::chrono::nanoseconds(first);
                ++s_.carried->replacements;
            }
            old.reset();
            s_.slot->tap = std::move(opened->stream);
        }
        // The new tap counts its ended streams from zero, so the handled count starts over with
        // it.
        handled_ended_ = 0;
        if (target.scope.is_global())
            log::info(kTarget, "kelo-system-audio: {} moved — rebuilt the tap over {}", what, target.monitor);
        else
            log::info(kTarget, "kelo-system-audio: {} moved — rebuilt the tap over {} playing stream(s)",
                      what, target.streams.size());
        if (!s_.swaps->send(
                TapSwap{std::move(opened->consumer), std::max<std::uint16_t>(format.channels, 1)}))
            return false;  // the writer is gone; the source retires the tap in the slot
        remember(target);
        return true;
    }

    // A global target has no streams, so this also empties the current list, which is how decide
    // recognises a tap that is not narrowed.
    void remember(const Target& target) {
        s_.current = target.streams;
        if (target.scope.is_global()) s_.current_monitor = target.monitor;
    }

    FollowerState s_;
    std::uint32_t handled_ended_ = 0;
};

}  // namespace

void run_scope_follower(FollowerState state) {
    Follower(std::move(state)).run();
}

}  // namespace kelo::system_audio
