/*
 * Fetches a catalog model on a detached worker, trying its addresses in order until one delivers.
 * Bytes go to model.bin.part, which becomes model.bin only after its SHA-256 matches the
 * catalog's. That partial file is the state attempts share: a cancelled or broken transfer leaves
 * it in place, and the next address or a later download continues from its length. spawn_download
 * must register the id before the worker starts, and download_body withdraws it once the outcome
 * has been reported.
 */
#include "app/models/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>
#include <vector>

#include "app/models/file_digest.h"
#include "app/models/model_files.h"
#include "app/models/model_switch.h"
#include "core/catalog/model_choice.h"
#include "core/util/log.h"
#include "platform/http_client.h"

namespace kelo::models {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::models";
constexpr std::size_t kCopyChunk = 65'536;
// The least number of new bytes between two progress events: with full reads of 65,536 bytes, one
// event for every 16 reads.
constexpr std::uint64_t kProgressStep = 1'048'576;
constexpr std::size_t kVerifyChunk = 131'072;

// How one URL's attempt ended.
struct Delivered {
    std::uint64_t bytes;  // what "model.bin.part" holds now
};
struct Cancelled {
    std::uint64_t bytes;
};
// Ends the attempt at one URL only, and run goes on to the next; Cancelled ends the whole
// download.
struct AttemptFailed {
    Error error;
};
using Attempt = std::variant<Delivered, Cancelled, AttemptFailed>;

// The failed step with the system's text for errno.
AttemptFailed os_failure(std::string step) {
    // Must run straight after the failing call, before another call overwrites errno.
    return AttemptFailed{Error::from_errno(std::move(step), errno)};
}

// The length of the partial file; none when it is missing or anything but a
// regular file (a link there is deleted and never written through).
std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::uint64_t(st.st_size);
}

// One object serves all the URLs of a run. It keeps references to the host and the entry, so both
// must outlive it.
class Download {
public:
    Download(const ModelHost& host, const catalog::CatalogEntry& entry, DownloadCancelFlag cancel,
             std::filesystem::path part)
        : host_(host), entry_(entry), cancel_(std::move(cancel)), part_(std::move(part)) {}

    Attempt attempt(platform::HttpClient& http, const std::string& url) {
        // Resume check.
        std::uint64_t offset = 0;
        const auto have = file_length(part_);
        // For a model of 1000 bytes, a partial file of 400 is continued from byte 400, one of 1000
        // needs no request at all, and an empty one or one of 1200 is removed and fetched from the
        // start.
        if (have && *have >= 1 && *have < entry_.size_bytes) {
            offset = *have;
        } else if (have && *have == entry_.size_bytes) {
            // Full length is no proof of the right content; run still has the digest checked.
            return Delivered{*have};
        } else {
            std::error_code ec;
            std::filesystem::remove(part_, ec);
        }

        // A 206 must continue exactly where the partial file ends; any other
        // start would splice a wrong piece in, so the file starts over.
        for (;;) {
            auto response = http.get(url, offset > 0 ? std::optional(offset) : std::nullopt);
            if (!response)
                return AttemptFailed{response.error().within("request to the download endpoint failed")};
            const long status = response->status;
            // Only a ranged request can be out of range: an answer of 416 to
            // one from the start is a failure like any other.
            if (status == 416 && offset > 0) return Delivered{file_length(part_).value_or(offset)};
            if (status >= 400)
                return AttemptFailed{Error(platform::http_status_kind(status),
                                           "download endpoint returned HTTP " + std::to_string(status))};
            int fd = -1;
            std::uint64_t done = 0;
            if (response->status == 206 && offset > 0) {
                const auto start = response->content_range
                                       ? platform::content_range_start(*response->content_range)
                                       : std::nullopt;
                // A missing or unreadable range header leaves start empty, which also counts as
                // unequal to the offset.
                if (start != offset) {
                    log::warn(kTarget,
                              "model '{}' download from {} resumed at another offset than {}; starting over",
                              entry_.id, url, offset);
                    std::error_code ec;
                    std::filesystem::remove(part_, ec);
                    offset = 0;
                    // Happens at most once per attempt: with the offset at 0 the next request
                    // carries no range, and this branch needs an offset above 0.
                    continue;
                }
                // Without O_CREAT a partial file that has vanished makes the open fail; creating
                // it anew would put the tail of the model at its beginning.
                fd = ::open(part_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0) return os_failure("open partial for resume");
                done = offset;
            } else {
                // Also reached when the server ignores the range and answers 200 with the whole
                // file. Truncating then drops the old partial bytes, which would otherwise stand
                // before a full copy.
                fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fd < 0) return os_failure("create model file");
            }
            return copy(*response->body, fd, done, url);
        }
    }

