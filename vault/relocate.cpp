#include "vault/relocate.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/text/unicode.h"
#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault::relocate {

namespace {

constexpr const char* kTarget = "kelo_vault::relocate";

CoreError io_error(const std::string& context, const std::error_code& ec) {
    return CoreError::vault(context + ": " + ec.message());
}

bool is_owned_folder(const std::string& name) {
    return name == "captures" || name == "meetings" || name == "recordings" || name == "orphaned";
}

// Calls `fn(entry, its own type)` for each entry of `dir`, links not followed.
template <class F>
VaultResult<void> for_each_entry(const fs::path& dir, F&& fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error("read the library directory", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto st = it->symlink_status(ec);
        if (ec) return std::unexpected(io_error("read the library directory", ec));
        KELO_TRY(fn(it->path(), st.type()));
    }
    if (ec) return std::unexpected(io_error("read the library directory", ec));
    return {};
}

VaultResult<void> copy_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(io_error("create a library subdirectory", ec));
    return for_each_entry(from, [&](const fs::path& entry, fs::file_type type) -> VaultResult<void> {
        fs::path target = to / entry.filename();
        if (type == fs::file_type::directory) return copy_dir(entry, target);
        if (type != fs::file_type::regular) {
            log::warn(kTarget, "skipping {} — not a file kelo wrote", entry.string());
            return {};
        }
        std::error_code cec;
        fs::copy_file(entry, target, fs::copy_options::none, cec);
        if (cec) return std::unexpected(io_error("copy " + entry.string(), cec));
        return {};
    });
}

VaultResult<void> verify_dir(const fs::path& from, const fs::path& copy) {
    return for_each_entry(from, [&](const fs::path& entry, fs::file_type type) -> VaultResult<void> {
        fs::path target = copy / entry.filename();
        if (type == fs::file_type::directory) return verify_dir(entry, target);
        if (type != fs::file_type::regular) return {};
        std::error_code ec;
        auto source_size = fs::file_size(entry, ec);
        if (ec) return std::unexpected(io_error("check " + entry.string(), ec));
        auto copy_size = fs::file_size(target, ec);
        if (ec) return std::unexpected(io_error("check " + target.string(), ec));
        if (copy_size != source_size)
            return std::unexpected(CoreError::vault(entry.string() + " copied as " +
                                                    std::to_string(copy_size) + " bytes, not " +
                                                    std::to_string(source_size)));
        return {};
    });
}

void clear_unfinished_copy(const fs::path& new_dir) {
    std::error_code ec;
    fs::remove_all(new_dir, ec);
    if (ec)
        log::warn(
            kTarget,
            "could not clear the unfinished copy at {}: {}; the library is still at its old location and was "
            "not touched",
            new_dir.string(), ec.message());
}

void remove_emptied_dir(const fs::path& old_dir) {
    if (old_dir.filename() != "kelo") return;
    std::error_code ec;
    if (fs::is_directory(old_dir, ec) && fs::is_empty(old_dir, ec) && !ec && fs::remove(old_dir, ec) && !ec) {
        log::info(kTarget, "removed the emptied library directory {}", old_dir.string());
        return;
    }
    if (!ec) ec = std::make_error_code(std::errc::directory_not_empty);
    log::debug(kTarget, "left {} in place: {} (it still holds something, which is not kelo's to delete)",
               old_dir.string(), ec.message());
}

VaultResult<std::int64_t> count_recordings(const fs::path& db) {
    KELO_TRY_ASSIGN(auto conn, Connection::open(db, true));
    KELO_TRY_ASSIGN(auto stmt, conn->prepare("SELECT COUNT(*) FROM recordings"));
    KELO_TRY_ASSIGN(auto rows, collect<std::int64_t>(stmt, [](Statement& s) { return s.int64(0); }));
    return rows.empty() ? 0 : rows.front();
}

