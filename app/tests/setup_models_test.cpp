// The setup's model commands: a picked file is installed only when it is an
// exact copy of a catalog model (and read only when its size says it could
// be one); choosing a model records the choice first, then uses, imports or
// downloads it, and never starts a second transfer of the same model.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/models/downloads.h"
#include "app/models/model_files.h"
#include "app/setup/model_setup.h"
#include "core/util/sha256.h"
#include "engine-adapter/transcribe_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "platform/fake/fake_setup_services.h"
#include "support/log_capture.h"
#include "support/model_host_fixture.h"

namespace kelo::setup {
namespace {

using kelo::testing::ModelHostFixture;
using kelo::testing::SentEvent;
using Kind = PickModelResult::Kind;
namespace fs = std::filesystem;

// Drives the two model commands against a host whose catalog, settings, file dialog and thread
// starter belong to the test. Picking goes from the dialog's answer to a path, to a size lookup in
// the catalog, then to a digest check or, for entries without a digest, to the engine. Choosing
// answers at once; long work goes to start_thread, which here only stores the body, so a transfer
// stays under way until the test runs it. The first fixture uses made-up bytes with a known
// digest, the second files that the engine has to judge.
std::string model_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The same size and seed give the same bytes on each run. A state of zero would stay zero, so
    // the seed must not equal the constant; the tests use 1 to 4.
    std::uint32_t x = 2463534242u ^ seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return out;
}

// Size and digest both come from `bytes`, so only a file holding exactly these bytes matches the
// entry.
catalog::CatalogEntry entry_for(const std::string& id, const std::string& bytes) {
    const catalog::Publisher pub{"hub.test", "mirror.test", "kelo-models"};
    auto e = catalog::make_entry({id,
                                  "Model " + id,
                                  catalog::ModelFamily::whisper,
                                  {},
                                  1,
                                  bytes.size(),
                                  "m.gguf",
                                  "m-gguf",
                                  "0123456789abcdef0123456789abcdef01234567",
                                  ""},
                                 pub);
    e.sha256 = sha256_hex(bytes);
    return e;
}

// The host's catalog, settings whose chosen model is `chosen`, and a thread
// starter that keeps each thread's name and body for the test to run.
void prepare_host(ModelHostFixture& fx, std::vector<catalog::CatalogEntry> models, const std::string& chosen,
                  std::vector<std::string>& started, std::vector<std::move_only_function<void()>>& bodies) {
    fx.host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(std::move(models));
    settings::LoadResult loaded;
    loaded.settings = Settings::defaults();
    loaded.settings.model = chosen;
    // Each profile holds a model of its own, so the choice is written to all of them; one left
    // alone would keep its default.
    for (auto& p : loaded.settings.profiles) p.model = chosen;
    loaded.path = fx.data() / "settings.json";
    fx.host.settings = std::make_shared<SettingsState>(std::move(loaded));
    // Keeps references to the two vectors, which must outlive any use of this starter. It reports
    // success without running anything, so the caller takes its thread as started; the same index
    // in both vectors belongs to one thread.
    fx.host.start_thread = [&started, &bodies](const std::string& name, std::size_t,
                                               std::move_only_function<void()> body) -> Result<void> {
        started.push_back(name);
        bodies.push_back(std::move(body));
        return {};
    };
}

// A scan of the folders beside the data folder alone: no hub cache, no
// cache folder, nothing excluded.
auto scan_beside_data(const models::ModelHost& host, models::FoundModels& found) {
    // The callback decides where to look. Setting only data_dir keeps the result independent of
    // the caches on the machine that runs the test.
    return models::scan_found_models(host, found, [](const fs::path& data) {
        found_models::ScanPlaces places;
        places.data_dir = data;
        return places;
    });
}

class SetupModels : public ::testing::Test {
protected:
    void SetUp() override {
        // gamma is the chosen model, but no file of it is installed yet; a test that needs one
        // writes or picks it.
        prepare_host(fx, {entry_for("gamma", gamma), entry_for("delta", delta)}, "gamma", started, bodies);
    }

