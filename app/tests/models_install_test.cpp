// Importing a copy of a model file, deleting a model and activating one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/models/downloads.h"
#include "app/models/model_files.h"
#include "app/models/model_install.h"
#include "core/util/sha256.h"
#include "support/model_host_fixture.h"

namespace kelo::models {
namespace {

using kelo::testing::ModelHostFixture;
using kelo::testing::SentEvent;
namespace fs = std::filesystem;

// Bytes that stand for a model file, different for each seed.
std::string model_bytes(std::size_t size, unsigned seed) {
    // A xorshift generator fills the string, so the same size and seed give the same bytes on each
    // run and a failure can be repeated.
    std::string out(size, '\0');
    // Xorshift never leaves a state of zero, which would make the whole file zeros; this happens
    // only for a seed equal to the constant, and the seed 1 used here is far from it.
    std::uint32_t x = 2463534242u ^ seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low eight bits of the state as one byte.
        c = char(x);
    }
    return out;
}

// The entry's size is taken from the bytes themselves, so a file holding them fits it by size. The
// digest is left to the caller: SetUp adds it, and the tests for an unpinned model clear it again.
catalog::CatalogEntry entry_for(const std::string& id, const std::string& bytes) {
    const catalog::Publisher pub{"hub.test", "mirror.test", "kelo-models"};
    return catalog::make_entry({id,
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
}

// Gives the import tests one catalog model, "gamma", pinned to the digest of 300000 generated
// bytes, and an exact copy of those bytes outside its folder. Tests then import that copy, or a
// damaged one, and look at gamma's folder, the download registry and the recorded events.
class Import : public ::testing::Test {
protected:
    void SetUp() override {
        entry = entry_for("gamma", bytes);
        entry.sha256 = sha256_hex(bytes);
        // The host holds a shared pointer to a constant list, so a test replaces the whole catalog
        // instead of changing an entry in place.
        fx.host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(
            std::vector<catalog::CatalogEntry>{entry});
        source = fx.write("elsewhere", "copy.gguf", bytes);
    }

    // Where a copy lies until it has been judged. Each outcome, installed or refused, must leave
    // this path empty.
    std::string staged() const { return (fx.folder("gamma") / "model.bin.import").string(); }

    ModelHostFixture fx;
    std::string bytes = model_bytes(300'000, 1);
    catalog::CatalogEntry entry;
    fs::path source;
};

TEST_F(Import, ALinkToAnExactCopyInstallsAndReports) {
    const fs::path link = fs::path(fx.dir.path()) / "link.gguf";
    fs::create_symlink(source, link);
    // A staging file from an earlier run must be replaced. If the new bytes were appended to it or
    // it blocked the copy, model.bin would not equal the source.
    fx.write("gamma", "model.bin.import", "left by a crash");
    // import_body expects the model to be registered already and takes the registration back at
    // its end. In the program spawn_import registers it; here the test has to.
    ASSERT_TRUE(fx.host.downloads->begin("gamma"));

    // Called directly on the test's thread, so all files and events are in place when it returns.
    import_body(fx.host, entry, link);

    EXPECT_EQ(fx.read("gamma", "model.bin"), bytes);
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fx.host.downloads->contains("gamma"));
    const std::string total = std::to_string(bytes.size());
    // The order is part of the check: progress at 0 of 300000, then installed at 300000 of 300000,
    // and then two plain notices. The failing import further down sends just one such notice, as
    // it never gets to after_install.
    EXPECT_EQ(
        fx.events->events(),
        (std::vector<SentEvent>{
            {"model-progress", R"({"id":"gamma","phase":"importing","downloaded":0,"total":)" + total + "}"},
            {"model-progress",
             R"({"id":"gamma","phase":"installed","downloaded":)" + total + R"(,"total":)" + total + "}"},
            {"model-changed", "null"},  // after_install: not the active model
            {"model-changed", "null"},
        }));
}

TEST_F(Import, RefusedCopiesLeaveNothingBehind) {
    fs::create_directories(fs::path(fx.dir.path()) / "a-folder");
    // 299999 bytes, one short of the catalog size. For a pinned model this is reported as a
    // checksum mismatch, with the same text as the altered file.
    const std::string shorter = bytes.substr(1);
    std::string altered = bytes;
    // One flipped bit keeps the size at 300000, so nothing but the digest can tell this file from
    // the real one.
    altered[1000] ^= 1;
    const auto short_file = fx.write("elsewhere", "short.gguf", shorter);
    const auto altered_file = fx.write("elsewhere", "altered.gguf", altered);
    const std::string mismatch = "the copy does not match Model gamma's checksum, so kelo discarded it";
    const struct {
        fs::path source;
        std::string error;
        ErrorKind kind;
    } cases[] = {
        {fs::path(fx.dir.path()) / "a-folder",
         "copy " + (fs::path(fx.dir.path()) / "a-folder").string() + ": it is a folder",
         ErrorKind::invalid_argument},
        {fs::path(fx.dir.path()) / "missing.gguf",
         "copy " + (fs::path(fx.dir.path()) / "missing.gguf").string() + ": No such file or directory",
         ErrorKind::not_found},
        {short_file, mismatch, ErrorKind::corrupt},
        {altered_file, mismatch, ErrorKind::corrupt},
    };
    for (const auto& c : cases) {
        // Written anew for each case, so that the folder and the missing file, which offer nothing
        // to copy, must clear the old staging file as well.
        fx.write("gamma", "model.bin.import", "left by a crash");
        auto result = install_copy(fx.host, entry, c.source);
        ASSERT_FALSE(result) << c.source;
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(result.error().kind(), c.kind) << c.source;
        EXPECT_FALSE(fs::exists(staged())) << c.source;
        // Failing after the copy must not be visible as an installed model: model.bin may appear
        // only once the copy has been accepted.
        EXPECT_FALSE(fs::exists(fx.folder("gamma") / "model.bin")) << c.source;
    }

    // The import thread turns the refusal into an error event and still
    // withdraws its registration.
    fx.events->clear();
    ASSERT_TRUE(fx.host.downloads->begin("gamma"));
    import_body(fx.host, entry, altered_file);
    EXPECT_FALSE(fx.host.downloads->contains("gamma"));
    const auto events = fx.events->events();
    // Guards the indexing below: progress, error and the closing notice.
    ASSERT_EQ(events.size(), 3u);
    // The error event goes back to 0 downloaded, although the altered file has the full length,
    // and carries the same message install_copy returned above.
    EXPECT_EQ(events[1].payload, R"({"id":"gamma","phase":"error","downloaded":0,"total":300000,"error":")" +
                                     mismatch + R"("})");
    EXPECT_EQ(events[2], (SentEvent{"model-changed", "null"}));
}

TEST_F(Import, DigestCaseDecidesAPinnedModel) {
    catalog::CatalogEntry upper = entry;
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char. The catalog digest is now in upper case while the digest computed from the
    // copy need not be, and they must still match.
    for (char& c : upper.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
    int loads = 0;
    // Would answer with the right family, so the install would succeed even if the engine were
    // asked; the counter is what gives such a call away.
    const ArchitectureProbe never = [&](const fs::path&) -> Result<std::string> {
        ++loads;
        return "whisper";
    };
    ASSERT_TRUE(install_copy(fx.host, upper, source, never));
    EXPECT_EQ(fx.read("gamma", "model.bin"), bytes);
    // A pinned digest decides alone: the engine is not asked.
    EXPECT_EQ(loads, 0);
}

TEST_F(Import, WithoutADigestTheCopyMustLoadAsTheModelsFamily) {
    catalog::CatalogEntry unpinned = entry;  // whisper, no digest
    // Only the id changes, so the files go to delta's folder while the messages go on quoting the
    // display name "Model gamma".
    unpinned.id = "delta";
    unpinned.sha256.clear();
    struct Case {
        // What the probe will answer: an error if the file cannot be loaded, or the family name it
        // was loaded as. An empty name counts as a nameless model, which is refused like a wrong
        // family.
        Result<std::string> loaded_as;
        std::string error;  // empty: installed
    } cases[] = {
        {fail(ErrorKind::corrupt, "unsupported architecture"),
         "kelo's engine cannot load the copy of Model gamma (unsupported architecture), so kelo discarded it"},
        {"parakeet", "the copy holds a parakeet model, not Model gamma's whisper, so kelo discarded it"},
        {"", "the copy holds a nameless model, not Model gamma's whisper, so kelo discarded it"},
        {"whisper", ""},
    };
    // The accepted case comes last on purpose: the refused ones check that delta has no model.bin,
    // which would fail once one had been installed.
    for (const auto& c : cases) {
        // Records the paths probed, which shows both that the engine was asked exactly once and
        // that it was given the staging file.
        std::vector<fs::path> probed;
        const ArchitectureProbe probe = [&](const fs::path& p) {
            probed.push_back(p);
            return c.loaded_as;
        };
        auto installed = install_copy(fx.host, unpinned, source, probe);
        // The copy is judged, not the source the user may still change.
        EXPECT_EQ(probed, std::vector<fs::path>{fx.folder("delta") / "model.bin.import"});
        EXPECT_FALSE(fs::exists(fx.folder("delta") / "model.bin.import"));
        // The staging file must be gone in both branches, renamed or discarded; what differs is
        // whether model.bin exists afterwards.
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(fx.read("delta", "model.bin"), bytes);
        } else {
            EXPECT_EQ(installed.error().message(), c.error);
            EXPECT_EQ(installed.error().kind(), ErrorKind::corrupt);
            EXPECT_FALSE(fs::exists(fx.folder("delta") / "model.bin"));
        }
    }

    // The size still comes first: a shorter file is refused before any copy.
    const fs::path shorter = fx.write("elsewhere", "short.gguf", bytes.substr(1));
    int loads = 0;
    const ArchitectureProbe counting = [&](const fs::path&) -> Result<std::string> {
        ++loads;
        return "whisper";
    };
    // A fresh id, because the loop left delta installed.
    unpinned.id = "epsilon";
    // Without a digest the size gets a message of its own, unlike the pinned model above, where a
    // short file is reported as a checksum mismatch.
    EXPECT_EQ(install_copy(fx.host, unpinned, shorter, counting).error().message(),
              "the copy is not the size of Model gamma, so kelo discarded it");
    EXPECT_EQ(loads, 0);
}

TEST_F(Import, ImportThreadsStartOncePerModel) {
    std::vector<std::string> names;
    std::vector<std::move_only_function<void()>> bodies;
    // Keeps the body instead of running it, which freezes the import between its registration and
    // its work, so the test can look at that moment without a race.
    fx.host.start_thread = [&](const std::string& name, std::size_t stack,
                               std::move_only_function<void()> body) -> Result<void> {
        // Joins the stack size to the name so that one comparison covers both; 2097152 is 2 MiB.
        names.push_back(name + "/" + std::to_string(stack));
        bodies.push_back(std::move(body));
        return {};
    };
    EXPECT_EQ(spawn_import(fx.host, entry, source), ImportStart::started);
    // No body has run yet, so it is the registration made by the first call that turns the second
    // one away.
    EXPECT_EQ(spawn_import(fx.host, entry, source), ImportStart::already_running);
    EXPECT_EQ(names, std::vector<std::string>{"kelo-model-import-gamma/2097152"});
    EXPECT_TRUE(fx.host.downloads->contains("gamma"));
    // Running the kept body does the whole import, including the withdrawal of the registration,
    // after which another import may start.
    bodies.front()();
    EXPECT_FALSE(fx.host.downloads->contains("gamma"));
    EXPECT_TRUE(is_model_installed(fx.host, "gamma"));

    // From here on no thread can be started. The error keeps its kind, and its message gains the
    // step that failed.
    fx.host.start_thread = [](const std::string&, std::size_t,
                              std::move_only_function<void()>) -> Result<void> {
        return fail(ErrorKind::busy, "Resource temporarily unavailable");
    };
    const auto refused = spawn_import(fx.host, entry, source);
    EXPECT_EQ(refused.error().message(), "spawn import thread: Resource temporarily unavailable");
    EXPECT_EQ(refused.error().kind(), ErrorKind::busy);
    EXPECT_FALSE(fx.host.downloads->contains("gamma"));  // withdrawn: no worker would
}

// Starts with "beta" as the active model although no file of it exists yet. The model setting, the
// first profile and the active profile id are made to agree, so a test can see whether a switch
// reaches both the setting and the profile.
class DeleteModel : public ::testing::Test {
protected:
    void SetUp() override {
        settings::LoadResult loaded;
        loaded.settings = Settings::defaults();
        loaded.settings.model = "beta";
        loaded.settings.profiles.front().model = "beta";
        loaded.settings.active_profile_id = loaded.settings.profiles.front().id;
        fx.host.settings = std::make_shared<SettingsState>(std::move(loaded));
    }
    std::string active() const { return fx.host.settings->active_model(); }

