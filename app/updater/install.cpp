// Unpacking with libarchive and the exchange of the two folders.
#include "app/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/util/log.h"

namespace kelo::updater {
namespace fs = std::filesystem;
namespace {

// Replaces an installed folder with the contents of a release archive and can undo that.
// install_archive unpacks into a staging folder beside the installation, checks the result and
// swaps the two folders, then keeps the replaced one under the name previous_copy gives. After
// that either restore_previous_copy swaps it back or discard_previous_copy deletes it; once it is
// discarded, there is nothing left to restore. Until the swap, a failure leaves the installed
// folder as it was and removes the staging folder.
constexpr std::string_view kLog = "kelo_app_lib::updater";

// A relative path without "..", "." or empty parts (a trailing "/" aside).
bool safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    const fs::path p(name);
    if (p.is_absolute() || p.has_root_name()) return false;
    // Compares whole parts, so a file named "a..b" passes while "a/../b" does not.
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

// A link at `entry` (relative) pointing to `target` stays inside the root.
bool link_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Counts how many folders below the root the walk stands, starting from the folder that holds
    // the link. For a link at "lib/x/a" the depth starts at 2: the target "../../b" goes down to 0
    // and back up to 1, and "../../../b" reaches -1 and is refused.
    int depth = 0;
    const fs::path from = fs::path(entry).parent_path();
    for (const auto& part : from)
        if (!part.empty() && part != ".") ++depth;
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            // Checked at each step and not just at the end, so a target that leaves the root and
            // comes back in is refused as well.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

// Reader and Writer free their libarchive handles on every return path of unpack_archive.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};
struct Writer {
    archive* a = archive_write_disk_new();
    ~Writer() { archive_write_free(a); }
};

std::string text_of(archive* a) {
    // libarchive returns null when no error text is set, and a std::string must not be built from
    // null.
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

}  // namespace

// Creates `staging` itself and fails if it already exists, so the result holds nothing but the
// archive's entries. After a failure a partly filled folder may remain; the caller removes it.
Result<void> unpack_archive(const fs::path& archive_file, const fs::path& staging) {
    std::error_code ec;
    if (!fs::create_directory(staging, ec) || ec)
        return fail(
            ec ? Error::from_errno("could not create " + staging.string(), ec.value())
               : Error(ErrorKind::already_exists, "could not create " + staging.string(), ec.message()));
    Reader in;
    // Only gzip and tar support is switched on, so an archive in another format fails to open or
    // to read.
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_filename(in.a, archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(ErrorKind::corrupt, "the update archive cannot be read", text_of(in.a));
    Writer out;
    // libarchive makes its own checks for symlinks and ".." while writing, besides the name checks
    // below. NO_OVERWRITE keeps a later entry of the same name from replacing a file already
    // unpacked.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK ends the unpacking, including the ARCHIVE_WARN with which
        // libarchive could go on.
        if (rc != ARCHIVE_OK) return fail(ErrorKind::corrupt, "the update archive is damaged", text_of(in.a));
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        // Turns "./bin/tool" into "bin/tool". The archive's own root entry "./" becomes empty and
        // is skipped, since the staging folder already exists.
        if (name.starts_with("./")) name.erase(0, 2);
        if (name.empty() || name == "." || name == "./") continue;
        if (!safe_relative(name))
            return fail(ErrorKind::corrupt, "the update archive holds an unsafe entry", name);
        const auto type = archive_entry_filetype(entry);
        // A hard link in a tar names its target from the archive's root, not from the link's
        // folder. So the target gets the same check as an entry name and, like it, is moved under
        // staging.
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::string target = hard;
            if (target.starts_with("./")) target.erase(0, 2);
            if (!safe_relative(target))
                return fail(ErrorKind::corrupt, "the update archive holds an unsafe link", name);
            archive_entry_set_hardlink(entry, (staging / target).c_str());
        } else if (type == AE_IFLNK) {
            // The target is checked but written unchanged, because a relative symlink is resolved
            // from its own folder and stays right when the staging folder is renamed.
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target))
                return fail(ErrorKind::corrupt, "the update archive holds a link out of its folder", name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(ErrorKind::corrupt, "the update archive holds an entry that is no file or folder",
                        name);
        }
        // From here the entry carries its full path under staging; `name` stays relative for the
        // messages.
        archive_entry_set_pathname(entry, (staging / name).c_str());
        if (archive_write_header(out.a, entry) != ARCHIVE_OK)
            return fail(ErrorKind::io, "could not unpack " + name, text_of(out.a));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(in.a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK)
                return fail(ErrorKind::corrupt, "the update archive is damaged", text_of(in.a));
            // Each block brings its own offset, so the gaps in a sparse file are kept.
            if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
                return fail(ErrorKind::io, "could not unpack " + name, text_of(out.a));
        }
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
            return fail(ErrorKind::io, "could not unpack " + name, text_of(out.a));
    }
    // Closing does work that libarchive puts off, such as setting folder times and modes. It is
    // called here because the destructor would drop its result.
    if (archive_write_close(out.a) != ARCHIVE_OK)
        return fail(ErrorKind::io, "could not unpack", text_of(out.a));
    // Links through links can still climb out: resolve each one for real.
    const fs::path root = fs::canonical(staging, ec);
    if (ec) return fail(Error::from_errno("could not read " + staging.string(), ec.value()));
    // The iterator does not follow links to folders, so each link is looked at as a link and the
    // walk stays within staging.
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink()) continue;
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec) break;
        // Compares path parts rather than text, so "/opt/a.update-12" does not count as a parent
        // of "/opt/a.update-123/x". The link is inside only if all parts of the root were matched.
        auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (r != root.end())
            return fail(ErrorKind::corrupt, "the update archive holds a link out of its folder",
                        it->path().lexically_relative(staging).string());
    }
    if (ec) return fail(Error::from_errno("could not read " + staging.string(), ec.value()));
    return {};
}

