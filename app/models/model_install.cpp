/*
 * Turns a local file into an installed catalog model, and deletes or activates installed models.
 * spawn_import claims the id in Downloads and starts import_body on a worker; that calls
 * install_copy, which copies to a staging name, checks the copy and renames it to "model.bin", so
 * the final name never shows a half-written copy. The claim in Downloads marks the id as busy for
 * the whole import: delete_model_task refuses while it stands, and whoever ends the import must
 * withdraw it. Deleting the active model also passes control to switch_active_model.
 */
#include "app/models/model_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/models/active_model.h"
#include "app/models/downloads.h"
#include "app/models/file_digest.h"
#include "app/models/model_files.h"
#include "app/models/model_switch.h"
#include "core/catalog/model_choice.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";
// 1 << 20 is 1 MiB per read, and 2 << 20 below is a stack of 2 MiB.
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kHashChunk = 1 << 20;
constexpr std::size_t kImportStack = 2 << 20;

// A pinned model's file is known by its checksum; for another model only the
// size can have been wrong here.
std::unexpected<Error> mismatch(const catalog::CatalogEntry& entry) {
    if (!catalog::has_digest(entry))
        return fail(ErrorKind::corrupt,
                    "the copy is not the size of " + entry.display_name + ", so kelo discarded it");
    return fail(ErrorKind::corrupt,
                "the copy does not match " + entry.display_name + "'s checksum, so kelo discarded it");
}

// Copies `source` into `dest` (created new). A source of another size than
// the entry's is refused before a byte is copied, and at most one byte past
// the entry's size is copied, so a file that grows meanwhile cannot fill the
// disk; the size check afterwards catches it.
Result<void> copy_source(const std::filesystem::path& source, const std::filesystem::path& dest,
                         const catalog::CatalogEntry& entry) {
    const std::string step = "copy " + source.string();
    // Reads errno at the moment it is called, so it has to run before any close, which may
    // overwrite errno. That is why the error paths below build `why` first and close afterwards.
    auto os_failure = [&step] { return fail(Error::from_errno(step, errno)); };
    // Non-blocking, so that a named pipe cannot hold the import open.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return os_failure();
    struct stat st;
    // Asks the open descriptor and not the path, so type and size belong to the very file that is
    // read below, even if the path is replaced meanwhile.
    if (::fstat(in, &st) != 0) {
        auto why = os_failure();
        ::close(in);
        return why;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return fail(ErrorKind::invalid_argument, step,
                    S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
    }
    if (std::uint64_t(st.st_size) != entry.size_bytes) {
        ::close(in);
        return mismatch(entry);
    }
    // O_EXCL makes this fail if the name exists, even as a link, so the copy never lands in a file
    // something else created. install_copy clears leftovers beforehand.
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        auto why = os_failure();
        ::close(in);
        return why;
    }
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t copied = 0;
    Result<void> result;
    // At copied == size_bytes one more read is made, which normally returns 0 and ends the loop.
    // For a 3 MiB entry whose source has grown, that read brings up to 1 MiB more, `copied` passes
    // the bound and the loop stops; the copy then has the wrong size and check_copy rejects it.
    while (copied <= entry.size_bytes) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result = os_failure();
            break;
        }
        if (!write_all(out, buffer.data(), std::size_t(n))) {
            result = os_failure();
            break;
        }
        copied += std::uint64_t(n);
    }
    // Forces the data to disk before the caller renames the file, so that the final name does not
    // get ahead of its contents.
    if (result && ::fsync(out) != 0) result = os_failure();
    // close can report a late write error, so it counts as a failure too. It stands left of && so
    // that it runs in every case, while an earlier error is kept as the one returned.
    if (::close(out) != 0 && result) result = os_failure();
    ::close(in);
    return result;
}

// Judges the staged copy and not the source, so errors made while copying and changes to the
// source are caught as well. Size comes first as the cheap test; then a pinned entry is decided by
// its digest and any other by loading the copy in the engine.
Result<void> check_copy(const std::filesystem::path& copy, const catalog::CatalogEntry& entry,
                        const ArchitectureProbe& probe) {
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) return fail(Error::from_errno("read the copy", errno));
    if (std::uint64_t(st.st_size) != entry.size_bytes) return mismatch(entry);
    if (!catalog::has_digest(entry)) {
        // No digest to compare: the copy must be a model of the entry's
        // family that the engine loads.
        const std::string_view family = catalog::family_name(entry.family);
        auto architecture = probe(copy);
        if (!architecture)
            return fail(architecture.error().kind(),
                        "kelo's engine cannot load the copy of " + entry.display_name + " (" +
                            architecture.error().message() + "), so kelo discarded it");
        // Loading alone is not enough: a file of the right size may hold another family's model.
        // An empty architecture fails here as well and is worded as "nameless".
        if (*architecture != family)
            return fail(ErrorKind::corrupt, "the copy holds a " +
                                                (architecture->empty() ? "nameless" : *architecture) +
                                                " model, not " + entry.display_name + "'s " +
                                                std::string(family) + ", so kelo discarded it");
        return {};
    }
    auto digest = sha256_file_in_chunks(copy, kHashChunk);
    if (!digest)
        return fail(digest.error().kind(), "read the copy for verification", digest.error().detail());
    if (!model_choice::digest_matches(entry.sha256, *digest)) return mismatch(entry);
    return {};
}

}  // namespace

