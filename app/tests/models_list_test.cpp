// The model list: its JSON, badges and ranks, folder sizes, found copies, and
// at most one capability probe per model and run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/models/model_files.h"
#include "app/models/model_list.h"
#include "support/model_host_fixture.h"

namespace kelo::models {
namespace {

using kelo::testing::ModelHostFixture;

// Puts the braces around two halves of an entry: the part fixed by the catalog and the part that
// depends on the disk.
std::string entry_json(const std::string& head, const std::string& tail) {
    return "{" + head + tail + "}";
}

// The golden tests compare whole strings, so the order of the keys and the lack of spaces matter
// here as much as the values. A new or moved field in the list has to be changed here and in
// beta_json.
const std::string kAlphaHead =
    R"("id":"alpha","display_name":"Alpha","engine":"wordloom","family":"whisper",)"
    R"("capabilities":{"multilingual":true,"accepts_language_hint":true,"lang_detect":true,"streaming":false,)"
    R"("translate":true,"timestamps":true},"language_count":99,"size_bytes":1000,)"
    R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","recommended":false,)";
// Beta as an empty models folder lists it; `file` is where its file goes.
std::string beta_json(const std::string& file) {
    return R"({"id":"beta","display_name":"Beta","engine":"wordloom","family":"parakeet",)"
           R"("capabilities":{"multilingual":false,"accepts_language_hint":true,"lang_detect":false,"streaming":false,)"
           R"("translate":false,"timestamps":true},"language_count":1,"size_bytes":2000,)"
           R"("sha256":"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752","recommended":false,)"
           R"("installed":false,"language_coverage":{"claimed":1},"disk_bytes":null,"active":false,"downloading":false,)"
           R"("found_in":null,"downloadable":true,"model_file":")" +
           file + R"(","badges":[],"shown_first":false,"featured_rank":null})";
}

std::string model_file(const ModelHostFixture& fx, const std::string& id) {
    return (fx.folder(id) / "model.bin").string();
}

// Alpha, not installed, with its folder's size and whether it is being fetched.
std::string alpha_json(const ModelHostFixture& fx, const std::string& disk_bytes, bool downloading) {
    // disk_bytes is ready JSON text, not a number, so that a caller can pass "null" for a missing
    // folder or "5" for a folder with five bytes.
    return entry_json(kAlphaHead,
                      R"("installed":false,"language_coverage":{"claimed":99},"disk_bytes":)" + disk_bytes +
                          R"(,"active":false,"downloading":)" + (downloading ? "true" : "false") +
                          R"(,"found_in":null,"downloadable":true,"model_file":")" + model_file(fx, "alpha") +
                          R"(","badges":[],"shown_first":false,"featured_rank":null)");
}

// Parses the list again on each call and searches it by id.
nlohmann::json entry(const std::string& list, const std::string& id) {
    for (const auto& e : nlohmann::json::parse(list)) {
        if (e["id"] == id) return e;
    }
    // A missing id gives a JSON null. Looking up a key in a constant null throws, so a test that
    // expects the entry fails rather than passing on an empty value.
    return nullptr;
}

TEST(ModelList, EmptyFoldersGolden) {
    ModelHostFixture fx;
    // A folder that does not exist gives null for disk_bytes, not 0.
    EXPECT_EQ(list_models(fx.host),
              "[" + alpha_json(fx, "null", false) + "," + beta_json(model_file(fx, "beta")) + "]");
    // There is no model file to ask for its languages, so listing must not start a probe.
    EXPECT_EQ(fx.host.probes->launches(), 0u);
}

TEST(ModelList, PartialDownloadGolden) {
    ModelHostFixture fx;
    // Five bytes, which show up as "disk_bytes":5 while the model still counts as not installed.
    fx.write("alpha", "model.bin.part", "12345");
    // The downloading flag comes from this registration, not from the partial file on the disk.
    ASSERT_TRUE(fx.host.downloads->begin("alpha"));
    EXPECT_EQ(list_models(fx.host),
              "[" + alpha_json(fx, "5", true) + "," + beta_json(model_file(fx, "beta")) + "]");
    EXPECT_EQ(fx.host.probes->launches(), 0u);
}

