// The sample ring's slice push: partial stores at the full mark, order kept
// across the wrap, and room regained as the consumer reads.
#include "audio/capture/sample_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kelo::audio {
namespace {

std::vector<float> pop_all(SampleRing::Consumer& c) {
    std::vector<float> out(64);
    out.resize(c.pop(out));
    return out;
}

TEST(SampleRingTest, SlicePushStoresWhatFitsAndKeepsOrderAcrossTheWrap) {
    auto [producer, consumer] = SampleRing::create(5);
    std::vector<float> in(7);
    std::iota(in.begin(), in.end(), 1.0f);
    EXPECT_EQ(producer.push(std::span<const float>(in)), 5u);  // 6 and 7 are lost
    EXPECT_EQ(producer.push(std::span<const float>(in)), 0u);  // full: nothing is overwritten
    std::vector<float> two(2);
    ASSERT_EQ(consumer.pop(two), 2u);
    EXPECT_EQ(two, (std::vector<float>{1, 2}));
    // Two places free, at the end and the start of the storage.
    const std::vector<float> more{10, 11, 12};
    EXPECT_EQ(producer.push(std::span<const float>(more)), 2u);
    EXPECT_EQ(pop_all(consumer), (std::vector<float>{3, 4, 5, 10, 11}));
    EXPECT_EQ(producer.push(std::span<const float>(more)), 3u);
    EXPECT_EQ(pop_all(consumer), more);
    EXPECT_EQ(producer.push(std::span<const float>()), 0u);
}

}  // namespace
}  // namespace kelo::audio
