// Parakeet's integer hyper-parameters, of each of its three kinds, at the
// least and the greatest value its loader accepts and one past each end in a
// status, never in an abort.
#include <gtest/gtest.h>

#include <string>

#include "engine/testing/hparam_bounds.h"
#include "support/parakeet_fixture.h"

namespace {

class ParakeetHparamBounds : public ::testing::TestWithParam<size_t> {};

TEST_P(ParakeetHparamBounds, EdgesAndOnePastThemEndInAStatus) {
    EXPECT_GT(engine_test::check_hparam_bounds(engine_test::parakeet_seeds()[GetParam()]), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParakeetHparamBounds,
                         ::testing::Range<size_t>(0, engine_test::parakeet_seeds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(engine_test::parakeet_seeds()[info.param].name);
                         });

}  // namespace
