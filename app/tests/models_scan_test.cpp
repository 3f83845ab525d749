// The search for copies of catalog models already on the disk, over a
// temporary tree of sibling folders, backups, links and a hub cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/models/found_models.h"
#include "app/models/model_scan.h"
#include "core/util/sha256.h"
#include "support/log_capture.h"
#include "support/model_host_fixture.h"

namespace kelo::found_models {
namespace {

using kelo::testing::ModelHostFixture;
namespace fs = std::filesystem;

// The size must be at least 1, because the first byte is overwritten after the fill. Strings of
// different fills still differ from the second byte on, so each gets its own digest.
std::string bytes_of(std::size_t size, char fill) {
    std::string s(size, fill);
    s[0] = 'G';
    return s;
}

// The size and digest are taken from the very bytes a test later writes to disk, so a file put
// with the same bytes matches the entry on both counts, and one changed bit breaks only the
// digest.
catalog::CatalogEntry entry(const std::string& id, const std::string& bytes) {
    catalog::CatalogEntry e;
    e.id = id;
    e.display_name = id;
    e.size_bytes = bytes.size();
    e.sha256 = sha256_hex(bytes);
    return e;
}

// A hasher that counts its reads and fails for the paths it is told to.
struct CountingHasher {
    // Held by pointer so that the count outlives copies of the hasher: the closure and this struct
    // share one number, even when the struct itself was a temporary.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    // Shared with the closure too, so a path added after a hasher was handed out still makes that
    // hasher fail.
    std::shared_ptr<std::vector<fs::path>> unreadable = std::make_shared<std::vector<fs::path>>();
    Hasher hasher() const {
        return [calls = calls, unreadable = unreadable](const fs::path& p) -> Result<std::string> {
            // Counted before the failure check, so an attempt that ends in an error is a read as
            // well.
            ++*calls;
            for (const auto& u : *unreadable)
                if (u == p) return fail(ErrorKind::io, "Input/output error");
            return hash_file(p);
        };
    }
};

// An engine stand-in that counts its loads and answers one family for every
// file.
struct CountingProbe {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    // Read at each call through the shared pointer, so a test can change the answer between two
    // scans without building a new probe.
    std::shared_ptr<std::string> family = std::make_shared<std::string>("moonshine");
    models::ArchitectureProbe probe() const {
        // The path is ignored and nothing is opened, so files of plain filler bytes can stand for
        // models here.
        return [calls = calls, family = family](const fs::path&) -> Result<std::string> {
            ++*calls;
            return *family;
        };
    }
};

class Scan : public ::testing::Test {
protected:
    // The four sizes, 4096, 5000, 6000 and 7000, are all different, so the size of a file points
    // to one model at most. The cache home stays unset, which keeps the Buzz root out unless a
    // test asks for it.
    void SetUp() override {
        unpinned.id = "unpinned";
        unpinned.size_bytes = 7000;  // no digest: judged by the engine
        unpinned.family = catalog::ModelFamily::whisper;
        // The list copies the unpinned entry, so its fields have to be filled in before this line.
        models = {entry("one", a), entry("two", b), entry("three", c), unpinned};
        fx.host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(models);
        places.data_dir = fx.data();
        places.hub_cache = root() / "hub";
    }

