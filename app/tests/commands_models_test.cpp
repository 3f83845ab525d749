// The model manager's commands as the pages call them: download_model,
// cancel_download, delete_model and set_active_model.
#include <gtest/gtest.h>

#include <fstream>

#include "app/models/downloads.h"
#include "app/models/model_download.h"
#include "core/catalog/catalog.h"
#include "support/command_fixture.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The built-in catalog as a build that pins every published file has it.
std::vector<catalog::CatalogEntry> pinned_builtins() {
    // Taken by value, so filling the gaps below leaves the catalog that builtin_models() hands out
    // untouched.
    auto models = catalog::builtin_models();
    for (auto& e : models) {
        // Only missing values are filled in; 64 characters is the length of a SHA-256 digest in
        // hex.
        if (e.sha256.empty()) e.sha256 = std::string(64, 'a');
        if (e.urls.empty()) e.urls = {"https://hub.test/" + e.id, "https://mirror.test/" + e.id};
    }
    return models;
}

// A CommandApp whose model threads are held instead of started; its catalog
// is pinned unless `builtin` keeps this build's own.
struct ModelCommands : CommandApp {
    explicit ModelCommands(bool builtin = false) {
        host = app->try_state<models::ModelHost>();
        if (!builtin)
            host->catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(pinned_builtins());
        // The hook notes the thread's name and drops its work, so a started download stays
        // registered until a test removes it. It captures this, so the object must stay where it
        // was built.
        host->start_thread = [this](const std::string& name, std::size_t,
                                    std::move_only_function<void()>) -> Result<void> {
            // Refused before the name is noted, so threads lists only workers that were accepted.
            if (refuse_threads) return fail(ErrorKind::busy, "Resource temporarily unavailable");
            threads.push_back(name);
            return {};
        };
    }
    // The same path the host uses below the test's folder, so files written here make a model look
    // installed or half fetched.
    fs::path folder(const std::string& id) const { return dir.path() / "data" / "models" / id; }
    void write(const std::string& id, const std::string& name, const std::string& bytes) const {
        fs::create_directories(folder(id));
        std::ofstream(folder(id) / name, std::ios::binary) << bytes;
    }

    std::shared_ptr<models::ModelHost> host;
    std::vector<std::string> threads;
    bool refuse_threads = false;
};

TEST(ModelCommands, DownloadStartsOneWorkerPerModel) {
    ModelCommands a;
    const std::string id = "whisper-tiny-q5_k_m";
    EXPECT_EQ(a.answer("download_model", {{"id", "no-such-model"}}).second,
              failure("unknown model 'no-such-model'"));
    // The id is looked up as a whole in the catalog, so a path in front of a known id makes it
    // unknown.
    EXPECT_EQ(a.answer("download_model", {{"id", "../" + id}}).second,
              failure("unknown model '../" + id + "'"));
    EXPECT_EQ(a.answer("download_model", {{"id", id}}), std::make_pair(true, "null"s));
    // The second request finds the model registered: it succeeds as well but starts no second
    // worker, so one thread name is listed.
    EXPECT_EQ(a.answer("download_model", {{"id", id}}), std::make_pair(true, "null"s));
    EXPECT_EQ(a.threads, std::vector<std::string>{"kelo-model-download-" + id});
    EXPECT_TRUE(a.host->downloads->contains(id));

    // Cancelling sets the running worker's flag; an idle id changes nothing.
    auto flag = a.host->downloads->begin("whisper-base-q5_k_m");
    // The flag belongs to another model's download and must stay clear when an unrelated id is
    // cancelled.
    EXPECT_EQ(a.answer("cancel_download", {{"id", "moonshine-tiny"}}), std::make_pair(true, "null"s));
    EXPECT_FALSE((*flag)->load());
    EXPECT_EQ(a.answer("cancel_download", {{"id", "whisper-base-q5_k_m"}}), std::make_pair(true, "null"s));
    EXPECT_TRUE((*flag)->load());

    // A worker that cannot start leaves no registration behind.
    a.refuse_threads = true;
    EXPECT_EQ(a.answer("download_model", {{"id", "moonshine-tiny"}}).second,
              failure("spawn download thread: Resource temporarily unavailable"));
    // A registration left here would make the next request look like a running download, and the
    // model could not be fetched again.
    EXPECT_FALSE(a.host->downloads->contains("moonshine-tiny"));

    // An installed model is not fetched again.
    a.write("moonshine-base", "model.bin", "GGUF");
    EXPECT_EQ(a.answer("download_model", {{"id", "moonshine-base"}}), std::make_pair(true, "null"s));
    EXPECT_FALSE(a.host->downloads->contains("moonshine-base"));
}

// A build without pins fetches nothing: a download is refused at once,
// saying what to do instead, and nothing is registered or started.
TEST(ModelCommands, WhatThisBuildCannotFetchIsRefusedAtOnce) {
    ModelCommands a(true);
    for (const auto& e : catalog::builtin_models()) {
        // Models this build can fetch are skipped, as asking for them would start a worker and
        // break the final check.
        if (catalog::has_digest(e) && !e.urls.empty()) continue;
        SCOPED_TRACE(e.id);
        EXPECT_EQ(a.answer("download_model", {{"id", e.id}}).second, failure(models::no_download_text(e)));
        EXPECT_FALSE(a.host->downloads->contains(e.id));
    }
    EXPECT_TRUE(a.threads.empty());
}

TEST(ModelCommands, DeleteAndActivate) {
    ModelCommands a;
    (void)a.settings->update([](Settings& s) { s.model = "moonshine-base"; });
    a.write("moonshine-base", "model.bin", "GGUF");
    // As folder names these would lead to the data folder, a nested path or the models folder
    // itself. They are refused as unknown ids, and the installed file must still be there.
    for (const std::string id : {"..", "a/b", "", "../models"})
        EXPECT_EQ(a.answer("delete_model", {{"id", id}}).second, failure("unknown model '" + id + "'"));
    EXPECT_TRUE(fs::exists(a.folder("moonshine-base") / "model.bin"));

    // A partial file alone does not count as an installed model.
    a.write("moonshine-tiny", "model.bin.part", "partial");
    EXPECT_EQ(a.answer("set_active_model", {{"id", "moonshine-tiny"}}).second,
              failure("model 'moonshine-tiny' isn't installed"));
    // Registers a download without any worker. Deleting is refused while it is registered, since a
    // worker could still be writing into the folder.
    ASSERT_TRUE(a.host->downloads->begin("moonshine-tiny"));
    EXPECT_EQ(a.answer("delete_model", {{"id", "moonshine-tiny"}}).second,
              failure("model 'moonshine-tiny' is being downloaded; cancel the download before deleting it"));
    EXPECT_TRUE(fs::exists(a.folder("moonshine-tiny") / "model.bin.part"));
    a.host->downloads->remove("moonshine-tiny");
    // Once the registration is gone, delete also clears a folder that holds nothing but a partial
    // download.
    EXPECT_EQ(a.answer("delete_model", {{"id", "moonshine-tiny"}}), std::make_pair(true, "null"s));
    EXPECT_FALSE(fs::exists(a.folder("moonshine-tiny")));

    a.write("whisper-base-q5_k_m", "model.bin", "GGUF");
    EXPECT_EQ(a.answer("set_active_model", {{"id", "whisper-base-q5_k_m"}}), std::make_pair(true, "null"s));
    EXPECT_EQ(a.settings->active_model(), "whisper-base-q5_k_m");
}

}  // namespace
}  // namespace kelo::testing
