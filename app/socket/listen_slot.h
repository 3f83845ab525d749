// The command-line listen slot: at most one waiting listen's sender, known by
// the ticket its listen drew. The dictation pipeline completes it when a take
// ends; a listen that gave up clears it only while it still holds its own
// ticket, so a newer listen is never dropped by an older one's clean-up.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "app/socket/ports.h"

namespace kelo::socket {

// Thread-safe; `mu_` guards the slot. Callers that must check the recorder
// first take the recorder's lock before calling fill (lock order: recorder,
// then slot).
class ListenSlot {
public:
    // False, and `sender` dropped, while another listen waits.
    bool fill(std::uint64_t ticket, ListenSender sender) {
        std::lock_guard lock(mu_);
        if (held_) return false;
        held_.emplace(ticket, std::move(sender));
        return true;
    }

    bool occupied() const {
        std::lock_guard lock(mu_);
        return held_.has_value();
    }

    // Empties the slot and answers the listen that waited, if any.
    void complete(ListenOutcome outcome) {
        auto held = take();
        if (held) held->second.send(std::move(outcome));
    }

    // Empties the slot while it holds `ticket`'s sender.
    void clear(std::uint64_t ticket) {
        std::optional<std::pair<std::uint64_t, ListenSender>> dropped;
        std::lock_guard lock(mu_);
        if (held_ && held_->first == ticket) dropped = std::exchange(held_, std::nullopt);
    }

    // Empties the slot and gives its content to the caller.
    std::optional<std::pair<std::uint64_t, ListenSender>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(held_, std::nullopt);
    }

private:
    mutable std::mutex mu_;
    std::optional<std::pair<std::uint64_t, ListenSender>> held_;
};

}  // namespace kelo::socket
