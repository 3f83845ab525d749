// Switching the active model, the reaction to a finished installation, the
// probe threads, and which catalog models are installed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/models/active_model.h"
#include "app/models/model_files.h"
#include "app/models/model_switch.h"
#include "core/text/chains.h"
#include "support/model_host_fixture.h"

namespace kelo::models {
namespace {

using kelo::testing::ModelHostFixture;
using kelo::testing::SentEvent;

// Compared as whole lists, so the order of the two events and the absence of further ones are
// checked as well.
const std::vector<SentEvent> kSwitchEvents = {{"model-changed", "null"}, {"settings-changed", "null"}};
const std::vector<SentEvent> kModelChanged = {{"model-changed", "null"}};

// Both profiles start on the same model and differ in id and prompt, so a test can tell which
// profile supplied the prompt and which one was changed by a switch.
Settings two_profiles(const std::string& model, const std::string& active_profile) {
    Settings s = Settings::defaults();
    s.model = model;
    s.language.specific = "de";
    Profile first = s.profiles.front();
    first.id = "first";
    first.model = model;
    first.prompt = "First profile words";
    Profile second = first;
    second.id = "second";
    second.prompt = "Second profile words";
    s.profiles = {first, second};
    s.active_profile_id = active_profile;
    return s;
}

// The recorder's and the live caption's transcriber slots.
struct Slots {
    // Taken by both replacement hooks and by the engine lookup, since a swap may replace a slot
    // while another thread looks at it.
    std::mutex mutex;
    std::shared_ptr<recorder::Transcriber> recorder;
    std::shared_ptr<recorder::LiveTranscriber> live;
    // Counts replacements of the recorder's slot only; the live hook leaves it alone.
    int swaps = 0;
};

class ModelSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        fx.install_whisper("alpha", true, 1);
        fx.install_whisper("beta", true, 2);
        use_settings(two_profiles("alpha", "second"), fx.data() / "settings.json");
        // The hook owns a share of the slots rather than pointing into the fixture, so it stays
        // valid for as long as the host keeps it.
        fx.host.replace_recorder_transcriber = [s = slots](std::shared_ptr<recorder::Transcriber> t) {
            std::lock_guard lock(s->mutex);
            s->recorder = std::move(t);
            ++s->swaps;
        };
        fx.host.replace_live_transcriber = [s = slots](std::shared_ptr<recorder::LiveTranscriber> t) {
            std::lock_guard lock(s->mutex);
            s->live = std::move(t);
        };
        // The first engine is put into the slots directly and not through the hooks, so the swap
        // count is still zero when a test begins.
        auto first = load_active_model(fx.host, "alpha", {}, std::nullopt);
        slots->recorder = first.transcriber;
        slots->live = first.live;
    }

    // Replaces the whole settings state and leaves the engine in the slots as it is. The path
    // decides where later saves go, so a test can point it at a place that cannot be written.
    void use_settings(Settings s, std::optional<std::filesystem::path> path) {
        settings::LoadResult loaded;
        loaded.settings = std::move(s);
        loaded.path = std::move(path);
        fx.host.settings = std::make_shared<SettingsState>(std::move(loaded));
    }

    // The lock covers the lookup only. The returned pointer is good for as long as a slot holds
    // that engine, so it has to be fetched again after each swap. It is null when the slot is
    // empty or holds another type.
    TranscribeEngine* recorder_engine() {
        std::lock_guard lock(slots->mutex);
        return dynamic_cast<TranscribeEngine*>(slots->recorder.get());
    }

    ModelHostFixture fx;
    std::shared_ptr<Slots> slots = std::make_shared<Slots>();
};