    fs::path root() const { return fs::path(fx.dir.path()); }
    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned for later comparison.
    fs::path put(const fs::path& path, const std::string& bytes) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Siblings, backups, links, loops, too-deep files and a hub cache.
    void build_tree() {
        const fs::path share = root();
        put(share / "com.fernwick.kelo/models/three/model.bin", c);  // our own folder: not searched
        // Pirl comes before zuno in the root order, so this copy is the one reported for the first
        // model.
        pirl_one = put(share / "com.fernwick.pirl/models/one/model.bin", a);
        put(share / "com.fernwick.zuno/models/one/model.bin", a);              // a second copy: never read
        // Its bytes match the second model exactly, so only the depth limit keeps it from being
        // found ahead of the hub's copy.
        put(share / "com.fernwick.zuno/models/deep/er/model.bin", b);          // three levels down
        // Same 5000 bytes in length as the second model with one bit flipped: the size lets it
        // through and only the digest can turn it down.
        altered = put(share / "com.fernwick.zuno/models/two.bin", b_altered);  // hashed, not listed
        put(share / "com.fernwick.zuno/models/unpinned.bin", std::string(7000, 'u'));
        put(share / "com.fernwick.zuno/models/notes.txt", "hello");
        const fs::path backup = share / "com.fernwick.kelo.backup/models";
        // This folder is no scan root. The third model can be reached from the backup only through
        // links, so finding it would mean that a link was followed.
        const fs::path outside = put(share / "outside/three/model.bin", c).parent_path();
        fs::create_directories(backup / "linked-file");
        fs::create_symlink(outside / "model.bin", backup / "linked-file/model.bin");
        fs::create_symlink(outside, backup / "linked-folder");
        // Relative to the folder holding it, this link leads to the backup folder, which contains
        // the models folder again, so a search that followed it would go round. The pipe made next
        // has no writer, and opening it for reading would block.
        fs::create_symlink("..", backup / "loop");
        ::mkfifo((backup / "pipe").c_str(), 0600);

        const fs::path hub = root() / "hub";
        hub_two = put(hub / "models--org--two/blobs/0f1e2d", b);
        fs::create_directories(hub / "models--org--two/snapshots/rev");
        // The snapshot name and the blob are one file. The expected result is the blob's own path,
        // and the blob is read once.
        fs::create_symlink(hub_two, hub / "models--org--two/snapshots/rev/two.gguf");
        put(hub / "models--org--three/blobs/nested/3c4d", c);  // one level only
        put(hub / "datasets--org--three/blobs/3c4d", c);       // not a model repository
        fs::create_symlink(outside.parent_path(), hub / "models--org--linked");
    }

    ModelHostFixture fx;
    // These have to stay above the altered copy, whose initializer reads the second string;
    // members are initialized in the order of their declaration.
    const std::string a = bytes_of(4096, 'a'), b = bytes_of(5000, 'b'), c = bytes_of(6000, 'c');
    const std::string b_altered = [this] {
        std::string s = b;
        // Flips the lowest bit of one byte, turning a 'b' into a 'c' and leaving the length at
        // 5000.
        s[100] ^= 1;
        return s;
    }();
    catalog::CatalogEntry unpinned;
    std::vector<catalog::CatalogEntry> models;
    ScanPlaces places;
    fs::path pirl_one, altered, hub_two;
};

// The folders are created out of order and without a models folder inside, so the order comes from
// the sorting and a root is listed whether or not it exists. Our own folder, the bare prefix and
// the foreign name yield no root, and the folder ending in kelo2 is labelled kelo.
TEST_F(Scan, RootsComeInSiblingOrderBackupsLast) {
    for (const char* name : {"com.fernwick.kelo", "com.fernwick.zuno.backup", "com.fernwick.kelo-backup-b",
                             "com.fernwick.zuno", "com.fernwick.kelo-backup-a", "com.fernwick.pirl",
                             "com.fernwick.kelo2", "com.fernwick", "org.other.app"})
        fs::create_directories(root() / name);
    put(root() / "com.fernwick.kelo.lock", "");  // the running program's lock file: no folder
    std::vector<std::pair<std::string, std::string>> got;
    // Paths are compared relative to the temporary folder, whose name changes from run to run.
    for (const auto& r : scan_roots(places))
        got.emplace_back(r.label, r.path.lexically_relative(root()).string());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"kelo", "com.fernwick.kelo2/models"},
                       {"pirl", "com.fernwick.pirl/models"},
                       {"zuno", "com.fernwick.zuno/models"},
                       {"kelo backup", "com.fernwick.kelo-backup-a/models"},
                       {"kelo backup", "com.fernwick.kelo-backup-b/models"},
                       {"zuno backup", "com.fernwick.zuno.backup/models"},
                       {"Hugging Face cache", "hub"},
                       {"Handy", "com.pais.handy/models"},
                       {"Speech Note", "net.mkiol/dsnote/models"},
                       {"pywhispercpp", "pywhispercpp/models"},
                   }));
    // The tools that keep their models in the cache folder come with it.
    places.cache_home = root() / "cache";
    EXPECT_EQ(scan_roots(places).back(),
              (ScanRoot{"Buzz", root() / "cache/Buzz/models", ScanRootKind::OtherApp}));

    // A root inside an excluded folder is dropped; a folder whose name only
    // begins like one is not inside it.
    auto has_hub = [&] {
        // The roots are worked out afresh at each call, so the lambda sees the changes made to the
        // places between the checks.
        const auto roots = scan_roots(places);
        return std::any_of(roots.begin(), roots.end(),
                           [](const ScanRoot& r) { return r.label == "Hugging Face cache"; });
    };
    places.excluded = {root() / "home/Documents"};
    places.hub_cache = root() / "home/Documents/hf/hub";
    EXPECT_FALSE(has_hub());
    places.hub_cache = root() / "home/Documents2/hub";
    EXPECT_TRUE(has_hub());
    // The cache home now lies in an excluded folder, so the Buzz root goes and the list ends with
    // pywhispercpp again.
    places.cache_home = root() / "home/Documents/cache";
    EXPECT_EQ(scan_roots(places).back().label, "pywhispercpp");

    // A data folder at the top of the file system has no siblings to offer, and with both caches
    // unset even the fixed tool folders are left out.
    places.data_dir = "/";
    places.hub_cache.reset();
    places.cache_home.reset();
    EXPECT_TRUE(scan_roots(places).empty());
}

