// The search for copies of catalog models already on the disk: in the models
// folders of this application's earlier or parallel installations and of the
// maker's sibling applications (and their backups), in the Hugging Face hub's
// download cache, and in the model folders of other speech tools. It never
// follows a symbolic link, never searches a root inside the user's
// Documents, Desktop or Downloads folders, stays a level or two below each
// root, and reads a file only when its exact size is a catalog size still
// unaccounted for; a file is identified by its size and SHA-256, or, for a
// model without a pinned digest, by its size and the family the engine loads
// it as, never by its name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/model_identity.h"
#include "core/catalog/catalog.h"
#include "core/util/result.h"

namespace kelo::found_models {

// A modification time, seconds and nanoseconds since the Unix epoch.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// What some scan learnt of a file, valid while the file keeps its size and
// modification time.
struct CachedDigest {
    std::uint64_t size = 0;
    std::optional<FileTime> modified;
    std::string digest;  // empty: not computed
    // The family the engine loaded the file as, or why it did not; none: not
    // asked.
    std::optional<Result<std::string>> architecture{};
};
using DigestMap = std::map<std::filesystem::path, CachedDigest>;

// One exact copy of a catalog model.
struct FoundModel {
    std::string id;
    std::filesystem::path path;
    std::string place;  // the label of the root it was found under
    bool operator==(const FoundModel&) const = default;
};

enum class ScanRootKind {
    ModelsFolder,  // <root>/<id>/model.bin: two levels
    HubCache,      // <root>/models--*/blobs/<hash>: one level inside each blobs folder
    OtherApp,      // another speech tool's models folder: one level
};

struct ScanRoot {
    std::string label;
    std::filesystem::path path;
    ScanRootKind kind = ScanRootKind::ModelsFolder;
    bool operator==(const ScanRoot&) const = default;
};

// A file whose size is a catalog size.
struct ScanHit {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<FileTime> modified;
};

// Where a scan looks, read once from the environment (or made by a test).
struct ScanPlaces {
    std::filesystem::path data_dir;  // this application's data folder
    std::optional<std::filesystem::path> hub_cache;
    // The user's cache folder ($XDG_CACHE_HOME, else ~/.cache); none: unknown.
    std::optional<std::filesystem::path> cache_home;
    // Folders no root may lie in or below.
    std::vector<std::filesystem::path> excluded;
};

// The hub's cache folder: HF_HUB_CACHE when set and not empty, else HF_HOME
// + "/hub", else $XDG_CACHE_HOME/huggingface/hub (an absolute one), else the
// home folder's ".cache/huggingface/hub"; none without any of them.
std::optional<std::filesystem::path> hub_cache_dir(const char* hf_hub_cache, const char* hf_home,
                                                   const char* xdg_cache_home,
                                                   const std::optional<std::filesystem::path>& home);

// The user's Desktop, Documents and Downloads folders: the values that
// `user_dirs` (the text of xdg-user-dirs' "user-dirs.dirs") gives them, else
// the home folder's "Desktop", "Documents" and "Downloads". A value that is
// the home folder itself (how a folder is switched off there) is left out.
std::vector<std::filesystem::path> excluded_dirs(const std::filesystem::path& home,
                                                 std::optional<std::string_view> user_dirs);

// HOME (absent when unset), the hub cache and the excluded folders as the
// environment and "$XDG_CONFIG_HOME/user-dirs.dirs" give them.
ScanPlaces places_from_environment(const std::filesystem::path& data_dir);

// Whether `path` lies at or below one of `excluded`, comparing whole path
// components ("Documents2" is not below "Documents").
bool is_excluded_dir(std::span<const std::filesystem::path> excluded, const std::filesystem::path& path);

// SHA-256 of the file as 64 lowercase hexadecimal digits, read 1 MiB at a
// time; the system's text when it cannot be read.
Result<std::string> hash_file(const std::filesystem::path& path);
using Hasher = std::function<Result<std::string>(const std::filesystem::path&)>;

// The roots in search order: the sibling folders' "models" (non-backups
// first, then by sibling row, then by folder name), then the hub cache, then
// the other speech tools' model folders; without those inside an excluded
// folder.
std::vector<ScanRoot> scan_roots(const ScanPlaces& places);

// Appends every file within `depth` levels below `folder` whose size is one
// of `sizes`. Links, pipes, devices and sockets are passed over; errors end
// the folder's listing silently.
void walk(const std::filesystem::path& folder, int depth, std::span<const std::uint64_t> sizes,
          std::vector<ScanHit>& hits);

struct ScanResult {
    std::vector<FoundModel> found;  // in discovery order; one copy per id
    std::vector<ScanRoot> roots;
};

// The search proper. Reads and extends `digests`; hashes through `hash` and
// asks `probe` for what a file of an unpinned model's size holds.
ScanResult scan(const ScanPlaces& places, std::span<const catalog::CatalogEntry> catalog, DigestMap& digests,
                const Hasher& hash = hash_file,
                const models::ArchitectureProbe& probe = models::engine_architecture);

}  // namespace kelo::found_models