private:
    Attempt copy(platform::HttpBody& body, int fd, std::uint64_t done, const std::string& url) {
        // The returns below all pass through here, so the descriptor is closed once. A failing
        // close turns only Delivered into a failure, since written data may be lost; a cancelled
        // or failed outcome stays as it is.
        auto close_with = [&](Attempt outcome) -> Attempt {
            if (::close(fd) != 0 && std::holds_alternative<Delivered>(outcome))
                return os_failure("write model file");
            return outcome;
        };
        emit_progress(host_, {entry_.id, ModelProgressPhase::downloading, std::min(done, entry_.size_bytes),
                              entry_.size_bytes, std::nullopt});
        // Honours a cancel that came in during the request, before any of the body is read.
        if (cancelled()) return close_with(Cancelled{done});
        std::vector<char> buffer(kCopyChunk);
        std::uint64_t reported = done;
        for (;;) {
            auto got = body.read(buffer);
            if (!got) return close_with(AttemptFailed{got.error().within("read from the download endpoint")});
            if (*got == 0) break;
            // The server may send more than the catalog's size; the rest is
            // never written, or a broken server could fill the disk.
            std::size_t n = *got;
            // With 1000 bytes expected, 900 done and 200 read, only 100 are written and done ends
            // at 1000. As done never passes the catalog size, the subtraction cannot wrap.
            const bool overlong = done + n > entry_.size_bytes;
            if (overlong) n = std::size_t(entry_.size_bytes - done);
            // The argument is evaluated first, so errno is read before close_with closes the
            // descriptor and may change it.
            if (!write_all(fd, buffer.data(), n)) return close_with(os_failure("write model file"));
            done += n;
            if (done - reported >= kProgressStep) {
                emit_progress(host_, {entry_.id, ModelProgressPhase::downloading,
                                      std::min(done, entry_.size_bytes), entry_.size_bytes, std::nullopt});
                reported = done;
            }
            if (overlong) {
                log::warn(kTarget,
                          "model '{}' download from {} ran past the model's {} bytes; the rest was dropped",
                          entry_.id, url, entry_.size_bytes);
                break;
            }
            // Checked after the write, so the count reported matches what was written and a later
            // download can resume there.
            if (cancelled()) return close_with(Cancelled{done});
        }
        // The data must reach the disk before the rename gives it its final name, or a crash could
        // leave an incomplete model.bin.
        if (::fsync(fd) != 0) return close_with(os_failure("write model file"));
        // A body that ended early counts as delivered too; its length is not compared here, and
        // the digest check turns it down.
        return close_with(Delivered{done});
    }

    // A null flag means the download cannot be cancelled.
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }

    const ModelHost& host_;
    const catalog::CatalogEntry& entry_;
    DownloadCancelFlag cancel_;
    std::filesystem::path part_;
};

// Verification of the delivered file and its installation; a digest
// mismatch deletes the partial file.
Result<void> verify_and_install(const ModelHost& host, const catalog::CatalogEntry& entry,
                                const std::filesystem::path& dir, std::uint64_t bytes) {
    emit_progress(host, {entry.id, ModelProgressPhase::verifying, bytes, entry.size_bytes, std::nullopt});
    const auto part = dir / "model.bin.part";
    // Reads the whole file back from the disk, because a resumed one holds bytes that earlier
    // attempts wrote.
    auto digest = sha256_file_in_chunks(part, kVerifyChunk);
    if (!digest)
        return fail(digest.error().kind(), digest.error().context() + " for verification",
                    digest.error().detail());
    if (!model_choice::digest_matches(entry.sha256, *digest)) {
        std::error_code ec;
        // If it stayed, a wrong file of full length would be taken as delivered by the next
        // download without any request, and fail here again.
        std::filesystem::remove(part, ec);
        return fail(ErrorKind::corrupt, "checksum mismatch (expected " + entry.sha256 + ", got " + *digest +
                                            "); the download was discarded");
    }
    std::error_code ec;
    // Both names are in the same folder, so the rename replaces model.bin in one step and no
    // reader sees a half-written model.
    std::filesystem::rename(part, dir / "model.bin", ec);
    if (ec) return fail(Error::from_errno("install model file", ec.value()));
    return {};
}

// How a whole download ended.
struct Outcome {
    enum class Kind { installed, cancelled, failed } kind = Kind::installed;
    std::uint64_t bytes = 0;     // cancelled: what was written
    std::optional<Error> error;  // failed: the final error
};

