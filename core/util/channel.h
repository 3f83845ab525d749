// Channels between threads: an unbounded multi-producer queue with blocking,
// timed and closing receive, and a one-shot reply slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kelo {

enum class RecvStatus { ok, timeout, closed };

// Shared by any number of senders and receivers. close() wakes every waiting
// receiver; items already queued are still delivered after close().
template <class T>
class Channel {
public:
    // Returns false (and drops the item) when the channel is closed.
    bool send(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        return true;
    }

    // Blocks until an item arrives or the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !items_.empty() || closed_; });
        return pop_locked();
    }

    // Waits at most `timeout`.
    RecvStatus recv_for(std::chrono::nanoseconds timeout, T& out) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; }))
            return RecvStatus::timeout;
        auto item = pop_locked();
        if (!item) return RecvStatus::closed;
        out = std::move(*item);
        return RecvStatus::ok;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mu_);
        return pop_locked();
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
};

// One reply from a worker to the caller that waits for it. The sender may be
// dropped without answering; the waiter then sees `closed`.
template <class T>
class OneShot {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
        bool dropped = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        Sender(Sender&&) noexcept = default;
        // The sender it replaces is dropped, as if it had been destroyed.
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        ~Sender() { drop(); }
        void send(T value) {
            if (!slot_) return;
            {
                std::lock_guard lock(slot_->mu);
                slot_->value = std::move(value);
            }
            slot_->cv.notify_all();
            slot_.reset();
        }

    private:
        void drop() {
            if (!slot_) return;
            {
                std::lock_guard lock(slot_->mu);
                slot_->dropped = true;
            }
            slot_->cv.notify_all();
            slot_.reset();
        }

        std::shared_ptr<Slot> slot_;
    };

    OneShot() : slot_(std::make_shared<Slot>()) {}

    // Only one sender per reply slot.
    Sender sender() { return Sender(slot_); }

    RecvStatus wait_for(std::chrono::nanoseconds timeout, T& out) {
        std::unique_lock lock(slot_->mu);
        if (!slot_->cv.wait_for(lock, timeout, [&] { return slot_->value.has_value() || slot_->dropped; }))
            return RecvStatus::timeout;
        if (!slot_->value) return RecvStatus::closed;
        out = std::move(*slot_->value);
        return RecvStatus::ok;
    }

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace kelo
