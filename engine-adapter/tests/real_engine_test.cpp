// The wrapper and the adapter against the real libtranscribe.so: the version
// check, the status texts, and the load failures of missing and invalid files.
#include <gtest/gtest.h>

#include <vector>

#include "engine-adapter/transcribe_engine.h"
#include "engine-adapter/wordloom.h"
#include "gguf_fixture.h"
#include "support/status_table.h"

namespace kelo {
namespace {

using transcribe_test::TempDir;
using wordloom::WrapperError;

TEST(RealEngine, VersionMatchesTheBindings) {
    EXPECT_EQ(wordloom::check_version(), std::nullopt);
}

TEST(RealEngine, StatusTextsAreTheOnesTheWrapperExpects) {
    for (const auto& c : wordloom::testing::run_status_cases()) {
        const WrapperError e = WrapperError::from_status(c.status, "run");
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
    const std::string missing = dir.file("missing.bin");
    const std::string junk = dir.write_bytes("junk.bin", std::string(64, 'x'));
    const std::string unknown = transcribe_test::write_arch_only_gguf(dir, "unknown.gguf", "no_such_family");
    const Case cases[] = {
        {missing, WrapperError::Kind::ModelNotFound,
         "model file not found: load " + missing + ": file not found (status 3)"},
        {junk, WrapperError::Kind::LoadFailed,
         "model load failed: load " + junk + ": gguf load error (status 4)"},
        {unknown, WrapperError::Kind::LoadFailed,
         "model load failed: load " + unknown + ": unsupported architecture (status 5)"},
    };
    for (const auto& c : cases) {
        auto m = wordloom::Model::load(c.path);
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().kind(), c.kind);
        EXPECT_EQ(m.error().display(), c.shown);
    }
}

TEST(RealEngine, EngineWithoutALoadableModelKeepsWorking) {
    TempDir dir;
    const std::vector<float> audio(16000, 0.0f);
    const std::string missing = dir.file("models/base/model.bin");
    auto absent = TranscribeEngine::create("base", missing, std::nullopt, std::nullopt);
    EXPECT_EQ(absent->transcribe(audio).error().display(),
              "transcription failed: model file not found at " + missing +
                  " (download a GGUF model in the model manager)");

    const std::string junk = dir.write_bytes("junk.bin", "GGUF but not really");
    auto broken = TranscribeEngine::create("base", junk, "en", std::nullopt);
    const std::string expected = "transcription failed: failed to load model at " + junk +
                                 ": model load failed: load " + junk + ": gguf load error (status 4)";
    EXPECT_EQ(broken->transcribe(audio).error().display(), expected);
    EXPECT_EQ(broken->transcribe_detailed(audio).error().display(), expected);
    EXPECT_EQ(broken->transcribe(audio, std::make_shared<std::atomic<bool>>(false)).value_or("(error)"), "");
    EXPECT_FALSE(TranscribeEngine::is_shutting_down());
}

}  // namespace
}  // namespace kelo