TEST(ModelList, BuiltinCatalogWithNothingInstalled) {
    ModelHostFixture fx(catalog::builtin_models());
    const auto list = nlohmann::json::parse(list_models(fx.host));
    ASSERT_EQ(list.size(), 14u);
    // The models with a featured rank, from 0. For the others the loop expects shown_first to be
    // false and the rank to be null, as nothing is installed or found that could bring them
    // forward.
    const std::map<std::string, int> ranks = {{"whisper-large-v3-turbo-q5_k_m", 0},
                                              {"parakeet-tdt-0.6b-v3", 1},
                                              {"whisper-small-q5_k_m", 2},
                                              {"moonshine-base", 3}};
    for (const auto& e : list) {
        const std::string id = e["id"];
        EXPECT_EQ(e["engine"], "wordloom");
        EXPECT_FALSE(e["installed"]);
        EXPECT_TRUE(e["disk_bytes"].is_null());
        EXPECT_TRUE(e["found_in"].is_null());
        EXPECT_FALSE(e["downloading"]);
        // No checksums are pinned in this build: nothing offers a download.
        EXPECT_EQ(e["downloadable"], catalog::has_digest(*catalog::find(id))) << id;
        EXPECT_EQ(e["model_file"], model_file(fx, id));
        const auto rank = ranks.find(id);
        EXPECT_EQ(e["shown_first"], rank != ranks.end()) << id;
        EXPECT_EQ(e["featured_rank"], rank != ranks.end() ? nlohmann::json(rank->second) : nlohmann::json())
            << id;
        // The recommended badge needs no file on the disk: the entry carries it even with an empty
        // models folder.
        EXPECT_EQ(e["badges"], id == "whisper-large-v3-turbo-q5_k_m"
                                   ? nlohmann::json::parse(R"([{"kind":"recommended"}])")
                                   : nlohmann::json::array())
            << id;
    }
    // Fixes the last two places in the list, so a change in the catalog's order is noticed.
    EXPECT_EQ(list[12]["family"], "parakeet");
    EXPECT_EQ(list[13]["family"], "qwen3_asr");
}

TEST(ModelList, BadgesForInstalledActiveAndFoundModels) {
    ModelHostFixture fx(catalog::builtin_models());
    settings::LoadResult loaded;
    // The defaults choose the turbo model, so the active model is one of those installed below.
    loaded.settings = Settings::defaults();  // active: whisper-large-v3-turbo-q5_k_m
    fx.host.settings = std::make_shared<SettingsState>(std::move(loaded));
    const std::string sidecar = capabilities_json({{"en"}, false, false, false});
    for (const std::string id : {"whisper-large-v3-turbo-q5_k_m", "moonshine-tiny", "sensevoice-small"}) {
        fx.write(id, "model.bin", "GGUF");
        fx.write(id, "capabilities.json", sidecar);  // so that no probe starts
    }
    // Names two models as found. One of them is also installed and the other is not, which
    // separates the two outcomes checked below.
    fx.host.found_in = [](std::string_view id) -> std::optional<std::string> {
        if (id == "sensevoice-small" || id == "canary-1b-flash-q5_k_m") return "Downloads";
        return std::nullopt;
    };
    const std::string list = list_models(fx.host);
    const auto turbo = entry(list, "whisper-large-v3-turbo-q5_k_m");
    // An active model shows "in_use" in place of "installed", and "recommended" stands before it.
    EXPECT_EQ(turbo["badges"], nlohmann::json::parse(R"([{"kind":"recommended"},{"kind":"in_use"}])"));
    EXPECT_TRUE(turbo["active"]);
    const auto tiny = entry(list, "moonshine-tiny");
    EXPECT_EQ(tiny["badges"], nlohmann::json::parse(R"([{"kind":"installed"}])"));
    // Being installed is enough to be shown first, even for a model without a featured rank.
    EXPECT_TRUE(tiny["shown_first"]);
    EXPECT_FALSE(tiny["active"]);
    EXPECT_TRUE(tiny["featured_rank"].is_null());
    const auto installed_and_found = entry(list, "sensevoice-small");
    // An installed model has no use for a copy found elsewhere, so the place is dropped although
    // the hook reports one.
    EXPECT_TRUE(installed_and_found["found_in"].is_null());
    EXPECT_EQ(installed_and_found["badges"], nlohmann::json::parse(R"([{"kind":"installed"}])"));
    const auto found = entry(list, "canary-1b-flash-q5_k_m");
    EXPECT_EQ(found["found_in"], "Downloads");
    // The found badge carries its place, and like an installed model a found one moves to the
    // front.
    EXPECT_EQ(found["badges"], nlohmann::json::parse(R"([{"kind":"found","place":"Downloads"}])"));
    EXPECT_TRUE(found["shown_first"]);
    EXPECT_EQ(fx.host.probes->launches(), 0u);
}

