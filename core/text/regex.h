// A small PCRE2 wrapper for the text chain: UTF-8 patterns with Unicode
// semantics (\s, \b and case folding follow Unicode), `^`/`$` only at the ends
// of the whole text, leftmost-first alternation. A compiled Regex is immutable
// and may be shared by any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::text {

class Regex {
public:
    enum Flags : unsigned { kNone = 0, kCaseless = 1 };

    struct Match {
        std::string_view subject;
        // Byte offsets of the whole match (group 0) and of each capture group;
        // an unset group has begin == npos.
        std::size_t begin(int group = 0) const { return offsets[2 * group]; }
        std::size_t end(int group = 0) const { return offsets[2 * group + 1]; }
        std::string_view group(int group = 0) const;
        const std::size_t* offsets = nullptr;
        int groups = 0;
    };

    // Appends the replacement of one match to `out`.
    using Replacer = std::function<void(const Match&, std::string& out)>;

    // nullopt when PCRE2 refuses the pattern (syntax, size limits).
    static std::optional<Regex> compile(std::string_view pattern, unsigned flags = kNone);
    // For patterns fixed in the program: a failure is a broken invariant and
    // stops the process with `invariant` ("the whitespace pattern is valid").
    static Regex compile_constant(std::string_view pattern, const char* invariant, unsigned flags = kNone);

    bool is_match(std::string_view subject) const;
    // Every non-overlapping match, left to right, replaced.
    std::string replace_all(std::string_view subject, const Replacer& replace) const;
    // The leftmost match only.
    std::string replace_first(std::string_view subject, const Replacer& replace) const;

    // A replacer that writes `replacement` with "$1" standing for group 1.
    static Replacer with_group1(std::string replacement);
    static Replacer with_text(std::string replacement);

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::string replace(std::string_view subject, const Replacer& replace, bool all) const;

    std::shared_ptr<const Code> code_;
};

// `literal` written so that a pattern matches it character for character.
std::string escape_literal(std::string_view literal);

}  // namespace kelo::text
