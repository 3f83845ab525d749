// One-way channels between the dictation threads: any number of senders, one
// receiver. A receiver sees the channel end once every sender is gone, and a
// sender is refused once the receiver is gone, so each worker ends when its
// feeders do and a feeder learns (by the refusal) that its worker has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/util/channel.h"

namespace kelo::dictation {

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class WeakSender;
template <class T>
struct ChannelPair;

template <class T>
ChannelPair<T> make_channel();

// Copies share one link; the channel closes when the last copy is dropped.
template <class T>
class Sender {
public:
    Sender() = default;
    // False, with the item dropped, when the receiver is gone.
    bool send(T item) const { return link_ && link_->channel->send(std::move(item)); }
    explicit operator bool() const { return link_ != nullptr; }
    // A sender that does not keep the channel open.
    WeakSender<T> weak() const { return WeakSender<T>(link_); }

private:
    friend class WeakSender<T>;
    struct Link {
        explicit Link(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
        ~Link() { channel->close(); }
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        std::shared_ptr<Channel<T>> channel;
    };
    explicit Sender(std::shared_ptr<Channel<T>> channel)
        : link_(std::make_shared<Link>(std::move(channel))) {}
    friend ChannelPair<T> make_channel<T>();

    std::shared_ptr<Link> link_;
};

// Sends while some Sender of the channel lives; refused afterwards.
template <class T>
class WeakSender {
public:
    WeakSender() = default;
    bool send(T item) const {
        auto link = link_.lock();
        return link && link->channel->send(std::move(item));
    }

private:
    friend class Sender<T>;
    explicit WeakSender(const std::shared_ptr<typename Sender<T>::Link>& link) : link_(link) {}
    std::weak_ptr<typename Sender<T>::Link> link_;
};

// Move-only. Dropping it closes the channel, refusing later sends.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            if (channel_) channel_->close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~Receiver() {
        if (channel_) channel_->close();
    }

    // Blocks for the next item; none once every sender is gone and the
    // queued items are taken.
    std::optional<T> recv() { return channel_ ? channel_->recv() : std::nullopt; }
    std::optional<T> try_recv() { return channel_ ? channel_->try_recv() : std::nullopt; }
    // Waits at most `timeout` for the next item.
    RecvStatus recv_for(std::chrono::nanoseconds timeout, T& out) {
        return channel_ ? channel_->recv_for(timeout, out) : RecvStatus::closed;
    }

private:
    explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    friend ChannelPair<T> make_channel<T>();

    std::shared_ptr<Channel<T>> channel_;
};

template <class T>
struct ChannelPair {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
ChannelPair<T> make_channel() {
    auto channel = std::make_shared<Channel<T>>();
    return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace kelo::dictation