// Runs on the calling thread and does not touch Downloads; keeping two imports of one id apart is
// the caller's task, since both would use the same staging name.
Result<void> install_copy(const ModelHost& host, const catalog::CatalogEntry& entry,
                          const std::filesystem::path& source, const ArchitectureProbe& probe) {
    KELO_TRY_ASSIGN(const std::filesystem::path dir, model_dir(host, entry.id));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error::from_errno("create model dir", ec.value()));
    const auto staged = dir / "model.bin.import";
    // An interrupted import may have left this file, and copy_source refuses an existing
    // destination. A missing file is no error, and if the removal fails the open that follows
    // reports it.
    std::filesystem::remove(staged, ec);

    auto checked = copy_source(source, staged, entry);
    if (checked) checked = check_copy(staged, entry, probe);
    if (!checked) {
        // The result of this cleanup is ignored so that the caller gets the reason the copy was
        // rejected.
        std::filesystem::remove(staged, ec);
        return checked;
    }
    // Both names lie in one folder, so the rename is a single step: it replaces an earlier
    // "model.bin" whole, and until then the old file stays usable.
    std::filesystem::rename(staged, dir / "model.bin", ec);
    if (ec) return fail(Error::from_errno("install model file", ec.value()));
    return {};
}

// The worker's whole run. It has no return value, so failures reach the user through the progress
// event and the log, and both outcomes meet at the withdrawal below.
void import_body(const ModelHost& host, const catalog::CatalogEntry& entry,
                 const std::filesystem::path& source) {
    emit_progress(host, {entry.id, ModelProgressPhase::importing, 0, entry.size_bytes, std::nullopt});
    if (auto installed = install_copy(host, entry, source)) {
        log::info(kTarget, "model '{}' installed from {} with no download", entry.id, source.string());
        emit_progress(host, {entry.id, ModelProgressPhase::installed, entry.size_bytes, entry.size_bytes,
                             std::nullopt});
        after_install(host, entry.id);
    } else {
        log::error(kTarget, "could not use the copy of model '{}' at {}: {}", entry.id, source.string(),
                   installed.error().message());
        emit_progress(
            host, {entry.id, ModelProgressPhase::error, 0, entry.size_bytes, installed.error().message()});
    }
    // The id is withdrawn before the last event, so a listener that reacts by looking at the state
    // no longer finds the model busy.
    if (host.downloads) host.downloads->remove(entry.id);
    emit_model_changed(host);
}

Result<ImportStart> spawn_import(const ModelHost& host, const catalog::CatalogEntry& entry,
                                 const std::filesystem::path& source) {
    if (!host.downloads) return fail(ErrorKind::unavailable, "the download registry is not available");
    // begin both tests and claims the id. A refusal means a download or import of this model holds
    // it already, which is reported as a normal outcome and not as an error.
    if (!host.downloads->begin(entry.id)) return ImportStart::already_running;
    // The lambda captures copies, because the worker outlives this call and the caller's
    // references may be gone by the time it runs.
    auto started = host.start_detached("kelo-model-import-" + entry.id, kImportStack,
                                       [host, entry, source] { import_body(host, entry, source); });
    if (!started) {
        // No worker will ever withdraw it.
        host.downloads->remove(entry.id);
        return fail(started.error().within("spawn import thread"));
    }
    return ImportStart::started;
}

Result<void> delete_model_task(const ModelHost& host, std::string_view id) {
    if (!catalog::is_safe_model_id(id))
        return fail(ErrorKind::not_found, "unknown model '" + std::string(id) + "'");
    // Removing the folder under a running download or import would pull its
    // partial file away mid-way.
    if (host.downloads && host.downloads->contains(id))
        return fail(ErrorKind::busy, "model '" + std::string(id) +
                                         "' is being downloaded; cancel the download before deleting it");
    // Asked before anything is removed, so the answer describes the state the deletion started
    // from.
    const bool was_active = active_model(host) == id;
    KELO_TRY_ASSIGN(const std::filesystem::path dir, model_dir(host, id));
    std::error_code ec;
    // The status of the link itself is read, so a link whose target is gone still counts as
    // present and is removed. A folder that does not exist is no error: the steps after it still
    // run.
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found && !ec) {
        // remove_all does not follow links: a linked folder loses the link only.
        std::filesystem::remove_all(dir, ec);
        if (ec) return fail(Error::from_errno("delete model files", ec.value()));
    }
    if (was_active) {
        // Listed after the removal, so the choice is made among what is left. The first installed
        // model takes over; if there is none, the deleted id itself is passed on.
        const auto installed = installed_catalog_ids(host);
        const std::string next = installed.empty() ? std::string(id) : installed.front();
        return switch_active_model(host, next);
    }
    emit_model_changed(host);
    return {};
}

// is_model_installed is also false for an unsafe id or an unknown data folder, so those cases end
// in the same "isn't installed" error and no switch is attempted.
Result<void> set_active_model(const ModelHost& host, std::string_view id) {
    if (!is_model_installed(host, id))
        return fail(ErrorKind::not_found, "model '" + std::string(id) + "' isn't installed");
    return switch_active_model(host, id);
}

}  // namespace kelo::models
