// Model folders, the capability sidecar and loading the active model, over a
// temporary data folder with tiny whisper model files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/models/active_model.h"
#include "app/models/model_files.h"
#include "support/log_capture.h"
#include "support/model_host_fixture.h"

namespace kelo::models {
namespace {

using catalog::LanguageCoverage;
using catalog::ProbedCapabilities;
using kelo::testing::ModelHostFixture;

// The exact bytes of the sidecar for a model with two languages: two-space indentation, keys in
// this order and no newline at the end. Tests both write it as input and compare it with what a
// probe stores.
const std::string kEnDeSidecar =
    "{\n"
    "  \"languages\": [\n"
    "    \"en\",\n"
    "    \"de\"\n"
    "  ],\n"
    "  \"lang_detect\": true,\n"
    "  \"streaming\": false,\n"
    "  \"translate\": true\n"
    "}";

// What default capabilities look like: an empty list stays on one line.
const std::string kNoLanguageSidecar =
    "{\n"
    "  \"languages\": [],\n"
    "  \"lang_detect\": false,\n"
    "  \"streaming\": false,\n"
    "  \"translate\": false\n"
    "}";

// Sets KELO_MODEL_PATH for one scope.
class ModelPathOverride {
public:
    // The last argument makes setenv replace a value that is already set.
    explicit ModelPathOverride(const std::string& path) { setenv("KELO_MODEL_PATH", path.c_str(), 1); }
    // Removes the variable instead of restoring an earlier value, so two of these must not be
    // nested; the tests end one scope before they open the next.
    ~ModelPathOverride() { unsetenv("KELO_MODEL_PATH"); }
};

// Feeds 1600 samples of silence to the transcriber only to get at its error: an engine without a
// model answers with the reason it has none.
std::string reason_of(const LoadedModel& loaded) {
    auto r = loaded.transcriber->transcribe(std::vector<float>(1600, 0.0f));
    return r ? std::string("(no error)") : r.error().display();
}

// Sorted, because directory_iterator gives the entries in no defined order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ModelFiles, ModelDirRefusesIdsThatAreNoFolderName) {
    ModelHostFixture fx;
    EXPECT_EQ(model_dir(fx.host, "alpha").value(), fx.folder("alpha"));
    // The last id is built with its length, 3, to keep the embedded NUL. As a plain C string it
    // would end after "a", which is a valid folder name.
    for (const std::string& id :
         std::vector<std::string>{"../../x", "..", ".", "", "a/b", "/etc", std::string("a\0b", 3)}) {
        auto dir = model_dir(fx.host, id);
        ASSERT_FALSE(dir) << id;
        EXPECT_EQ(dir.error().message(), "unknown model '" + id + "'");
        EXPECT_EQ(dir.error().kind(), ErrorKind::not_found);
        // A refused id counts as not installed, so callers of this check have no error to handle.
        EXPECT_FALSE(is_model_installed(fx.host, id));
    }
    // A data folder that cannot be resolved is a different failure: the cause is passed on behind
    // a prefix, and the id is not blamed.
    fx.host.data_dir = []() -> Result<std::filesystem::path> {
        return fail(ErrorKind::not_found, "unknown path");
    };
    EXPECT_EQ(model_dir(fx.host, "alpha").error().message(), "resolve app data dir: unknown path");
}

TEST(ModelFiles, SidecarLayout) {
    // The values stand in the order languages, lang_detect, streaming, translate, the same as the
    // keys in the file.
    EXPECT_EQ(capabilities_json({{"en", "de"}, true, false, true}), kEnDeSidecar);
    EXPECT_EQ(capabilities_json({}), kNoLanguageSidecar);
    EXPECT_EQ(capabilities_json({{"fr"}, false, true, false}),
              "{\n  \"languages\": [\n    \"fr\"\n  ],\n  \"lang_detect\": false,\n  \"streaming\": true,\n"
              "  \"translate\": false\n}");
}

TEST(ModelFiles, SidecarReaderForms) {
    // An object may have its keys in any order and carry unknown ones, and an array of the four
    // values in order is read too. Anything missing or of another type rejects the whole text: 1
    // is not taken for true, nor a lone string for a list. The text cut at 40 characters ends
    // before the list's closing bracket.
    struct Case {
        std::string text;
        std::optional<ProbedCapabilities> read;
    } cases[] = {
        {kEnDeSidecar, ProbedCapabilities{{"en", "de"}, true, false, true}},
        {R"({"translate":false,"extra":1,"languages":["x"],"streaming":true,"lang_detect":false})",
         ProbedCapabilities{{"x"}, false, true, false}},
        {R"([["en"], true, true, false])", ProbedCapabilities{{"en"}, true, true, false}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"languages":["en"],"lang_detect":true,"streaming":false})", std::nullopt},
        {kEnDeSidecar.substr(0, 40), std::nullopt},
        {"not json", std::nullopt},
        {R"({"languages":"en","lang_detect":true,"streaming":false,"translate":true})", std::nullopt},
        {R"({"languages":[1],"lang_detect":true,"streaming":false,"translate":true})", std::nullopt},
        {R"({"languages":[],"lang_detect":1,"streaming":false,"translate":true})", std::nullopt},
        {R"([["en"], true, true])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_capabilities(c.text);
        // Reduced to an optional, since this test does not care which error a rejected text gives.
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.read) << c.text;
    }
}