    ModelHostFixture fx;
};

TEST_F(DeleteModel, RefusesIdsThatAreNoModelFolderAndRunningDownloads) {
    fx.write("alpha", "model.bin", "GGUF");
    // The folder "x" has to exist for "x/../alpha" to resolve to alpha's real folder; otherwise
    // that id could fail merely because the path leads nowhere.
    const fs::path outside = fx.write("x", "model.bin", "GGUF").parent_path();
    // The explicit length of 6 keeps the zero byte inside the id; without it the string would end
    // at "al" and test something else.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "x/../alpha", "../models/alpha",
                                                          std::string("al\0pha", 6)}) {
        const auto refused = delete_model_task(fx.host, id);
        EXPECT_EQ(refused.error().message(), "unknown model '" + id + "'");
        EXPECT_EQ(refused.error().kind(), ErrorKind::not_found);
    }
    EXPECT_TRUE(fs::exists(fx.folder("alpha") / "model.bin"));
    EXPECT_TRUE(fs::exists(outside));

    // Same id and same files as a deletion that would be allowed; the registration alone makes it
    // busy, and the model file must survive.
    ASSERT_TRUE(fx.host.downloads->begin("alpha"));
    const auto busy = delete_model_task(fx.host, "alpha");
    EXPECT_EQ(busy.error().message(),
              "model 'alpha' is being downloaded; cancel the download before deleting it");
    EXPECT_EQ(busy.error().kind(), ErrorKind::busy);
    EXPECT_TRUE(fs::exists(fx.folder("alpha") / "model.bin"));
    // A refused deletion changes nothing, so no window is told anything.
    EXPECT_TRUE(fx.events->events().empty());
}

