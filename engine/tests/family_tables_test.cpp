// Every family's tensors are rows of its checked table: its small file loads,
// and each of its tensors left out, given a type no weight may have or made
// wider is refused at load by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"

namespace {

class FamilyTables : public ::testing::TestWithParam<std::string> {};

TEST_P(FamilyTables, EveryTensorOfTheFileIsChecked) {
    const engine_test::FamilySeed* seed = nullptr;
    for (const engine_test::FamilySeed& s : engine_test::family_seeds())
        if (GetParam() == s.name) seed = &s;
    ASSERT_NE(seed, nullptr);
    transcribe_test::TempDir dir;
    transcribe_test::GgufFixture fixture;
    seed->fill(fixture);
    const std::string path = fixture.write(dir.file(GetParam() + ".gguf"));
    EXPECT_GT(engine_test::expect_every_tensor_checked(path), 3);
}

std::vector<std::string> family_names() {
    std::vector<std::string> names;
    for (const engine_test::FamilySeed& s : engine_test::family_seeds()) names.emplace_back(s.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FamilyTables, ::testing::ValuesIn(family_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
