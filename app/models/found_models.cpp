/*
 * Looks for catalog models that already lie elsewhere on the disk, so that they can be offered by
 * path. places_from_environment gathers the base folders and the excluded ones, scan_roots turns
 * them into an ordered list of roots, and walk collects files whose size equals a catalog entry's.
 * scan then identifies each hit by its digest and engine verdict, reading as few files as it can.
 * The caller's DigestMap carries those costly results from one scan to the next. Root order
 * matters, because the first file found for a model id is the one kept.
 */
#include "app/models/found_models.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>

#include "app/models/file_digest.h"
#include "core/catalog/model_choice.h"
#include "core/util/log.h"
#include "core/util/version.h"

namespace kelo::found_models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kelo_app_lib::found_models";
constexpr std::size_t kHashChunk = 1 << 20;

// The maker's applications whose models folders are searched, in row order.
struct Sibling {
    // Compared with the start of a folder's name, so "com.fernwick.pirl-backup" counts as pirl's
    // too.
    std::string_view prefix;
    std::string_view label;
};
constexpr Sibling kSiblings[] = {
    {kBundleId, "kelo"},
    {"com.fernwick.pirl", "pirl"},
    {"com.fernwick.zuno", "zuno"},
};

// Other speech tools that keep the models they downloaded, in the engine's
// formats (GGUF, whisper's legacy .bin), directly in one folder of their own,
// under the user's data folder (~/.local/share, where this application's
// own data folder lies too) or cache folder (~/.cache). Each is searched one
// level deep and named by the tool.
enum class Under { data_home, cache_home };
struct OtherApp {
    std::string_view label;
    Under under;
    // Must stay relative: joining an absolute path with "/" would discard the base folder.
    std::string_view path;
};
constexpr OtherApp kOtherApps[] = {
    {"Handy", Under::data_home, "com.pais.handy/models"},          // a dictation application
    {"Speech Note", Under::data_home, "net.mkiol/dsnote/models"},  // dictation and notes
    {"pywhispercpp", Under::data_home, "pywhispercpp/models"},     // whisper.cpp's Python bindings
    {"Buzz", Under::cache_home, "Buzz/models"},                    // a transcription application
};

// unique_ptr does not call its deleter on null, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Entry {
    std::string name;
    unsigned char type;  // DT_*
};

// The folder's entries without "." and ".."; none when it cannot be listed.
std::vector<Entry> list(const fs::path& folder) {
    std::vector<Entry> out;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.push_back({std::string(name), e->d_type});
    }
    return out;
}

// Does not follow a link at the path's end, so a link shows up as a link and not as its target.
// That keeps the walk from entering linked folders or counting a linked file as a second copy.
std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool is_real_dir(const fs::path& path) {
    auto st = lstat_of(path);
    return st && S_ISDIR(st->st_mode);
}

// What the listing says an entry is, asking the file system only when it
// does not say.
unsigned char type_of(const fs::path& folder, const Entry& e) {
    if (e.type != DT_UNKNOWN) return e.type;
    auto st = lstat_of(folder / e.name);
    // An entry that vanished after the listing stays unknown, and walk passes over it.
    if (!st) return DT_UNKNOWN;
    if (S_ISDIR(st->st_mode)) return DT_DIR;
    if (S_ISREG(st->st_mode)) return DT_REG;
    return DT_UNKNOWN;
}

// Works on the text alone, without touching the disk, so it also serves folders that do not exist;
// links are not resolved. The root "/" is left as it is, having no name to fall back to.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!n.empty() && !n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
}

// A user-dirs.dirs value: "$HOME/..." or an absolute path.
std::optional<fs::path> user_dir_value(std::string_view value, const fs::path& home) {
    // The quotes are required. With home "/home/u", the value "$HOME/Docs" in quotes gives
    // "/home/u/Docs".
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
        std::string_view rest = value.substr(5);
        // Refuses a longer variable name such as "$HOMEDIR/x". The slashes are then stripped
        // because joining home with "/Docs" would yield "/Docs" and lose home.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return rest.empty() ? home : home / rest;
    }
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* env(const char* name) {
    return std::getenv(name);
}

