/*
 * Checks the text clean-up functions by running literal strings through them and comparing the
 * whole result, spaces included. The single stages come first, then the prompt built for the
 * speech engine, and last the chain that feeds each enabled stage the output of the one before.
 * Most stage tests are tables walked by a loop that prints the failing input. The strings are
 * UTF-8, which matters for the prompt, whose limit counts bytes and not characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/profile.h"
#include "core/text/chains.h"

namespace kelo {
namespace {

using Words = std::vector<std::string>;

struct Case {
    std::string in;
    std::string out;
};

// A marker is cut out wherever it stands, but a caption phrase goes only when it is all that
// remains. "[Music] Please subscribe!!! " first loses its marker, and the rest then matches a
// phrase regardless of outer spaces and closing punctuation. "Thanks for watching, everyone" has a
// further word and stays. A line break inside the parentheses also keeps them from counting as a
// marker.
TEST(ArtifactsStage, MarkersAndCaptionPhrases) {
    const Case cases[] = {
        {"(music) Thank you for watching!", ""},
        {"Thanks for watching, everyone", "Thanks for watching, everyone"},
        {"[BLANK_AUDIO]", ""},
        {"♪ la la la ♪", ""},
        {"  Subtitles by the Amara.org community  ", ""},
        {"AMARA.ORG.", ""},
        {"[Music] Please subscribe!!! ", ""},
        {"Hello [inaudible] world", "Hello  world"},  // untrimmed: the stage only removes
        {"a [ b", "a [ b"},                           // no closing bracket
        {"keep (two\nlines) here", "keep (two\nlines) here"},
        {"outer (inner (x) y) z", "outer (inner  y) z"},  // innermost parentheses only
        {"Café (applause) crème", "Café  crème"},
        {"【字幕】 東京 ♪音楽♪ 🎉", "【字幕】 東京  🎉"},
        {"[Música] Gracias por ver", " Gracias por ver"},
    };
    for (const auto& c : cases) EXPECT_EQ(chains::remove_artifacts(c.in), c.out) << "input: " << c.in;
}

// Removing a filler also takes the commas, stops and spaces around it: "So, um, you know, it
// works" becomes "So it works". A space inside a filler matches a run of any white space, no-break
// spaces included. The ideographic comma is not tidied away, as the Japanese case shows.
TEST(FillerStage, RemovesFillersThenTidies) {
    struct FillerCase {
        Words words;
        std::string in;
        std::string out;
    };
    // Written out here and not read from the settings, so these cases do not shift when the
    // default list changes.
    const Words defaults = {"um", "uh", "uhm", "umm", "uhh", "er", "erm", "ehm", "hmm", "hm", "mmm"};
    const FillerCase cases[] = {
        {{"um", "you know"}, "So, um, you know, it works", "So it works"},
        {{"um"}, "Um.", ""},
        {defaults, "Uh, I think, umm... we should go.",
         "I think we should go."},  // the comma in front goes too
        {defaults, "Hmm, hm. UHM!", ""},
        {defaults, "The umbrella is here", "The umbrella is here"},  // word boundaries
        {{"you know"}, "you\u00A0\u00A0know, it is, YOU   KNOW.", "it is"},
        {{"euh", "ben"}, "Euh, ça marche, ben, très bien", "ça marche très bien"},
        {{"えーと"}, "えーと、東京へ行きます", "、東京へ行きます"},
        {{"ähm"}, "Also ÄHM, wir gehen", "Also wir gehen"},  // Unicode case folding
        {{"um"}, "ok um 🎉", "ok 🎉"},
        // The longest filler wins where both start.
        {{"um", "um well"}, "It is um well fine", "It is fine"},
        // Regex characters in a filler are literal.
        {{"a.b", "(x"}, "keep axb but drop a.b here", "keep axb but drop here"},
    };
    for (const auto& c : cases) EXPECT_EQ(chains::remove_fillers(c.in, c.words), c.out) << "input: " << c.in;
}

// Tidying depends on a removal: without one the text comes back byte for byte, odd spacing
// included. Blank words count as no filler at all, although the text is full of spaces they could
// match.
TEST(FillerStage, NoWordsOrNoMatchLeavesTextUntouched) {
    const std::string spaced = "  So ,  it   works  ";
    EXPECT_EQ(chains::remove_fillers(spaced, Words{" ", "", "\t"}), spaced);
    EXPECT_EQ(chains::remove_fillers(spaced, Words{}), spaced);
    EXPECT_EQ(chains::remove_fillers(spaced, Words{"um"}), spaced);
}

// A single word collapses from three in a row, so "the the" stays, while a phrase of two to five
// words collapses at its second occurrence. Words are compared without case or punctuation, and
// the first copy is kept as written: "Go, go, GO! now" gives "Go, now". Once something is dropped,
// the remaining words are joined by single spaces.
TEST(RedundancyStage, RepeatedWordsAndPhrases) {
    const Case cases[] = {
        {"the the plan", "the the plan"},
        {"the the the plan", "the plan"},
        {"I think, I think we should", "I think, we should"},
        {"go go go go", "go"},
        {"— — —", "— — —"},
        {"We need to we need to we need to ship", "We need to ship"},
        {"Go, go, GO! now", "Go, now"},
        {"a b c d e f a b c d e f end", "a b c d e f a b c d e f end"},  // six words: beyond the block bound
        {"1 2 3 4 5 1 2 3 4 5 end", "1 2 3 4 5 end"},                    // five words: within it
        {"très très très bien", "très bien"},
        {"東京 東京 東京 大阪", "東京 大阪"},
        {"Ça va ça va ça va", "Ça va"},
        {"yes  yes\tno", "yes  yes\tno"},  // nothing dropped: spacing kept
        {"no no no  but   spaced", "no but spaced"},
        // Passes repeat until nothing changes.
        {"la la la la la la la", "la"},
        {"ok ok ok ok ok ok ok ok", "ok"},
        {"🎉 🎉 🎉", "🎉 🎉 🎉"},  // no letters or digits
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chains::remove_repetitions(c.in), c.out) << "input: " << c.in;
}

TEST(FindReplaceStage, LiteralRulesInOrder) {
    using Rules = std::vector<TextStage::Rule>;
    struct FrCase {
        Rules rules;
        std::string in;
        std::string out;
    };
    // Each rule works on the result of the rule before it: "a" turns into "b" and then into "c". A
    // rule with an empty search text is skipped.
    const FrCase cases[] = {
        {{{"", "x"}}, "abc", "abc"},
        {{{"a", "b"}, {"b", "c"}}, "a", "c"},
        {{{"aa", "a"}}, "aaaa", "aa"},                   // non-overlapping, left to right
        {{{"Hello", "Hi"}}, "hello Hello", "hello Hi"},  // case-sensitive
        {{{".*", "!"}}, "a.*b", "a!b"},                  // not a pattern
        {{{"naïve", "naive"}, {"東京", "Tokyo"}}, "naïve 東京", "naive Tokyo"},
        {{{"🙂", ":)"}}, "ok🙂🙂", "ok:):)"},
    };
    for (const auto& c : cases) EXPECT_EQ(chains::find_replace(c.in, c.rules), c.out) << "input: " << c.in;
}

TEST(VocabularyStage, ForcesSpelling) {
    struct VocabCase {
        Words terms;
        std::string in;
        std::string out;
    };
    // Matching ignores case and needs word boundaries, so "postal" is left alone. A space in a
    // term accepts several in the text, but "GitHub" does not match "git hub". A short term listed
    // first does not block a longer one that begins with it.
    const VocabCase cases[] = {
        {{"GitHub", "github"}, "Github GITHUB github", "github github github"},  // later term wins
        {{"Git Hub"}, "git   hub", "Git Hub"},
        {{"GitHub"}, "git hub", "git hub"},
        {{"Post"}, "postal post", "postal Post"},
        {{"Kubernetes", "K8s"}, "deploy to kubernetes and k8s", "deploy to Kubernetes and K8s"},
        {{"Ångström"}, "the ÅNGSTRÖM unit and ångström", "the Ångström unit and Ångström"},
        {{"Zoë"}, "ask ZOË", "ask Zoë"},
        {{"東京"}, "行く 東京 。", "行く 東京 。"},
        {{"C++"}, "I write c++ daily", "I write c++ daily"},  // no word boundary after "+"
        {{"New York", "New York City"}, "new york city and new york", "New York City and New York"},
        {{" ", ""}, "  keep  ", "  keep  "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chains::apply_vocabulary(c.in, c.terms), c.out) << "input: " << c.in;
}

// The prompt counts as the first item and the terms follow, joined by ", ". Items are trimmed,
// blank ones dropped, and of those that differ only in case the first spelling is kept. With
// nothing left the answer is nullopt, not an empty string.
TEST(EnginePrompt, JoinsWithinTheByteLimit) {
    EXPECT_EQ(chains::build_engine_prompt("  Medical dictation  ", Words{"MRI", "mri", " "}),
              "Medical dictation, MRI");
    EXPECT_EQ(chains::build_engine_prompt(std::nullopt, Words{}), std::nullopt);
    EXPECT_EQ(chains::build_engine_prompt("   ", Words{"  "}), std::nullopt);
    EXPECT_EQ(chains::build_engine_prompt(std::nullopt, Words{"Zoë", "ZOË", "東京"}), "Zoë, 東京");
    // A term equal to the prompt is not repeated.
    EXPECT_EQ(chains::build_engine_prompt("Kelo", Words{"kelo", "Wordloom"}), "Kelo, Wordloom");
}

TEST(EnginePrompt, StopsAtTheFirstItemThatDoesNotFit) {
    const std::string fifty(50, 'a');
    // 50 + 2 + 50 + 2 + 50 = 154 bytes; a fourth item of any size cannot fit,
    // and a later short one is ignored too.
    const auto p = chains::build_engine_prompt(
        fifty, Words{std::string(50, 'b'), std::string(50, 'c'), std::string(10, 'd'), "e"});
    // The ten d's would bring the total to 154 + 2 + 10 = 166 bytes, past the limit of 160, so
    // joining ends there. The single "e" is not tried after that.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 154u);
    EXPECT_EQ(p->back(), 'c');
    // Exactly 160 bytes fits.
    const auto exact = chains::build_engine_prompt(std::string(156, 'x'), Words{"ab"});
    // 156 bytes, the two of the separator and the two of the term make 160, so the limit itself is
    // allowed.
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 160u);
}

// A first item that is too long is shortened, unlike later ones, which are left out whole. The cut
// never splits a character, so the result can end below the limit.
TEST(EnginePrompt, LongFirstItemIsCutOnACharacterBoundary) {
    // 53 three-byte characters are 159 bytes; the 54th would pass 160.
    std::string cjk;
    for (int i = 0; i < 60; ++i) cjk += "語";
    const auto p = chains::build_engine_prompt(cjk, Words{"later"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 159u);
    EXPECT_EQ(*p, cjk.substr(0, 159));
    // With emoji (four bytes), 40 fit exactly.
    std::string emoji;
    for (int i = 0; i < 41; ++i) emoji += "🎉";
    EXPECT_EQ(chains::build_engine_prompt(std::nullopt, Words{emoji})->size(), 160u);
}

TEST(TextChain, RunsEnabledStagesInOrder) {
    const std::vector<TextStage> chain = {
        TextStage::Artifacts{.enabled = true},
        TextStage::Filler{.enabled = true, .words = {"um", "euh"}},
        TextStage::Redundancy{.enabled = true},
        TextStage::FindReplace{.enabled = false, .rules = {{"Zoë", "NOPE"}}},  // disabled: skipped
        TextStage::FindReplace{.enabled = true, .rules = {{"kelo", "Kelo"}}},
        TextStage::Vocabulary{.enabled = true, .terms = {"Zoë", "東京"}},
        // A kind may occur twice and runs each time, on the previous output.
        TextStage::FindReplace{.enabled = true, .rules = {{"Kelo", "KELO"}}},
    };
    // The marker goes first, then both fillers with their commas, then two of the three "uses".
    // "kelo" becomes "Kelo", the vocabulary turns "zoë" into "Zoë", and the last stage finds the
    // "Kelo" written earlier and makes it "KELO". Moving that stage ahead of the first replacement
    // would leave "Kelo".
    EXPECT_EQ(chains::apply_text_chain("[Music] Um, zoë uses uses uses kelo in 東京, euh, 🎉", chain),
              "Zoë uses KELO in 東京 🎉");
    // A caption phrase alone empties the text, and later stages run on "".
    EXPECT_EQ(chains::apply_text_chain("(applause) Thanks for watching.", chain), "");
    // An empty chain changes nothing: trimming and tidying belong to the stages, not to the chain.
    EXPECT_EQ(chains::apply_text_chain("  untouched ,  text ", {}), "  untouched ,  text ");
}

// Terms are gathered from the enabled vocabulary stages in chain order and follow the prompt, with
// the same trimming and duplicate rules. Filler words never reach the engine.
TEST(TextChain, EnginePromptReadsEnabledVocabularyStagesOnly) {
    const std::vector<TextStage> chain = {
        TextStage::Vocabulary{.enabled = true, .terms = {"MRI", "mri", " "}},
        TextStage::Vocabulary{.enabled = false, .terms = {"Hidden"}},
        TextStage::Filler{.enabled = true, .words = {"um"}},
        TextStage::Vocabulary{.enabled = true, .terms = {"Zoë"}},
    };
    EXPECT_EQ(chains::engine_prompt("  Medical dictation  ", chain), "Medical dictation, MRI, Zoë");
    Profile profile;
    profile.prompt = "Radiology";
    profile.text_chain = chain;
    // This overload takes both the prompt and the chain from the profile.
    EXPECT_EQ(chains::engine_prompt(profile), "Radiology, MRI, Zoë");
    EXPECT_EQ(chains::engine_prompt(std::nullopt, {}), std::nullopt);
}

}  // namespace
}  // namespace kelo