    fs::path outside(const std::string& name, const std::string& bytes) const {
        const fs::path p = fs::path(fx.dir.path()) / "elsewhere" / name;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Does no percent-encoding, so it suits only paths without spaces or other characters that a
    // URI must escape.
    std::string uri(const fs::path& p) const { return "file://" + p.string(); }

    // The answer is scripted first because the task asks for it while it runs. The counting hasher
    // lets a test tell whether a file was read for its digest.
    Result<PickModelResult> pick(Result<std::optional<std::string>> answer) {
        chooser.script(std::move(answer));
        return pick_model_file_task(fx.host, chooser, counting);
    }

    ModelHostFixture fx;
    // The sizes differ, so a size points at one entry at most: 40,000 at gamma, 50,000 at delta.
    std::string gamma = model_bytes(40'000, 1);
    std::string delta = model_bytes(50'000, 2);
    platform::FakeFileChooser chooser;
    int hashed = 0;
    found_models::Hasher counting = [this](const fs::path& p) {
        ++hashed;
        return found_models::hash_file(p);
    };
    std::vector<std::string> started;
    std::vector<std::move_only_function<void()>> bodies;
};

TEST_F(SetupModels, ALinkToAnExactCopyInstallsWhateverItsName) {
    const fs::path copy = outside("downloaded.bin.txt", gamma);
    const fs::path link = fs::path(fx.dir.path()) / "link-to-it";
    fs::create_symlink(copy, link);
    testing::LogCapture logs;

    auto picked = pick(std::optional<std::string>(uri(link)));
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, (PickModelResult{Kind::installed, "gamma", ""}));
    EXPECT_EQ(to_json(*picked), R"({"kind":"installed","id":"gamma"})");
    EXPECT_EQ(chooser.titles(), std::vector<std::string>{"Choose a speech model file"});
    EXPECT_EQ(fx.read("gamma", "model.bin"), gamma);
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::setup] model 'gamma' installed from the picked file " +
                              link.string()));
    // The pick does not make it the chosen model.
    EXPECT_EQ(fx.host.settings->active_model(), "gamma");

    // Picked again: answered at once, nothing copied.
    fs::remove(fx.folder("gamma") / "capabilities.json");
    const auto before = fs::last_write_time(fx.folder("gamma") / "model.bin");
    // The answer is still installed without capabilities.json, and the unchanged write time shows
    // that model.bin was not written again.
    EXPECT_EQ(pick(std::optional<std::string>(uri(copy))), (PickModelResult{Kind::installed, "gamma", ""}));
    EXPECT_EQ(fs::last_write_time(fx.folder("gamma") / "model.bin"), before);
}

