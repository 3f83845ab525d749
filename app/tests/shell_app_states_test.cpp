// The shared-state registry: first registration wins, lookups by type.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/shell/app_states.h"

namespace kelo {
namespace {

// Registers throwaway types to show that the registry holds one object per type and turns down a
// later or simultaneous registration of the same type.
struct Counter {
    int value = 0;
};
struct Other {};

TEST(AppStates, FirstRegistrationStaysAndMissingStatesAreNull) {
    AppStates states;
    EXPECT_EQ(states.try_state<Counter>(), nullptr);
    EXPECT_TRUE(states.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
    // The value tells which object stayed: the 1 of the first call, not the 2.
    EXPECT_EQ(states.state<Counter>().value, 1);
    EXPECT_EQ(states.try_state<Other>(), nullptr);
}

TEST(AppStates, ConcurrentRegistrationsKeepExactlyOne) {
    AppStates states;
    std::vector<std::jthread> threads;
    std::atomic<int> inserted{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { inserted += states.manage(std::make_shared<Counter>(Counter{i})); });
    // Destroying a jthread joins it, so all eight registrations are over before the count is read.
    threads.clear();
    EXPECT_EQ(inserted, 1);
    EXPECT_NE(states.try_state<Counter>(), nullptr);
}

TEST(AppStatesDeathTest, RequiredMissingStateStopsWithItsTypeName) {
    AppStates states;
    EXPECT_DEATH(states.state<Counter>(),
                 "state\\(\\) called before manage\\(\\) for kelo::\\(anonymous namespace\\)::Counter");
}

}  // namespace
}  // namespace kelo