TEST_F(ModelSwitch, SwitchHotSwapsBothSlotsAndSaves) {
    ASSERT_TRUE(switch_active_model(fx.host, "beta"));
    TranscribeEngine* engine = recorder_engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->model_id(), "beta");
    EXPECT_TRUE(engine->model());
    EXPECT_EQ(engine->language(), std::nullopt);  // beta covers one language: no hint
    // The second profile is the active one, so its prompt is expected and not the first one's.
    EXPECT_EQ(engine->prompt(), chains::engine_prompt(fx.host.settings->snapshot().profiles[1]));
    // One engine serves both slots. The cast is needed to compare it as the base type the live
    // slot holds.
    EXPECT_EQ(slots->live.get(), static_cast<recorder::LiveTranscriber*>(engine));

    const Settings s = fx.host.settings->snapshot();
    EXPECT_EQ(s.model, "beta");
    // Only the active profile follows the switch; the other keeps its own model.
    EXPECT_EQ(s.profiles[0].model, "alpha");
    EXPECT_EQ(s.profiles[1].model, "beta");
    const auto saved = settings::load_settings_file(fx.data());
    EXPECT_EQ(saved.settings.model, "beta");
    EXPECT_EQ(fx.events->events(), kSwitchEvents);

    ASSERT_TRUE(switch_active_model(fx.host, "alpha"));
    EXPECT_EQ(recorder_engine()->model_id(), "alpha");
    // The language setting outlived the switch to a model that takes no hint, and is passed on
    // again.
    EXPECT_EQ(recorder_engine()->language(), "de");
}

TEST_F(ModelSwitch, ModelThatDoesNotLoadIsSwitchedToAllTheSame) {
    // This model was never installed. The engine takes over its id without a loaded model, and the
    // switch still counts as a success.
    ASSERT_TRUE(switch_active_model(fx.host, "gamma"));
    EXPECT_EQ(recorder_engine()->model_id(), "gamma");
    EXPECT_FALSE(recorder_engine()->model());
    EXPECT_EQ(fx.host.settings->active_model(), "gamma");
    EXPECT_EQ(fx.events->events(), kSwitchEvents);
}

TEST_F(ModelSwitch, FailedSaveStillSwapsAndEmitsNothing) {
    fx.write("blocker", "file", "x");
    // A plain file stands where the settings folder would have to be created, so the save fails at
    // that step.
    use_settings(two_profiles("alpha", "second"), fx.folder("blocker") / "file" / "settings.json");
    auto switched = switch_active_model(fx.host, "beta");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message().rfind("create settings directory: ", 0), 0u) << switched.error();
    // The swap comes before the save and is not undone when the save fails, so the engine runs the
    // new model while the caller gets an error.
    EXPECT_EQ(recorder_engine()->model_id(), "beta");
    EXPECT_TRUE(fx.events->events().empty());
}

TEST_F(ModelSwitch, UnknownActiveProfileTakesTheFirstPromptAndChangesNoProfile) {
    // No profile has this id, so the prompt falls back to the first profile, yet that profile's
    // model is not rewritten: only the general setting changes.
    use_settings(two_profiles("alpha", "nobody"), fx.data() / "settings.json");
    ASSERT_TRUE(switch_active_model(fx.host, "beta"));
    const Settings s = fx.host.settings->snapshot();
    EXPECT_EQ(recorder_engine()->prompt(), chains::engine_prompt(s.profiles[0]));
    EXPECT_EQ(s.model, "beta");
    EXPECT_EQ(s.profiles[0].model, "alpha");
    EXPECT_EQ(s.profiles[1].model, "alpha");
}

TEST_F(ModelSwitch, IdsThatLeaveTheModelsFolderAreRefusedBeforeAnything) {
    // An id doubles as a folder name, so parent steps, separators and the empty id are turned down
    // by both entry points, with the same error as for a model that is not known.
    for (const std::string id : {"../../x", "..", "a/b", ""}) {
        for (const auto& refused : {switch_active_model(fx.host, id), persist_active_model(fx.host, id)}) {
            EXPECT_EQ(refused.error().message(), "unknown model '" + id + "'");
            EXPECT_EQ(refused.error().kind(), ErrorKind::not_found);
        }
    }
    EXPECT_EQ(slots->swaps, 0);
    EXPECT_EQ(fx.host.settings->active_model(), "alpha");
    EXPECT_TRUE(fx.events->events().empty());
}

TEST_F(ModelSwitch, PersistWithoutSettingsStillTellsTheWindows) {
    // With no settings state there is nothing to save, which counts as a success: both events
    // still go out, and the active model reads as an empty id.
    fx.host.settings.reset();
    ASSERT_TRUE(persist_active_model(fx.host, "beta"));
    EXPECT_EQ(fx.events->events(), kSwitchEvents);
    EXPECT_EQ(active_model(fx.host), "");
}

