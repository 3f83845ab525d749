// Exporting one recording: the save dialog, the two targets and their
// whole-file writes.
#include "app/bulk/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/captures/captures.h"
#include "app/shell/core_failure.h"
#include "core/bulk/bulk.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "vault/paths.h"
#include "vault/vault.h"

namespace fs = std::filesystem;

namespace kelo::bulk {
namespace {

// Copies the bytes of `from` into the new file `to` (into the existing one
// when `fresh` is false).
Result<void> copy_bytes(const fs::path& from, const fs::path& to, bool fresh = true) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(errno_failure(errno));
    std::error_code ec;
    // Opening a directory for reading succeeds on POSIX and only the read fails. Checking here
    // reports it before the target is created or emptied.
    if (fs::is_directory(from, ec)) {
        ::close(in);
        return fail(errno_failure(EISDIR));
    }
    // A fresh target must not exist yet, so an existing file is never overwritten. Otherwise the
    // file must exist already, because without O_CREAT it is not made here; export_into_folder
    // claims it beforehand.
    const int out = ::open(
        to.c_str(), fresh ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(in);
        return fail(errno_failure(err));
    }
    std::vector<char> buffer(1 << 16);
    Result<void> result;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = fail(errno_failure(errno));
            break;
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked. Of 65,536 bytes the first call may accept
        // 40,000, and the next one then sends the remaining 25,536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result = fail(errno_failure(errno));
                break;
            }
            done += w;
        }
        // The break after a failed write leaves only the inner loop; this one ends the copy.
        if (!result) break;
    }
    ::close(in);
    // Some write errors surface only at close, so it counts as a failure too, unless an earlier
    // error is already recorded. A partly written target stays behind for the caller to remove.
    if (::close(out) != 0 && result) result = fail(errno_failure(errno));
    return result;
}

// Creates the file and refuses an existing one. An empty text leaves an empty file. As in
// copy_bytes, the caller removes a partial one.
Result<void> write_text(const fs::path& to, const std::string& text) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) return fail(errno_failure(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(out, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int err = errno;
            ::close(out);
            return fail(errno_failure(err));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(out) != 0) return fail(errno_failure(errno));
    return {};
}

// The folder as far as it exists with links resolved, and the rest appended.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    // If the path cannot be resolved, the dots are still folded away by text alone, so there is a
    // path to compare.
    return ec ? p.lexically_normal() : out;
}

constexpr std::size_t kMaxBaseChars = 120;
// Room for " <n>.wav" within a 255-byte file name, n up to ten digits.
constexpr std::size_t kMaxBaseBytes = 255 - 15;

}  // namespace

// Replaces unsuitable characters, joins words with single spaces, drops leading dots, then cuts to
// length. For example "..a/b:  c" becomes "..a-b.  c", then "..a-b. c", and finally "a-b. c".
std::string export_base_name(std::string_view display_name) {
    std::string replaced;
    for (std::size_t pos = 0; pos < display_name.size();) {
        const char32_t c = text::next_code_point(display_name, pos);
        if (c == U'/')
            replaced += '-';
        else if (c == U':')
            replaced += '.';
        else if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            replaced += ' ';
        else {
            // Valid UTF-8 out, whatever came in.
            std::string one;
            // Writes the code point back as one to four bytes. U+00E9 takes the two-byte form:
            // 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
            if (c < 0x80) {
                one += char(c);
            } else if (c < 0x800) {
                one += char(0xc0 | (c >> 6));
                one += char(0x80 | (c & 0x3f));
            } else if (c < 0x10000) {
                one += char(0xe0 | (c >> 12));
                one += char(0x80 | ((c >> 6) & 0x3f));
                one += char(0x80 | (c & 0x3f));
            } else {
                one += char(0xf0 | (c >> 18));
                one += char(0x80 | ((c >> 12) & 0x3f));
                one += char(0x80 | ((c >> 6) & 0x3f));
                one += char(0x80 | (c & 0x3f));
            }
            replaced += one;
        }
    }
    std::string joined;
    // Spaces that replaced control characters collapse here together with the original ones, and
    // none remain at either end.
    for (std::string_view piece : text::split_white_space(replaced)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    // A leading dot would make the file hidden on Unix systems. A name of nothing but dots and
    // spaces ends up empty and gets the fallback below.
    const std::size_t lead = joined.find_first_not_of(". ");
    joined = lead == std::string::npos ? std::string() : joined.substr(lead);
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < joined.size() && chars < kMaxBaseChars) {
        // Looks one code point ahead and moves on only if it fits, so the cut never splits a
        // character. With three-byte characters the 240-byte limit ends the name after 80, well
        // before 120.
        std::size_t next = pos;
        text::next_code_point(joined, next);
        if (next > kMaxBaseBytes) break;
        pos = next;
        ++chars;
    }
    // The cut can fall right after a space, which would otherwise stand before the extension.
    std::string base(text::trim(std::string_view(joined).substr(0, pos)));
    return base.empty() ? std::string("Recording") : base;
}