TEST_F(SetupModels, WhatIsNoExactCopyIsRefusedSayingWhyAndReadOnlyWhenItsSizeFits) {
    // Builds the expected answer through refusal_text, so these checks cover which reason was
    // chosen; one text is spelled out in full at the end.
    auto refusal = [](models::Refusal r) {
        return PickModelResult{Kind::refused, "", models::refusal_text(r)};
    };
    testing::LogCapture logs;

    // A folder.
    EXPECT_EQ(pick(std::optional<std::string>(uri(fs::path(fx.dir.path())))),
              refusal({models::Refusal::Why::not_a_file}));
    // Larger than every catalog entry: refused before a byte is read.
    const fs::path big = outside("big.gguf", model_bytes(60'000, 3));
    const auto too_big = pick(std::optional<std::string>(uri(big)));
    EXPECT_EQ(too_big, refusal({models::Refusal::Why::size, 60'000}));
    // 60,000 is neither 40,000 nor 50,000, so the size lookup fails and the hasher is not called.
    EXPECT_EQ(hashed, 0);
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::setup] refused " + big.string() +
                              ": no catalog model is 60000 bytes"));
    // A catalog size with other contents: read whole, then refused.
    const fs::path forged = outside("forged.gguf", model_bytes(50'000, 4));
    // delta's size with another seed: the size fits, the digest does not, and the reason names the
    // model whose size it has.
    EXPECT_EQ(pick(std::optional<std::string>(uri(forged))),
              refusal({models::Refusal::Why::checksum, 50'000, "Model delta"}));
    EXPECT_EQ(hashed, 1);
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::setup] refused " + forged.string() +
                              ": its checksum matches no catalog model"));
    // A refused file must not leave even an empty model folder behind.
    EXPECT_FALSE(fs::exists(fx.folder("delta")));
    EXPECT_EQ(
        to_json(*too_big),
        R"({"kind":"refused","reason":"That file is 60000 bytes, and no model in kelo's list has that size. )"
        R"(This build of kelo can import only model files it can identify. To use this file anyway, start kelo )"
        R"(with KELO_MODEL_PATH set to its path."})");
}

TEST_F(SetupModels, ACancelledDialogAVanishedFileAndAFailedDialogAreTold) {
    // An empty optional stands for a closed dialog, which is a normal result and not an error.
    auto cancelled = pick(std::optional<std::string>());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, Kind::cancelled);
    EXPECT_EQ(to_json(*cancelled), R"({"kind":"cancelled"})");

    const fs::path gone = fs::path(fx.dir.path()) / "gone.gguf";
    auto vanished = pick(std::optional<std::string>(uri(gone)));
    // Unlike a refusal, a file that cannot be read is an error, so there is no PickModelResult at
    // all.
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error().message(), "could not read " + gone.string() + ": No such file or directory");
    EXPECT_EQ(vanished.error().kind(), ErrorKind::not_found);

    EXPECT_EQ(pick(fail(ErrorKind::unavailable, "no display")).error().message(), "no display");
    // The first has another scheme. The second is a file URI, but its host part names another
    // machine, so its path must not be tried on this one.
    for (const char* elsewhere : {"sftp://host/model.gguf", "file://otherhost/srv/model.gguf"})
        EXPECT_EQ(pick(std::optional<std::string>(elsewhere)).error().message(),
                  std::string("the chosen item is not a local file: ") + elsewhere);
}

TEST_F(SetupModels, AnUnknownIdChangesNothing) {
    // The id has to be checked before anything is recorded, or settings and events would already
    // have changed when the error comes back.
    auto chosen = choose_model_task(fx.host, nullptr, "omega");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message(), "unknown model 'omega'");
    EXPECT_EQ(chosen.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(fx.host.settings->active_model(), "gamma");
    EXPECT_TRUE(fx.events->events().empty());
    EXPECT_TRUE(started.empty());
}

TEST_F(SetupModels, TheInstalledChosenModelIsReadyAtOnce) {
    fx.write("gamma", "model.bin", gamma);
    // gamma is already the choice and its file is in place. Nothing changes, so no event goes out
    // and the settings file is not even created.
    EXPECT_EQ(choose_model_task(fx.host, nullptr, "gamma"), ChooseOutcome::ready);
    EXPECT_TRUE(fx.events->events().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fs::exists(fx.data() / "settings.json"));
}

TEST_F(SetupModels, AModelWithoutACopyIsRecordedThenDownloadedOnce) {
    EXPECT_EQ(choose_model_task(fx.host, nullptr, "delta"), ChooseOutcome::downloading);
    EXPECT_EQ(fx.host.settings->active_model(), "delta");
    // Read back from disk: the choice is saved although the download's body has not run.
    EXPECT_EQ(settings::load_settings_file(fx.data()).settings.model, "delta");
    EXPECT_EQ(started, std::vector<std::string>{"kelo-model-download-delta"});
    // This entry marks the transfer as under way. The stored body is not run in this test, so the
    // mark still stands at the second call, which then starts no further thread.
    EXPECT_TRUE(fx.host.downloads->contains("delta"));
    EXPECT_EQ(fx.events->events(),
              (std::vector<SentEvent>{{"model-changed", "null"}, {"settings-changed", "null"}}));

    EXPECT_EQ(choose_model_task(fx.host, nullptr, "delta"), ChooseOutcome::downloading);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(outcome_word(ChooseOutcome::downloading), "downloading");
}

TEST_F(SetupModels, AFoundCopyIsImportedOnceAndTheSecondChoiceStartsNothing) {
    // A copy in the sibling application's models folder.
    const fs::path sibling = fs::path(fx.dir.path()) / "com.fernwick.pirl" / "models" / "delta";
    fs::create_directories(sibling);
    std::ofstream(sibling / "model.bin", std::ios::binary) << delta;
    models::FoundModels found;
    auto scanned = scan_beside_data(fx.host, found);
    ASSERT_TRUE(scanned) << scanned.error();
    ASSERT_EQ(scanned->size(), 1u);
    fx.events->clear();

    EXPECT_EQ(choose_model_task(fx.host, &found, "delta"), ChooseOutcome::importing);
    EXPECT_EQ(fx.host.settings->active_model(), "delta");
    // The import's body still waits in `bodies`, so the second call finds the model under way and
    // only reports it.
    EXPECT_EQ(choose_model_task(fx.host, &found, "delta"), ChooseOutcome::importing);
    EXPECT_EQ(started, std::vector<std::string>{"kelo-model-import-delta"});
    EXPECT_EQ(outcome_word(ChooseOutcome::importing), "importing");

    // Runs the import on the test's thread. Afterwards the file is in place and the mark in
    // downloads is gone.
    bodies.front()();
    EXPECT_EQ(fx.read("delta", "model.bin"), delta);
    EXPECT_FALSE(fx.host.downloads->contains("delta"));
}

// Model files the engine really loads, for catalogs that pin no digest: the
// model step must pass with such a file, picked or found, and refuse a file
// of another size or family saying why.
class UnpinnedSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // Two layers, one layer and a bare header give three files of different sizes, and each
        // size is then claimed by one catalog entry.
        tiny = whisper_file("tiny.gguf", 2);
        other = whisper_file("other.gguf", 1);
        header = transcribe_test::write_arch_only_gguf(files, "header.gguf", "whisper");
        using F = catalog::ModelFamily;
        prepare_host(fx,
                     {
                         unpinned("tiny-whisper", "Tiny Whisper", F::whisper, tiny),
                         // The other whisper file's size, but a parakeet model is expected.
                         unpinned("small-parakeet", "Small Parakeet", F::parakeet, other),
                         // The header's size: it names the family but does not load.
                         unpinned("header-whisper", "Header Whisper", F::whisper, header),
                     },
                     "nothing-yet", started, bodies);
        // Catches what the commands hand to the recorder, so that a test can see which model was
        // loaded.
        fx.host.replace_recorder_transcriber = [this](std::shared_ptr<recorder::Transcriber> t) {
            transcriber = std::move(t);
        };
    }

    fs::path whisper_file(const std::string& name, int32_t layers) const {
        transcribe_test::GgufFixture f;
        engine_test::WhisperFixtureConfig config;
        config.enc_layers = layers;
        config.dec_layers = layers;
        engine_test::fill_whisper_fixture(f, config);
        return f.write(files.file(name));
    }
    // Takes the size from the file itself and gives no digest, so size, family and a trial load by
    // the engine are what is left to identify a file.
    static catalog::CatalogEntry unpinned(const std::string& id, const std::string& name,
                                          catalog::ModelFamily family, const fs::path& file) {
        return catalog::make_entry({id,
                                    name,
                                    family,
                                    {true, true, true, false, true, true},
                                    99,
                                    fs::file_size(file),
                                    "m.gguf",
                                    "m-gguf"},
                                   {"hub.test", "mirror.test", ""});
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The loaded model the recorder was handed, if any.
    std::optional<wordloom::Model> loaded_model() const {
        // The cast gives null when nothing was handed over or when it is another kind of
        // transcriber; both count as no loaded model.
        auto engine = std::dynamic_pointer_cast<TranscribeEngine>(transcriber);
        return engine ? engine->model() : std::nullopt;
    }

    ModelHostFixture fx;
    transcribe_test::TempDir files;
    fs::path tiny, other, header;
    platform::FakeFileChooser chooser;
    std::vector<std::string> started;
    std::vector<std::move_only_function<void()>> bodies;
    std::shared_ptr<recorder::Transcriber> transcriber;
};