TEST_F(ModelSwitch, InstallingAnotherModelProbesItAndLeavesTheEngineAlone) {
    after_install(fx.host, "beta");
    EXPECT_TRUE(read_capabilities(fx.host, "beta"));
    // Alpha is still the active model, so installing beta only probes it, and the windows hear of
    // a changed model but not of changed settings.
    EXPECT_EQ(slots->swaps, 0);
    EXPECT_EQ(fx.events->events(), kModelChanged);
}

TEST_F(ModelSwitch, ReinstallingTheActiveModelReloadsIt) {
    TranscribeEngine* before = recorder_engine();
    after_install(fx.host, "alpha");
    EXPECT_TRUE(read_capabilities(fx.host, "alpha"));
    // The old pointer is only compared and never followed, as the swap may have destroyed the
    // engine behind it.
    EXPECT_NE(recorder_engine(), before);
    EXPECT_EQ(recorder_engine()->model_id(), "alpha");
    EXPECT_EQ(fx.events->events(), kSwitchEvents);
}

TEST_F(ModelSwitch, FailedHotSwapIsLoggedAndTheWindowsAreTold) {
    fx.write("blocker", "file", "x");
    use_settings(two_profiles("alpha", "second"), fx.folder("blocker") / "file" / "settings.json");
    ::testing::internal::CaptureStderr();
    // The call hands back no result, so the failed save shows only in the log. The failed switch
    // sends no events of its own, but the installation is still announced.
    after_install(fx.host, "alpha");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hot-swap after installing active model 'alpha' failed: create settings directory: "),
              std::string::npos)
        << err;
    EXPECT_EQ(fx.events->events(), kModelChanged);
}

TEST_F(ModelSwitch, ProbeThreadBodyTellsOnlyOfASuccess) {
    probe_thread_body(fx.host, "beta");
    EXPECT_EQ(fx.events->events(), kModelChanged);
    fx.events->clear();
    // The file exists but does not load as a model, so the probe fails and nothing is announced.
    fx.write("broken", "model.bin", "not a model");
    probe_thread_body(fx.host, "broken");
    EXPECT_TRUE(fx.events->events().empty());
}

TEST_F(ModelSwitch, SpawnedProbeWritesTheSidecar) {
    spawn_probe(fx.host, "beta");
    // The thread is detached: wait for its event.
    for (int i = 0; i < 1000 && fx.events->events().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait ends after 1000 rounds of 10 ms, about ten seconds, so a probe that never reports
    // fails here instead of hanging. The next check relies on the sidecar being written before the
    // event is sent.
    EXPECT_EQ(fx.events->events(), kModelChanged);
    EXPECT_TRUE(read_capabilities(fx.host, "beta"));
}

TEST(InstalledCatalogIds, CatalogOrderOfInstalledModelsOnly) {
    ModelHostFixture fx(catalog::builtin_models());
    EXPECT_TRUE(installed_catalog_ids(fx.host).empty());
    const auto all = catalog::builtin_models();
    // Installed from last to first, so a result in the order of creation would not match the
    // catalog order expected below.
    for (auto it = all.rbegin(); it != all.rend(); ++it) fx.write(it->id, "model.bin", "x");
    std::vector<std::string> ids;
    for (const auto& e : all) ids.push_back(e.id);
    EXPECT_EQ(installed_catalog_ids(fx.host), ids);

    fx.write(all[0].id, "model.bin", "");                         // empty: not installed
    std::filesystem::remove(fx.folder(all[1].id) / "model.bin");  // only a partial download
    fx.write(all[1].id, "model.bin.part", "partial");
    std::filesystem::remove(fx.folder(all[2].id) / "model.bin");  // a folder where the file should be
    std::filesystem::create_directories(fx.folder(all[2].id) / "model.bin");
    // The three models spoiled above are the first three of the catalog, so the remaining ids must
    // come back in unchanged order. This needs a catalog of at least three entries.
    ids.erase(ids.begin(), ids.begin() + 3);
    EXPECT_EQ(installed_catalog_ids(fx.host), ids);
}

}  // namespace
}  // namespace kelo::models
