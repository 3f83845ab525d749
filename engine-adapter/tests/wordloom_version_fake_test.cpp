// The version check runs once per process, so it has a program of its own.
#include <gtest/gtest.h>

#include "engine-adapter/wordloom.h"
#include "fake_engine.h"

namespace wordloom {
namespace {

TEST(WordloomVersionCheck, MismatchFailsEveryLoadForTheProcess) {
    fake_engine_reset();
    fake_engine_script()->version = "0.3.0";
    const char* shown =
        "native library version mismatch: loaded transcribe library is 0.3.0, but these bindings were "
        "generated for 0.2.3 (base versions must match pre-1.0)";
    auto first = Model::load("/m/model.bin");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), WrapperError::Kind::VersionMismatch);
    EXPECT_EQ(first.error().display(), shown);
    // The outcome is remembered, even if the library would now answer otherwise.
    fake_engine_script()->version = "0.2.3";
    auto second = Model::load("/m/model.bin");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), shown);
    EXPECT_EQ(fake_engine_seen().models_alive, 0);
}

}  // namespace
}  // namespace wordloom
