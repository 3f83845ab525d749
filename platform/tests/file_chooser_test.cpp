// A file chooser's answer turned into a local path: only this computer's
// files become paths, whatever the chooser hands back.
#include "platform/file_chooser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelo::platform {
namespace {

// Runs file_path_to_path over a table of chooser answers, each paired with the path it must give
// or with no value when it must be refused. Absolute paths and file URIs with an empty or
// localhost host pass, with percent escapes decoded; the refused rows must all give one and the
// same error.
TEST(FilePathToPath, OnlyLocalFilesBecomePaths) {
    struct Case {
        std::string choice;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///home/me/model.gguf", "/home/me/model.gguf"},
        {"file://localhost/srv/m%20odel%2Bx.gguf", "/srv/m odel+x.gguf"},
        {"FILE:///caps", "/caps"},
        {"/already/a/path", "/already/a/path"},
        {"file:///caf%C3%A9%3F.json", "/caf\xC3\xA9?.json"},
        {"file://otherhost/srv/model.gguf", std::nullopt},
        {"file:///bad%2", std::nullopt},
        {"file:///bad%zz", std::nullopt},
        {"file:///nul%00byte", std::nullopt},
        {"file:///with?query", std::nullopt},
        {"file:///with#fragment", std::nullopt},
        {"file:", std::nullopt},
        {"relative/path", std::nullopt},
        {"https://example.com/model.gguf", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message. A failed ASSERT returns from the test, so the rows
        // after it do not run.
        SCOPED_TRACE(c.choice);
        auto got = file_path_to_path(c.choice);
        if (c.path) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->string(), *c.path);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), Error(ErrorKind::invalid_argument, std::string(kNotAPath)));
        }
    }
}

}  // namespace
}  // namespace kelo::platform
