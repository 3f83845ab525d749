// The library's own files: checking stored paths before they touch the disk,
// removing audio, and sweeping audio that no row knows at open into the
// holding folder "orphaned", where nothing is deleted.
#include <fcntl.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/paths.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

constexpr const char* kCapturesTarget = "kelo_vault::captures";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool lies_within(const fs::path& outer, const fs::path& inner, bool strictly) {
    std::error_code ec;
    fs::path o = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    fs::path i = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    auto oi = o.begin(), ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) continue;  // a trailing separator
        if (ii == i.end() || *oi != *ii) return false;
    }
    return !strictly || ii != i.end();
}

bool is_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
    }
    return true;
}

std::string new_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

bool is_capture_path(std::string_view rel) {
    return rel.starts_with("captures/") || rel.starts_with("meetings/");
}

std::optional<fs::path> library_path(const fs::path& root, std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path p{std::string(rel)};
    if (p.has_root_name() || p.has_root_directory()) return std::nullopt;
    int parts = 0;
    for (const auto& part : p) {
        const auto& s = part.native();
        if (s.empty() || s == "." || s == "..") return std::nullopt;
        if (parts == 0 && s != "recordings" && s != "captures" && s != "meetings") return std::nullopt;
        ++parts;
    }
    if (parts < 2) return std::nullopt;
    fs::path full = root / p;
    if (!lies_within(root, full, true)) return std::nullopt;
    return full;
}

bool Vault::audio_exists(std::string_view rel) const {
    auto full = library_path(root_, rel);
    if (!full) return false;
    std::error_code ec;
    return fs::exists(*full, ec);
}

AudioRemoval Vault::remove_stored_audio(std::string_view rel) const {
    auto full = library_path(root_, rel);
    if (!full) {
        log::warn("kelo_vault",
                  "left the audio of stored path \"{}\" alone: it is not inside the library's folders", rel);
        return AudioRemoval::Remains;
    }
    std::error_code ec;
    if (is_capture_path(rel))
        fs::remove_all(*full, ec);
    else
        fs::remove(*full, ec);
    std::error_code probe;
    if (fs::symlink_status(*full, probe).type() == fs::file_type::not_found) return AudioRemoval::Gone;
    log::warn("kelo_vault", "could not remove {}: {}", full->string(),
              ec ? ec.message() : "it is still there");
    return AudioRemoval::Remains;
}

namespace {

constexpr const char* kHoldingFolder = "orphaned";

// An entry the sweeps found that no row knows: its path and its path
// relative to the library folder.
struct Orphan {
    fs::path path;
    fs::path rel;
};

// What the two sweeps found, gathered in full before anything is moved, so
// that an open failing part-way has touched nothing.
struct SweepPlan {
    std::vector<Orphan> orphans;
    std::vector<fs::path> plain_capture_files;  // not capture folders: they stay
};

VaultResult<std::vector<std::string>> read_texts(Vault::Guard& guard, const char* sql) {
    KELO_TRY_ASSIGN(auto stmt, guarded_connection(guard).prepare(sql));
    return collect<std::string>(stmt, [](Statement& s) { return s.text(0); });
}

CoreError read_recordings_error(const std::error_code& ec) {
    return CoreError::vault("read recordings directory: " + ec.message());
}
CoreError read_captures_error(const std::error_code& ec) {
    return CoreError::vault("read the capture directory: " + ec.message());
}

// Dictation files: the ".wav" files of "recordings" whose path no row stores.
VaultResult<void> find_orphan_dictation_files(Vault& vault, SweepPlan& plan) {
    const fs::path& root = vault.root();
    std::error_code ec;
    fs::directory_iterator it(root / "recordings", ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(read_recordings_error(ec));

    std::unordered_set<std::string> known;
    {
        auto guard = vault.lock();
        KELO_TRY_ASSIGN(auto paths, read_texts(guard, "SELECT audio_filepath FROM recordings"));
        known.insert(paths.begin(), paths.end());
    }

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(read_recordings_error(ec));
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "wav") continue;
        std::string key = "recordings/" + name;
        if (known.contains(key)) continue;
        // Only files of the library's own folder are ever swept.
        if (!library_path(root, key)) continue;
        plan.orphans.push_back({it->path(), fs::path("recordings") / it->path().filename()});
    }
    if (ec) return std::unexpected(read_recordings_error(ec));
    return {};
}