// The file's digest and engine verdict, each taken from `known` or else
// computed once and kept there (a failed read is not kept).
models::FileEvidence remembered(CachedDigest& known, const fs::path& path, const Hasher& hash,
                                const models::ArchitectureProbe& probe) {
    // Both lambdas hold references, so the evidence must not outlive the cache entry, the path,
    // the hasher or the probe; scan uses it up within one pass of its loop. Being lazy, they cost
    // nothing unless the identification asks for them.
    auto digest = [&known, &path, &hash]() -> Result<std::string> {
        // An empty digest means not computed yet. A failed hash leaves it empty, so the next
        // request tries again.
        if (known.digest.empty()) {
            auto computed = hash(path);
            if (!computed) return computed;
            known.digest = *std::move(computed);
        }
        return known.digest;
    };
    auto architecture = [&known, &path, &probe] {
        if (!known.architecture) known.architecture = probe(path);
        return *known.architecture;
    };
    return {digest, architecture};
}

}  // namespace

// The first usable source wins, and an empty variable counts as unset. HF_HUB_CACHE is the folder
// itself, whereas HF_HOME is its parent: "/data/hf" gives "/data/hf/hub". XDG_CACHE_HOME counts
// only when absolute.
std::optional<fs::path> hub_cache_dir(const char* hf_hub_cache, const char* hf_home,
                                      const char* xdg_cache_home, const std::optional<fs::path>& home) {
    if (hf_hub_cache && *hf_hub_cache) return fs::path(hf_hub_cache);
    if (hf_home && *hf_home) return fs::path(hf_home) / "hub";
    if (xdg_cache_home && *xdg_cache_home == '/') return fs::path(xdg_cache_home) / "huggingface" / "hub";
    if (home) return *home / ".cache" / "huggingface" / "hub";
    return std::nullopt;
}

std::vector<fs::path> excluded_dirs(const fs::path& home, std::optional<std::string_view> user_dirs) {
    struct Slot {
        std::string_view key;
        std::string_view fallback;
        std::optional<fs::path> value;
    };
    Slot slots[] = {{"XDG_DESKTOP_DIR", "Desktop", {}},
                    {"XDG_DOCUMENTS_DIR", "Documents", {}},
                    {"XDG_DOWNLOAD_DIR", "Downloads", {}}};
    bool set[3] = {false, false, false};
    std::string_view text = user_dirs.value_or("");
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (line.starts_with('#') || eq == std::string_view::npos) continue;
        for (std::size_t i = 0; i < std::size(slots); ++i) {
            if (line.substr(0, eq) != slots[i].key) continue;
            // A value that cannot be read changes nothing, so an earlier line or the fallback
            // stands; of several good lines for one key, the last wins.
            if (auto value = user_dir_value(line.substr(eq + 1), home)) {
                slots[i].value = normal(*value);
                set[i] = true;
            }
        }
    }
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        const fs::path dir = set[i] ? *slots[i].value : normal(home / slots[i].fallback);
        // A slot may point at home itself, as "$HOME/" does. Excluding it would rule out
        // everything below home, the data and cache folders included, so it is left out.
        if (dir != normal(home)) out.push_back(dir);
    }
    return out;
}

ScanPlaces places_from_environment(const fs::path& data_dir) {
    ScanPlaces places;
    places.data_dir = data_dir;
    std::optional<fs::path> home;
    if (const char* h = env("HOME"); h && *h) home = fs::path(h);
    // Without HOME the hub and cache folders can still come from their own variables, but the
    // excluded list stays empty.
    places.hub_cache = hub_cache_dir(env("HF_HUB_CACHE"), env("HF_HOME"), env("XDG_CACHE_HOME"), home);
    if (const char* cache = env("XDG_CACHE_HOME"); cache && *cache == '/')
        places.cache_home = fs::path(cache);
    else if (home)
        places.cache_home = *home / ".cache";
    if (home) {
        const char* config = env("XDG_CONFIG_HOME");
        const fs::path config_dir = config && *config == '/' ? fs::path(config) : *home / ".config";
        const auto text = read_text(config_dir / "user-dirs.dirs");
        // A missing file is not an error: excluded_dirs then uses its fallback names.
        places.excluded = excluded_dirs(*home, text ? std::optional<std::string_view>(*text) : std::nullopt);
    }
    return places;
}

