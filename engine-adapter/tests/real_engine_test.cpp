// The wrapper and the adapter against the real libtranscribe.so: the version
// check, the status texts, and the load failures of missing and invalid files.
#include <gtest/gtest.h>

#include <vector>

#include "engine-adapter/transcribe_engine.h"
#include "engine-adapter/wordloom.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "support/status_table.h"

namespace kelo {
namespace {

using transcribe_test::TempDir;
using wordloom::WrapperError;

// check_version() reports a mismatch by returning a value, so the empty optional is the pass.
TEST(RealEngine, VersionMatchesTheBindings) {
    EXPECT_EQ(wordloom::check_version(), std::nullopt);
}

TEST(RealEngine, StatusTextsAreTheOnesTheWrapperExpects) {
    // Each row must match in kind and in shown text; the status is printed with a failed kind so
    // that the row can be found.
    for (const auto& c : wordloom::testing::run_status_cases()) {
        const WrapperError e = WrapperError::from_status(c.status);
        EXPECT_EQ(e.kind(), c.kind) << c.status;
        EXPECT_EQ(e.display(), c.shown);
    }
}

TEST(RealEngine, LoadFailuresThroughTheWrapper) {
    TempDir dir;
    struct Case {
        std::string path;
        WrapperError::Kind kind;
        std::string shown;
    };
    // Only a path is made here and no file is written, which is what leads to the not-found case.
    const std::string missing = dir.file("missing.bin");
    const std::string junk = dir.write_bytes("junk.bin", std::string(64, 'x'));
    // Gets past the parsing that stops the junk file and fails on its family name. Both map to
    // LoadFailed, so only the shown text tells them apart.
    const std::string unknown = transcribe_test::write_arch_only_gguf(dir, "unknown.gguf", "no_such_family");
    const Case cases[] = {
        {missing, WrapperError::Kind::ModelNotFound, "file not found (status 3)"},
        {junk, WrapperError::Kind::LoadFailed, "gguf load error (status 4)"},
        {unknown, WrapperError::Kind::LoadFailed, "unsupported architecture (status 5)"},
    };
    for (const auto& c : cases) {
        auto m = wordloom::Model::load(c.path);
        // Stops the test if a load succeeds, as the lines below read its error.
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().kind(), c.kind);
        EXPECT_EQ(m.error().display(), c.shown);
    }
}

TEST(RealEngine, EngineWithoutALoadableModelKeepsWorking) {
    TempDir dir;
    const std::vector<float> audio(16000, 0.0f);
    const std::string missing = dir.file("models/base/model.bin");
    // Creation hands back an engine even though the file is absent; the failure surfaces when
    // audio is transcribed.
    auto absent = TranscribeEngine::create("base", missing, std::nullopt, std::nullopt);
    EXPECT_EQ(absent->transcribe(audio).error().display(),
              "transcription failed: model file not found at " + missing +
                  " (put a GGUF model there or set KELO_MODEL_PATH)");

    // Starts with the four letters of the GGUF magic, but what follows is no valid header, so the
    // load fails while reading the file.
    const std::string junk = dir.write_bytes("junk.bin", "GGUF but not really");
    auto broken = TranscribeEngine::create("base", junk, "en", std::nullopt);
    const std::string expected =
        "transcription failed: failed to load model at " + junk + ": gguf load error (status 4)";
    EXPECT_EQ(broken->transcribe(audio).error().display(), expected);
    EXPECT_EQ(broken->transcribe_detailed(audio).error().display(), expected);
    // With a cancel flag passed, even one that stays false, the same broken engine is expected to
    // give an empty text, not an error. The "(error)" fallback keeps the two apart.
    EXPECT_EQ(broken->transcribe(audio, std::make_shared<std::atomic<bool>>(false)).value_or("(error)"), "");
    // Failed loads must not leave the process-wide shutdown state set.
    EXPECT_FALSE(TranscribeEngine::is_shutting_down());
}

TEST(RealEngine, WhisperModelTakesThePromptExtension) {
    TempDir dir;
    transcribe_test::GgufFixture fixture;
    engine_test::fill_whisper_fixture(fixture, {});
    const std::string path = fixture.write(dir.file("whisper.gguf"));
    const std::vector<float> audio(8000, 0.0f);

    auto model = wordloom::Model::load(path);
    ASSERT_TRUE(model) << model.error().display();
    EXPECT_EQ(model->arch(), "whisper");
    auto session = wordloom::Session::create(*model);
    ASSERT_TRUE(session) << session.error().display();
    // The whisper family refuses another family's extension before it runs.
    wordloom::RunOptions foreign;
    // Preset 1 is carried in a sortformer record, so the refusal comes from the record's family,
    // not from the audio.
    foreign.extension = wordloom::SortformerOptions{.preset = 1};
    auto refused = session->run(audio, foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid argument (status 1)");

    // The adapter hands a whisper model its prompt in the whisper record, which
    // the family accepts: whatever the run gives, it is not a refused record.
    auto engine = TranscribeEngine::create("tiny", path, "en", "Kelo, Zoë, 東京");
    // Checked first, because a model that failed to load would also give an error without these
    // statuses and the checks below would pass for the wrong reason.
    ASSERT_TRUE(engine->model());
    auto outcome = engine->transcribe_detailed(audio);
    // Success passes, and so does an error with another status; only the two statuses below fail
    // the test.
    if (!outcome) {
        EXPECT_EQ(outcome.error().display().find("(status 1)"), std::string::npos)
            << outcome.error().display();
        EXPECT_EQ(outcome.error().display().find("(status 14)"), std::string::npos)
            << outcome.error().display();
    }
}

}  // namespace
}  // namespace kelo
