// Parsing and ordering release versions.
#include "app/updater/version.h"

#include <charconv>
#include <tuple>

namespace kelo::updater {
namespace {

// Reads release versions and orders them by the Semantic Versioning rules. parse takes off an
// optional leading v, then the build part, then the pre-release part, and requires three numbers
// from the rest; number and identifier_ok refuse leading zeros. The comparison depends on that
// strictness, because it compares numeric identifiers as text without converting them.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes and "01" does not. A number too large for 64 bits is refused by from_chars rather
    // than wrapped.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return !(all_digits(s) && s.size() > 1 && s[0] == '0');
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // The build part is cut off first because it may hold a dash: in "1.0.0+a-b" the dash must not
    // start a pre-release. It is checked but not stored, so it has no effect on the order.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        text = text.substr(0, plus);
        for (std::size_t at = 0;;) {
            auto dot = build.find('.', at);
            std::string_view id = build.substr(at, dot == std::string_view::npos ? build.npos : dot - at);
            if (id.empty()) return std::nullopt;
            for (char c : id)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                    return std::nullopt;
            if (dot == std::string_view::npos) break;
            at = dot + 1;
        }
    }
    Version v;
    std::string_view core = text;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        std::string_view pre = text.substr(dash + 1);
        for (std::size_t at = 0;;) {
            auto dot = pre.find('.', at);
            std::string_view id = pre.substr(at, dot == std::string_view::npos ? pre.npos : dot - at);
            // An empty identifier is refused, which also catches "1.0.0-" and a trailing or
            // doubled dot.
            if (!identifier_ok(id)) return std::nullopt;
            v.pre.emplace_back(id);
            if (dot == std::string_view::npos) break;
            at = dot + 1;
        }
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = number(core.substr(0, d1));
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // A version without a pre-release part is the greater one: 1.0.0-rc.1 comes before 1.0.0.
    if (pre.empty() || o.pre.empty())
        return o.pre.size() == pre.size() ? std::strong_ordering::equal
               : pre.empty()              ? std::strong_ordering::greater
                                          : std::strong_ordering::less;
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
        const bool a_num = all_digits(pre[i]), b_num = all_digits(o.pre[i]);
        if (a_num && b_num) {
            // Without leading zeros the longer number is the larger, and equal lengths compare
            // correctly as text. So 9 comes before 10, and identifiers of any length cannot
            // overflow.
            if (pre[i].size() != o.pre[i].size()) return pre[i].size() <=> o.pre[i].size();
            if (auto c = pre[i] <=> o.pre[i]; c != 0) return c;
        } else if (a_num != b_num) {
            return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pre[i] <=> o.pre[i]; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the longer list wins: rc.1 comes before rc.1.1.
    return pre.size() <=> o.pre.size();
}

}  // namespace kelo::updater
