// Telling which catalog model a local file is: a pinned digest decides for
// its model, a model without one takes a file of its size that the engine
// loads as its family, and every refusal says why and how to use the file
// all the same. Only what a decision needs is read.
#include <gtest/gtest.h>

#include "app/models/model_identity.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"

namespace kelo::models {
namespace {

using Why = Refusal::Why;
namespace fs = std::filesystem;

// Pins "tiny" below; the second Identify case hands it back in upper case behind a space, and it
// has to match all the same.
const std::string kDigestA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kDigestB = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
constexpr std::string_view kAnyway =
    " This build of kelo can import only model files it can identify. To use this file anyway, start kelo "
    "with KELO_MODEL_PATH set to its path.";

// Sets just the fields that tell the entries apart here. An empty sha256 makes the model unpinned,
// and the display name is what the expected refusals quote, such as "Model tiny" for the id
// "tiny".
catalog::CatalogEntry entry(const std::string& id, catalog::ModelFamily family, std::uint64_t size,
                            const std::string& sha256) {
    catalog::CatalogEntry e;
    e.id = id;
    e.display_name = "Model " + id;
    e.family = family;
    e.size_bytes = size;
    e.sha256 = sha256;
    return e;
}

// Pinned: "tiny" (1000); unpinned: "moon" and "canary" (2000), "shared" at
// 3000 next to the pinned "pinned-3000".
std::vector<catalog::CatalogEntry> test_catalog() {
    using F = catalog::ModelFamily;
    // The order counts. "moon" stands before "canary", so a refusal at 2000 bytes quotes "Model
    // moon" and lists the families as "moonshine or canary".
    return {entry("tiny", F::whisper, 1000, kDigestA), entry("moon", F::moonshine, 2000, ""),
            entry("canary", F::canary, 2000, ""), entry("pinned-3000", F::whisper, 3000, kDigestB),
            entry("shared", F::parakeet, 3000, "")};
}

TEST(Identify, EachAnswerReadsOnlyWhatItNeeds) {
    // The digest and architecture are what the two evidence callbacks will answer, and the two
    // counts are how often each may be asked. At 3000 bytes kDigestB matches "pinned-3000", which
    // ends the search after one digest and no load. With kDigestA that pin fails, so the file is
    // loaded once and "parakeet" picks "shared", while "sensevoice" is refused in the name of the
    // unpinned model.
    struct Case {
        std::string name;
        std::uint64_t size;
        Result<std::string> digest;
        Result<std::string> architecture;
        std::variant<std::string, Refusal> identity;
        int digests_read;
        int loads;
    } cases[] = {
        {"no model of that size", 1234, kDigestA, "whisper", Refusal{Why::size, 1234, "", "", ""}, 0, 0},
        {"pinned digest, any case", 1000,
         " " + std::string("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"), "whisper",
         std::string("tiny"), 1, 0},
        {"pinned size, other digest", 1000, kDigestB, "whisper",
         Refusal{Why::checksum, 1000, "Model tiny", "", ""}, 1, 0},
        {"unpinned, its family", 2000, kDigestA, "canary", std::string("canary"), 0, 1},
        {"unpinned, first family", 2000, kDigestA, "moonshine", std::string("moon"), 0, 1},
        {"unpinned, another family", 2000, kDigestA, "whisper",
         Refusal{Why::family, 2000, "Model moon", "moonshine or canary", "whisper"}, 0, 1},
        {"unpinned, not loadable", 2000, kDigestA, fail(ErrorKind::corrupt, "bad magic"),
         Refusal{Why::load, 2000, "Model moon", "", "bad magic"}, 0, 1},
        {"unpinned, nameless", 2000, kDigestA, "",
         Refusal{Why::load, 2000, "Model moon", "", "it names no model family"}, 0, 1},
        {"both, digest decides", 3000, kDigestB, "parakeet", std::string("pinned-3000"), 1, 0},
        {"both, then the family", 3000, kDigestA, "parakeet", std::string("shared"), 1, 1},
        {"both, neither", 3000, kDigestA, "sensevoice",
         Refusal{Why::family, 3000, "Model shared", "parakeet", "sensevoice"}, 1, 1},
    };
    const auto cat = test_catalog();
    for (const auto& c : cases) {
        // Fresh counters for each case, since the callbacks below hold them by reference.
        int digests_read = 0, loads = 0;
        const FileEvidence evidence{[&] {
                                        ++digests_read;
                                        return c.digest;
                                    },
                                    [&] {
                                        ++loads;
                                        return c.architecture;
                                    }};
        auto got = identify_local_file(cat, c.size, evidence);
        // A refusal is an answer too, so the outer result must succeed even in the refused cases;
        // it fails only when the evidence itself cannot be read, as the next test shows.
        ASSERT_TRUE(got) << c.name;
        // The variants are equal only if both hold the same alternative, so an id can never pass
        // for a refusal.
        EXPECT_EQ(*got, c.identity) << c.name;
        EXPECT_EQ(digests_read, c.digests_read) << c.name;
        EXPECT_EQ(loads, c.loads) << c.name;
    }
}

TEST(Identify, AnUnreadableDigestIsAnErrorNotARefusal) {
    // The size 1000 belongs to the pinned "tiny" alone, so the digest has to be asked for. The
    // engine callback would answer "whisper", the family of "tiny", yet the read error must come
    // through with its kind and message unchanged.
    const FileEvidence evidence{[] { return Result<std::string>(fail(ErrorKind::io, "EIO")); },
                                [] { return Result<std::string>("whisper"); }};
    const auto read = identify_local_file(test_catalog(), 1000, evidence);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::io);
    EXPECT_EQ(read.error().message(), "EIO");
}

TEST(Identify, RefusalsSayWhyAndHowToUseTheFileAnyway) {
    struct Case {
        // Trailing fields left out of the braces stay empty. The order is reason, size, model
        // name, wanted family, and last what was found: the family the file holds for Why::family,
        // the engine's message for Why::load.
        Refusal refusal;
        std::string text;
        std::string log;
    } cases[] = {
        {{Why::not_a_file},
         "That is not a model file but a folder or a special file.",
         "it is not a regular file"},
        {{Why::size, 60000},
         "That file is 60000 bytes, and no model in kelo's list has that size.",
         "no catalog model is 60000 bytes"},
        {{Why::checksum, 1000, "Whisper Tiny"},
         "That file has the size of Whisper Tiny, but its checksum differs, so it is not an exact copy.",
         "its checksum matches no catalog model"},
        {{Why::family, 1000, "Whisper Tiny", "whisper", "parakeet"},
         "That file has the size of Whisper Tiny, but it holds a parakeet model, not a whisper model.",
         "it holds a parakeet model, not whisper"},
        {{Why::load, 1000, "Whisper Tiny", "", "unsupported architecture"},
         "That file has the size of Whisper Tiny, but kelo's engine cannot load it: unsupported architecture.",
         "the engine cannot load it: unsupported architecture"},
    };
    for (const auto& c : cases) {
        // kAnyway begins with a space, so it joins straight onto the full stop of the reason. The
        // log line is compared without it, as that advice is meant for the user's text.
        EXPECT_EQ(refusal_text(c.refusal), c.text + std::string(kAnyway));
        EXPECT_EQ(refusal_log(c.refusal), c.log);
    }
}

TEST(Identify, TheEngineNamesTheFamilyOfARealFileAndRefusesAHeaderAlone) {
    transcribe_test::TempDir dir;
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, engine_test::WhisperFixtureConfig{});
    // A complete fixture file, so the engine gets through loading it and the name comes from the
    // engine rather than from a stub as in the tests above.
    const fs::path whisper = f.write(dir.file("tiny.gguf"));
    EXPECT_EQ(engine_architecture(whisper).value(), "whisper");

    // A header naming the family, with nothing a whisper model needs.
    const fs::path header = transcribe_test::write_arch_only_gguf(dir, "header.gguf", "whisper");
    auto refused = engine_architecture(header);
    // Stops here if the header alone was accepted, because the lines below read the error.
    ASSERT_FALSE(refused);
    // The message must name the path, so that a log shows which file was refused.
    EXPECT_NE(refused.error().message().find(header.string()), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().kind(), ErrorKind::corrupt);
}

}  // namespace
}  // namespace kelo::models
