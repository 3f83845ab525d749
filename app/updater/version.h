// Release versions as the update manifest and the program carry them:
// MAJOR.MINOR.PATCH with an optional pre-release ("0.1.1-alpha") and build
// part, ordered the semantic-versioning way (a pre-release comes before its
// release; build parts do not count). A leading "v" is accepted.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers

    static std::optional<Version> parse(std::string_view text);
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace kelo::updater
