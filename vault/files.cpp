// The library's own files: checking stored paths before they touch the disk,
// removing audio, and sweeping audio that no row knows at open.
#include <uuid/uuid.h>

#include <unordered_set>

#include "core/util/log.h"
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

void Vault::remove_stored_audio(std::string_view rel) const {
    auto full = library_path(root_, rel);
    if (!full) {
        log::warn("kelo_vault",
                  "left the audio of stored path \"{}\" alone: it is not inside the library's folders", rel);
        return;
    }
    std::error_code ec;
    if (is_capture_path(rel))
        fs::remove_all(*full, ec);
    else
        fs::remove(*full, ec);
}

VaultResult<void> Vault::sweep_orphan_dictation_files() {
    fs::path dir = root_ / "recordings";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(CoreError::vault("read recordings directory: " + ec.message()));

    std::unordered_set<std::string> known;
    {
        auto guard = lock();
        auto stmt = guarded_connection(guard).prepare("SELECT audio_filepath FROM recordings");
        if (!stmt) return std::unexpected(stmt.error());
        auto paths = collect<std::string>(*stmt, [](Statement& s) { return s.text(0); });
        if (!paths) return std::unexpected(paths.error());
        known.insert(paths->begin(), paths->end());
    }

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(CoreError::vault("read recordings directory: " + ec.message()));
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "wav") continue;
        std::string key = "recordings/" + name;
        if (known.contains(key)) continue;
        // Only files of the library's own folder are ever removed.
        if (!library_path(root_, key)) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
    if (ec) return std::unexpected(CoreError::vault("read recordings directory: " + ec.message()));
    return {};
}

VaultResult<void> Vault::sweep_orphan_capture_folders() {
    std::unordered_set<std::string> ids;
    {
        auto guard = lock();
        auto stmt = guarded_connection(guard).prepare("SELECT id FROM capture_sessions");
        if (!stmt) return std::unexpected(stmt.error());
        auto rows = collect<std::string>(*stmt, [](Statement& s) { return s.text(0); });
        if (!rows) return std::unexpected(rows.error());
        ids.insert(rows->begin(), rows->end());
    }
    for (const char* folder : {"captures", "meetings"}) {
        fs::path dir = root_ / folder;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return std::unexpected(CoreError::vault("read the capture directory: " + ec.message()));
        if (!lies_within(root_, dir / "x", true)) {
            log::warn(kCapturesTarget, "left {} alone: it leads outside the library folder", dir.string());
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(CoreError::vault("read the capture directory: " + ec.message()));
            std::string name = it->path().filename().string();
            if (ids.contains(name)) continue;
            std::error_code rm;
            auto st = fs::symlink_status(it->path(), rm);
            if (!rm && st.type() != fs::file_type::directory && st.type() != fs::file_type::symlink) {
                // A plain file is not a capture folder; it stays.
                log::warn(kCapturesTarget, "could not remove {}: {}", it->path().string(),
                          std::make_error_code(std::errc::not_a_directory).message());
                continue;
            }
            fs::remove_all(it->path(), rm);
            if (rm && rm != std::errc::no_such_file_or_directory)
                log::warn(kCapturesTarget, "could not remove {}: {}", it->path().string(), rm.message());
        }
        if (ec) return std::unexpected(CoreError::vault("read the capture directory: " + ec.message()));
    }
    return {};
}

}  // namespace kelo::vault
