// Reading the update manifest and rendering its date.
#include "app/updater/manifest.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace kelo::updater {
namespace {

// Turns manifest text into a Manifest and converts its date in both directions. parse_manifest
// parses the JSON without exceptions, reports the first unusable field as corrupt, and hands
// pub_date to parse_rfc3339, which reads fixed columns through digits and checks the day with
// days_in and leap. render_date takes the resulting PublishedAt back to text. platform_target is
// settled at compile time and gives the key under which a build looks for its download.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be 1 to 12, since it indexes the table; parse_rfc3339 tests the month
// before it calls this. February has 29 days in 2000 and 28 in 1900.
int days_in(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<PublishedAt> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    // The digit tests come first: once the seconds were read, the text has at least 19 characters,
    // so the separator indexes here and below stay in bounds.
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    PublishedAt p;
    p.year = *y;
    p.month = *mo;
    p.day = *d;
    p.hour = *h;
    p.minute = *mi;
    p.second = *se;
    // Second 60 is let through for leap seconds.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in(p.year, p.month) || p.hour > 23 ||
        p.minute > 59 || p.second > 60)
        return std::nullopt;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        std::uint64_t frac = 0;
        int n = 0;
        // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
        // ".25" gives 25 with n at 2, and seven more zeros make it 250000000 nanoseconds.
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n)
            if (n < 9) frac = frac * 10 + static_cast<std::uint64_t>(s[at] - '0');
        if (at == start) return std::nullopt;
        for (; n < 9; ++n) frac *= 10;
        p.nanosecond = static_cast<std::uint32_t>(frac);
    }
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return p;
    // What is left must be exactly a sign and HH:MM, so text trailing a Z fails here too. "-05:30"
    // gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || s[at + 3] != ':') return std::nullopt;
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    p.offset_seconds = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    return p;
}

std::string render_date(const PublishedAt& p) {
    std::string year = p.year < 0 ? fmt::format("-{:04}", -p.year) : fmt::format("{:04}", p.year);
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
    // becomes "005000000" and then "005", while 0 shrinks to a single "0".
    std::string frac = fmt::format("{:09}", p.nanosecond);
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    // The sign is printed separately, so the divisions work on a positive number: -19800 renders
    // as "-05:30:00".
    const int off = p.offset_seconds < 0 ? -p.offset_seconds : p.offset_seconds;
    return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, p.month, p.day, p.hour,
                       p.minute, p.second, frac, p.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                       off % 60);
}

Result<Manifest> parse_manifest(std::string_view text) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail(ErrorKind::corrupt, "the update manifest is not valid JSON");
    if (!doc.is_object()) return fail(ErrorKind::corrupt, "the update manifest is not a JSON object");
    Manifest m;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string())
        return fail(ErrorKind::corrupt, "the update manifest has no version");
    m.version = version->get<std::string>();
    if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
        if (!notes->is_string()) return fail(ErrorKind::corrupt, "the update manifest's notes are not text");
        m.notes = notes->get<std::string>();
    }
    if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
        if (!date->is_string()) return fail(ErrorKind::corrupt, "the update manifest's pub_date is not text");
        m.pub_date = parse_rfc3339(date->get<std::string>());
        if (!m.pub_date)
            return fail(ErrorKind::corrupt, "the update manifest's pub_date \"" + date->get<std::string>() +
                                                "\" is not an RFC 3339 date");
    }
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return fail(ErrorKind::corrupt, "the update manifest has no platforms");
    for (const auto& [target, entry] : platforms->items()) {
        // An entry that is not an object is passed over, but an object without both strings fails
        // the whole manifest, even when it belongs to another platform.
        if (!entry.is_object()) continue;
        auto url = entry.find("url");
        auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string())
            return fail(ErrorKind::corrupt,
                        "the update manifest's platform " + target + " lacks its url or signature");
        m.platforms[target] = Download{url->get<std::string>(), signature->get<std::string>()};
    }
    return m;
}

std::string platform_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

}  // namespace kelo::updater