VaultResult<void> copy_database(const fs::path& from, const fs::path& to) {
    KELO_TRY_ASSIGN(auto conn, Connection::open(from, true));
    KELO_TRY_ASSIGN(auto stmt, conn->prepare("VACUUM INTO ?1"));
    stmt.bind(1, to.string());
    return stmt.run();
}

VaultResult<void> copy_library(const fs::path& old_dir, const fs::path& new_dir) {
    KELO_TRY_ASSIGN(auto entries, owned_entries(old_dir));
    // SQLite takes the copy's file name as UTF-8 text. Checked before any
    // audio is copied, so a refused move has not copied a library's worth first.
    bool has_database = std::any_of(entries.begin(), entries.end(),
                                    [](const fs::path& e) { return e.filename() == "vault.sqlite3"; });
    if (has_database && !text::is_valid_utf8((new_dir / "vault.sqlite3").native()))
        return std::unexpected(CoreError::vault("the destination path is not valid text"));
    for (const auto& entry : entries) {
        std::string name = entry.filename().string();
        fs::path target = new_dir / entry.filename();
        std::error_code ec;
        if (name == "vault.sqlite3") {
            // The copy is written by SQLite from the live database, so its
            // write-ahead log and journal are never copied.
            KELO_TRY(copy_database(entry, target));
        } else if (name.starts_with("vault.sqlite3")) {
            continue;
        } else if (fs::is_directory(entry, ec)) {
            KELO_TRY(copy_dir(entry, target));
        } else {
            fs::copy_file(entry, target, fs::copy_options::none, ec);
            if (ec) return std::unexpected(io_error("copy " + entry.string(), ec));
        }
    }
    KELO_TRY_ASSIGN(auto again, owned_entries(old_dir));
    for (const auto& entry : again) {
        std::error_code ec;
        if (fs::is_directory(entry, ec)) KELO_TRY(verify_dir(entry, new_dir / entry.filename()));
    }
    std::error_code ec;
    if (fs::is_regular_file(old_dir / "vault.sqlite3", ec)) {
        KELO_TRY_ASSIGN(auto opened, Vault::open(new_dir / "vault.sqlite3", new_dir));
        opened.reset();
        KELO_TRY_ASSIGN(auto old_count, count_recordings(old_dir / "vault.sqlite3"));
        KELO_TRY_ASSIGN(auto new_count, count_recordings(new_dir / "vault.sqlite3"));
        if (old_count != new_count)
            return std::unexpected(CoreError::vault("the copied library holds " + std::to_string(new_count) +
                                                    " recordings where the original holds " +
                                                    std::to_string(old_count)));
    }
    return {};
}

// The journal: the two folders' paths, each ended by a NUL, which no path holds.
struct Journal {
    fs::path from;
    fs::path to;
};

VaultResult<void> write_journal(const fs::path& dir, const Journal& j) {
    std::string text = j.from.native();
    text.push_back('\0');
    text += j.to.native();
    text.push_back('\0');
    if (auto written = replace_file(dir / kMoveJournal, text); !written)
        return std::unexpected(
            CoreError::vault("record the move in " + dir.string() + ": " + written.error().display()));
    return {};
}

// None when the folder holds no journal; an error when it holds one that
// cannot be read.
VaultResult<std::optional<Journal>> read_journal(const fs::path& dir) {
    const fs::path file = dir / kMoveJournal;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<Journal>();
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t first = text.find('\0');
    const std::size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos || second + 1 != text.size() || first == 0 || second == first + 1)
        return std::unexpected(CoreError::vault("the record of a library move at " + file.string() +
                                                " cannot be read; the library was not opened"));
    return std::optional<Journal>(Journal{text.substr(0, first), text.substr(first + 1, second - first - 1)});
}

void remove_journal(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / kMoveJournal, ec);
    if (ec)
        log::warn(kTarget, "could not remove the record of the library move in {}: {}", dir.string(),
                  ec.message());
}

bool same_folder(const fs::path& a, const fs::path& b) {
    auto clean = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    return clean(a) == clean(b);
}

