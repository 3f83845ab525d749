// The model catalog: its fixed table, lookups, identifying a file by size and
// digest, and capabilities corrected by what a model reported.
#include "core/catalog/catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "core/catalog/model_choice.h"

namespace kelo::catalog {
namespace {

// The two digests belong to two entries of the same size, 1000 bytes, so only the digest can tell
// those entries apart.
const std::string kDigestA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kDigestB = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// Tests pick entries by position: 0 is pinned and claims 99 languages, 1 is pinned, has the same
// size and claims one language, and 2 has neither revision nor digest.
std::vector<CatalogEntry> fake_catalog() {
    const Publisher pub{"hub.test", "mirror.test", "kelo-models"};
    return {
        make_entry({"tiny",
                    "Tiny",
                    ModelFamily::whisper,
                    {true, true, true, false, true, true},
                    99,
                    1000,
                    "tiny.gguf",
                    "tiny-gguf",
                    "0123456789abcdef0123456789abcdef01234567",
                    kDigestA},
                   pub),
        make_entry({"same-size",
                    "Same Size",
                    ModelFamily::parakeet,
                    {},
                    1,
                    1000,
                    "s.gguf",
                    "s-gguf",
                    "0123456789abcdef0123456789abcdef01234567",
                    kDigestB},
                   pub),
        make_entry({"unpinned", "Unpinned", ModelFamily::moonshine, {}, 1, 2000, "u.gguf", "u-gguf", "", ""},
                   pub),
    };
}

// Fixes the facts other code may lean on: 14 entries with distinct ids, exactly one of them
// recommended, and a few entries at known positions.
TEST(Catalog, BuiltinTableShape) {
    const auto models = builtin_models();
    ASSERT_EQ(models.size(), 14u);
    std::set<std::string> ids;
    int recommended = 0;
    for (const auto& e : models) {
        EXPECT_TRUE(is_safe_model_id(e.id)) << e.id;
        ids.insert(e.id);
        // Adds 0 or 1 for each entry, so the sum is the number of recommended models.
        recommended += e.recommended;
        // The digests and revisions are not pinned in this build: such an entry
        // must offer nothing to download and refuse verification.
        if (!has_digest(e)) {
            // Holds for an entry only while it has no digest, so pinning some models does not
            // break this check.
            EXPECT_FALSE(require_digest(e).has_value());
        }
        // The addresses come as a pair, one for the hub and one for the mirror, or not at all. One
        // alone would mean the pair was built only halfway.
        EXPECT_TRUE(e.urls.empty() || e.urls.size() == 2u) << e.id;
    }
    // The set drops repeats, so 14 ids here means that no two entries share one.
    EXPECT_EQ(ids.size(), 14u);
    EXPECT_EQ(recommended, 1);
    // The position is checked as well as the mark, so reordering the table shows up here.
    EXPECT_TRUE(models[3].recommended);
    EXPECT_EQ(models[3].id, "whisper-large-v3-turbo-q5_k_m");
    EXPECT_EQ(models[0].size_bytes, 44211616u);
    EXPECT_EQ(models[12].family, ModelFamily::parakeet);
    EXPECT_TRUE(models[12].capabilities.streaming);
    for (std::size_t i = 0; i < models.size(); ++i)
        EXPECT_EQ(models[i].capabilities.accepts_language_hint, i != 13) << models[i].id;
}

TEST(Catalog, EntryWithoutDigestIsRefusedWithAReason) {
    const auto e = fake_catalog()[2];
    // Both checks stop the test on failure because the error is read right after them, and it
    // exists only when the entry is refused.
    ASSERT_FALSE(has_digest(e));
    ASSERT_FALSE(require_digest(e));
    EXPECT_EQ(require_digest(e).error().kind(), ErrorKind::unsupported);
    // The message uses the display name "Unpinned", not the id "unpinned", since it is meant for
    // the person using the program.
    EXPECT_EQ(require_digest(e).error().message(),
              "this build of kelo has no checksum for Unpinned, so it cannot verify the model's file");
    EXPECT_TRUE(e.urls.empty());
    EXPECT_TRUE(require_digest(fake_catalog()[0]).has_value());
}

// An address is built as host, owner, repository, "resolve", revision and file name. Naming the
// revision ties the download to one fixed state of the repository. The hub must come first and the
// mirror second.
TEST(Catalog, UrlsNameThePinnedFileHubFirst) {
    const auto e = fake_catalog()[0];
    ASSERT_EQ(e.urls.size(), 2u);
    EXPECT_EQ(
        e.urls[0],
        "https://hub.test/kelo-models/tiny-gguf/resolve/0123456789abcdef0123456789abcdef01234567/tiny.gguf");
    EXPECT_EQ(e.urls[1],
              "https://mirror.test/kelo-models/tiny-gguf/resolve/0123456789abcdef0123456789abcdef01234567/"
              "tiny.gguf");
    EXPECT_FALSE(e.recommended);
}

TEST(Catalog, FindIsExact) {
    // An id is matched character for character: neither capitals nor a leading space are forgiven,
    // and an empty id finds nothing.
    struct Case {
        std::string id;
        std::optional<std::string> found;
    } cases[] = {
        {"whisper-tiny-q5_k_m", "whisper-tiny-q5_k_m"},
        {"WHISPER-TINY-Q5_K_M", std::nullopt},
        {" whisper-tiny-q5_k_m", std::nullopt},
        {"qwen3-asr-0.6b", "qwen3-asr-0.6b"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = find(c.id);
        // Turns the lookup result into an optional id, so found and not found go through the same
        // comparison and a missing entry is never read.
        EXPECT_EQ(e ? std::optional(e->id) : std::nullopt, c.found) << c.id;
    }
    EXPECT_EQ(find("whisper-tiny-q5_k_m")->display_name, "Whisper Tiny");
}

TEST(Catalog, FamilyNames) {
    EXPECT_EQ(family_name(ModelFamily::whisper), "whisper");
    EXPECT_EQ(family_name(ModelFamily::sensevoice), "sensevoice");
    // The family name has an underscore, while the id of the model in this family is written
    // "qwen3-asr-0.6b". The two spellings are not interchangeable.
    EXPECT_EQ(family_name(ModelFamily::qwen3_asr), "qwen3_asr");
}

TEST(Catalog, IdentifyFileBySizeAndDigest) {
    const auto cat = fake_catalog();
    std::string upper = kDigestA;
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // A match needs both the size and the full digest. Case and surrounding white space in the
    // digest are ignored, as in the output of a checksum tool, but 63 or 65 digits never match. At
    // size 1000 the digest alone chooses between "tiny" and "same-size".
    struct Case {
        std::uint64_t size;
        std::string digest;
        std::optional<std::string> id;
    } cases[] = {
        {1000, upper + "\n", "tiny"},
        {1000, "  " + kDigestA + "\t", "tiny"},
        {1001, upper + "\n", std::nullopt},
        {1000, kDigestB, "same-size"},
        {1000, kDigestA.substr(1), std::nullopt},
        {1000, kDigestA + "0", std::nullopt},
        // An entry without a digest is never an exact copy of anything.
        {2000, "", std::nullopt},
        {2000, " \n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_choice::identify_file(cat, c.size, c.digest), c.id) << c.size << " " << c.digest;
    // The built-in table pins no digest here, so nothing can be identified.
    EXPECT_EQ(model_choice::identify_file(44211616, ""), std::nullopt);
}

TEST(Catalog, IdentifyFileBySizeAndFamilyOnlyWithoutADigest) {
    const auto cat = fake_catalog();
    // This weaker way of matching applies only to entries without a digest. The size and the exact
    // lowercase family name must both fit, so at size 1000 nothing is found even with the right
    // family: those entries are pinned.
    struct Case {
        std::uint64_t size;
        std::string architecture;
        std::optional<std::string> id;
    } cases[] = {
        {2000, "moonshine", "unpinned"},   {2000, "whisper", std::nullopt},  // another family
        {2000, "Moonshine", std::nullopt},                                   // names are exact
        {2000, "", std::nullopt},                                            // no family at all
        {2001, "moonshine", std::nullopt},                                   // another size
        {1000, "whisper", std::nullopt},  // a pinned digest decides, never the family
        {1000, "parakeet", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_choice::identify_by_family(cat, c.size, c.architecture), c.id)
            << c.size << " " << c.architecture;
    // A built-in model without a pin is identified this way: Whisper Tiny by
    // its size and the whisper family, entry 13 by the parakeet family its
    // name does not tell.
    const auto builtin = builtin_models();
    // Works out the expected result from the build itself: the id while the entry has no digest,
    // and nothing once it has one. The checks below therefore hold with or without pins.
    auto unless_pinned = [](const CatalogEntry& e) {
        return has_digest(e) ? std::nullopt : std::optional<std::string>(e.id);
    };
    EXPECT_EQ(model_choice::identify_by_family(builtin, 44211616, "whisper"), unless_pinned(builtin[0]));
    EXPECT_EQ(model_choice::identify_by_family(builtin, 751094240, "parakeet"), unless_pinned(builtin[12]));
    // The size is that of the first built-in entry, but the family is wrong, so the size alone is
    // not enough.
    EXPECT_EQ(model_choice::identify_by_family(builtin, 44211616, "moonshine"), std::nullopt);
}

TEST(Catalog, EffectiveCapabilitiesFromAProbe) {
    const CatalogEntry whisper = fake_catalog()[0];  // M H D . T Ts, 99 languages
    struct Case {
        std::string name;
        // Holds the reported languages followed by three flags. In these cases the flags end up as
        // the third, fourth and fifth capability, except that the detection flag is cleared when
        // only one language remains.
        std::optional<ProbedCapabilities> probed;
        // The first flag follows from the number of base languages: false for one, true for two.
        // The second and the last keep the catalog's value in each case, whatever the probe says.
        ModelCapabilities caps;
        // Reported languages replace the claimed count. They are cut to their base and put in
        // lower case, and repeats are dropped, so "en-US", "EN-gb" and "en" count as the single
        // language "en". An empty list says nothing, and the claim of 99 stays.
        LanguageCoverage coverage;
    } cases[] = {
        {"no probe", std::nullopt, {true, true, true, false, true, true}, {LanguageCoverage::Claimed{99}}},
        {"one base language",
         ProbedCapabilities{{"en-US", "EN-gb", "en"}, true, false, true},
         {false, true, false, false, true, true},
         {LanguageCoverage::Probed{{"en"}}}},
        {"two base languages",
         ProbedCapabilities{{"de", "en-US"}, true, true, false},
         {true, true, true, true, false, true},
         {LanguageCoverage::Probed{{"de", "en"}}}},
        {"two languages, no detection",
         ProbedCapabilities{{"de", "en-US"}, false, false, false},
         {true, true, false, false, false, true},
         {LanguageCoverage::Probed{{"de", "en"}}}},
        {"empty list keeps the claim",
         ProbedCapabilities{{}, false, true, false},
         {true, true, false, true, false, true},
         {LanguageCoverage::Claimed{99}}},
    };
    for (const auto& c : cases) {
        const auto got = effective_capabilities(whisper, c.probed);
        EXPECT_EQ(got.capabilities, c.caps) << c.name;
        EXPECT_EQ(got.coverage, c.coverage) << c.name;
    }
    // A model the catalog calls monolingual stays so with an empty list.
    const CatalogEntry mono = fake_catalog()[1];
    // The probe reports language detection but lists no languages, so the catalog's claim of one
    // language decides, and with a single language there is nothing to detect.
    const auto got = effective_capabilities(mono, ProbedCapabilities{{}, true, false, false});
    EXPECT_FALSE(got.capabilities.lang_detect);
}

// An id must be usable as one path component. "." and ".." are refused because they name
// directories, as is anything with a slash, while "..." is an ordinary name. The last case gives
// its length explicitly, since otherwise the string would end at the zero byte and become a plain
// "a".
TEST(Catalog, SafeModelIds) {
    const std::pair<std::string, bool> cases[] = {
        {"whisper-tiny-q5_k_m", true},
        {"nemotron-3.5-asr-streaming-0.6b", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../../x", false},
        {"a/b", false},
        {"/abs", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, safe] : cases) EXPECT_EQ(is_safe_model_id(id), safe) << id;
}

}  // namespace
}  // namespace kelo::catalog