TEST(ScanPlaces, HubCacheAndExcludedFolders) {
    const fs::path home = "/home/u";
    // The arguments are tried in order: the first is taken as it is, the second gets hub added,
    // the third huggingface/hub. An empty string counts as unset, just like null.
    EXPECT_EQ(hub_cache_dir("/c", "/h", "/x", home), fs::path("/c"));
    EXPECT_EQ(hub_cache_dir("", "/h", "/x", home), fs::path("/h/hub"));
    EXPECT_EQ(hub_cache_dir(nullptr, "", "/x", home), fs::path("/x/huggingface/hub"));
    // A relative third argument is passed over in favour of the cache folder under home. Without a
    // home as well there is no answer.
    EXPECT_EQ(hub_cache_dir(nullptr, nullptr, "relative", home), fs::path("/home/u/.cache/huggingface/hub"));
    EXPECT_EQ(hub_cache_dir(nullptr, nullptr, nullptr, std::nullopt), std::nullopt);

    EXPECT_EQ(excluded_dirs(home, std::nullopt),
              (std::vector<fs::path>{"/home/u/Desktop", "/home/u/Documents", "/home/u/Downloads"}));
    // A desktop set to the home folder itself is dropped, since excluding it would exclude
    // everything below home. The music folder is not among the excluded kinds, and the trailing
    // slash of the download folder is trimmed.
    const std::string user_dirs =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
        "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
        "XDG_DOWNLOAD_DIR=\"/data/downloads/\"\n";
    const auto excluded = excluded_dirs(home, user_dirs);
    EXPECT_EQ(excluded, (std::vector<fs::path>{"/home/u/Dokumente", "/data/downloads"}));

    // Paths are compared by whole components after resolving the dots: x/../Dokumente/hub is
    // inside, Dokumente2 is not. The English Desktop name is not excluded here, because the user's
    // file replaces the defaults.
    const std::pair<const char*, bool> paths[] = {
        {"/home/u/Dokumente", true},   {"/home/u/Dokumente/", true},         {"/home/u/Dokumente/a/b", true},
        {"/home/u/Dokumente2", false}, {"/home/u/x/../Dokumente/hub", true}, {"/home/u", false},
        {"/data/downloads/hub", true}, {"/home/u/Desktop/hub", false},
    };
    for (const auto& [path, inside] : paths) EXPECT_EQ(is_excluded_dir(excluded, path), inside) << path;
}

