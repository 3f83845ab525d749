// Every family's integer hyper-parameters at the least and the greatest value
// its loader accepts and one past each end in a status, never in an abort:
// one case per family, so that the families run in parallel.
#include "engine/testing/hparam_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/testing/family_seeds.h"

namespace {

class HparamBounds : public ::testing::TestWithParam<size_t> {};

TEST_P(HparamBounds, EdgesAndOnePastThemEndInAStatus) {
    const engine_test::FamilySeed& seed = engine_test::family_seeds()[GetParam()];
    EXPECT_GT(engine_test::check_hparam_bounds(seed), 0);
}

std::string family_name(const ::testing::TestParamInfo<size_t>& info) {
    return engine_test::family_seeds()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Families, HparamBounds,
                         ::testing::Range<size_t>(0, engine_test::family_seeds().size()), family_name);

}  // namespace