TEST(ModelFiles, DamagedSidecarReadsAsAbsentWithOneWarning) {
    ModelHostFixture fx;
    EXPECT_EQ(read_capabilities(fx.host, "alpha"), std::nullopt);  // no folder: silent
    // An empty file, valid JSON without the fields, a cut-off object and plain text: the caller
    // sees each as no sidecar, and the warning tells them apart from a file that is really absent.
    for (const std::string text : {"", "{}", "{\"languages\": [", "garbage"}) {
        fx.write("alpha", "capabilities.json", text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_capabilities(fx.host, "alpha"), std::nullopt) << text;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("model 'alpha' has an unreadable capability sidecar ("), std::string::npos) << err;
        EXPECT_NE(err.find("); re-probing"), std::string::npos) << err;
    }
    // A good file in the same place is read again, so the damage is not remembered.
    fx.write("alpha", "capabilities.json", kEnDeSidecar);
    EXPECT_EQ(read_capabilities(fx.host, "alpha"), (ProbedCapabilities{{"en", "de"}, true, false, true}));
}

TEST(ModelFiles, ProbeWritesTheSidecarByteForByte) {
    ModelHostFixture fx;
    fx.install_whisper("alpha", true);
    fx.install_whisper("beta", false);
    fx.write("alpha", "capabilities.json", "{}");  // damaged: replaced whole

    // The probe returns what it found in the model file and stores the same thing, so this value,
    // the bytes below and the later read must agree.
    EXPECT_EQ(probe_capabilities(fx.host, "alpha"), (ProbedCapabilities{{"en", "de"}, true, false, true}));
    EXPECT_EQ(fx.read("alpha", "capabilities.json"), kEnDeSidecar);
    EXPECT_EQ(probe_capabilities(fx.host, "beta"), ProbedCapabilities{});
    EXPECT_EQ(fx.read("beta", "capabilities.json"), kNoLanguageSidecar);
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(files_in(fx.folder("alpha")), (std::vector<std::string>{"capabilities.json", "model.bin"}));
    EXPECT_EQ(read_capabilities(fx.host, "alpha"), (ProbedCapabilities{{"en", "de"}, true, false, true}));
}

// The model file is there but cannot be loaded. The probe gives nothing and has to leave the
// sidecar alone, so it may replace the file only once it has a result.
TEST(ModelFiles, FailedProbeKeepsTheOldSidecar) {
    ModelHostFixture fx;
    fx.write("alpha", "model.bin", "not a model");
    fx.write("alpha", "capabilities.json", kNoLanguageSidecar);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(probe_capabilities(fx.host, "alpha"), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not read what model 'alpha' supports: failed to load model at "),
              std::string::npos)
        << err;
    EXPECT_EQ(fx.read("alpha", "capabilities.json"), kNoLanguageSidecar);
    // An id that is no folder name fails the same way, without a value, instead of reaching
    // outside the models folder.
    EXPECT_EQ(probe_capabilities(fx.host, "../alpha"), std::nullopt);
}