// Renames every owned entry of `from` that `to` does not hold yet into `to`.
// Answers the names that could not go.
std::vector<std::string> carry_entries(const fs::path& from, const fs::path& to) {
    std::vector<std::string> stuck;
    auto entries = owned_entries(from);
    if (!entries) return {from.string()};
    for (const auto& entry : *entries) {
        const fs::path target = to / entry.filename();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            stuck.push_back(entry.filename().string());
            continue;
        }
        fs::rename(entry, target, ec);
        if (ec) {
            log::error(kTarget, "could not move {} to {}: {}", entry.string(), to.string(), ec.message());
            stuck.push_back(entry.filename().string());
        }
    }
    return stuck;
}

VaultResult<MoveMethod> copy_move(const fs::path& old_dir, const fs::path& new_dir) {
    auto r = copy_library(old_dir, new_dir);
    if (!r) {
        clear_unfinished_copy(new_dir);
        return std::unexpected(r.error());
    }
    log::info(kTarget, "library copied to {} and verified", new_dir.string());
    return MoveMethod::Copied;
}

}  // namespace

VaultResult<std::vector<fs::path>> owned_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error("read the library directory", ec));
    std::vector<std::string> folders, files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        bool is_dir = it->is_directory(ec);
        if (ec) return std::unexpected(io_error("read the library directory", ec));
        if (is_dir && is_owned_folder(name))
            folders.push_back(name);
        else if (!is_dir && name.starts_with("vault.sqlite3"))
            files.push_back(name);
    }
    if (ec) return std::unexpected(io_error("read the library directory", ec));
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    std::vector<fs::path> out;
    for (auto& n : folders) out.push_back(dir / n);
    for (auto& n : files) out.push_back(dir / n);
    return out;
}

VaultResult<MoveMethod> move_library(const fs::path& old_dir, const fs::path& new_dir, bool rename,
                                     const RenameEntry& rename_entry) {
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec))
        return std::unexpected(
            CoreError::vault("the library's current location " + old_dir.string() + " cannot be read"));
    if (fs::exists(fs::symlink_status(new_dir, ec)))
        return std::unexpected(
            CoreError::vault(new_dir.string() + " already exists; the library is not moved onto anything"));
    // A library copied into itself would copy its own copy, and one renamed
    // into itself would vanish from both places.
    if (lies_within(old_dir, new_dir, false))
        return std::unexpected(CoreError::vault(new_dir.string() + " lies inside the library at " +
                                                old_dir.string() + "; the library is not moved into itself"));
    fs::create_directories(new_dir, ec);
    if (ec) return std::unexpected(io_error("create the new library directory", ec));

    if (!rename) return copy_move(old_dir, new_dir);

    KELO_TRY_ASSIGN(auto entries, owned_entries(old_dir));
    // Written before the first rename: a crash from here on is finished or
    // undone at the next start rather than leaving two half libraries.
    const Journal journal{old_dir, new_dir};
    if (auto recorded = write_journal(new_dir, journal); !recorded) {
        clear_unfinished_copy(new_dir);
        return std::unexpected(recorded.error());
    }
    if (auto recorded = write_journal(old_dir, journal); !recorded) {
        clear_unfinished_copy(new_dir);
        return std::unexpected(recorded.error());
    }
    std::vector<fs::path> moved;
    for (const auto& entry : entries) {
        fs::path target = new_dir / entry.filename();
        if (rename_entry) {
            ec = rename_entry(entry, target);
        } else {
            fs::rename(entry, target, ec);
        }
        if (!ec) {
            moved.push_back(entry.filename());
            continue;
        }
        CoreError failure = io_error("move " + entry.filename().string(), ec);
        bool all_back = true;
        for (const auto& name : moved) {
            std::error_code back;
            fs::rename(new_dir / name, old_dir / name, back);
            if (back) {
                all_back = false;
                log::error(kTarget, "could not put {} back at {}: {}", name.string(), old_dir.string(),
                           back.message());
            }
        }
        // An entry that could not be put back lives only in the new folder:
        // that folder and both journals then stay, so nothing is lost and
        // the next start puts the library together again.
        if (!all_back) {
            log::error(kTarget, "left {} in place: it still holds library entries that could not be put back",
                       new_dir.string());
            return std::unexpected(failure);
        }
        remove_journal(old_dir);
        clear_unfinished_copy(new_dir);
        // One device, two mounts (a bind mount): renames cannot cross, a copy can.
        if (ec == std::errc::cross_device_link) {
            log::info(kTarget, "{} cannot be renamed into {} (another mount); copying the library instead",
                      old_dir.string(), new_dir.string());
            fs::create_directories(new_dir, ec);
            if (ec) return std::unexpected(io_error("create the new library directory", ec));
            return copy_move(old_dir, new_dir);
        }
        return std::unexpected(failure);
    }
    log::info(kTarget, "library moved to {} by rename", new_dir.string());
    return MoveMethod::Renamed;
}