bool is_excluded_dir(std::span<const fs::path> excluded, const fs::path& path) {
    const fs::path p = normal(path);
    for (const fs::path& dir : excluded) {
        const fs::path d = normal(dir);
        // An empty path has no components and would count as the beginning of every path.
        if (d.empty()) continue;
        // Compares whole components, not characters: "/home/u/Documents" covers
        // "/home/u/Documents/x" but not "/home/u/Documents2".
        auto [d_end, p_at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
        if (d_end == d.end()) return true;
    }
    return false;
}

Result<std::string> hash_file(const fs::path& path) {
    auto digest = models::sha256_file_in_chunks(path, kHashChunk);
    // Drops the name of the failing step and keeps the kind and the system's text; the warning in
    // scan already says which file could not be read.
    if (!digest) return fail(digest.error().kind(), digest.error().detail());
    return digest;
}

std::vector<ScanRoot> scan_roots(const ScanPlaces& places) {
    std::vector<ScanRoot> roots;
    const fs::path data = normal(places.data_dir);
    const fs::path parent = data.parent_path();
    // A bare relative name has no parent and "/" is its own, so there are no neighbours to search.
    // The result is then empty, without even the hub cache.
    if (parent.empty() || parent == data) return roots;

    struct Candidate {
        bool backup;
        std::size_t row;
        std::string name;
        ScanRoot root;
    };
    std::vector<Candidate> candidates;
    for (const Entry& e : list(parent)) {
        // The application's own folder is no find.
        if (normal(parent / e.name) == data) continue;
        // The running program's lock file sits beside its data folder too.
        if (type_of(parent, e) == DT_REG) continue;
        for (std::size_t row = 0; row < std::size(kSiblings); ++row) {
            if (!std::string_view(e.name).starts_with(kSiblings[row].prefix)) continue;
            // Looked for anywhere in the name: "com.fernwick.kelo.backup-1" becomes "kelo backup"
            // in row 0.
            const bool backup = e.name.find("backup") != std::string::npos;
            std::string label(kSiblings[row].label);
            if (backup) label += " backup";
            candidates.push_back(
                {backup, row, e.name, {label, parent / e.name / "models", ScanRootKind::ModelsFolder}});
            break;
        }
    }
    // readdir promises no order, so sorting makes the outcome repeatable. False sorts before true,
    // which puts live folders ahead of backups; then the table's row decides, then the name. A
    // model present in both is thus reported from the live folder.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.backup, a.row, a.name) < std::tie(b.backup, b.row, b.name);
    });
    for (Candidate& c : candidates) roots.push_back(std::move(c.root));
    if (places.hub_cache) roots.push_back({"Hugging Face cache", *places.hub_cache, ScanRootKind::HubCache});
    for (const OtherApp& app : kOtherApps) {
        // The parent of the data folder stands for the user's data folder here.
        if (app.under == Under::data_home)
            roots.push_back({std::string(app.label), parent / app.path, ScanRootKind::OtherApp});
        else if (places.cache_home)
            roots.push_back({std::string(app.label), *places.cache_home / app.path, ScanRootKind::OtherApp});
    }
    // Done last so that it covers every kind of root, also a hub cache that a variable has moved
    // into an excluded folder.
    std::erase_if(roots, [&](const ScanRoot& r) { return is_excluded_dir(places.excluded, r.path); });
    return roots;
}