// A download is offered only where a digest and an address are pinned, and
// the model setup starts with only what would arrive.
TEST(ModelList, WhatCannotBeFetchedIsNeitherOfferedNorPreselected) {
    auto models = kelo::testing::fake_catalog();
    // Makes "alpha" the recommended model, while the settings below choose "beta". The two differ
    // so that each answer shows which rule produced it.
    models[0].recommended = true;
    ModelHostFixture fx(models);
    settings::LoadResult loaded;
    loaded.settings = Settings::defaults();
    loaded.settings.model = "beta";
    fx.host.settings = std::make_shared<SettingsState>(std::move(loaded));
    // Pinned: the recommended model, until something else is on the disk.
    EXPECT_EQ(preselected_model(fx.host), "alpha");

    // Each change is applied to the whole catalog and takes away one of the two things a download
    // needs. Losing either must be enough to stop the offer.
    const struct {
        const char* name;
        std::function<void(catalog::CatalogEntry&)> change;
    } unfetchable[] = {
        {"no digest", [](catalog::CatalogEntry& e) { e.sha256.clear(); }},
        {"no address", [](catalog::CatalogEntry& e) { e.urls.clear(); }},
    };
    for (const auto& c : unfetchable) {
        SCOPED_TRACE(c.name);
        auto changed = models;
        for (auto& e : changed) c.change(e);
        // Starts from the untouched models on each pass, so the second case lacks only its
        // addresses and still has its digests.
        fx.host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(changed);
        for (const auto& e : nlohmann::json::parse(list_models(fx.host))) EXPECT_FALSE(e["downloadable"]);
        // The recommended model would never arrive, so nothing is chosen in advance rather than
        // something that cannot be had.
        EXPECT_EQ(preselected_model(fx.host), std::nullopt);
        fx.host.found_in = [](std::string_view id) -> std::optional<std::string> {
            if (id == "beta") return "Downloads";
            return std::nullopt;
        };
        EXPECT_EQ(preselected_model(fx.host), "beta");  // a found copy arrives without a download
        // Empties the hook again; otherwise the next pass would find "beta" where it expects no
        // preselection.
        fx.host.found_in = nullptr;
    }
    // The catalog from the last pass is still in place, without addresses, so "alpha" can be
    // picked only because its file is on the disk.
    fx.write("alpha", "model.bin", "GGUF");
    fx.write("alpha", "capabilities.json", capabilities_json({{"en"}, false, false, false}));
    EXPECT_EQ(preselected_model(fx.host), "alpha");  // installed, though another one is chosen
    fx.write("beta", "model.bin", "GGUF");
    fx.write("beta", "capabilities.json", capabilities_json({{"en"}, false, false, false}));
    // With both installed, the model chosen in the settings wins over the recommended one.
    EXPECT_EQ(preselected_model(fx.host), "beta");  // the chosen one, installed
}

