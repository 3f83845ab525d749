// SampleRing: a lock-free single-producer single-consumer ring of 32-bit
// float samples. The producer end belongs to an audio callback, the consumer
// end to the thread that drains it. A push into a full ring fails and the
// sample is lost; nothing already queued is overwritten. The storage lives
// until both ends are gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kelo::audio {

class SampleRing {
    struct Storage {
        explicit Storage(std::size_t n) : capacity(n), samples(std::make_unique<float[]>(n)) {}
        const std::size_t capacity;
        std::unique_ptr<float[]> samples;
        alignas(64) std::atomic<std::uint64_t> read{0};   // written by the consumer
        alignas(64) std::atomic<std::uint64_t> write{0};  // written by the producer
    };

public:
    class Producer {
    public:
        Producer() = default;
        // False (and the sample is dropped) when the ring is full. Wait-free.
        bool push(float sample) {
            const std::uint64_t w = s_->write.load(std::memory_order_relaxed);
            if (w - s_->read.load(std::memory_order_acquire) >= s_->capacity) return false;
            s_->samples[w % s_->capacity] = sample;
            s_->write.store(w + 1, std::memory_order_release);
            return true;
        }
        // Stores as many leading samples of `in` as there is room for, in
        // order, and gives that count; the rest is dropped. Wait-free.
        std::size_t push(std::span<const float> in) {
            const std::uint64_t w = s_->write.load(std::memory_order_relaxed);
            const std::uint64_t used = w - s_->read.load(std::memory_order_acquire);
            const std::size_t room =
                static_cast<std::size_t>(s_->capacity - std::min<std::uint64_t>(used, s_->capacity));
            const std::size_t n = std::min(room, in.size());
            const std::size_t start = static_cast<std::size_t>(w % s_->capacity);
            const std::size_t first = std::min(n, s_->capacity - start);
            std::copy_n(in.data(), first, &s_->samples[start]);
            std::copy_n(in.data() + first, n - first, &s_->samples[0]);
            s_->write.store(w + n, std::memory_order_release);
            return n;
        }

    private:
        friend class SampleRing;
        explicit Producer(std::shared_ptr<Storage> s) : s_(std::move(s)) {}
        std::shared_ptr<Storage> s_;
    };

    class Consumer {
    public:
        Consumer() = default;
        // Moves up to out.size() of the oldest samples into `out`; the count.
        std::size_t pop(std::span<float> out) {
            if (!s_) return 0;
            const std::uint64_t r = s_->read.load(std::memory_order_relaxed);
            const std::uint64_t w = s_->write.load(std::memory_order_acquire);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - r, out.size()));
            const std::size_t start = static_cast<std::size_t>(r % s_->capacity);
            const std::size_t first = std::min(n, s_->capacity - start);
            std::copy_n(&s_->samples[start], first, out.data());
            std::copy_n(&s_->samples[0], n - first, out.data() + first);
            s_->read.store(r + n, std::memory_order_release);
            return n;
        }
        std::size_t capacity() const { return s_ ? s_->capacity : 0; }

    private:
        friend class SampleRing;
        explicit Consumer(std::shared_ptr<Storage> s) : s_(std::move(s)) {}
        std::shared_ptr<Storage> s_;
    };

    static std::pair<Producer, Consumer> create(std::size_t capacity) {
        auto s = std::make_shared<Storage>(std::max<std::size_t>(capacity, 1));
        return {Producer(s), Consumer(s)};
    }
};

}  // namespace kelo::audio