TEST(ActiveModel, EffectiveLanguage) {
    const catalog::ModelCapabilities hinted{true, true, true, false, true, true};
    const catalog::ModelCapabilities no_hint{true, false, true, false, false, false};
    const catalog::ModelCapabilities mono{false, true, false, false, false, true};
    // Probed coverage lists its languages, so a setting can be checked against it; claimed
    // coverage is just a number, so there is no list to check.
    const LanguageCoverage probed{LanguageCoverage::Probed{{"de", "en"}}};
    const LanguageCoverage claimed{LanguageCoverage::Claimed{99}};
    // A listed language matches in any case but is passed on as the user spelled it: "DE" finds
    // "de" and stays "DE". "de-CH" is not shortened to "de", so it is dropped, as is the unlisted
    // "fr". With claimed coverage "fr" goes through, unless the model's capabilities rule out a
    // hint, as in the last two rows.
    struct Case {
        catalog::ModelCapabilities caps;
        LanguageCoverage coverage;
        std::optional<std::string> setting;
        std::optional<std::string> passed;
    } cases[] = {
        {hinted, probed, "DE", "DE"},         {hinted, probed, "de-CH", std::nullopt},
        {hinted, probed, "fr", std::nullopt}, {hinted, probed, std::nullopt, std::nullopt},
        {hinted, claimed, "fr", "fr"},        {no_hint, claimed, "fr", std::nullopt},
        {mono, claimed, "en", std::nullopt},
    };
    for (const auto& c : cases) {
        // An unset choice stands for automatic detection, and no value is passed to the engine.
        EXPECT_EQ(effective_language({c.caps, c.coverage}, LanguageChoice{c.setting}), c.passed)
            << c.setting.value_or("auto");
    }
}

TEST(ActiveModel, LoadsTheInstalledModelWithTheProbedLanguage) {
    ModelHostFixture fx;
    fx.install_whisper("alpha");
    // Writes the sidecar first, because load_active_model takes the probed languages from it; they
    // decide what happens to the hint below.
    ASSERT_TRUE(probe_capabilities(fx.host, "alpha"));
    auto loaded = load_active_model(fx.host, "alpha", LanguageChoice{"DE"}, "Kelo dictation");
    // Prints the engine's own reason on failure, since loading returns an engine even when there
    // is no model in it.
    ASSERT_TRUE(loaded.engine->model()) << reason_of(loaded);
    EXPECT_EQ(loaded.transcriber->model_id(), "alpha");
    EXPECT_EQ(loaded.engine->language(), "DE");
    EXPECT_EQ(loaded.engine->prompt(), "Kelo dictation");
    // Both are compared as the same base type: the live transcriber must be the engine object
    // itself, not a second one with its own model.
    EXPECT_EQ(static_cast<recorder::LiveTranscriber*>(loaded.engine.get()), loaded.live.get());

    // A probed coverage without the language: the engine detects it.
    auto swiss = load_active_model(fx.host, "alpha", LanguageChoice{"de-CH"}, std::nullopt);
    EXPECT_EQ(swiss.engine->language(), std::nullopt);
    // A model the catalog does not know gets the hint as it is.
    std::filesystem::copy(fx.folder("alpha"), fx.folder("custom"));
    auto custom = load_active_model(fx.host, "custom", LanguageChoice{"de-CH"}, std::nullopt);
    ASSERT_TRUE(custom.engine->model());
    EXPECT_EQ(custom.engine->language(), "de-CH");
}