TEST_F(Scan, FindsEachModelOnceReadingOnlyWhatCouldMatch) {
    build_tree();
    kelo::testing::LogCapture logs;
    CountingHasher counter;
    CountingProbe engine;  // loads zuno's unpinned.bin as a moonshine model
    DigestMap digests;
    const auto result = scan(places, models, digests, counter.hasher(), engine.probe());
    EXPECT_EQ(result.found,
              (std::vector<FoundModel>{{"one", pirl_one, "pirl"}, {"two", hub_two, "Hugging Face cache"}}));
    // Read: pirl's copy of one, zuno's altered two, the hub's two; loaded:
    // the file of the unpinned model's size, never hashed.
    EXPECT_EQ(*counter.calls, 3);
    EXPECT_EQ(*engine.calls, 1);
    // The map holds the three hashed files and the one loaded by the engine. Files that turned out
    // to be no match are remembered too, which is what spares them the next time.
    EXPECT_EQ(digests.size(), 4u);
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("could not read"), std::string::npos) << m;

    // Unchanged files are not read or loaded again.
    EXPECT_EQ(scan(places, models, digests, counter.hasher(), engine.probe()).found, result.found);
    EXPECT_EQ(*counter.calls, 3);
    EXPECT_EQ(*engine.calls, 1);

    // A touched file is; one that cannot be read is reported and passed over.
    const timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, altered.c_str(), later, 0), 0);
    counter.unreadable->push_back(pirl_one);
    // Without this the remembered digest would answer for the file, and the failing read would
    // never happen.
    digests.erase(pirl_one);
    const auto third = scan(places, models, digests, counter.hasher(), engine.probe());
    EXPECT_EQ(*counter.calls, 6);  // pirl's one, zuno's one in its place, the altered two
    // The unreadable copy does not end the search for its model: the next root's copy, skipped
    // until now, is read and takes its place.
    EXPECT_EQ(third.found.front(),
              (FoundModel{"one", root() / "com.fernwick.zuno/models/one/model.bin", "zuno"}));
    EXPECT_TRUE(logs.contains("WARN  kelo_app_lib::found_models] could not read " + pirl_one.string() +
                              ": Input/output error"));
}

TEST_F(Scan, AnUnpinnedModelIsFoundInAnotherToolsFolderByItsFamily) {
    const std::string u(7000, 'u');
    const fs::path cache = root() / "cache";
    places.cache_home = cache;
    put(root() / "pywhispercpp/models/nested/ggml-deep.bin", u);  // one level only
    const fs::path buzz = put(cache / "Buzz/models/ggml-tiny.bin", u);
    const fs::path handy = put(root() / "com.pais.handy/models/ggml-tiny.bin", u);
    CountingProbe engine;
    DigestMap digests;

    // Loaded as another family: not the model, and remembered as such.
    EXPECT_TRUE(scan(places, models, digests, CountingHasher{}.hasher(), engine.probe()).found.empty());
    // One load each for the Handy and Buzz files. The nested file has the right size too, so a
    // third load would mean the search went too deep.
    EXPECT_EQ(*engine.calls, 2);

    // Loaded as the model's family: the first root's copy wins, the second
    // is not loaded.
    *engine.family = "whisper";
    // The first scan stored the wrong family for both files, and without clearing it they would
    // not be loaded again. One more load makes three.
    digests.clear();
    EXPECT_EQ(scan(places, models, digests, CountingHasher{}.hasher(), engine.probe()).found,
              (std::vector<FoundModel>{{"unpinned", handy, "Handy"}}));
    EXPECT_EQ(*engine.calls, 3);

    // A load failure is no copy, and no warning: only unreadable files are.
    kelo::testing::LogCapture logs;
    // With the Handy copy gone, the Buzz file is the only candidate left for the failing probe.
    fs::remove(handy);
    digests.clear();
    const models::ArchitectureProbe broken = [](const fs::path&) -> Result<std::string> {
        return fail(ErrorKind::corrupt, "truncated file");
    };
    EXPECT_TRUE(scan(places, models, digests, CountingHasher{}.hasher(), broken).found.empty());
    // A failed load leaves a record as well, just as a wrong family does.
    EXPECT_TRUE(digests.contains(buzz));
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("could not read"), std::string::npos) << m;
}