// Capture folders: the entries of "captures" and "meetings" named after no capture.
VaultResult<void> find_orphan_capture_folders(Vault& vault, SweepPlan& plan) {
    const fs::path& root = vault.root();
    std::unordered_set<std::string> ids;
    {
        auto guard = vault.lock();
        KELO_TRY_ASSIGN(auto rows, read_texts(guard, "SELECT id FROM capture_sessions"));
        ids.insert(rows.begin(), rows.end());
    }
    for (const char* folder : {"captures", "meetings"}) {
        fs::path dir = root / folder;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return std::unexpected(read_captures_error(ec));
        if (!lies_within(root, dir / "x", true)) {
            log::warn(kCapturesTarget, "left {} alone: it leads outside the library folder", dir.string());
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(read_captures_error(ec));
            std::string name = it->path().filename().string();
            if (ids.contains(name)) continue;
            std::error_code st_ec;
            auto st = fs::symlink_status(it->path(), st_ec);
            if (!st_ec && st.type() != fs::file_type::directory && st.type() != fs::file_type::symlink)
                plan.plain_capture_files.push_back(it->path());
            else
                plan.orphans.push_back({it->path(), fs::path(folder) / it->path().filename()});
        }
        if (ec) return std::unexpected(read_captures_error(ec));
    }
    return {};
}

// Whether the database holds any recording row; none when it cannot say.
std::optional<bool> holds_recordings(Vault& vault) {
    auto guard = vault.lock();
    auto stmt = guarded_connection(guard).prepare("SELECT EXISTS (SELECT 1 FROM recordings)");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->int64(0) != 0;
}

// The database's own verdict on itself. Rows read from a damaged database
// can name the wrong files without any error, so the sweeps trust them only
// when this passes.
std::optional<std::string> integrity_failure(Vault& vault) {
    auto guard = vault.lock();
    auto rows = read_texts(guard, "PRAGMA integrity_check");
    if (!rows) return rows.error().text();
    if (rows->size() == 1 && rows->front() == "ok") return std::nullopt;
    return rows->empty() ? std::string("no answer") : rows->front();
}

// Where a swept entry is held; ".1", ".2" … go before the extension when
// something already lies there.
fs::path held_name(const fs::path& base, int n) {
    if (n == 0) return base;
    fs::path name = base.stem();
    name += "." + std::to_string(n);
    name += base.extension();
    return base.parent_path() / name;
}

// A rename that never replaces what lies at `to`.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
    // A file system without the flag: nothing else writes into the holding
    // folder while the library opens, so looking first is as good.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
    fs::rename(from, to, ec);
    return ec;
}

// Moves one orphan to the same relative path under the holding folder.
void hold(const fs::path& root, const Orphan& orphan) {
    fs::path base = root / kHoldingFolder / orphan.rel;
    fs::path folder = base.parent_path();
    if (!lies_within(root, folder, true)) {
        log::warn("kelo_vault", "left {} in place: the holding folder {} leads outside the library folder",
                  orphan.path.string(), folder.string());
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        log::warn("kelo_vault", "left {} in place: the holding folder {} cannot be created: {}",
                  orphan.path.string(), folder.string(), ec.message());
        return;
    }
    constexpr int kTries = 1000;
    for (int n = 0; n < kTries; ++n) {
        fs::path target = held_name(base, n);
        ec = rename_no_replace(orphan.path, target);
        if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) continue;
        if (ec && ec != std::errc::no_such_file_or_directory)
            log::warn("kelo_vault", "could not move {} to {}: {}", orphan.path.string(), target.string(),
                      ec.message());
        else if (!ec)
            log::info("kelo_vault", "moved {} to {}: no row of the library names it", orphan.path.string(),
                      target.string());
        return;
    }
    log::warn("kelo_vault", "left {} in place: {} and its next {} names are taken", orphan.path.string(),
              base.string(), kTries - 1);
}

}  // namespace

VaultResult<void> Vault::sweep_orphans(bool fresh) {
    SweepPlan plan;
    KELO_TRY(find_orphan_dictation_files(*this, plan));
    KELO_TRY(find_orphan_capture_folders(*this, plan));
    if (plan.orphans.empty() && plan.plain_capture_files.empty()) return {};

    // A database this open created, or one that knows no recording at all,
    // says nothing about the audio beside it: it is an empty database next
    // to a library, not the library's own.
    if (fresh || holds_recordings(*this) != true) {
        if (!plan.orphans.empty())
            log::warn("kelo_vault", "left {} audio entries in place: the library database {}",
                      plan.orphans.size(), fresh ? "is new" : "holds no recordings");
        return {};
    }
    if (!plan.orphans.empty()) {
        if (auto failure = integrity_failure(*this)) {
            log::warn("kelo_vault",
                      "left {} audio entries that no row names in place: the library database failed its "
                      "integrity check ({})",
                      plan.orphans.size(), *failure);
            return {};
        }
    }
    for (const auto& path : plan.plain_capture_files)
        log::warn(kCapturesTarget, "could not remove {}: {}", path.string(),
                  std::make_error_code(std::errc::not_a_directory).message());
    for (const auto& orphan : plan.orphans) hold(root_, orphan);
    return {};
}

}  // namespace kelo::vault