fs::path with_extension(const fs::path& path, std::string_view ext) {
    fs::path out = path;
    out.replace_extension(std::string(ext));
    return out;
}

// Tells whether the target's folder is the library's root or lies below it. Paths are compared
// part by part, so /a/lib2 does not count as inside /a/lib, and links are resolved first, so a
// link into the library does.
bool inside_library(const fs::path& library, const fs::path& target) {
    const fs::path root = resolved(library);
    const fs::path folder = resolved(target.parent_path());
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (f == folder.end() || *r != *f) return false;
    }
    return true;
}

// The content goes to a temporary file beside the target and is renamed over it when complete, so
// a failed write leaves an existing target as it was. Being in the same folder keeps both on one
// file system, which rename needs.
Result<void> replace_file(const fs::path& target, const std::function<Result<void>(const fs::path&)>& fill) {
    std::random_device random;
    fs::path temporary = target;
    temporary += ".kelo-export-" + std::to_string(random());
    auto filled = fill(temporary);
    std::error_code ec;
    if (!filled) {
        fs::remove(temporary, ec);
        return filled;
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        // A separate code, so that the cleanup does not overwrite the rename error reported next.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(ErrorKind::io, ec.message());
    }
    return {};
}

ExportReply export_recording(const VaultAccess& access, platform::FileChooser* chooser,
                             platform::MessageDialogs* dialogs, const std::string& id,
                             const std::string& name) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    // Looked up before the dialog opens, so the user is not asked for a place to save a recording
    // that is gone.
    auto entry = vault->get_recording(id);
    if (!entry) return fail(from_core(entry.error()));
    if (!*entry) return fail(ErrorKind::not_found, "That recording no longer exists.");
    if (!chooser) return fail(ErrorKind::unavailable, "kelo can't show a save dialog here.");
    auto choice =
        chooser->save_file({.suggested_name = name, .filter_name = "WAV audio", .extensions = {"wav"}});
    if (!choice) return std::unexpected(std::move(choice).error());
    // Dismissing the dialog is not an error: the reply is the JSON text false, and true means both
    // files were written.
    if (!*choice) return std::string("false");
    KELO_TRY_ASSIGN(fs::path chosen, platform::file_path_to_path(**choice));
    // Both files share the chosen name: take.wav gives take.wav and take.txt. They also share a
    // folder, so testing one of them against the library is enough.
    const fs::path wav = with_extension(chosen, "wav");
    const fs::path txt = with_extension(chosen, "txt");
    if (inside_library(vault->root(), wav))
        return fail(ErrorKind::invalid_argument, std::string(kInsideLibrary));

    // The dialog confirmed replacing the chosen file only.
    std::vector<std::string> others;
    std::error_code ec;
    for (const fs::path& target : {wav, txt})
        if (target != chosen && fs::exists(fs::symlink_status(target, ec)))
            others.push_back(target.filename());
    if (!others.empty()) {
        // Without a way to ask, existing files are left alone and the export ends as if canceled.
        if (!dialogs) return std::string("false");
        std::string message = others.size() == 1 ? others.front() + " already exists."
                                                 : others[0] + " and " + others[1] + " already exist.";
        message += " Replacing them overwrites their contents.";
        platform::DialogRequest ask{std::string(kReplaceTitle), message, platform::DialogKind::warning,
                                    std::string("Replace"), std::string("Cancel")};
        if (!platform::confirm(*dialogs, std::move(ask))) return std::string("false");
    }

    const std::string& rel = (*entry)->recording.audio_filepath;
    auto stored = vault::library_path(vault->root(), rel);
    auto wrote = replace_file(wav, [&](const fs::path& temporary) -> Result<void> {
        // A stored path that cannot be resolved is reported from inside the fill, so it gets the
        // same "write" context as a failed copy.
        if (!stored) return fail(errno_failure(ENOENT));
        return copy_bytes(*stored, temporary);
    });
    if (!wrote) return fail(wrote.error().within("write " + wav.string()));
    const std::string& text = (*entry)->cleaned_transcript;
    wrote = replace_file(txt, [&](const fs::path& temporary) { return write_text(temporary, text); });
    // The WAV is already in place by now, and a failure of the text file does not take it back.
    if (!wrote) return fail(wrote.error().within("write " + txt.string()));
    return std::string("true");
}