TEST(ActiveModel, ModelPathOverrideServesEveryId) {
    ModelHostFixture fx;
    const auto file = fx.install_whisper("elsewhere");
    {
        // None of the three ids has a folder here, so a loaded model can only come from the
        // variable. The engine still carries the id that was asked for, not the file's.
        ModelPathOverride over(file.string());
        for (const std::string id : {"alpha", "beta", "not-in-catalog"}) {
            auto loaded = load_active_model(fx.host, id, {}, std::nullopt);
            EXPECT_TRUE(loaded.engine->model()) << id << ": " << reason_of(loaded);
            EXPECT_EQ(loaded.transcriber->model_id(), id);
        }
    }
    const std::string missing = (fx.data() / "missing.bin").string();
    // Opened after the inner scope has ended, whose destructor would otherwise have unset this
    // value.
    ModelPathOverride over(missing);
    ::testing::internal::CaptureStderr();
    auto loaded = load_active_model(fx.host, "alpha", {}, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The same missing file is told twice: here as the error a transcription returns, and below as
    // the warning written at load time, which names the model and says that recording goes on.
    EXPECT_EQ(reason_of(loaded), "transcription failed: model file not found at " + missing +
                                     " (put a GGUF model there or set KELO_MODEL_PATH)");
    EXPECT_NE(err.find("transcription unavailable for 'alpha': no usable model at " + missing +
                       " (KELO_MODEL_PATH). Point KELO_MODEL_PATH at a GGUF model file, or unset it to use "
                       "kelo's models folder. Recording still works."),
              std::string::npos)
        << err;
}

// A first run has no model yet: that is said, and said calmly; a file that is
// there but does not load is a fault, and the engine's own words about it are
// in kelo's log, not on standard error.
TEST(ActiveModel, AMissingModelIsNoFaultAndAFileThatDoesNotLoadIsLoggedAsOne) {
    ModelHostFixture fx;
    const std::string expected = (fx.folder("alpha") / "model.bin").string();
    {
        // Limited to this block, so the lines of the broken load further down do not mix with the
        // check that nothing here is a warning or an error.
        testing::LogCapture logs;
        auto loaded = load_active_model(fx.host, "alpha", {}, std::nullopt);
        EXPECT_FALSE(loaded.engine->model());
        EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::models] no model yet for 'alpha' at " + expected +
                                  ". Put the model's GGUF file there, in kelo's models folder, or set "
                                  "KELO_MODEL_PATH=/path/to/model.gguf, then start kelo again. Recording "
                                  "still works."));
        for (const auto& line : logs.lines()) {
            EXPECT_FALSE(line.starts_with("ERROR")) << line;
            EXPECT_FALSE(line.starts_with("WARN")) << line;
        }
    }
    fx.write("alpha", "model.bin", "GG");  // too short to hold a file magic
    testing::LogCapture logs;
    ::testing::internal::CaptureStderr();
    auto broken = load_active_model(fx.host, "alpha", {}, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(broken.engine->model());
    // The engine library's own message has to arrive in the log with its level and the path of the
    // file.
    EXPECT_TRUE(logs.contains("ERROR transcribe] transcribe_model_load_file: short read on file magic for " +
                              expected))
        << ::testing::PrintToString(logs.lines());
    // Standard error was captured during the load alone, so the library's text must not have been
    // printed there as well.
    EXPECT_EQ(err.find("short read"), std::string::npos) << err;
    bool warned = false;
    // Compared by its beginning, because the rest of the line holds a path and advice.
    for (const auto& line : logs.lines())
        warned =
            warned || line.starts_with("WARN  kelo_app_lib::models] transcription unavailable for 'alpha'");
    EXPECT_TRUE(warned);
}

TEST(ActiveModel, UnresolvableFolderGivesAnEngineWithTheReason) {
    ModelHostFixture fx;
    // Loading gives no error of its own: the result is an engine without a model that answers each
    // transcription with the reason, so callers need no null check.
    auto bad_id = load_active_model(fx.host, "../../x", {}, std::nullopt);
    EXPECT_EQ(reason_of(bad_id),
              "transcription failed: could not resolve model path: unknown model '../../x'");
    fx.host.data_dir = []() -> Result<std::filesystem::path> {
        return fail(ErrorKind::not_found, "unknown path");
    };
    auto loaded = load_active_model(fx.host, "alpha", {}, std::nullopt);
    EXPECT_EQ(reason_of(loaded),
              "transcription failed: could not resolve model path: resolve app data dir: unknown path");
    // Even without a resolved path the engine keeps the requested id.
    EXPECT_EQ(loaded.transcriber->model_id(), "alpha");
}

TEST(ActiveModel, InstallTranscriberReplacesTheLiveSlot) {
    ModelHostFixture fx;
    // An engine without a model is enough, because only the handing over of the pointer is tested.
    auto engine = TranscribeEngine::unavailable("alpha", "none");
    install_transcriber(fx.host, engine);  // no live caption: dropped
    // Back to this one reference: the host without a live slot kept no copy.
    EXPECT_EQ(engine.use_count(), 1);
    std::shared_ptr<recorder::LiveTranscriber> slot;
    fx.host.replace_live_transcriber = [&](std::shared_ptr<recorder::LiveTranscriber> t) {
        slot = std::move(t);
    };
    install_transcriber(fx.host, engine);
    // The slot must hold the same object, seen through its base class, and not a wrapper around
    // it.
    EXPECT_EQ(slot.get(), static_cast<recorder::LiveTranscriber*>(engine.get()));
}

}  // namespace
}  // namespace kelo::models