Outcome failed(Error error) {
    return {Outcome::Kind::failed, 0, std::move(error)};
}

Outcome run(const ModelHost& host, const catalog::CatalogEntry& entry, const DownloadCancelFlag& cancel) {
    auto dir = model_dir(host, entry.id);
    if (!dir) return failed(dir.error());
    // Checked before the folder is made or anything is fetched, since a file without a pinned
    // digest could not be verified.
    if (auto pinned = catalog::require_digest(entry); !pinned) return failed(pinned.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return failed(Error::from_errno("create model dir", ec.value()));
    if (entry.urls.empty()) return failed(Error(ErrorKind::unsupported, "no download mirrors configured"));

    if (!host.http) return failed(Error(ErrorKind::unavailable, "no HTTP client to download with"));
    const std::shared_ptr<platform::HttpClient> http = host.http;
    Download download(host, entry, cancel, *dir / "model.bin.part");
    std::optional<Error> last_error;
    for (const std::string& url : entry.urls) {
        Attempt attempt = download.attempt(*http, url);
        if (auto* delivered = std::get_if<Delivered>(&attempt)) {
            auto installed = verify_and_install(host, entry, *dir, delivered->bytes);
            // A failed verification or installation ends the download; the remaining URLs are not
            // tried.
            if (!installed) return failed(std::move(installed).error());
            return {};
        }
        if (auto* stopped = std::get_if<Cancelled>(&attempt))
            return {Outcome::Kind::cancelled, stopped->bytes, {}};
        last_error = std::get<AttemptFailed>(attempt).error;
        log::warn(kTarget, "model '{}' download from {} failed: {}", entry.id, url, last_error->message());
    }
    // Holds an error by now: the list of URLs is not empty, and a pass that did not return has
    // stored one.
    return failed(*std::move(last_error));
}

}  // namespace

bool can_download(const catalog::CatalogEntry& entry) {
    return catalog::has_digest(entry) && !entry.urls.empty();
}

std::string no_download_text(const catalog::CatalogEntry& entry) {
    const std::string why = catalog::has_digest(entry) ? "it has no address to fetch it from"
                                                       : "it has no checksum to check the file against";
    return "This build of kelo cannot download " + entry.display_name + ": " + why +
           ". Choose the model's file with \"Choose a file…\", use a copy found on this computer, or start "
           "kelo with KELO_MODEL_PATH set to a model file.";
}

Result<void> spawn_download(const ModelHost& host, const catalog::CatalogEntry& entry) {
    if (!can_download(entry)) return fail(ErrorKind::unsupported, no_download_text(entry));
    if (!host.downloads) return fail(ErrorKind::unavailable, "the download registry is not available");
    auto flag = host.downloads->begin(entry.id);
    // Without a flag there is nothing to start, and the call still reports success.
    if (!flag) return {};
    // Host, entry and flag are captured by value because the worker outlives this call and the
    // caller's own objects.
    auto started = host.start_detached("kelo-model-download-" + entry.id, 0,
                                       [host, entry, flag = *flag] { download_body(host, entry, flag); });
    if (!started) {
        // Without a worker nobody would ever withdraw the entry, and the
        // model would show as downloading until the next start.
        host.downloads->remove(entry.id);
        return fail(started.error().within("spawn download thread"));
    }
    return {};
}

void download_body(const ModelHost& host, const catalog::CatalogEntry& entry, DownloadCancelFlag cancel) {
    const Outcome outcome = run(host, entry, cancel);
    switch (outcome.kind) {
        case Outcome::Kind::installed:
            emit_progress(host, {entry.id, ModelProgressPhase::installed, entry.size_bytes, entry.size_bytes,
                                 std::nullopt});
            after_install(host, entry.id);
            break;
        case Outcome::Kind::cancelled:
            log::info(kTarget, "model download '{}' cancelled at {}/{} bytes", entry.id, outcome.bytes,
                      entry.size_bytes);
            emit_progress(host, {entry.id, ModelProgressPhase::cancelled, outcome.bytes, entry.size_bytes,
                                 std::nullopt});
            break;
        case Outcome::Kind::failed:
            log::error(kTarget, "model download '{}' failed: {}", entry.id, outcome.error->message());
            emit_progress(
                host, {entry.id, ModelProgressPhase::error, 0, entry.size_bytes, outcome.error->message()});
            break;
    }
    // Withdrawn before the change event goes out, so whoever reacts to it by asking the registry
    // no longer finds this download there.
    if (host.downloads) host.downloads->remove(entry.id);
    emit_model_changed(host);
}

}  // namespace kelo::models
