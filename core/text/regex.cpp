/*
 * Compiles and runs patterns through PCRE2's 8-bit library and rebuilds texts with their matches
 * replaced. Copies of a Regex share one compiled pattern, while each match or replace call
 * allocates its own match data. Subjects are made valid UTF-8 first, because matching runs with
 * PCRE2's own check turned off. Both public replace functions go through replace, which hands each
 * match to a Replacer that appends to the output.
 */
#include "core/text/regex.h"

// Has to stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "core/text/unicode.h"

namespace kelo::text {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// PCRE2 writes here during a match, so unlike the compiled pattern it cannot be shared between
// threads. Copying is off because two copies would free the same block.
struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* data;
};

}  // namespace

std::string_view Regex::Match::group(int g) const {
    // PCRE2's result counts up to the highest group that matched: groups beyond it fail the first
    // test, and unset ones below it the second.
    if (g >= groups || begin(g) == PCRE2_UNSET) return {};
    return subject.substr(begin(g), end(g) - begin(g));
}

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
    // DOLLAR_ENDONLY stops $ from also matching before a final newline.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
    if (flags & kCaseless) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error, &offset, nullptr);
    if (code == nullptr) return std::nullopt;
    auto owned = std::make_shared<Code>();
    owned->code = code;
    return Regex(std::move(owned));
}

Regex Regex::compile_constant(std::string_view pattern, const char* invariant, unsigned flags) {
    auto re = compile(pattern, flags);
    if (!re) {
        // File and line always name this spot, so only the invariant text tells which pattern
        // failed.
        std::fprintf(stderr, "%s:%d: broken invariant: %s\n", __FILE__, __LINE__, invariant);
        std::abort();
    }
    return *std::move(re);
}

bool Regex::is_match(std::string_view subject) const {
    std::string repaired;
    if (!is_valid_utf8(subject)) subject = repaired = to_valid_utf8(subject);
    MatchData md(code_->code);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                               PCRE2_NO_UTF_CHECK, md.data, nullptr);
    // A match error, such as an exceeded limit, also reads as no match.
    return rc >= 0;
}

std::string Regex::replace_all(std::string_view subject, const Replacer& replace) const {
    return this->replace(subject, replace, true);
}

std::string Regex::replace_first(std::string_view subject, const Replacer& replace) const {
    return this->replace(subject, replace, false);
}

std::string Regex::replace(std::string_view subject, const Replacer& replacer, bool all) const {
    // Validated once here so that each match can skip PCRE2's own check,
    // which would rescan the whole text for every match.
    std::string repaired;
    if (!is_valid_utf8(subject)) subject = repaired = to_valid_utf8(subject);
    MatchData md(code_->code);
    std::string out;
    std::size_t copied = 0;  // subject bytes already written to `out`
    std::size_t start = 0;
    // Equality is allowed so that an empty match at the very end is found.
    while (start <= subject.size()) {
        const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                   start, PCRE2_NO_UTF_CHECK, md.data, nullptr);
        // No match, or a failure such as a match limit: stop replacing.
        if (rc < 0) break;
        // The offsets live in md and the next match overwrites them, so a Replacer must not keep
        // the Match.
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        Match m{subject, ov, rc};
        out.append(subject.substr(copied, m.begin() - copied));
        replacer(m, out);
        copied = m.end();
        if (!all) break;
        if (m.end() == m.begin()) {
            // An empty match: step over one character so the search moves on.
            if (m.end() >= subject.size()) break;
            // Replacing x* with "-" in "ab" gives "-a-b-": each empty match writes a dash, then
            // one character is copied over. Without this step the same empty match would be found
            // forever.
            std::size_t next = m.end();
            next_code_point(subject, next);
            out.append(subject.substr(copied, next - copied));
            copied = start = next;
        } else {
            start = m.end();
        }
    }
    if (copied == 0 && out.empty()) return std::string(subject);
    out.append(subject.substr(copied));
    return out;
}

Regex::Replacer Regex::with_group1(std::string replacement) {
    return [replacement = std::move(replacement)](const Match& m, std::string& out) {
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            // Only $1 is special: "$10" writes group 1 and then 0, and any other $ is written as
            // it stands.
            if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] == '1') {
                out.append(m.group(1));
                ++i;
            } else {
                out.push_back(replacement[i]);
            }
        }
    };
}

Regex::Replacer Regex::with_text(std::string replacement) {
    return
        [replacement = std::move(replacement)](const Match&, std::string& out) { out.append(replacement); };
}

std::string escape_literal(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char ch : literal) {
        const auto c = static_cast<unsigned char>(ch);
        // Letters and digits stay bare because a backslash would give many of them a meaning, as
        // in \d or \b. Bytes from 0x80 up are parts of UTF-8 characters and must stay together.
        if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
            out.push_back(ch);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
            out.append(buf);
        } else {
            // In PCRE2 a backslash makes any other ASCII mark literal, so "C++" becomes C\+\+.
            out.push_back('\\');
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace kelo::text