void finish_move(const fs::path& old_dir, const fs::path& new_dir) {
    remove_journal(old_dir);
    remove_journal(new_dir);
    remove_emptied_dir(old_dir);
}

VaultResult<void> roll_back_move(const fs::path& old_dir, const fs::path& new_dir) {
    std::error_code ec;
    if (fs::is_directory(new_dir, ec)) {
        const std::vector<std::string> stuck = carry_entries(new_dir, old_dir);
        if (!stuck.empty()) {
            std::string names;
            for (const auto& n : stuck) names += (names.empty() ? "" : ", ") + n;
            return std::unexpected(CoreError::vault("the library is split between " + old_dir.string() +
                                                    " and " + new_dir.string() + " (" + names +
                                                    " could not be moved back)"));
        }
        remove_journal(new_dir);
        if (fs::is_empty(new_dir, ec) && !ec) fs::remove(new_dir, ec);
    }
    remove_journal(old_dir);
    log::info(kTarget, "the library move to {} was undone; the library is at {}", new_dir.string(),
              old_dir.string());
    return {};
}

VaultResult<void> recover_interrupted_move(const fs::path& dir) {
    KELO_TRY_ASSIGN(auto journal, read_journal(dir));
    if (!journal) return {};
    if (same_folder(dir, journal->from)) {
        log::warn(kTarget, "a library move from {} to {} was cut short; undoing it", journal->from.string(),
                  journal->to.string());
        return roll_back_move(journal->from, journal->to);
    }
    if (!same_folder(dir, journal->to))
        return std::unexpected(CoreError::vault("the record of a library move in " + dir.string() +
                                                " names other folders (" + journal->from.string() + ", " +
                                                journal->to.string() + "); the library was not opened"));
    log::warn(kTarget, "a library move from {} to {} was cut short after it was recorded; finishing it",
              journal->from.string(), journal->to.string());
    std::error_code ec;
    if (fs::is_directory(journal->from, ec)) {
        const std::vector<std::string> stuck = carry_entries(journal->from, dir);
        if (!stuck.empty())
            return std::unexpected(CoreError::vault("the library is split between " + journal->from.string() +
                                                    " and " + dir.string() +
                                                    "; move what is left at the first into the second"));
    }
    finish_move(journal->from, dir);
    return {};
}

void remove_old_library(const fs::path& old_dir) {
    auto entries = owned_entries(old_dir);
    if (!entries) {
        log::warn(kTarget, "could not list the old library at {}: {}", old_dir.string(),
                  entries.error().text());
        return;
    }
    for (const auto& entry : *entries) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(entry, ec)))
            fs::remove_all(entry, ec);
        else
            fs::remove(entry, ec);
        if (ec) log::warn(kTarget, "could not remove the old {}: {}", entry.string(), ec.message());
    }
    remove_emptied_dir(old_dir);
}

}  // namespace kelo::vault::relocate