ExportReply export_into_folder(vault::Vault& vault, const fs::path& folder,
                               const std::vector<std::pair<std::string, std::string>>& items) {
    // inside_library looks at the parent of its target, so a file name is added to make it test
    // the folder itself.
    if (inside_library(vault.root(), folder / "x"))
        return fail(ErrorKind::invalid_argument, std::string(kInsideLibrary));
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::string> names;
    for (const auto& [id, name] : items) {
        ids.push_back(id);
        // If an id is listed twice, its last name is used.
        names.insert_or_assign(id, name);
    }
    auto facts = vault.bulk_items(ids);
    if (!facts) return fail(from_core(facts.error()));
    std::unordered_map<std::string, bool> is_capture;
    for (const BulkItem& item : *facts) is_capture.insert_or_assign(item.id, item.is_capture);
    PlannedSkips planned = plan_with_skips(ids, *facts, BulkAction::of(BulkActionKind::ExportAudio));

    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return fail(Error::from_errno("Could not read " + folder.string(), ec.value()));
    std::unordered_set<std::string> taken;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway ends the listing early. Names missed this way are still caught when the
        // file is created below.
        if (ec) break;
        // Kept in lower case, so Call.wav and call.wav count as the same name, as they would on a
        // file system that ignores case.
        taken.insert(text::to_lower_full(it->path().filename().string()));
    }

    std::vector<ItemOutcome> outcomes = std::move(planned.outcomes);
    std::uint64_t done = 0;
    for (const std::string& id : planned.eligible) {
        const std::string base = export_base_name(names[id]);
        fs::path target;
        std::optional<std::string> failure;
        // Tries the plain name, then numbered ones. If call.wav is taken, a recording named Call
        // becomes "Call 2.wav", then "Call 3.wav" and so on.
        for (unsigned n = 1;; ++n) {
            std::string file = n == 1 ? base + ".wav" : base + " " + std::to_string(n) + ".wav";
            const std::string lower = text::to_lower_full(file);
            // The insert both tests the name and reserves it, so two items with the same name in
            // one export get different files.
            if (!taken.insert(lower).second) continue;
            target = folder / file;
            // Creates the file empty to claim the name on disk. The exclusive flag makes this fail
            // if the file has appeared since the folder was listed, and the next number is tried.
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            if (errno == EEXIST) continue;
            // Any other error fails this item only; the loop goes on with the next one.
            failure = Error::from_errno("Could not create " + target.string(), errno).message();
            break;
        }
        if (!failure) {
            // A capture's tracks are mixed into one WAV, while a dictation's stored file is copied
            // as it is.
            if (is_capture[id]) {
                auto tracks = captures::load_export_audio(vault, id);
                if (!tracks)
                    failure = tracks.error().message();
                else if (auto mixed = captures::mix_tracks_to_wav(vault.root(), *tracks, target); !mixed)
                    failure = mixed.error().message();
            } else {
                auto entry = vault.get_recording(id);
                if (!entry) {
                    failure = entry.error().display();
                } else if (!*entry) {
                    failure = "It is no longer in the library.";
                } else {
                    auto stored = vault::library_path(vault.root(), (*entry)->recording.audio_filepath);
                    // Passes false because the target was already created when its name was
                    // claimed.
                    auto copied = stored ? copy_bytes(*stored, target, false) : fail(errno_failure(ENOENT));
                    if (!copied) failure = copied.error().within("Could not copy its audio").message();
                }
            }
            // Removes the claimed file, so a failed item leaves no empty or half-written WAV in
            // the user's folder.
            if (failure) fs::remove(target, ec);
        }
        if (failure) {
            outcomes.push_back({id, BulkOutcome::failed(*failure)});
        } else {
            outcomes.push_back({id, BulkOutcome::done()});
            ++done;
        }
    }
    BulkReport report = finish_report(ids, std::move(outcomes));
    log::info("kelo_app_lib::bulk", "exported {} of {} items' audio to {}", done, items.size(),
              folder.string());
    return json::dump_compact(report_json(report));
}

ExportReply export_bulk_audio(const VaultAccess& access, platform::FileChooser* chooser,
                              const std::vector<std::pair<std::string, std::string>>& items) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    if (!chooser) return fail(ErrorKind::unavailable, "kelo can't show a folder picker here.");
    auto choice = chooser->choose_folder(std::string(kExportFolderTitle));
    if (!choice) return std::unexpected(std::move(choice).error());
    // A dismissed picker answers with the JSON text null, which sets it apart from a report.
    if (!*choice) return std::string("null");
    KELO_TRY_ASSIGN(fs::path folder, platform::file_path_to_path(**choice));
    // Turns an exception thrown during the export, such as one from a file system call or an
    // allocation, into an ordinary failure for the caller.
    try {
        return export_into_folder(*vault, folder, items);
    } catch (const std::exception& e) {
        return fail(ErrorKind::internal, std::string(kExportTaskFailed) + e.what());
    }
}

}  // namespace kelo::bulk
