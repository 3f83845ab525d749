// Installed-model test, the download registry and the progress events.
#include <gtest/gtest.h>

#include "app/models/downloads.h"
#include "app/models/model_files.h"
#include "support/model_host_fixture.h"

namespace kelo::models {
namespace {

using kelo::testing::ModelHostFixture;

// Walks one model from no folder over a partial and an empty file to a filled one, then tries
// links and a folder under the same name.
TEST(ModelInstalled, OnlyANonEmptyRegularFileCounts) {
    ModelHostFixture fx;
    EXPECT_FALSE(is_model_installed(fx.host, "alpha"));  // no folder
    fx.write("alpha", "model.bin.part", "partial");
    EXPECT_FALSE(is_model_installed(fx.host, "alpha"));
    fx.write("alpha", "model.bin", "");
    EXPECT_FALSE(is_model_installed(fx.host, "alpha"));
    fx.write("alpha", "model.bin", "GGUF");
    EXPECT_TRUE(is_model_installed(fx.host, "alpha"));

    // A link to a non-empty file counts; a dangling link or a folder does not.
    const auto target = fx.write("elsewhere", "file.gguf", "GGUF");
    std::filesystem::create_directories(fx.folder("beta"));
    std::filesystem::create_symlink(target, fx.folder("beta") / "model.bin");
    EXPECT_TRUE(is_model_installed(fx.host, "beta"));
    // Removing the target leaves the link in place but dangling, so the check must follow the link
    // and not just find a name.
    std::filesystem::remove(target);
    EXPECT_FALSE(is_model_installed(fx.host, "beta"));
    std::filesystem::create_directories(fx.folder("gamma") / "model.bin");
    EXPECT_FALSE(is_model_installed(fx.host, "gamma"));
}

// begin() hands out a shared cancel flag, or nothing if the id is taken; cancel() sets the flag
// and keeps the entry, and remove() frees the id.
TEST(Downloads, OneWorkerPerIdAndItsFlag) {
    Downloads d;
    auto first = d.begin("alpha");
    ASSERT_TRUE(first);
    EXPECT_FALSE((*first)->load());
    EXPECT_TRUE(d.contains("alpha"));
    EXPECT_FALSE(d.begin("alpha"));  // second begin: refused, first flag untouched
    EXPECT_FALSE((*first)->load());

    EXPECT_TRUE(d.cancel("alpha"));
    // The handle shares its flag with the registry, which is how a running worker learns that it
    // was cancelled.
    EXPECT_TRUE((*first)->load());
    EXPECT_FALSE(d.cancel("beta"));

    d.remove("beta");  // not registered: nothing happens
    EXPECT_TRUE(d.contains("alpha"));
    d.remove("alpha");
    EXPECT_FALSE(d.contains("alpha"));
    EXPECT_TRUE((*first)->load());  // the worker's handle outlives the entry
    // A new begin() after remove() has to bring a fresh flag; with the old one, still set, a retry
    // would start out cancelled.
    auto again = d.begin("alpha");
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->load());
}

// The payload is compared as text, so key order counts. The error key appears only when there is
// an error, with its quotes escaped, and the largest 64-bit total, 18446744073709551615, must come
// out as a plain integer and not as a rounded floating-point number.
TEST(ModelProgress, JsonByPhase) {
    struct Case {
        ModelProgress progress;
        std::string json;
    } cases[] = {
        {{"alpha", ModelProgressPhase::downloading, 1048576, 2000000, std::nullopt},
         R"({"id":"alpha","phase":"downloading","downloaded":1048576,"total":2000000})"},
        {{"alpha", ModelProgressPhase::verifying, 5, 5, std::nullopt},
         R"({"id":"alpha","phase":"verifying","downloaded":5,"total":5})"},
        {{"alpha", ModelProgressPhase::importing, 0, 5, std::nullopt},
         R"({"id":"alpha","phase":"importing","downloaded":0,"total":5})"},
        {{"alpha", ModelProgressPhase::installed, 5, 5, std::nullopt},
         R"({"id":"alpha","phase":"installed","downloaded":5,"total":5})"},
        {{"alpha", ModelProgressPhase::error, 0, 5, "the \"copy\" failed"},
         R"({"id":"alpha","phase":"error","downloaded":0,"total":5,"error":"the \"copy\" failed"})"},
        {{"alpha", ModelProgressPhase::cancelled, 3, 18446744073709551615ull, std::nullopt},
         R"({"id":"alpha","phase":"cancelled","downloaded":3,"total":18446744073709551615})"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_json(c.progress), c.json);
}

TEST(ModelProgress, EventsGoToEveryWindowAndAMissingSinkIsFine) {
    ModelHostFixture fx;
    emit_progress(fx.host, {"alpha", ModelProgressPhase::installed, 5, 5, std::nullopt});
    emit_model_changed(fx.host);
    // The change notice carries no data, so its payload is the JSON text null.
    EXPECT_EQ(fx.events->events(),
              (std::vector<kelo::testing::SentEvent>{
                  {"model-progress", R"({"id":"alpha","phase":"installed","downloaded":5,"total":5})"},
                  {"model-changed", "null"}}));
    // With the sink gone there is nothing left to compare: the test passes if the call returns.
    fx.host.events.reset();
    emit_model_changed(fx.host);
}

}  // namespace
}  // namespace kelo::models
