/*
 * Turns a raw transcript into finished text and builds the short engine prompt from the same
 * stages' vocabulary. apply_text_chain hands each enabled stage the output of the one before, so a
 * stage sees only what earlier ones left. The filler and vocabulary stages each build one
 * case-insensitive pattern from their list through literal_fragment and alternation, and leave the
 * text as it was if that pattern is refused. Repetition removal compares words by key but writes
 * back the words as they were spoken.
 */
#include "core/text/chains.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <variant>

#include "core/settings/profile.h"
#include "core/text/filter.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace kelo::chains {
namespace {

using text::Regex;

// Brackets and parentheses must close on the same line, while a ♪ pair may span lines. Only the
// innermost parentheses match, so "(a (b) c)" keeps its outer pair.
const Regex& artifact_marker() {
    static const Regex re = Regex::compile_constant(R"((?i)\[[^\]\n]*\]|\([^()\n]*\)|♪[^♪]*♪)",
                                                    "the artifact marker pattern is valid");
    return re;
}

// Whole texts that caption-trained models hallucinate over silence.
constexpr std::string_view kCaptionPhrases[] = {
    "amara.org",
    "subtitles by",
    "please subscribe",
    "like and subscribe",
    "thanks for watching",
    "thank you for watching",
    "transcription by castingwords",
    "thank you for watching this video",
    "subtitles by the amara.org community",
};

// Bytes from 0x80 up never count as punctuation, so stripping marks from the end cannot cut into a
// UTF-8 character.
bool is_ascii_punctuation(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && !((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'));
}

// "Thanks for watching!" becomes "thanks for watching", the form kCaptionPhrases is written in; a
// phrase added there with capitals or a final mark would never match.
std::string comparison_form(std::string_view s) {
    s = text::trim(s);
    while (!s.empty() && is_ascii_punctuation(s.back())) s.remove_suffix(1);
    // Trimmed a second time because dropping marks can expose white space, as in "thanks for
    // watching !".
    return text::to_lower_simple(text::trim(s));
}

// The parts of `entry` between white space, each escaped, joined so that any
// run of white space matches between them; empty when `entry` is blank.
std::string literal_fragment(std::string_view entry) {
    std::string fragment;
    for (const auto part : text::split_white_space(entry)) {
        // "you know" becomes you\s+know, which also matches across a line break. Escaping part by
        // part keeps this joiner as regex syntax.
        if (!fragment.empty()) fragment += R"(\s+)";
        fragment += text::escape_literal(part);
    }
    return fragment;
}

// Joins the fragments longest first by `length`, keeping list order for ties.
template <class Item, class Length>
std::string alternation(std::vector<Item> items, Length length) {
    // The regex takes the first alternative that matches, so "new" placed before "new york" would
    // win and leave "york" behind.
    std::stable_sort(items.begin(), items.end(),
                     [&](const Item& a, const Item& b) { return length(a) > length(b); });
    std::string alt;
    for (const auto& item : items) {
        if (!alt.empty()) alt += '|';
        alt += item.fragment;
    }
    return alt;
}

// Gives a configured term and the text it matched the same key whatever their case and white
// space, so apply_vocabulary can look up one by the other.
std::string join_lower_key(std::string_view s) {
    std::string key;
    for (const auto part : text::split_white_space(s)) {
        if (!key.empty()) key += ' ';
        key += part;
    }
    return text::to_lower_simple(key);
}

// The word's letters and digits from the first to the last, in lower case;
// empty when it has none.
std::string word_key(std::string_view word) {
    std::size_t first = std::string_view::npos, last_end = 0;
    for (std::size_t pos = 0; pos < word.size();) {
        // next_code_point moves pos past the character, so here is its first byte and pos then its
        // end. Marks inside the word stay: "(Don't)," gives "don't".
        const std::size_t here = pos;
        if (text::is_alphanumeric(text::next_code_point(word, pos))) {
            if (first == std::string_view::npos) first = here;
            last_end = pos;
        }
    }
    if (first == std::string_view::npos) return {};
    return text::to_lower_simple(word.substr(first, last_end - first));
}

// One pass of repetition removal; false when no word was dropped.
bool collapse_repetitions_once(std::string_view input, std::string& output) {
    const auto words = text::split_white_space(input);
    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (const auto w : words) keys.push_back(word_key(w));

    const auto same_block = [&](std::size_t a, std::size_t b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (keys[a + k] != keys[b + k]) return false;
        return true;
    };

    std::vector<std::string_view> kept;
    kept.reserve(words.size());
    bool dropped = false;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::size_t rem = words.size() - i;
        std::size_t block = 0;
        if (rem >= 2) {
            // A block needs an equal one after it, so n is at most half the remaining words; this
            // also keeps same_block inside keys.
            const std::size_t max_n = std::min<std::size_t>(rem / 2, 5);
            for (std::size_t n = 1; n <= max_n && block == 0; ++n) {
                bool keyed = true;
                // Words without letters or digits share the empty key and would compare equal, so
                // a block holding one is never collapsed.
                for (std::size_t k = 0; k < n; ++k) keyed = keyed && !keys[i + k].empty();
                if (!keyed || !same_block(i, i + n, n)) continue;
                // A single word must occur three times in a row ("the the" is often meant).
                if (n == 1 && !(i + 2 < words.size() && keys[i + 2] == keys[i])) continue;
                block = n;
            }
        }
        if (block == 0) {
            kept.push_back(words[i]);
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < block; ++k) kept.push_back(words[i + k]);
        std::size_t next = i + block;
        while (next + block <= words.size() && same_block(i, next, block)) next += block;
        dropped = true;
        i = next;
    }
    if (!dropped) return false;
    // After the caller's swap this still holds the previous pass's input.
    output.clear();
    for (const auto w : kept) {
        if (!output.empty()) output += ' ';
        output += w;
    }
    return true;
}

}  // namespace

std::string remove_artifacts(std::string_view input) {
    std::string s = artifact_marker().replace_all(input, Regex::with_text(""));
    const std::string form = comparison_form(s);
    for (const auto phrase : kCaptionPhrases)
        if (form == phrase) return {};
    return s;
}

std::string remove_fillers(std::string_view input, std::span<const std::string> words) {
    struct Item {
        std::string fragment;
    };
    std::vector<Item> items;
    for (const auto& w : words) {
        std::string fragment = literal_fragment(w);
        if (!fragment.empty()) items.push_back({std::move(fragment)});
    }
    if (items.empty()) return std::string(input);
    const std::string alt = alternation(std::move(items), [](const Item& it) { return it.fragment.size(); });
    // The comma in front and the marks behind go with the filler: "Well, um, yes" loses ", um,"
    // and becomes "Well yes".
    const auto re = Regex::compile(R"((?:,\s*)?\b(?:)" + alt + R"()\b[,.;:!?]*)", Regex::kCaseless);
    // Text without a filler returns before the tidy, which could otherwise change commas and
    // spacing that no removal had touched.
    if (!re || !re->is_match(input)) return std::string(input);
    std::string tidied = filter::tidy_after_removal(re->replace_all(input, Regex::with_text("")));
    if (!text::has_alphanumeric(tidied)) return {};
    return tidied;
}

// A collapse can bring new neighbours together, so passes repeat: "a b b b a b" becomes "a b a b",
// then "a b". Each pass that reports a change drops at least one word, so the loop ends.
std::string remove_repetitions(std::string_view input) {
    std::string current(input), next;
    while (collapse_repetitions_once(current, next)) current.swap(next);
    return current;
}

std::string find_replace(std::string_view input, std::span<const TextStage::Rule> rules) {
    std::string current(input);
    for (const auto& [find, replacement] : rules) {
        if (find.empty()) continue;
        std::string out;
        std::size_t from = 0;
        // The search goes on in the old text after the match, so a rule never sees its own
        // insertions: replacing a with aa turns "aa" into "aaaa" and stops. Later rules do see
        // them.
        for (std::size_t at; (at = current.find(find, from)) != std::string::npos; from = at + find.size()) {
            out.append(current, from, at - from);
            out += replacement;
        }
        // Since find is not empty, a match leaves from above zero; zero means this rule found
        // nothing.
        if (from == 0) continue;
        out.append(current, from);
        current.swap(out);
    }
    return current;
}

std::string apply_vocabulary(std::string_view input, std::span<const std::string> terms) {
    struct Item {
        std::string fragment;
        std::size_t term_bytes;
    };
    std::vector<Item> items;
    std::map<std::string, std::string> spelling;  // key -> configured term; the later term wins
    for (const auto& term : terms) {
        std::string fragment = literal_fragment(term);
        if (fragment.empty()) continue;
        spelling[join_lower_key(term)] = term;
        items.push_back({std::move(fragment), term.size()});
    }
    if (items.empty()) return std::string(input);
    const std::string alt = alternation(std::move(items), [](const Item& it) { return it.term_bytes; });
    const auto re = Regex::compile(R"(\b(?:)" + alt + R"()\b)", Regex::kCaseless);
    if (!re) return std::string(input);
    return re->replace_all(input, [&](const Regex::Match& m, std::string& out) {
        // A match whose key has no entry is written back unchanged.
        const auto found = spelling.find(join_lower_key(m.group()));
        out.append(found != spelling.end() ? std::string_view(found->second) : m.group());
    });
}

std::optional<std::string> build_engine_prompt(const std::optional<std::string>& prompt,
                                               std::span<const std::string> terms) {
    std::vector<std::string_view> items;
    // Lower-case copies of the accepted items, used only to spot duplicates. The prompt is among
    // them, so a term equal to the whole prompt is skipped.
    std::vector<std::string> lowered;
    if (prompt) {
        const auto p = text::trim(*prompt);
        if (!p.empty()) {
            items.push_back(p);
            lowered.push_back(text::to_lower_simple(p));
        }
    }
    for (const auto& term : terms) {
        const auto t = text::trim(term);
        if (t.empty()) continue;
        std::string low = text::to_lower_simple(t);
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
        items.push_back(t);
        lowered.push_back(std::move(low));
    }

    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t sep = i == 0 ? 0 : 2;
        // With 150 bytes joined, an item of 8 still fits (150 + 2 + 8 = 160) and one of 9 does
        // not. The first item that does not fit ends the list, even if a later one is shorter.
        if (joined.size() + sep + items[i].size() <= kMaxPromptBytes) {
            if (sep) joined += ", ";
            joined += items[i];
            continue;
        }
        // Only the first item is cut rather than left out. The byte at offset 160 exists because
        // the item is longer than that; if it lies inside a character, the cut moves back to that
        // character's start.
        if (i == 0) {
            // Cut at the last character boundary within the limit.
            std::size_t cut = kMaxPromptBytes;
            while (cut > 0 && (static_cast<unsigned char>(items[0][cut]) & 0xC0) == 0x80) --cut;
            joined.assign(items[0].substr(0, cut));
        }
        break;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::string apply_text_chain(std::string_view input, std::span<const TextStage> stages) {
    std::string text(input);
    for (const auto& stage : stages) {
        if (!stage.enabled()) continue;
        text = std::visit(
            [&](const auto& s) -> std::string {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, TextStage::Artifacts>) {
                    return remove_artifacts(text);
                } else if constexpr (std::is_same_v<S, TextStage::Filler>) {
                    return remove_fillers(text, s.words);
                } else if constexpr (std::is_same_v<S, TextStage::Redundancy>) {
                    return remove_repetitions(text);
                } else if constexpr (std::is_same_v<S, TextStage::FindReplace>) {
                    return find_replace(text, s.rules);
                } else {
                    // A new stage kind that reaches this branch fails to compile until it gets one
                    // of its own.
                    static_assert(std::is_same_v<S, TextStage::Vocabulary>);
                    return apply_vocabulary(text, s.terms);
                }
            },
            stage.kind);
    }
    return text;
}

std::optional<std::string> engine_prompt(const std::optional<std::string>& prompt,
                                         std::span<const TextStage> text_chain) {
    // Terms are gathered in chain order, which decides which of them still fit under the byte
    // limit.
    std::vector<std::string> terms;
    for (const auto& stage : text_chain) {
        const auto* vocabulary = std::get_if<TextStage::Vocabulary>(&stage.kind);
        if (vocabulary && vocabulary->enabled)
            terms.insert(terms.end(), vocabulary->terms.begin(), vocabulary->terms.end());
    }
    return build_engine_prompt(prompt, terms);
}

std::optional<std::string> engine_prompt(const Profile& profile) {
    return engine_prompt(profile.prompt, profile.text_chain);
}

}  // namespace kelo::chains
