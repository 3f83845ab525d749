// The update manifest: the newest version, its notes and publication date,
// and per platform target the archive's address and minisign signature;
// and the date as the web page shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::updater {

// A publication date with its UTC offset.
struct PublishedAt {
    std::int64_t year = 0;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC
    bool operator==(const PublishedAt&) const = default;
};

// RFC 3339 ("2025-03-01T09:05:00Z", "2025-03-01T09:05:00.25+02:00").
std::optional<PublishedAt> parse_rfc3339(std::string_view text);
// "2025-03-01 9:05:00.0 +00:00:00": the hour without a leading zero, the
// fraction in nanosecond digits without trailing zeros (at least one).
std::string render_date(const PublishedAt& date);

struct Download {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<PublishedAt> pub_date;
    std::map<std::string, Download, std::less<>> platforms;
};

// Reads the manifest's text; the failure's words for the page.
// corrupt when it is no manifest.
Result<Manifest> parse_manifest(std::string_view text);

// This build's platform target, e.g. "linux-x86_64".
std::string platform_target();

}  // namespace kelo::updater
