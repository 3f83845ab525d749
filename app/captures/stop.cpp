// end_capture.
#include "app/captures/stop.h"

#include <limits>

#include "app/captures/capture_state.h"
#include "app/captures/events.h"
#include "app/captures/finalize.h"
#include "app/library/vault_slot.h"
#include "app/tray/tray.h"
#include "core/util/log.h"

namespace kelo::captures {
namespace {

using capture_model::CaptureSessionState;
using capture_model::SessionEvent;

constexpr std::uint32_t kMaxMs = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) {
    return a > kMaxMs - b ? kMaxMs : a + b;
}

std::string_view source_name(CaptureSource source) {
    return source == CaptureSource::Microphone ? "Microphone" : "SystemOutput";
}

}  // namespace

std::uint32_t apply_reports(std::vector<vault::AudioTrack>& tracks,
                            const std::vector<std::optional<capture_model::TrackReport>>& reports) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        auto& track = tracks[i];
        if (i < reports.size() && reports[i]) {
            const auto& report = *reports[i];
            track.duration_ms = report.duration_ms;
            track.heard_audio = report.heard_audio;
            track.rate_diverged = report.rate_diverged;
            if (report.first_audio_ms)
                track.start_offset_ms = add_sat(track.start_offset_ms, *report.first_audio_ms);
        }
        length = std::max(length, add_sat(track.start_offset_ms, track.duration_ms));
    }
    return length;
}

std::expected<std::string, std::string> end_capture(const AppHandle& app) {
    auto slot = library::try_vault_state(app);
    if (!slot) return std::unexpected(std::string(kVaultUnavailable));
    auto state = try_capture_state(app);
    if (!state) return std::unexpected(std::string(kRecordingUnavailable));

    RunningCapture capture;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running) return std::unexpected(std::string(kNothingRecording));
        capture = std::move(*state->running);
        state->running.reset();
        state->stopping.insert(capture.session.id);
    }
    state->indicator->stop_and_wait();
    if (auto hooks = app->try_state<CaptureHooks>(); hooks && hooks->release_recording_client)
        hooks->release_recording_client(app);

    auto& session = capture.session;
    const std::string id = session.id;
    const WallInstant now(wall_ms(state->clock()));
    std::optional<CoreError> held = std::nullopt;
    if (auto r = session.apply(SessionEvent::begin_finalize(), now); !r) held = r.error();

    std::vector<std::optional<capture_model::TrackReport>> reports;
    for (std::size_t i = 0; i < capture.sources.size(); ++i) {
        const CaptureSource source = capture.tracks[i].source;
        auto report = capture.sources[i]->stop();
        if (!report) {
            log::error(kLog, "capture {}: the {} source failed to stop cleanly: {}", id, source_name(source),
                       report.error().display());
            reports.emplace_back(std::nullopt);
            continue;
        }
        if (report->dropped_frames > 0)
            log::warn(kLog, "capture {}: the {} track dropped {} frames", id, source_name(source),
                      report->dropped_frames);
        reports.emplace_back(*report);
    }
    capture.sources.clear();

    const std::uint32_t length = apply_reports(capture.tracks, reports);
    for (const auto& track : capture.tracks)
        if (auto r = capture.vault->update_track(track); !r)
            log::error(kLog, "could not persist the {} track: {}", source_name(track.source),
                       r.error().display());

    if (!held) {
        if (auto r = session.apply(SessionEvent::complete(), now); !r) held = r.error();
    }
    if (held) {
        const std::string text = held->display();
        if (!session.apply(SessionEvent::fail(text), now)) {
            if (!session.ended_at) session.ended_at = now.unix_millis();
            session.error = text;
        }
    }
    if (auto r = capture.vault->update_capture_session(session, length); !r)
        log::error(kLog, "could not persist the finished capture {}: {}", id, r.error().display());
    log::info(kLog, "capture {} finished ({} ms, {})", id, length,
              session.state == CaptureSessionState::Complete ? "complete" : "failed");
    {
        std::lock_guard lock(state->mutex);
        state->stopping.erase(id);
    }

    spawn_finalizer(FinalizeContext{app, id, session.profile_id, capture.vault,
                                    session.trigger == capture_model::CaptureTrigger::Manual},
                    state->finalizers);
    emit_capture_status(app, CaptureStatus::idle());
    tray::refresh_capture_entries(app, std::nullopt);
    for (const auto& track : capture.tracks)
        emit_capture_alert_cleared(app, live_silence_warning(track.source));
    for (const auto& track : capture.tracks)
        if (!track.heard_audio) emit_capture_alert(app, silent_track_notice(track.source));
    return id;
}

}  // namespace kelo::captures
