// The benchmarks' alternation of our runs with the peer's: the order of the
// sides, what the ratio is taken over, and that neither side starts while a
// thread the other left running still spins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/benchmarks/bench_ops.h"

namespace {

// Threads that spin on for a while after the call that started them
// returns, as a pool that polls for work does after its run.
class Spinners {
public:
    ~Spinners() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }
    // Starts a thread that spins for spin_ms, or until the destructor when
    // spin_ms is negative.
    void start(int spin_ms) {
        running_.fetch_add(1);
        threads_.emplace_back([this, spin_ms] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spin_ms);
            while (!stop_.load() && (spin_ms < 0 || std::chrono::steady_clock::now() < until)) {
            }
            running_.fetch_sub(1);
        });
    }
    int running() const { return running_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{0};
    std::vector<std::thread> threads_;
};

TEST(BenchAlternation, NeitherSideStartsBesideTheOthersSpinningThreads) {
    Spinners spinners;
    int ours_beside = 0, peer_beside = 0, runs = 0;
    const auto side = [&](int& beside) {
        beside += spinners.running() > 0 ? 1 : 0;
        ++runs;
        for (int i = 0; i < 3; ++i) spinners.start(30);
        return 0.1;
    };
    const bench_ops::Alternated a = bench_ops::alternate(
        1, 4, [&] { return side(ours_beside); }, [&] { return side(peer_beside); });
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(runs, 10);
    EXPECT_EQ(ours_beside, 0);
    EXPECT_EQ(peer_beside, 0);
}

TEST(BenchAlternation, SettlingGivesUpAtItsLimit) {
    Spinners spinners;
    spinners.start(-1);
    EXPECT_GE(bench_ops::settle(0.05), 0.05);
    EXPECT_EQ(spinners.running(), 1);
}

// Rounds after the warm-ups alone count, the peer going first in every
// other one, and the ratio is the median of the rounds' own.
TEST(BenchAlternation, RatioIsTheMedianOfTheTimedRounds) {
    struct Case {
        std::vector<double> ours, peer;  // per run, warm-up first
        double median, least, most, ours_best, peer_best;
    };
    const Case cases[] = {
        // An odd count: the middle ratio; the quick warm-up left out of the bests.
        {{0.5, 1, 2, 1}, {0.6, 1.2, 2.8, 1.5}, 1.4, 1.2, 1.5, 1, 1.2},
        // An even count: the mean of the two middle ratios; the warm-up's 10x left out.
        {{0.5, 1, 1, 1, 1}, {5, 1.1, 1.4, 1.2, 1.6}, 1.3, 1.1, 1.6, 1, 1.1},
    };
    for (const Case& c : cases) {
        size_t o = 0, p = 0;
        std::vector<char> order;
        const bench_ops::Alternated a = bench_ops::alternate(
            1, static_cast<int>(c.ours.size()) - 1,
            [&] {
                order.push_back('o');
                return c.ours[o++];
            },
            [&] {
                order.push_back('p');
                return c.peer[p++];
            });
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.rounds, static_cast<int>(c.ours.size()) - 1);
        EXPECT_NEAR(a.ratio(), c.median, 1e-12);
        EXPECT_NEAR(a.least_ratio, c.least, 1e-12);
        EXPECT_NEAR(a.most_ratio, c.most, 1e-12);
        EXPECT_EQ(a.ours_s, c.ours_best);
        EXPECT_EQ(a.peer_s, c.peer_best);
        for (size_t i = 0; i < order.size(); i += 2) {
            const bool peer_first = (i / 2) % 2 == 0;
            EXPECT_EQ(order[i], peer_first ? 'p' : 'o') << "round " << i / 2;
            if (i / 2 >= 1) {
                EXPECT_EQ(a.each[i / 2 - 1].peer_first, peer_first);
            }
        }
    }
}

TEST(BenchAlternation, FailedRunGivesNoRatio) {
    int calls = 0;
    const bench_ops::Alternated a = bench_ops::alternate(
        1, 3, [&] { return ++calls == 3 ? -1.0 : 0.1; }, [] { return 0.1; });
    EXPECT_FALSE(a.ok());
    EXPECT_TRUE(a.each.empty());
}

}  // namespace