Result<void> install_archive(const fs::path& archive_file, const fs::path& install_dir,
                             const std::string& program) {
    // For "/opt/kelo" and process 4242 this is "/opt/kelo.update-4242". It has to be a sibling,
    // because a rename works only within one file system.
    const fs::path staging = install_dir.parent_path() /
                             (install_dir.filename().string() + ".update-" + std::to_string(::getpid()));
    std::error_code ec;
    // Clears what an earlier process with the same id may have left. An error needs no check here:
    // if the folder is still there, unpack_archive refuses to use it.
    fs::remove_all(staging, ec);
    auto refuse = [&](Error why) -> Result<void> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(std::move(why));
    };
    if (auto unpacked = unpack_archive(archive_file, staging); !unpacked) return refuse(unpacked.error());
    // lstat does not follow links, so the marker and the program must be regular files themselves.
    // The program must also be executable by its owner.
    struct stat st {};
    if (::lstat((staging / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(Error(
            ErrorKind::corrupt,
            std::string("the update archive is not a kelo installation (it has no ") + kInstallMarker + ")"));
    if (::lstat((staging / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return refuse(Error(ErrorKind::corrupt, "the update archive has no program " + program));
    // A copy kept by an earlier update is not needed: the running program
    // started from the installed copy.
    const fs::path previous = previous_copy(install_dir);
    // Comes after the archive checks, so a bad archive does not cost the earlier copy. The name
    // must be free for the last rename, which cannot replace a folder that has contents. A missing
    // folder is no error for remove_all.
    fs::remove_all(previous, ec);
    if (ec) return refuse(Error::from_errno("could not remove " + previous.string(), ec.value()));
    // One rename swaps the two folders: the installed copy is never half new.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
        return refuse(
            Error::from_errno("could not put the update in place at " + install_dir.string(), errno));
    }
    // The staging folder holds the old copy now; it stays until the new program runs.
    if (::rename(staging.c_str(), previous.c_str()) != 0)
        log::warn(kLog, "could not keep the replaced copy at {}: {}; it stays at {}", previous.string(),
                  std::error_code(errno, std::generic_category()).message(), staging.string());
    // The update counts as installed even if the last rename failed. The old copy then keeps its
    // staging name, where restore_previous_copy does not look for it.
    return {};
}

// "/opt/kelo" gives "/opt/kelo.previous". Installing, restoring and discarding all take the name
// from here, so they agree on it. The path must not end in "/", since its filename would then be
// empty.
fs::path previous_copy(const fs::path& install_dir) {
    return install_dir.parent_path() / (install_dir.filename().string() + ".previous");
}

// Swaps the folders back first and deletes afterwards, so a complete copy stays at install_dir
// throughout. If the deletion fails, that is only logged, because the earlier copy is already
// back.
Result<void> restore_previous_copy(const fs::path& install_dir) {
    const fs::path previous = previous_copy(install_dir);
    struct stat st {};
    if (::lstat(previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(ErrorKind::not_found, "no earlier copy is kept at " + previous.string());
    if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
        return fail(Error::from_errno("could not put " + previous.string() + " back in place", errno));
    std::error_code ec;
    fs::remove_all(previous, ec);  // now the update that did not start
    if (ec)
        log::warn(kLog, "could not remove the update that did not start at {}: {}", previous.string(),
                  ec.message());
    return {};
}

void discard_previous_copy(const fs::path& install_dir) {
    // Only a copy installed from a release archive is ever replaced; beside
    // any other folder, a "<name>.previous" is the user's, never ours.
    std::error_code marker_ec;
    // An error while looking for the marker counts as no marker, so in doubt nothing is deleted.
    if (install_dir.empty() || !fs::exists(install_dir / kInstallMarker, marker_ec)) return;
    const fs::path previous = previous_copy(install_dir);
    std::error_code ec;
    // The error is tested before the count because remove_all returns the largest value of its
    // type on failure. A count of 0 means there was no earlier copy, and nothing is logged.
    const auto removed = fs::remove_all(previous, ec);
    if (ec)
        log::warn(kLog, "could not remove the copy the last update replaced at {}: {}", previous.string(),
                  ec.message());
    else if (removed > 0)
        log::info(kLog, "removed the copy the last update replaced at {}", previous.string());
}

}  // namespace kelo::updater
