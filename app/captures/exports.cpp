/*
 * Saves a capture's mixed audio or its transcript segments to a file the user picks. Both commands
 * check the library and the id, then gather what they will write, and only then open the dialog,
 * so a capture with nothing to export fails before the user is asked for a place. The answer is
 * the JSON text true once the file is written and false when the dialog was dismissed.
 */
#include "app/captures/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/captures/profiles.h"
#include "core/json/json.h"

namespace fs = std::filesystem;

namespace kelo::captures {
namespace {

// The save dialog's answer as a local path; none when dismissed. The dialog
// keeps the desktop's own title.
Result<std::optional<fs::path>> ask_path(platform::FileChooser* chooser, const std::string& name,
                                         std::string filter_name, std::string extension) {
    if (!chooser) return fail(ErrorKind::unavailable, "kelo can't show a save dialog here.");
    auto chosen = chooser->save_file({.suggested_name = name,
                                      .filter_name = std::move(filter_name),
                                      .extensions = {std::move(extension)}});
    if (!chosen) return std::unexpected(chosen.error());
    // Dismissing the dialog is a success without a path, kept apart from a dialog that failed.
    if (!*chosen) return std::nullopt;
    auto path = platform::file_path_to_path(**chosen);
    if (!path) return std::unexpected(path.error());
    return *path;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    auto failed = [&](int err) { return fail(Error::from_errno("write " + path.string(), err)); };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    // One write may take only part of the bytes: if 4096 of 10000 are accepted, the view moves on
    // and the next round offers the other 5904. A call interrupted by a signal before it wrote
    // anything is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error number is saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // export succeeded.
    if (::close(fd) != 0) return failed(errno);
    return {};
}

}  // namespace

// The rows carry the same keys in the same order as the segments in the capture's detail answer,
// but indented; a field added there has to be added here too.
std::string segments_document(const std::vector<capture_model::CaptureSegment>& segments,
                              const std::vector<capture_model::TrackLabel>& labels) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& seg : segments) {
        nlohmann::ordered_json row;
        row["id"] = seg.id;
        row["session_id"] = seg.session_id;
        row["track_id"] = seg.track_id;
        row["source"] = name_of(seg.source);
        row["label"] = segment_label(seg, labels);
        row["start_ms"] = seg.start_ms;
        row["end_ms"] = seg.end_ms;
        row["text"] = seg.text;
        rows.push_back(std::move(row));
    }
    return json::dump_pretty(rows);
}

Answer export_capture_audio(const VaultAccess& access, platform::FileChooser* chooser, const std::string& id,
                            const std::string& name, const MixOptions& mix) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id));
    KELO_TRY_ASSIGN(auto tracks, load_export_audio(*vault, id));
    KELO_TRY_ASSIGN(auto path, ask_path(chooser, name, "WAV", "wav"));
    if (!path) return std::string("false");
    KELO_TRY(mix_tracks_to_wav(vault->root(), tracks, *path, mix));
    return std::string("true");
}

Answer export_capture_segments(const TrackNaming& naming, const VaultAccess& access,
                               platform::FileChooser* chooser, const std::string& id,
                               const std::string& name) {
    KELO_TRY_ASSIGN(auto vault, open_library(access));
    KELO_TRY(require_uuid(id));
    auto segments = vault->list_segments(id);
    if (!segments) return fail(from_core(segments.error()));
    // An empty transcript is refused instead of being saved as an empty array.
    if (segments->empty()) return fail(ErrorKind::not_found, std::string(kNoTranscriptYet));
    auto tracks = vault->list_tracks(id);
    if (!tracks) return fail(from_core(tracks.error()));
    // No session has been read here, so the profile is looked up through the capture's id.
    const auto labels =
        capture_track_labels(naming.services, *tracks, profile_of_capture(naming.settings, *vault, id));
    // The document is composed before the dialog opens, so the file holds the transcript as it
    // stood when the command ran, however long the dialog stays open.
    const std::string document = segments_document(*segments, labels);
    KELO_TRY_ASSIGN(auto path, ask_path(chooser, name, "JSON", "json"));
    if (!path) return std::string("false");
    KELO_TRY(write_whole(*path, document));
    return std::string("true");
}

}  // namespace kelo::captures
