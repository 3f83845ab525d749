#include "vault/relocate.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/text/unicode.h"
#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "vault/library_lock.h"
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
    std::error_code ec;
    // The lock stays with the program that holds it open (a lock lives on
    // the open file, not its name); the name goes with the old library.
    fs::remove(old_dir / kLibraryLockName, ec);
    if (old_dir.filename() != "kelo") return;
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

// The journal: the two folders' paths, each ended by a NUL, which no path
// holds; a copy move adds its stage as a third such field.
enum class Stage {
    Rename,    // entries are renamed across
    Copying,   // the copy is being written and checked
    Copied,    // the copy is whole and checked; the new location is not on record yet
    Recorded,  // the new location is on record; the old library is being removed
};
constexpr std::pair<Stage, const char*> kStageWords[] = {
    {Stage::Copying, "copying"}, {Stage::Copied, "copied"}, {Stage::Recorded, "recorded"}};

struct Journal {
    fs::path from;
    fs::path to;
    Stage stage = Stage::Rename;
};

VaultResult<void> write_journal(const fs::path& dir, const Journal& j) {
    std::string text = j.from.native();
    text.push_back('\0');
    text += j.to.native();
    text.push_back('\0');
    for (const auto& [stage, word] : kStageWords)
        if (stage == j.stage) {
            text += word;
            text.push_back('\0');
        }
    if (auto written = replace_file(dir / kMoveJournal, text); !written)
        return std::unexpected(
            CoreError::vault("record the move in " + dir.string() + ": " + written.error().message()));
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
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto unreadable = [&] {
        return std::unexpected(CoreError::vault("the record of a library move at " + file.string() +
                                                " cannot be read; the library was not opened"));
    };
    std::size_t whole = 0;
    for (const auto& f : fields) whole += f.size() + 1;
    if (whole != text.size() || fields.size() < 2 || fields.size() > 3 || fields[0].empty() ||
        fields[1].empty())
        return unreadable();
    Journal journal{fields[0], fields[1]};
    if (fields.size() == 3) {
        const auto* known = std::find_if(std::begin(kStageWords), std::end(kStageWords),
                                         [&](const auto& w) { return fields[2] == w.second; });
        if (known == std::end(kStageWords)) return unreadable();
        journal.stage = known->first;
    }
    return std::optional<Journal>(std::move(journal));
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

// A copy is journalled as a rename is: a crash while it is written leaves a
// record that the next start clears it by, and one after it was put on
// record lets that start remove the old library.
VaultResult<MoveMethod> copy_move(const fs::path& old_dir, const fs::path& new_dir) {
    Journal journal{old_dir, new_dir, Stage::Copying};
    auto r = [&]() -> VaultResult<void> {
        KELO_TRY(write_journal(new_dir, journal));
        KELO_TRY(write_journal(old_dir, journal));
        KELO_TRY(copy_library(old_dir, new_dir));
        journal.stage = Stage::Copied;
        KELO_TRY(write_journal(new_dir, journal));
        return write_journal(old_dir, journal);
    }();
    if (!r) {
        clear_unfinished_copy(new_dir);
        remove_journal(old_dir);
        return std::unexpected(r.error());
    }
    log::info(kTarget, "library copied to {} and verified", new_dir.string());
    return MoveMethod::Copied;
}

// Whether `dir` holds the journal of the move from `from` to `to`.
bool holds_journal_of(const fs::path& dir, const fs::path& from, const fs::path& to) {
    auto journal = read_journal(dir);
    return journal && *journal && same_folder((*journal)->from, from) && same_folder((*journal)->to, to);
}

// Removes an unfinished copy (its folder is the move's own: it did not
// exist before the move) and the record of the move.
void discard_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)) && holds_journal_of(to, from, to)) clear_unfinished_copy(to);
    remove_journal(from);
}