TEST_F(Scan, TheStateKeepsTheLastScanAndItsDigests) {
    build_tree();
    kelo::testing::LogCapture logs;
    CountingHasher counter;
    CountingProbe engine;
    auto state = std::make_shared<models::FoundModels>(counter.hasher(), engine.probe());
    // The scan resolves the data folder itself and passes it in; the rest of the places come from
    // the fixture.
    auto with_places = [&](const fs::path& data) {
        ScanPlaces p = places;
        p.data_dir = data;
        return p;
    };
    const auto pairs = models::scan_found_models(fx.host, *state, with_places);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"one", "pirl"},
                                                                        {"two", "Hugging Face cache"}}));
    EXPECT_EQ(fx.events->names(), std::vector<std::string>{"model-changed"});
    // The lookup turns a model id into the label of the place where it was found, or nothing.
    EXPECT_EQ(models::found_in(state)("two"), "Hugging Face cache");
    EXPECT_EQ(models::found_in(state)("three"), std::nullopt);
    bool logged = false;
    // The duration in the middle varies, so the line is matched by its two ends. The end names the
    // roots in search order, including tool folders that do not exist.
    for (const auto& m : logs.messages())
        logged = logged ||
                 (m.starts_with("model scan: 2 catalog file(s) in ") &&
                  m.ends_with(" ms, looking in pirl (" + (root() / "com.fernwick.pirl/models").string() +
                              "), zuno (" + (root() / "com.fernwick.zuno/models").string() +
                              "), kelo backup (" + (root() / "com.fernwick.kelo.backup/models").string() +
                              "), Hugging Face cache (" + (root() / "hub").string() + "), Handy (" +
                              (root() / "com.pais.handy/models").string() + "), Speech Note (" +
                              (root() / "net.mkiol/dsnote/models").string() + "), pywhispercpp (" +
                              (root() / "pywhispercpp/models").string() + ")"));
    EXPECT_TRUE(logged);

    // The digests outlive the scan; an empty result replaces the list and
    // is still announced.
    fs::remove_all(root() / "com.fernwick.pirl");
    fs::remove_all(root() / "com.fernwick.zuno");
    fs::remove_all(root() / "hub");
    fx.events->clear();
    ASSERT_TRUE(models::scan_found_models(fx.host, *state, with_places));
    EXPECT_TRUE(state->found().empty());
    EXPECT_EQ(fx.events->names(), std::vector<std::string>{"model-changed"});
    // Only the backup's links and pipe and the unsearched folders are left, so the second scan has
    // nothing to read.
    EXPECT_EQ(*counter.calls, 3);

    fx.events->clear();
    // When the data folder cannot be resolved, the error keeps its kind and gains a prefix, and no
    // event is sent, unlike after a scan that finds nothing.
    fx.host.data_dir = []() -> Result<fs::path> { return fail(ErrorKind::not_found, "unknown path"); };
    const auto unscanned = models::scan_found_models(fx.host, *state, with_places);
    EXPECT_EQ(unscanned.error().message(), "resolve app data dir: unknown path");
    EXPECT_EQ(unscanned.error().kind(), ErrorKind::not_found);
    EXPECT_TRUE(fx.events->events().empty());
}

}  // namespace
}  // namespace kelo::found_models
