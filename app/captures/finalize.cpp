// Waveforms and the transcription decision of a stopped capture.
#include "app/captures/finalize.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>

#include "app/captures/capture_state.h"
#include "app/captures/profiles.h"
#include "app/dictation/dictation.h"
#include "app/jobs/jobs.h"
#include "core/util/log.h"
#include "core/util/thread.h"
#include "vault/track_reader.h"

namespace kelo::captures {

// Brings a stopped capture to its final state in a fixed order: rows the stop could not store go
// first, then the peaks of each listed track are cached, and last a transcription job may be
// queued. spawn_finalizer moves the FinalizeContext into a detached thread, so finalize_capture
// holds its own reference to the vault while it works. Audio is read through the context's
// MeasureTrack, for which scan_measure is the default. track_peaks and remeasure_track store their
// results under the same track id, and a failure there is logged or returned without holding back
// the job.
vault::VaultResult<TrackMeasurement> scan_measure(const std::filesystem::path& path,
                                                  vault::ArchiveFormat format) {
    auto scan = vault::scan_track(path, vault::codec_of(format));
    if (!scan) return std::unexpected(scan.error());
    return TrackMeasurement{scan->frames, scan->heard_audio, std::move(scan->peaks)};
}

std::optional<vault::VaultResult<void>> remeasure_track(vault::Vault& vault, vault::AudioTrack& track,
                                                        const MeasureTrack& measure) {
    const auto path = vault::stored_track_file(vault.root(), track);
    if (!path) return std::nullopt;
    auto measured = measure(*path, track.archive_format);
    if (!measured) return std::unexpected(measured.error());
    // 16 frames make a millisecond at the 16 kHz the track is read at.
    track.duration_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(measured->frames / 16, std::numeric_limits<std::uint32_t>::max()));
    track.heard_audio = measured->heard_audio;
    // A failed cache write does not undo the measurement: the peaks can be measured again later,
    // so the duration and heard_audio set above stand and the call still succeeds.
    if (auto stored = vault.store_peaks(track.id, measured->peaks); !stored)
        log::warn(kLog, "could not cache the waveform of track {}: {}", track.id, stored.error().display());
    return vault::VaultResult<void>{};
}

std::optional<std::vector<float>> parse_peaks_cache(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<float> out;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        float v = 0.0f;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // The end check refuses a piece with anything after its number, such as "0.5x"; the empty
        // check refuses "0.5,,1" and the trailing comma of "0.5,". One bad piece discards the
        // whole text, so the caller measures afresh and never draws a partial waveform.
        if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
        out.push_back(v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<float> track_peaks(vault::Vault& vault, const vault::AudioTrack& track,
                               const MeasureTrack& measure) {
    // A failed read, a missing entry and a text that does not parse all fall through to measuring,
    // which then stores a new entry.
    if (auto cached = vault.read_peaks(track.id); cached && *cached)
        if (auto values = parse_peaks_cache(**cached)) return *values;
    const auto path = vault::stored_track_file(vault.root(), track);
    if (!path) {
        log::warn(kLog, "could not render the waveform of {}: there is no such file in the library",
                  (vault.root() / track.audio_filepath).string());
        return {};
    }
    auto measured = measure(*path, track.archive_format);
    if (!measured) {
        log::warn(kLog, "could not render the waveform of {}: {}", path->string(),
                  measured.error().display());
        return {};
    }
    if (auto stored = vault.store_peaks(track.id, measured->peaks); !stored)
        log::warn(kLog, "could not cache the waveform of track {}: {}", track.id, stored.error().display());
    return measured->peaks;
}

std::optional<std::filesystem::path> unwritten_stop_note(const dictation::TakeSpoolFolder* spool,
                                                         const std::string& capture_id) {
    // The id becomes part of a file name, so it must have the form of a UUID before it is joined
    // to the folder.
    if (!spool || !vault::is_uuid(capture_id)) return std::nullopt;
    return spool->path / (capture_id + ".capture");
}

bool write_stop_rows(vault::Vault& vault, const UnwrittenStop& stop) {
    // The session's row comes last, so it is not updated while a track's row is still refused. A
    // retry starts again at the first track and rewrites the same values.
    for (const auto& track : stop.tracks)
        if (!vault.update_track(track)) return false;
    return vault.update_capture_session(stop.session, stop.length_ms).has_value();
}

bool transcribes_on_stop(const std::optional<CaptureProfile>& profile, bool manual) {
    // The profile outranks how the capture began: a manual capture under a profile with
    // transcribe_on_stop set is transcribed too.
    if (profile) return profile->policy.transcribe_on_stop;
    return !manual;
}

void finalize_capture(FinalizeContext context) {
    if (context.unwritten) {
        const auto shutting_down = jobs::job_services(context.app).shutting_down;
        // The first try comes at once and the wait only after a failure. Shutdown is looked at
        // between tries, so it can go unnoticed for up to one `retry`.
        while (!write_stop_rows(*context.vault, *context.unwritten)) {
            if (shutting_down && shutting_down()) {
                log::warn(kLog, "the stop of capture {} is still unwritten; the next start recovers it",
                          context.capture_id);
                // Leaves before forget_note, so the note stays on disk for the recovery to find.
                return;
            }
            std::this_thread::sleep_for(context.retry);
        }
        log::info(kLog, "wrote the stop of capture {} now that the library can be written",
                  context.capture_id);
    }
    const auto note =
        unwritten_stop_note(context.app->try_state<dictation::TakeSpoolFolder>().get(), context.capture_id);
    // Called only to fill the cache, so the values are dropped; if the tracks cannot be listed,
    // the transcription decision still follows.
    if (auto tracks = context.vault->list_tracks(context.capture_id))
        for (const auto& track : *tracks) (void)track_peaks(*context.vault, track, context.measure);

    auto forget_note = [&] {
        std::error_code ec;
        if (context.unwritten && note) std::filesystem::remove(*note, ec);
    };
    if (context.queued) return forget_note();
    if (!transcribes_on_stop(find_capture_profile(context.app, context.profile_id), context.manual)) {
        log::info(kLog, "capture {} archived without transcribing", context.capture_id);
        return forget_note();
    }
    // Queued before the note is removed: a crash between the two leaves the note behind instead of
    // losing the transcription.
    auto job = jobs::enqueue_capture_transcription(jobs::job_queuing(context.app), *context.vault,
                                                   context.capture_id, std::nullopt);
    if (!job)
        log::error(kLog, "could not queue the transcription of {}: {}", context.capture_id, job.error());
    forget_note();
}

void spawn_finalizer(FinalizeContext context, std::shared_ptr<ThreadCount> count) {
    // Counted before the thread exists, so nobody can read a count that misses a finaliser about
    // to start.
    count->add();
    auto thread =
        spawn_named_thread("kelo-capture-finalize", [context = std::move(context), count]() mutable {
            finalize_capture(std::move(context));
            count->done();
        });
    if (!thread) {
        log::error(kLog, "{}", thread.error().message());
        std::abort();
    }
    thread->detach();
}

}  // namespace kelo::captures