TEST(ModelList, ProbedLanguagesNarrowTheCoverage) {
    ModelHostFixture fx;
    fx.write("alpha", "model.bin", "GGUF");
    // Two regional forms of one language. They fold into a single "en", so the model no longer
    // counts as multilingual and has no language to detect, whatever the catalog claims.
    fx.write("alpha", "capabilities.json", capabilities_json({{"en-US", "en-GB"}, true, false, true}));
    const auto alpha = entry(list_models(fx.host), "alpha");
    EXPECT_FALSE(alpha["capabilities"]["multilingual"]);
    EXPECT_FALSE(alpha["capabilities"]["lang_detect"]);
    EXPECT_EQ(alpha["language_coverage"], nlohmann::json::parse(R"({"probed":["en"]})"));
    // The catalog's own count stays as it is; the probed result appears in language_coverage and
    // not here.
    EXPECT_EQ(alpha["language_count"], 99);
}

TEST(ModelList, DiskBytesCountsRegularFilesWithoutFollowingLinks) {
    ModelHostFixture fx;
    // Lies outside alpha's folder, so its 4096 bytes would show at once in a sum that followed
    // links.
    const auto big = fx.write("elsewhere", "big.gguf", std::string(4096, 'x'));
    fx.write("alpha", "model.bin.part", std::string(10, 'x'));
    fx.write("alpha", "capabilities.json", "{}");
    std::filesystem::create_symlink(big, fx.folder("alpha") / "link.gguf");
    std::filesystem::create_directories(fx.folder("alpha") / "sub");
    fx.write("alpha/sub", "inner", std::string(100, 'x'));
    // 10 bytes of partial download and 2 of "{}". The link's target and the 100 bytes in the
    // subfolder are left out.
    EXPECT_EQ(disk_bytes(fx.folder("alpha")), 12u);
    // No folder gives no value, which the list shows as null.
    EXPECT_EQ(disk_bytes(fx.folder("absent")), std::nullopt);
    // "model.bin" as a link: installed, but its bytes live elsewhere.
    std::filesystem::create_symlink(big, fx.folder("alpha") / "model.bin");
    // Overwrites the earlier "{}", so the new sum is the 10 bytes of the partial file plus the
    // length of this text. The linked model.bin adds nothing.
    fx.write("alpha", "capabilities.json", capabilities_json({}));
    const auto alpha = entry(list_models(fx.host), "alpha");
    EXPECT_TRUE(alpha["installed"]);
    EXPECT_EQ(alpha["disk_bytes"], 10 + capabilities_json({}).size());
}

TEST(ModelList, AtMostOneProbePerModelAndRun) {
    ModelHostFixture fx;
    fx.write("alpha", "model.bin", "not a model");  // its probe fails: no sidecar ever
    // A file the engine can load, so that this probe succeeds while alpha's fails.
    fx.install_whisper("beta");
    // The first listing starts both probes and does not wait for them, so it still gives the
    // catalog's claim of one language.
    const auto first = entry(list_models(fx.host), "beta");
    EXPECT_EQ(first["language_coverage"], nlohmann::json::parse(R"({"claimed":1})"));  // answered at once
    for (int i = 0; i < 3; ++i) list_models(fx.host);
    // Two launches after four listings. Alpha has no sidecar to show it was tried, so it is the
    // record kept in probes that stops a new attempt each time.
    EXPECT_EQ(fx.host.probes->launches(), 2u);
    EXPECT_TRUE(fx.host.probes->contains("alpha"));
    EXPECT_TRUE(fx.host.probes->contains("beta"));

    // Beta's probe writes its sidecar and tells the windows; alpha's tells nothing.
    for (int i = 0; i < 1000 && fx.events->events().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fx.events->names(), std::vector<std::string>{"model-changed"});
    const auto after = entry(list_models(fx.host), "beta");
    // The languages now come from the sidecar and replace the claim in the first listing.
    EXPECT_EQ(after["language_coverage"], nlohmann::json::parse(R"({"probed":["en","de"]})"));
    // Reading the finished result must not count as a reason to probe again.
    EXPECT_EQ(fx.host.probes->launches(), 2u);
}

}  // namespace
}  // namespace kelo::models