TEST_F(DeleteModel, AnInactiveModelGoesWithEverythingInItsFolder) {
    fx.write("alpha", "model.bin", "GGUF");
    fx.write("alpha", "model.bin.part", "partial");
    fx.write("alpha", "capabilities.json", "{}");
    ASSERT_TRUE(delete_model_task(fx.host, "alpha"));
    // The folder itself goes, with the partial download and the sidecar, not just model.bin.
    EXPECT_FALSE(fs::exists(fx.folder("alpha")));
    EXPECT_EQ(active(), "beta");
    // No settings-changed here, since the active model stays "beta".
    EXPECT_EQ(fx.events->names(), std::vector<std::string>{"model-changed"});

    // Never installed: nothing to remove, still announced.
    fx.events->clear();
    ASSERT_TRUE(delete_model_task(fx.host, "never"));
    EXPECT_EQ(fx.events->names(), std::vector<std::string>{"model-changed"});

    // A model folder that is a link loses the link, not what it points to.
    const fs::path kept = fx.write("kept", "model.bin", "GGUF");
    // The path is free for the link because the first deletion above removed the whole folder.
    fs::create_symlink(kept.parent_path(), fx.folder("alpha"));
    ASSERT_TRUE(delete_model_task(fx.host, "alpha"));
    // symlink_status looks at the link itself. A plain exists would follow it and call a link with
    // a missing target absent, even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.folder("alpha"))));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(DeleteModel, TheActiveModelHandsOverToTheFirstInstalledOrItself) {
    fx.write("alpha", "model.bin", "GGUF");
    fx.write("beta", "model.bin", "GGUF");
    // Deleting the active model moves the choice to "alpha", the one still installed, in the
    // active model and in the profile alike, and the settings event follows the model event.
    ASSERT_TRUE(delete_model_task(fx.host, "beta"));
    EXPECT_FALSE(fs::exists(fx.folder("beta")));
    EXPECT_EQ(active(), "alpha");
    EXPECT_EQ(fx.host.settings->snapshot().profiles.front().model, "alpha");
    EXPECT_EQ(fx.events->names(), (std::vector<std::string>{"model-changed", "settings-changed"}));

    // The last one: the switch goes to the deleted id itself.
    fx.events->clear();
    ASSERT_TRUE(delete_model_task(fx.host, "alpha"));
    // Nothing is left to switch to, so the setting keeps naming a model without a file. The
    // settings event is still sent, though the id is the same as before.
    EXPECT_EQ(active(), "alpha");
    EXPECT_EQ(fx.events->names(), (std::vector<std::string>{"model-changed", "settings-changed"}));
}

TEST_F(DeleteModel, ActivationNeedsAnInstalledFile) {
    // A partial download does not count as installed, so activation fails until model.bin itself
    // exists.
    fx.write("alpha", "model.bin.part", "partial");
    EXPECT_EQ(set_active_model(fx.host, "alpha").error().message(), "model 'alpha' isn't installed");
    // An id that is no model folder gets the same answer as a missing file, and the active model
    // stays as it was.
    EXPECT_EQ(set_active_model(fx.host, "..").error().message(), "model '..' isn't installed");
    EXPECT_EQ(set_active_model(fx.host, "alpha").error().kind(), ErrorKind::not_found);
    EXPECT_EQ(active(), "beta");
    EXPECT_TRUE(fx.events->events().empty());
    fx.write("alpha", "model.bin", "GGUF");
    ASSERT_TRUE(set_active_model(fx.host, "alpha"));
    EXPECT_EQ(active(), "alpha");
}

}  // namespace
}  // namespace kelo::models
