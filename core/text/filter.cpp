/*
 * Repairs spacing and punctuation by running fixed regex replacements in sequence over the text.
 * clean_text changes only white space, while tidy_after_removal also drops commas left stranded by
 * removed words. Both share one set of patterns, built on the first call, where a refused pattern
 * stops the process.
 */
#include "core/text/filter.h"

#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace kelo::filter {
namespace {

using text::Regex;

// Compiled once per process, on first use, then shared read-only.
struct Patterns {
    Regex duplicate_comma =
        Regex::compile_constant(R"((?:\s*,\s*){2,})", "the duplicate-comma pattern is valid");
    Regex sentence_comma =
        Regex::compile_constant(R"(([.!?])\s*,\s*)", "the sentence-comma pattern is valid");
    Regex comma_sentence = Regex::compile_constant(R"(,\s*([.!?]))", "the comma-sentence pattern is valid");
    Regex leading_punctuation =
        Regex::compile_constant(R"(^[\s,.;:!?]+)", "the leading-punctuation pattern is valid");
    Regex trailing_comma = Regex::compile_constant(R"(\s*,\s*$)", "the trailing-comma pattern is valid");
    Regex orphaned_comma = Regex::compile_constant(R"(\s+,\s*)", "the orphaned-comma pattern is valid");
    Regex whitespace = Regex::compile_constant(R"(\s+)", "the whitespace pattern is valid");
    Regex spacing_punctuation =
        Regex::compile_constant(R"(\s+([,.;:!?]))", "the spacing-punctuation pattern is valid");
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

}  // namespace

std::string clean_text(std::string_view input) {
    const Patterns& p = patterns();
    std::string s = p.whitespace.replace_all(input, Regex::with_text(" "));
    s = p.spacing_punctuation.replace_all(s, Regex::with_group1("$1"));
    return std::string(text::trim(s));
}

std::string tidy_after_removal(std::string_view input) {
    const Patterns& p = patterns();
    // A run of commas disappears entirely instead of shrinking to one: "a, , b" becomes "a b".
    std::string s = p.duplicate_comma.replace_all(input, Regex::with_text(" "));
    // The space after $1 keeps the sentences apart: "Yes., no" becomes "Yes. no". At the end of
    // the text the final trim removes it.
    s = p.sentence_comma.replace_all(s, Regex::with_group1("$1 "));
    s = p.comma_sentence.replace_all(s, Regex::with_group1("$1"));
    s = p.leading_punctuation.replace_first(s, Regex::with_text(""));
    s = p.trailing_comma.replace_first(s, Regex::with_text(""));
    // Has to run before spacing_punctuation: "a , b" becomes "a b" here, whereas that pattern
    // would pull the comma back and give "a, b".
    s = p.orphaned_comma.replace_all(s, Regex::with_text(" "));
    s = p.whitespace.replace_all(s, Regex::with_text(" "));
    s = p.spacing_punctuation.replace_all(s, Regex::with_group1("$1"));
    return std::string(text::trim(s));
}

}  // namespace kelo::filter
