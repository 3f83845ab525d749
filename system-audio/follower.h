// The body of "kelo-system-audio-scope": every two seconds it looks again at
// what a system-audio track should hear and, when that changed, opens a
// replacement tap, retires the old one and hands the new ring to the writer.
// For a track of one application that is the set of its playing streams (it
// also narrows a track that started on the whole system because the
// application played nothing yet); for a whole-system track it is the
// default output, which the user may switch while recording.
//
// Locks, in this order: the tap slot, then the carried counters. Building a
// replacement holds no lock; retiring the old tap and installing the new one
// happen under the slot's lock, so whoever takes the tap out of the slot
// finds the old tap or its replacement, never neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system-audio/clients.h"
#include "system-audio/tap_stream.h"
#include "system-audio/writer.h"

namespace kelo::system_audio {

// The tap a track records from; the source is running while it holds one.
struct TapSlot {
    std::mutex mu;
    std::unique_ptr<TapStream> tap;
};

// Totals of the taps the follower has replaced.
struct CarriedCounters {
    std::mutex mu;
    std::optional<Clock::TimePoint> first_audio;  // when the first replaced tap first delivered
    std::uint64_t delivered_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint32_t replacements = 0;
};

struct FollowerState {
    std::shared_ptr<SwapChannel> swaps;
    std::optional<std::string> app_id;   // none: the whole system
    std::vector<std::uint32_t> current;  // the streams the running tap mixes; empty: it is global
    std::string current_monitor;         // the monitor a global tap records
    std::shared_ptr<TapSlot> slot;
    std::shared_ptr<CarriedCounters> carried;
    std::shared_ptr<std::atomic<bool>> running;  // cleared by the source's stop
    std::uint32_t track_rate = 0;
    TapContext tap;
    std::shared_ptr<clients::InstalledAppCache> apps;  // may be null
};

// Returns when the running flag is clear, the slot is found empty at a swap,
// or the writer is gone.
void run_scope_follower(FollowerState state);

}  // namespace kelo::system_audio