TEST_F(UnpinnedSetup, AFilePickedOfTheModelsSizeAndFamilyPassesTheModelStep) {
    ASSERT_FALSE(catalog::has_digest(fx.host.models()[0]));
    // Any name: the file is told by its size and what the engine makes of it.
    const fs::path renamed = fs::path(files.path()) / "my model.bin";
    fs::copy_file(tiny, renamed);
    // The space is written as %20 here, so the path must be decoded before the file can be opened.
    chooser.script(std::optional<std::string>("file://" + std::string(files.path()) + "/my%20model.bin"));
    auto picked = pick_model_file_task(fx.host, chooser);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, (PickModelResult{Kind::installed, "tiny-whisper", ""}));
    EXPECT_EQ(fx.read("tiny-whisper", "model.bin"), read(tiny));

    // Choosing it makes it the model in use, loaded.
    EXPECT_EQ(choose_model_task(fx.host, nullptr, "tiny-whisper"), ChooseOutcome::ready);
    EXPECT_EQ(fx.host.settings->active_model(), "tiny-whisper");
    const auto model = loaded_model();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->arch(), "whisper");
}

TEST_F(UnpinnedSetup, AFileOfAnotherSizeOrFamilyOrThatDoesNotLoadIsRefusedSayingWhy) {
    testing::LogCapture logs;
    const fs::path odd = fs::path(files.path()) / "odd.gguf";
    fs::copy_file(tiny, odd);
    // One extra byte is enough to match no entry's size, although the rest of the file is a
    // loadable model.
    fs::resize_file(odd, fs::file_size(tiny) + 1);
    // Each case gets one step further: wrong size; right size but wrong family; right size and
    // family but not loadable. Only the start of each text is compared, since the engine's own
    // message follows in the last case.
    struct Case {
        fs::path file;
        std::string starts;  // the reason's first sentence
        std::string log;
    } cases[] = {
        {odd,
         "That file is " + std::to_string(fs::file_size(odd)) +
             " bytes, and no model in kelo's list has that size.",
         "no catalog model is " + std::to_string(fs::file_size(odd)) + " bytes"},
        {other,
         "That file has the size of Small Parakeet, but it holds a whisper model, not a parakeet model.",
         "it holds a whisper model, not parakeet"},
        {header, "That file has the size of Header Whisper, but kelo's engine cannot load it: ",
         "the engine cannot load it: "},
    };
    for (const auto& c : cases) {
        // A plain path this time, not a URI; both forms are accepted.
        chooser.script(std::optional<std::string>(c.file.string()));
        auto picked = pick_model_file_task(fx.host, chooser);
        ASSERT_TRUE(picked) << picked.error();
        EXPECT_EQ(picked->kind, Kind::refused) << c.file;
        EXPECT_TRUE(picked->reason.starts_with(c.starts)) << picked->reason;
        EXPECT_TRUE(picked->reason.ends_with(
            "To use this file anyway, start kelo with KELO_MODEL_PATH set to its path."))
            << picked->reason;
        const std::string line = "refused " + c.file.string() + ": " + c.log;
        const auto messages = logs.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with(line);
        })) << line;
    }
    EXPECT_FALSE(fs::exists(fx.data() / "models"));
    EXPECT_TRUE(started.empty());
}