// Removes the owned entries of an old library; false when something could
// not go (logged) or the folder could not be listed.
bool remove_owned_entries(const fs::path& old_dir) {
    auto entries = owned_entries(old_dir);
    if (!entries) {
        log::warn(kTarget, "could not list the old library at {}: {}", old_dir.string(),
                  entries.error().text());
        return false;
    }
    bool all_gone = true;
    for (const auto& entry : *entries) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(entry, ec)))
            fs::remove_all(entry, ec);
        else
            fs::remove(entry, ec);
        if (ec) {
            all_gone = false;
            log::warn(kTarget, "could not remove the old {}: {}", entry.string(), ec.message());
        }
    }
    return all_gone;
}

// The old library of a copy move on record goes; the journals last, so a
// crash in between is finished at the next start.
void finish_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(from, ec) && holds_journal_of(from, from, to)) {
        (void)write_journal(from, Journal{from, to, Stage::Recorded});
        // What could not go is tried again at the next start.
        if (!remove_owned_entries(from)) return;
        remove_journal(from);
    }
    remove_journal(to);
    remove_emptied_dir(from);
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
        else if (!is_dir && name.starts_with("vault.sqlite3") && name != kLibraryLockName)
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
    if (auto journal = read_journal(new_dir); journal && *journal && (*journal)->stage != Stage::Rename) {
        finish_copy(old_dir, new_dir);
        return;
    }
    remove_journal(old_dir);
    remove_journal(new_dir);
    remove_emptied_dir(old_dir);
}

VaultResult<void> roll_back_move(const fs::path& old_dir, const fs::path& new_dir) {
    if (auto journal = read_journal(old_dir); journal && *journal && (*journal)->stage != Stage::Rename) {
        // A copy: the old library is whole, and the copy goes.
        discard_copy(old_dir, new_dir);
        log::info(kTarget, "the library copy to {} was removed; the library is at {}", new_dir.string(),
                  old_dir.string());
        return {};
    }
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

namespace {

// A copy move a crash cut short: one not on record yet is undone (the old
// library is whole), one on record is finished (the copy is whole).
VaultResult<void> recover_copy(const fs::path& dir, const Journal& journal) {
    const bool at_old = same_folder(dir, journal.from);
    if (!at_old && !same_folder(dir, journal.to))
        return std::unexpected(CoreError::vault("the record of a library move in " + dir.string() +
                                                " names other folders (" + journal.from.string() + ", " +
                                                journal.to.string() + "); the library was not opened"));
    const bool on_record = at_old ? journal.stage == Stage::Recorded : journal.stage != Stage::Copying;
    if (!on_record) {
        log::warn(kTarget,
                  "a library copy from {} to {} was cut short before it was recorded; removing the copy",
                  journal.from.string(), journal.to.string());
        discard_copy(journal.from, journal.to);
        if (at_old) return {};
        return std::unexpected(CoreError::vault("a copy of the library to " + dir.string() +
                                                " was cut short and removed; the library is still at " +
                                                journal.from.string()));
    }
    log::warn(kTarget, "a library copy from {} to {} was cut short after it was recorded; finishing it",
              journal.from.string(), journal.to.string());
    finish_copy(journal.from, journal.to);
    if (!at_old) return {};
    return std::unexpected(CoreError::vault("the library moved to " + journal.to.string() + "; " +
                                            dir.string() + " held its old copy"));
}

}  // namespace

VaultResult<void> recover_interrupted_move(const fs::path& dir) {
    KELO_TRY_ASSIGN(auto journal, read_journal(dir));
    if (!journal) return {};
    if (journal->stage != Stage::Rename) return recover_copy(dir, *journal);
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

bool clear_unfinished_move(const fs::path& current, const fs::path& folder) {
    for (const fs::path& candidate : {folder / "kelo", folder}) {
        auto journal = read_journal(candidate);
        if (!journal || !*journal) continue;
        const Journal& j = **journal;
        if (j.stage != Stage::Copying && j.stage != Stage::Copied) continue;
        if (!same_folder(j.from, current) || !same_folder(j.to, candidate)) continue;
        log::info(kTarget, "removing the unfinished library copy at {} before moving there again",
                  candidate.string());
        discard_copy(current, candidate);
        return true;
    }
    return false;
}

void remove_old_library(const fs::path& old_dir) {
    (void)remove_owned_entries(old_dir);
    remove_emptied_dir(old_dir);
}

}  // namespace kelo::vault::relocate
