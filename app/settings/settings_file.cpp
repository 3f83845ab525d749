// Loading and saving settings.json.
#include "app/settings/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/try.h"

namespace kelo::settings {
namespace {

// Turns settings.json into a usable record at start-up and writes a record back in two halves.
// Loading runs in stages: read the bytes, check UTF-8, parse, normalise, validate. The first stage
// that fails ends the load with a substitute record, and a file that exists but was not usable
// goes through keep_rejected before the result is returned, because the path stays set and a later
// save replaces the file. Saving prepares a temporary file with write_settings_temp, then commits
// it. Nothing here takes a lock; the functions share no state beyond the files themselves.
constexpr std::string_view kTarget = "kelo_app_lib";

std::string os_error(int err) {
    return std::strerror(err);
}

// The file's bytes, or the operating system's error number.
struct RawRead {
    std::optional<std::string> bytes;
    int err = 0;
};

// Exactly one outcome is reported: either `bytes` is set, or `err` holds the errno of the call
// that failed.
RawRead read_bytes(const std::filesystem::path& path) {
    RawRead out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything, so reading again loses
            // no data.
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            out.err = errno;
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Set only once end of file is reached, so an error midway never passes off a partial file as
    // whole. An empty file gives an empty string, not an absent one.
    out.bytes = std::move(bytes);
    return out;
}

// The whole file as UTF-8 text, or the reason it could not be read;
// not-found is told apart.
struct ReadOutcome {
    std::optional<std::string> text;
    bool not_found = false;
    std::string error;
};

ReadOutcome read_file(const std::filesystem::path& path) {
    ReadOutcome out;
    RawRead raw = read_bytes(path);
    if (!raw.bytes) {
        // Only ENOENT counts as a missing file. A permission error, for instance, leaves this
        // false, so the loader does not treat it as a first launch and write over the file.
        out.not_found = raw.err == ENOENT;
        out.error = os_error(raw.err);
        return out;
    }
    // Here not_found stays false, so the caller handles bad encoding like any other unreadable
    // file.
    if (!text::is_valid_utf8(*raw.bytes)) {
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.text = std::move(raw.bytes);
    return out;
}

// Eight date digits, a dash and six time digits: 15 characters, well within the buffer. The stamp
// is only as fine as a second, so callers must handle two equal names.
std::string utc_stamp() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Keeps a byte-for-byte copy of a file that loading rejected, unless an
// identical copy is already there from an earlier launch. The file itself is
// copied, so bytes that were never usable text survive too.
std::optional<std::filesystem::path> keep_rejected(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    // When the file cannot be read, only the search for an identical copy is skipped; the copy
    // below is still tried.
    if (const RawRead current = read_bytes(path); current.bytes) {
        const std::string prefix = path.filename().string() + ".rejected-";
        // Stepping with an error code: a folder that turns unreadable midway ends the search, never start-up.
        for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(ec)) continue;
            // `current.bytes` is known to be set here, so a candidate that cannot be read (no
            // bytes) never compares equal.
            if (read_bytes(it->path()).bytes == current.bytes) return it->path();
        }
        // A search that broke off counts as finding no identical copy, and its error must not
        // carry over into the steps below.
        ec.clear();
    }
    std::filesystem::path copy = path;
    copy += ".rejected-" + utc_stamp();
    // A name already taken in the same second gets "-1", then "-2" and so on; the name is rebuilt
    // from `path` each time so suffixes do not pile up.
    for (int i = 1; std::filesystem::exists(copy, ec); ++i) {
        copy = path;
        copy += ".rejected-" + utc_stamp() + "-" + std::to_string(i);
    }
    // Never overwrites: a copy that appeared meanwhile makes this fail.
    if (!std::filesystem::copy_file(path, copy, ec)) {
        log::error(kTarget, "could not keep a copy of the rejected settings at {}: {}", copy.string(),
                   ec.message());
        return std::nullopt;
    }
    log::warn(kTarget, "kept the rejected settings file as {}", copy.string());
    return copy;
}

// A bare "settings.json" has an empty parent path, which names no folder; "." stands for the
// current one, so create_directories gets a real path.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// A library database already lies in one of the folders.
bool library_exists(const std::filesystem::path& data_dir,
                    const std::vector<std::filesystem::path>& folders) {
    // A folder that cannot be examined counts as holding no database, since the error code is
    // dropped.
    auto holds_database = [](const std::filesystem::path& folder) {
        std::error_code ec;
        return std::filesystem::exists(folder / "vault.sqlite3", ec);
    };
    return holds_database(data_dir) || std::any_of(folders.begin(), folders.end(), holds_database);
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
    return data_dir / "settings.json";
}

LoadResult load_settings_file(const Result<std::filesystem::path>& data_dir,
                              const std::vector<std::filesystem::path>& library_folders) {
    LoadResult result;
    // `path` stays absent in this branch, and that is how SettingsState later knows it has nowhere
    // to write.
    if (!data_dir) {
        log::error(kTarget, "could not resolve app data directory for settings: {}",
                   data_dir.error().message());
        result.settings = Settings::defaults();
        result.notice = "kelo couldn't find its settings folder; changes won't be saved this session.";
        return result;
    }
    const std::filesystem::path path = settings_path(*data_dir);
    // Set before the file is read, so saving stays possible even when the stored document turns
    // out to be unusable.
    result.path = path;
    ReadOutcome read = read_file(path);
    if (!read.text && read.not_found) {
        result.settings = Settings::first_launch();
        if (library_exists(*data_dir, library_folders)) {
            // Only the retention is swapped; the other first-launch values stay. This has to come
            // before the save below so that the file gets the same record.
            result.settings.vault.retention = Settings::defaults().vault.retention;
            log::warn(kTarget,
                      "no settings at {} but a library exists; its recordings are kept until a retention "
                      "policy is chosen",
                      path.string());
        }
        // A failed write is only logged: the record is still returned with its path, so a later
        // save can try again.
        if (auto saved = save_settings_file(path, result.settings))
            log::info(kTarget, "created default settings at {}", path.string());
        else
            log::error(kTarget, "could not create default settings at {}: {}; using in-memory defaults",
                       path.string(), saved.error().message());
        return result;
    }
    if (!read.text) {
        log::error(kTarget, "could not read settings at {} ({}); using defaults for this launch",
                   path.string(), read.error);
        // These defaults are not written to disk, so the unreadable file stays in place until
        // something saves.
        result.settings = Settings::defaults();
        result.notice = "kelo couldn't read your settings file; it loaded defaults for now.";
        result.rejected_copy = keep_rejected(path);
        return result;
    }
    auto shadow = settings_json::read_document(*read.text);
    if (!shadow) {
        log::error(kTarget, "settings at {} are not valid JSON ({}); using defaults for this launch",
                   path.string(), shadow.error().display());
        result.settings = Settings::defaults();
        result.notice =
            "Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.";
        result.rejected_copy = keep_rejected(path);
        return result;
    }
    // Normalising and restoring the built-in profiles come before validation, so the check judges
    // the record that will really be used, not the raw document.
    Settings settings = Settings::from_shadow(std::move(*shadow));
    CaptureSettings::restore_builtin_profiles(settings.captures.profiles);
    if (auto valid = settings.validate(); !valid) {
        // The same text goes to the log and into the notice, so the user sees which rule the file
        // broke.
        const std::string message = valid.error().text();
        log::error(kTarget, "settings at {} are invalid ({}); using defaults for this launch", path.string(),
                   message);
        result.settings = Settings::defaults();
        result.notice = "Your saved settings were invalid (" + message +
                        "); kelo loaded defaults. Adjust and save to overwrite the file.";
        result.rejected_copy = keep_rejected(path);
        return result;
    }
    log::info(kTarget, "settings loaded from {}", path.string());
    result.settings = std::move(settings);
    return result;
}

LoadResult load_settings() {
    std::vector<std::filesystem::path> library_folders;
    // An empty variable counts as unset. With /data as its value, the folders searched are /data
    // and /data/kelo.
    if (const char* env = std::getenv("KELO_VAULT_DIR"); env && *env) {
        library_folders.emplace_back(env);
        library_folders.push_back(library_folders.front() / "kelo");
    }
    return load_settings_file(paths::data_dir(), library_folders);
}

Result<PendingSave> write_settings_temp(const std::filesystem::path& path, const Settings& settings) {
    // Refuses an empty path and a bare root such as "/", neither of which names a file. A plain
    // "settings.json" passes and resolves to the current folder.
    if (path.empty() || !path.has_relative_path())
        return fail(ErrorKind::invalid_argument, "settings path has no parent directory");
    std::error_code ec;
    // Folders that already exist are no error, so this also runs harmlessly on later saves.
    std::filesystem::create_directories(folder_of(path), ec);
    if (ec) return fail(Error::from_errno("create settings directory", ec.value()));
    auto text = settings_json::to_pretty_text(settings);
    if (!text) return fail(std::move(text).error().within("serialize settings"));
    *text += '\n';
    // The file holds the user's configuration: a new one stays private.
    auto pending = prepare_file_replacement(path, *text);
    // Kind and detail are kept and only the context is replaced, so a failure in either half of
    // the save reads "write settings file".
    if (!pending) return fail(Error(pending.error().kind(), "write settings file", pending.error().detail()));
    return std::move(*pending);
}

Result<void> save_settings_file(const std::filesystem::path& path, const Settings& settings) {
    // A failure while preparing returns here, before the rename, so the existing file is left as
    // it was.
    KELO_TRY_ASSIGN(const PendingSave pending, write_settings_temp(path, settings));
    if (auto done = commit_file_replacement(pending); !done)
        return fail(Error(done.error().kind(), "write settings file", done.error().detail()));
    return {};
}

}  // namespace kelo::settings