TEST_F(UnpinnedSetup, AModelThatNothingWouldBringIsRefusedAndNotRecorded) {
    // Without a digest there is no download, and no copy is installed or found, so nothing could
    // bring the file. The refusal comes before the choice is recorded; a model that can be
    // downloaded is recorded first.
    auto chosen = choose_model_task(fx.host, nullptr, "tiny-whisper");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(
        chosen.error().message(),
        "This build of kelo cannot download Tiny Whisper: it has no checksum to check the file against. "
        "Choose the model's file with \"Choose a file…\", use a copy found on this computer, or start kelo "
        "with KELO_MODEL_PATH set to a model file.");
    EXPECT_EQ(chosen.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(fx.host.settings->active_model(), "nothing-yet");
    EXPECT_FALSE(fs::exists(fx.data() / "settings.json"));
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fx.host.downloads->contains("tiny-whisper"));
    EXPECT_TRUE(fx.events->events().empty());
}

TEST_F(UnpinnedSetup, AFileFoundInAnotherToolsFolderIsImportedAndPassesTheModelStep) {
    // pywhispercpp keeps its models beside this application's data folder.
    const fs::path theirs = fs::path(fx.dir.path()) / "pywhispercpp" / "models" / "ggml-tiny.bin";
    fs::create_directories(theirs.parent_path());
    fs::copy_file(tiny, theirs);
    models::FoundModels found;
    auto scanned = scan_beside_data(fx.host, found);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(*scanned, (std::vector<std::pair<std::string, std::string>>{{"tiny-whisper", "pywhispercpp"}}));

    // The found copy makes this choice possible; for the same entry without one, the command
    // refuses.
    EXPECT_EQ(choose_model_task(fx.host, &found, "tiny-whisper"), ChooseOutcome::importing);
    ASSERT_EQ(started, std::vector<std::string>{"kelo-model-import-tiny-whisper"});
    // Plays the part of the import thread: it copies the file and then loads the model, which is
    // why the last call answers ready.
    bodies.front()();
    EXPECT_EQ(fx.read("tiny-whisper", "model.bin"), read(tiny));
    // The import ends by loading the chosen model.
    const auto model = loaded_model();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->arch(), "whisper");
    EXPECT_EQ(choose_model_task(fx.host, &found, "tiny-whisper"), ChooseOutcome::ready);
}

}  // namespace
}  // namespace kelo::setup
