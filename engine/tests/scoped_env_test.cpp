// The engine tests' environment switch puts back what it found.
#include "engine/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kName = "TRANSCRIBE_SCOPED_ENV_TEST";

// getenv answers null for an unset variable, and a std::string must not be built from null, so
// absence gets a marker text of its own.
std::string value_or_absent() {
    const char* v = std::getenv(kName);
    return v != nullptr ? v : "<absent>";
}

TEST(ScopedEnv, SetsRemovesAndRestores) {
    // Drops any value inherited from the caller's environment; the last check expects the variable
    // to be absent again.
    unsetenv(kName);
    {
        transcribe_test::ScopedEnv outer(kName, "outer");
        EXPECT_EQ(value_or_absent(), "outer");
        {
            transcribe_test::ScopedEnv inner(kName, "inner");
            EXPECT_EQ(value_or_absent(), "inner");
        }
        EXPECT_EQ(value_or_absent(), "outer") << "the earlier value comes back, not nothing";
        {
            // Null asks for removal, so this scope's end has to set "outer" again.
            transcribe_test::ScopedEnv removed(kName, nullptr);
            EXPECT_EQ(value_or_absent(), "<absent>");
        }
        EXPECT_EQ(value_or_absent(), "outer");
    }
    EXPECT_EQ(value_or_absent(), "<absent>") << "a variable that was not set is removed again";
}

}  // namespace