// Depth counts folder levels: 1 takes the files directly in the folder, 2 also those of its
// immediate subfolders. Hits are appended, so the caller's vector may already hold some.
void walk(const fs::path& folder, int depth, std::span<const std::uint64_t> sizes,
          std::vector<ScanHit>& hits) {
    if (depth <= 0) return;
    for (const Entry& e : list(folder)) {
        const fs::path path = folder / e.name;
        switch (type_of(folder, e)) {
            case DT_DIR:
                walk(path, depth - 1, sizes, hits);
                break;
            case DT_REG: {
                auto st = lstat_of(path);
                // Asked again because the entry may have changed since the listing; size and time
                // then come from this same answer.
                if (!st || !S_ISREG(st->st_mode)) break;
                const auto size = std::uint64_t(st->st_size);
                // Size is the cheap test: a file that matches no catalog entry to the byte is
                // never opened.
                if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) break;
                hits.push_back(
                    {path, size, FileTime{st->st_mtim.tv_sec, std::uint32_t(st->st_mtim.tv_nsec)}});
                break;
            }
            default:  // links, pipes, devices, sockets, unreadable entries
                break;
        }
    }
}

ScanResult scan(const ScanPlaces& places, std::span<const catalog::CatalogEntry> catalog, DigestMap& digests,
                const Hasher& hash, const models::ArchitectureProbe& probe) {
    ScanResult result;
    result.roots = scan_roots(places);
    std::vector<std::uint64_t> sizes;
    for (const auto& e : catalog) sizes.push_back(e.size_bytes);

    auto found_id = [&](std::string_view id) {
        return std::any_of(result.found.begin(), result.found.end(),
                           [&](const FoundModel& f) { return f.id == id; });
    };
    // Entries may share a size, so a file is worth reading while at least one entry of its size is
    // still missing. Once all of them are found, further copies are passed over unread.
    auto worth_reading = [&](std::uint64_t size) {
        return std::any_of(catalog.begin(), catalog.end(), [&](const catalog::CatalogEntry& e) {
            return e.size_bytes == size && !found_id(e.id);
        });
    };

    for (const ScanRoot& root : result.roots) {
        // A root that is absent or is itself a link is skipped.
        if (!is_real_dir(root.path)) continue;
        std::vector<ScanHit> hits;
        if (root.kind == ScanRootKind::ModelsFolder) {
            // Two levels, for a models folder that keeps each model in a subfolder.
            walk(root.path, 2, sizes, hits);
        } else if (root.kind == ScanRootKind::OtherApp) {
            walk(root.path, 1, sizes, hits);
        } else {
            // Each file of the hub's cache lives once in a blobs folder,
            // named by its hash; the snapshot folders only link to them.
            for (const Entry& e : list(root.path)) {
                if (!e.name.starts_with("models--") || type_of(root.path, e) != DT_DIR) continue;
                const fs::path blobs = root.path / e.name / "blobs";
                if (is_real_dir(blobs)) walk(blobs, 1, sizes, hits);
            }
        }
        for (const ScanHit& hit : hits) {
            if (!worth_reading(hit.size)) continue;
            // What an earlier scan learnt holds while the file is unchanged.
            CachedDigest& known = digests[hit.path];
            // A change of either value drops the digest and the verdict together, since both
            // describe the old content.
            if (known.size != hit.size || known.modified != hit.modified)
                known = CachedDigest{hit.size, hit.modified, "", std::nullopt};
            const models::FileEvidence evidence = remembered(known, hit.path, hash, probe);
            auto identity = models::identify_local_file(catalog, hit.size, evidence);
            if (!identity) {
                log::warn(kTarget, "could not read {}: {}", hit.path.string(), identity.error().message());
                // An entry that learnt nothing is removed, while one that holds either result is
                // kept for the next scan. The reference is dead after the erase, hence the
                // immediate continue.
                if (known.digest.empty() && !known.architecture) digests.erase(hit.path);
                continue;
            }
            const auto* id = std::get_if<std::string>(&*identity);
            // A file that is no catalog model is skipped, but its cache entry remains, so it need
            // not be hashed again. The second test is needed despite worth_reading: if models A
            // and B share a size and only A is found, another copy of A is still read on B's
            // account and must be dropped here.
            if (!id || found_id(*id)) continue;
            result.found.push_back({*id, hit.path, root.label});
        }
    }
    return result;
}

}  // namespace kelo::found_models
