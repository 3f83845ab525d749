// recover_interrupted.
#include "app/captures/recovery.h"

#include <pthread.h>

#include <filesystem>
#include <limits>
#include <set>

#include "app/captures/capture_state.h"
#include "app/captures/finalize.h"
#include "app/captures/profiles.h"
#include "app/dictation/dictation.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "core/util/log.h"
#include "core/util/thread.h"
#include "vault/track_reader.h"

namespace kelo::captures {
namespace {

constexpr std::uint32_t kMaxMs = std::numeric_limits<std::uint32_t>::max();

// Measures one track again and rewrites its row; the end it reaches on the
// capture's clock, or none when its file is gone.
std::optional<std::uint32_t> recover_track(vault::Vault& vault, vault::AudioTrack track,
                                           const MeasureTrack& measure) {
    // A stored path outside the library counts as a missing file.
    auto measured = remeasure_track(vault, track, measure);
    if (!measured) return std::nullopt;
    if (!*measured) {
        log::warn(kLog, "could not read back {}: {}", (vault.root() / track.audio_filepath).string(),
                  measured->error().display());
    } else if (auto written = vault.update_track(track); !written) {
        log::error(kLog, "could not persist the recovered track {}: {}", track.id, written.error().display());
    }
    const std::uint64_t end = std::uint64_t{track.start_offset_ms} + track.duration_ms;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kMaxMs));
}

// Queues the transcription of each capture that has none, no job and a
// profile that asks for one, as its finaliser would have, and forgets its
// note of an unwritten stop.
void queue_owed_transcriptions(const AppHandle& app, vault::Vault& vault,
                               const std::vector<capture_model::CaptureSession>& sessions) {
    const auto spool = app->try_state<dictation::TakeSpoolFolder>();
    for (const auto& session : sessions) {
        const auto note = unwritten_stop_note(spool.get(), session.id);
        auto forget_note = [&] {
            std::error_code ec;
            if (note) std::filesystem::remove(*note, ec);
        };
        if (!transcribes_on_stop(find_capture_profile(app, session.profile_id),
                                 session.trigger == capture_model::CaptureTrigger::Manual)) {
            forget_note();
            continue;
        }
        auto entry = vault.get_recording(session.id);
        auto job = vault.latest_job(session.id);
        if (!entry || !*entry || (*entry)->recording.current_version_id || !job || *job) {
            forget_note();
            continue;
        }
        if (auto queued = jobs::enqueue_capture_transcription(jobs::job_queuing(app), vault, session.id,
                                                              std::nullopt)) {
            log::info(kLog, "queued the transcription of the recovered capture {}", session.id);
            forget_note();
        } else {
            log::error(kLog, "could not queue the transcription of {}: {}", session.id, queued.error());
        }
    }
}

}  // namespace

void recover_interrupted(const AppHandle& app) {
    auto slot = library::try_vault_state(app);
    if (!slot) return;
    std::shared_ptr<vault::Vault> vault = slot->open_vault();
    if (!vault || !slot->is_ready()) return;
    const auto spool = app->try_state<dictation::TakeSpoolFolder>();

    // Read under the controller's lock, so no start is half done and the
    // captures this run is recording or stopping are known.
    std::vector<capture_model::CaptureSession> sessions;
    std::set<std::string> busy;
    {
        auto state = try_capture_state(app);
        std::unique_lock<std::mutex> lock;
        if (state) {
            lock = state->settled();
            if (state->running) busy.insert(state->running->session.id);
            if (state->stopping) busy.insert(state->stopping->id);
        }
        auto listed = vault->list_capture_sessions();
        if (!listed) {
            log::error(kLog, "could not read capture sessions for recovery: {}", listed.error().display());
            return;
        }
        sessions = std::move(*listed);
    }

    const auto controller = try_capture_state(app);
    const MeasureTrack measure = controller ? controller->measure : MeasureTrack(scan_measure);
    std::size_t examined = 0;
    // Stopped without the library taking the stop: transcribed as its stop
    // would have had it.
    std::vector<capture_model::CaptureSession> owed;
    for (auto& session : capture_model::unfinished_sessions(sessions)) {
        if (busy.contains(session.id)) continue;
        ++examined;
        log::info(kLog, "recovering interrupted capture {}", session.id);
        std::uint32_t length = 0;
        if (auto tracks = vault->list_tracks(session.id); !tracks) {
            log::error(kLog, "could not read the tracks of capture {}: {}", session.id,
                       tracks.error().display());
        } else {
            for (const auto& track : *tracks)
                if (auto end = recover_track(*vault, track, measure)) length = std::max(length, *end);
        }
        if (auto written = vault->update_capture_session(session, length); !written)
            log::error(kLog, "could not persist the recovered capture {}: {}", session.id,
                       written.error().display());
        else if (auto note = unwritten_stop_note(spool.get(), session.id);
                 note && std::filesystem::exists(*note))
            owed.push_back(session);
    }
    queue_owed_transcriptions(app, *vault, owed);
    vault.reset();
    if (examined > 0) retention::sweep_if_ready(*slot);
}

Result<void> start_capture_recovery(const AppHandle& app) {
    auto thread = spawn_named_thread("kelo-capture-recovery", [app] {
        // The kernel keeps 15 bytes of a name, which would make this thread
        // and the tray's "kelo-capture-record" look alike in ps and gdb.
        pthread_setname_np(pthread_self(), "kelo-cap-recov");
        recover_interrupted(app);
    });
    if (!thread) return fail(thread.error());
    thread->detach();
    return {};
}

}  // namespace kelo::captures
