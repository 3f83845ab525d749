// begin_capture and what it decides before anything records.
#include "app/captures/start.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/captures/events.h"
#include "app/captures/indicator.h"
#include "app/captures/profiles.h"
#include "app/library/library.h"
#include "app/settings/settings.h"
#include "core/util/log.h"

namespace kelo::captures {
namespace {

using capture_model::CaptureSession;
using capture_model::CaptureSessionState;
using capture_model::SessionEvent;
using capture_model::TrackSource;

// How long a start waits for the stop of the previous capture.
constexpr std::chrono::seconds kWaitForStop{10};

// Used in log lines here; any source but the microphone reads "SystemOutput", so a new kind needs
// a case of its own.
std::string_view source_name(CaptureSource source) {
    return source == CaptureSource::Microphone ? "Microphone" : "SystemOutput";
}
std::string_view format_name(vault::ArchiveFormat format) {
    return format == vault::ArchiveFormat::Flac ? "Flac" : "OggOpus";
}

// The result points into `profile` and is good only as long as it is. When a kind is listed twice
// the first entry wins, which matches how microphone_device picks its device.
const ProfileSource* first_source(const CaptureProfile& profile, CaptureSource kind) {
    for (const auto& s : profile.sources)
        if (s.source == kind) return &s;
    return nullptr;
}

// The track file `rel` inside the library folder `root`. The folders between
// them are made when missing, never the library folder itself: one that is
// gone (renamed, its drive unplugged) is not made anew somewhere else.
Expected<std::unique_ptr<vault::TrackWriter>, CoreError> open_writer(const std::filesystem::path& root,
                                                                     const std::string& rel,
                                                                     const TrackLayout& layout) {
    const std::filesystem::path path = root / rel;
    std::filesystem::path folder = root;
    const std::filesystem::path inner = std::filesystem::path(rel).parent_path();
    // Made one level at a time, because create_directories would make a missing library folder
    // too. For "captures/A/T.x" this makes root/captures, then root/captures/A. If root is gone,
    // the first step fails for want of a parent. A folder that already exists is no error.
    for (const auto& part : inner) {
        folder /= part;
        std::error_code ec;
        std::filesystem::create_directory(folder, ec);
        if (ec) return std::unexpected(CoreError::vault("create " + folder.string() + ": " + ec.message()));
    }
    auto file = vault::open_track_file(path);
    if (!file) return std::unexpected(file.error());
    // The layout's format picks the writer and has to agree with the file extension, which
    // plan_capture takes from the same layout. Only the Opus writer is told whether to expect
    // music.
    if (layout.format == vault::ArchiveFormat::Flac)
        return std::make_unique<vault::FlacTrackWriter>(*file, path, layout.encoding);
    return std::make_unique<vault::OpusTrackWriter>(*file, path, layout.encoding, layout.music);
}

std::string unwritable(LocationStatus why) {
    const std::string_view reason = location_status_text(why);
    return std::string(kStartUnwritable) + (reason.empty() ? "" : " " + std::string(reason));
}

// Ends a start that already wrote its rows: the session is kept as failed
// with `text`, so it never lingers unfinished.
void mark_failed(vault::Vault& vault, CaptureSession session, const std::string& text, std::int64_t now) {
    WallInstant clock(now);
    // The session may refuse the event in the state it is in. The fields are then set by hand, so
    // the row says Failed either way, and an end time already there is kept. `session` is a copy:
    // the caller's own is not changed.
    if (!session.apply(SessionEvent::fail(text), clock)) {
        session.state = CaptureSessionState::Failed;
        if (!session.ended_at) session.ended_at = now;
        session.error = text;
    }
    // The length is 0 because the start never became a capture. A failed write is only logged, as
    // the caller is already returning the error that led here.
    if (auto r = vault.update_capture_session(session, 0); !r)
        log::error(kLog, "could not mark capture {} failed: {}", session.id, r.error().display());
}

}  // namespace

// The quality counts for the system output alone. A microphone set to Lossless falls through to
// the last line and gets mono Opus at 32000, and so does a system output with no quality set,
// since an unset optional equals neither value.
TrackLayout track_layout(CaptureSource source, std::optional<ArchiveQuality> quality) {
    if (source == CaptureSource::SystemOutput && quality == ArchiveQuality::Lossless)
        return {vault::TrackEncoding::lossless(24), vault::ArchiveFormat::Flac, 2, false};
    if (source == CaptureSource::SystemOutput && quality == ArchiveQuality::HighFidelity)
        return {vault::TrackEncoding::lossy(128000), vault::ArchiveFormat::OggOpus, 2, true};
    return {vault::TrackEncoding::lossy(32000), vault::ArchiveFormat::OggOpus, 1, false};
}

std::optional<std::string> SourcePlan::notice() const {
    return capture_model::start_warning(microphone_note, system_note);
}

// Sorts the profile's sources into those that can record and the reasons why the others cannot.
// One usable source is enough for a plan, with the reasons kept for notice(); the start fails only
// when none is left.
Expected<SourcePlan, CoreError> plan_sources(const CaptureProfile& profile,
                                             const capture_model::InputDeviceCheck& microphone,
                                             const capture_model::SourceCapabilities& system_audio,
                                             const std::optional<std::string>& detected_app) {
    // Caught first, because with no sources there would be no reason to put into the message
    // further down.
    if (profile.sources.empty())
        return std::unexpected(CoreError::audio("nothing to record: '" + profile.name + "' has no sources"));
    SourcePlan plan;
    const bool has_mic = first_source(profile, CaptureSource::Microphone) != nullptr;
    const bool has_system = first_source(profile, CaptureSource::SystemOutput) != nullptr;
    for (const auto& offer :
         capture_model::check_sources_available(profile, microphone, system_audio, std::nullopt)) {
        // No microphone name is passed to the check above, as only the kind and the reason are
        // read from each offer, not its label.
        if (!offer.unavailable) {
            plan.kinds.push_back(offer.source);
        } else if (offer.source == CaptureSource::Microphone) {
            plan.microphone_note = offer.unavailable;
        } else {
            plan.system_note = offer.unavailable;
        }
    }
    if (plan.kinds.empty()) {
        std::string note;
        // With both kinds in the profile both reasons are given, joined by " and "; with one kind,
        // only its own.
        if (has_mic && has_system)
            note = plan.microphone_note.value_or("") + " and " + plan.system_note.value_or("");
        else
            note = has_mic ? plan.microphone_note.value_or("") : plan.system_note.value_or("");
        return std::unexpected(CoreError::audio("nothing to record: " + note));
    }
    // When the server cannot record a single app, the scope stays unset and the whole output is
    // recorded, not refused.
    if (detected_app && system_audio.app_scope) plan.scope_app = detected_app;
    const bool system_kind =
        std::find(plan.kinds.begin(), plan.kinds.end(), CaptureSource::SystemOutput) != plan.kinds.end();
    // Decided from the sources that will record, not those the profile lists: if only the
    // microphone is left, this is false whatever the server can exclude.
    plan.self_audio_included = system_kind && !system_audio.exclude_self;
    return plan;
}

// Opens and writes nothing: the time and the id maker are passed in, so the same inputs give the
// same plan. The id maker runs once for the capture and once per track, three times for a profile
// with two usable sources, and not at all when plan_sources fails.
Expected<CapturePlan, CoreError> plan_capture(const CaptureProfile& profile,
                                              const capture_model::InputDeviceCheck& microphone,
                                              const capture_model::SourceCapabilities& system_audio,
                                              const std::optional<std::string>& detected_app, bool manual,
                                              std::int64_t now, const std::function<std::string()>& new_id) {
    auto sources = plan_sources(profile, microphone, system_audio, detected_app);
    if (!sources) return std::unexpected(sources.error());
    CapturePlan plan;
    plan.sources = std::move(*sources);
    const std::string id = new_id();
    plan.recording.id = id;
    plan.recording.kind = vault::RecordingKind::Capture;
    plan.recording.created_at = now;
    // Names the capture's folder, not a file; the track files are placed inside it.
    plan.recording.audio_filepath = "captures/" + id;
    CaptureSession& session = plan.session;
    session.id = id;
    session.title = "Recording";
    session.state = CaptureSessionState::Preparing;
    session.started_at = now;
    session.self_audio_included = plan.sources.self_audio_included;
    session.trigger =
        manual ? capture_model::CaptureTrigger::Manual : capture_model::CaptureTrigger::Detected;
    session.profile_id = profile.id;
    // Only the usable kinds get a track, so a source that was noted as unavailable leaves no row
    // and no file.
    for (CaptureSource kind : plan.sources.kinds) {
        const ProfileSource* wanted = first_source(profile, kind);
        CapturePlan::Track planned{{}, track_layout(kind, wanted ? wanted->quality : std::nullopt)};
        vault::AudioTrack& track = planned.row;
        track.id = new_id();
        track.session_id = id;
        track.source = kind;
        if (kind == CaptureSource::SystemOutput && plan.sources.scope_app)
            track.capture_scope = capture_model::CaptureScope::client(*plan.sources.scope_app);
        // Relative to the library folder, which open_writer puts in front. The track's own id is
        // the file name, so two tracks of one capture do not share a file.
        track.audio_filepath =
            "captures/" + id + "/" + track.id + "." + std::string(planned.layout.extension());
        track.archive_format = planned.layout.format;
        // The rate is fixed, while the channel count is filled in once the source has started and
        // reported it.
        track.sample_rate = 48000;
        plan.tracks.push_back(std::move(planned));
    }
    return plan;
}

namespace {

// The tracks a start got going, parallel to one another.
struct OpenedTracks {
    // The same index means the same track in all four vectors. They are appended to together,
    // after the last step that can fail, so their lengths stay equal; keep it so when adding a
    // step. Each start is the wall clock in milliseconds.
    std::vector<std::int64_t> starts;
    std::vector<vault::AudioTrack> tracks;
    std::vector<std::unique_ptr<TrackSource>> sources;
    // Each is shared with the failure sink of its source and later handed to the controller, so
    // what the sink notes can be read there.
    std::vector<std::shared_ptr<TrackFault>> faults;
};

// Opens each planned track's file, starts its source and writes its row; a
// track that fails any of these is left out, and said so in the log. The
// sources report their silences and failures to `events`, their levels to
// the capture's live meter.
OpenedTracks open_tracks(const AppHandle& app, const std::shared_ptr<EventSink>& events, CaptureState& state,
                         vault::Vault& vault, const CapturePlan& plan,
                         const std::optional<std::string>& mic_device) {
    OpenedTracks opened;
    // One meter serves all tracks. The sinks share its ownership, so it lives on after this
    // function returns.
    auto meter = std::make_shared<LiveMeter>(app, state.shared_clock());
    for (const CapturePlan::Track& planned : plan.tracks) {
        vault::AudioTrack track = planned.row;
        const CaptureSource kind = track.source;
        const TrackLayout& layout = planned.layout;
        // The file comes first because the source takes the writer when it starts. If it cannot be
        // opened, the device is not touched.
        auto writer = open_writer(vault.root(), track.audio_filepath, layout);
        if (!writer) {
            log::error(kLog, "could not open the {} track as {} for writing: {}", source_name(kind),
                       format_name(layout.format), writer.error().display());
            continue;
        }
        SourceSinks sinks;
        sinks.levels = [meter](const LevelFrame& frame) { meter->on_frame(frame); };
        // The text is copied into the closure, which outlives this loop. The same text raises and
        // clears the alert, so the two can be matched.
        sinks.silence = [events, text = std::string(live_silence_warning(kind))](bool sound) {
            if (sound)
                emit_capture_alert_cleared(events.get(), text);
            else
                emit_capture_alert(events.get(), text);
        };
        auto fault = std::make_shared<TrackFault>();
        sinks.failed = [events, fault, kind](const CoreError& error) {
            // When the fault does not accept the error, nothing is announced, so a source that
            // keeps failing need not flood the windows with alerts.
            if (!fault->set(error.display())) return;
            emit_capture_alert(events.get(), track_failure_alert(kind, error.display()));
        };
        std::unique_ptr<TrackSource> source;
        // Either branch moves `sinks` away, so it must not be used after this point.
        if (kind == CaptureSource::Microphone) {
            source = state.sources().microphone(mic_device, std::move(sinks));
        } else {
            SystemAudioRequest request;
            request.scope_app = plan.sources.scope_app;
            request.encoding = layout.encoding;
            request.channels = layout.channels;
            request.sinks = std::move(sinks);
            source = state.sources().system_audio(std::move(request));
        }
        if (!source) {
            log::error(kLog, "could not start the {} source: this build cannot record it", source_name(kind));
            continue;
        }
        // The writer moves into the source here. The row is written only after this succeeds, so a
        // source that does not start leaves no track row.
        auto format = source->start(std::move(*writer));
        if (!format) {
            log::error(kLog, "could not start the {} source: {}", source_name(kind),
                       format.error().display());
            continue;
        }
        // The row takes the channel count the source reports, not the one that was planned.
        track.channels = format->channels;
        if (auto inserted = vault.insert_track(track); !inserted) {
            // A track without a row would record into a file nobody finds.
            log::error(kLog, "could not record the {} track: {}", source_name(kind),
                       inserted.error().display());
            if (auto stopped = source->stop(); !stopped)
                log::error(kLog, "capture {}: the {} source failed to stop cleanly: {}", track.session_id,
                           source_name(kind), stopped.error().display());
            continue;
        }
        // Read per track once it is running, since opening one device can delay the next. The
        // session's start is worked out from these.
        opened.starts.push_back(wall_ms(state.clock()));
        opened.tracks.push_back(std::move(track));
        opened.sources.push_back(std::move(source));
        opened.faults.push_back(std::move(fault));
    }
    return opened;
}

// A start's claim on the controller: while it is held no other start begins
// and readers of the running capture wait; it ends, committed or not, when
// the start returns.
class StartClaim {
public:
    // Does not set `starting` itself: begin_capture sets it under the lock and builds the claim
    // right after. A claim built without that would clear a flag it does not own.
    explicit StartClaim(CaptureState& state) : state_(state) {}
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    ~StartClaim() {
        {
            // Runs on every way out of begin_capture, so a start that fails early cannot leave
            // `starting` set and block all later ones.
            std::lock_guard lock(state_.mutex);
            state_.starting = false;
        }
        // Notified after the lock is released, so a woken thread does not run straight into the
        // held mutex.
        state_.stopped.notify_all();
    }
    // Hands the capture to the controller, in the same step as the claim ends.
    void commit(RunningCapture capture) {
        {
            // Both fields change under one lock. Were `starting` cleared first, another start
            // could slip in before `running` is set.
            std::lock_guard lock(state_.mutex);
            state_.running = std::move(capture);
            state_.starting = false;
        }
        state_.stopped.notify_all();
    }

private:
    // A reference only, so the controller must outlive the claim. In begin_capture the handle is
    // declared before the claim and is therefore destroyed after it.
    CaptureState& state_;
};

}  // namespace

// Claims the controller, plans, writes the capture's rows, opens the tracks, and only then hands
// the running capture over. A failure before the rows exist just returns. A failure after that
// marks the session failed first, so it is not later taken for an interrupted capture.
Result<CaptureStatus> begin_capture(const AppHandle& app, bool manual,
                                    const std::optional<std::string>& detected_app,
                                    const CaptureProfile& profile) {
    auto slot = library::try_vault_state(app);
    if (!slot) return fail(ErrorKind::unavailable, std::string(kVaultUnavailable));
    auto state = try_capture_state(app);
    if (!state) return fail(ErrorKind::unavailable, std::string(kRecordingUnavailable));
    std::shared_ptr<vault::Vault> vault = slot->is_ready() ? slot->open_vault() : nullptr;
    // The folder is blamed only when storing is wanted and the library is not being moved.
    // Otherwise a missing vault is reported as history being off.
    if (!vault && slot->storing_wanted() && slot->relocation() == Relocation::None)
        return fail(ErrorKind::unavailable, unwritable(slot->location_status()));
    if (!vault) return fail(ErrorKind::unavailable, std::string(kHistoryOff));

    // The claim: one start at a time, none while a capture runs or is stopped.
    {
        std::unique_lock lock(state->mutex);
        // A running capture or another start is refused at once; only a stop in progress is worth
        // waiting for.
        if (state->running || state->starting) return fail(ErrorKind::busy, std::string(kAlreadyRunning));
        // A stop still writes the last capture's files and rows: a start
        // now would open the devices it is closing and race its library.
        if (!state->stopped.wait_for(lock, kWaitForStop, [&] { return !state->stopping; }))
            return fail(ErrorKind::busy, std::string(kStillSaving));
        // Tested again because the wait gives up the mutex. If two starts wait for the same stop,
        // the first to wake sets `starting`, and the second must find it here.
        if (state->running || state->starting) return fail(ErrorKind::busy, std::string(kAlreadyRunning));
        state->starting = true;
    }
    // Built right after the flag is set, with no return in between, so each exit from here on
    // releases it.
    StartClaim claim(*state);

    // The plan, from what the sources can do now.
    CaptureSources& sources = state->sources();
    const std::optional<std::string> mic_device =
        microphone_device(app->try_state<SettingsState>().get(), profile);
    const bool wants_mic = first_source(profile, CaptureSource::Microphone) != nullptr;
    const bool wants_system = first_source(profile, CaptureSource::SystemOutput) != nullptr;
    // Only the kinds the profile lists are asked about; for the other a default value fills the
    // parameter.
    const capture_model::InputDeviceCheck mic_check =
        wants_mic ? sources.check_microphone(mic_device) : capture_model::InputDeviceCheck{};
    const capture_model::SourceCapabilities system_caps =
        wants_system ? sources.system_audio_capabilities() : capture_model::SourceCapabilities{};
    // Read before any device is opened. `after` is read once they are open, so slow devices do not
    // shift the recorded creation time.
    const std::int64_t now = wall_ms(state->clock());
    auto planned = plan_capture(profile, mic_check, system_caps, detected_app, manual, now,
                                [] { return vault::new_uuid(); });
    if (!planned) return fail(ErrorKind::unavailable, planned.error().display());
    const CapturePlan& plan = *planned;
    // Refers to the plan's session and not to the copy below, which is moved into the controller
    // at the commit; the status still needs the id after that.
    const std::string& id = plan.session.id;
    CaptureSession session = plan.session;

    // The rows, then the tracks, without the controller's lock.
    if (auto inserted = vault->insert_capture(plan.recording, session); !inserted) {
        log::error(kLog, "could not start capture {}: {}", id, inserted.error().display());
        // Said in words: why the library takes nothing, not the database's text.
        const LocationStatus why = library::writability(vault->root());
        if (why == LocationStatus::Ready) return fail(ErrorKind::io, inserted.error().display());
        return fail(ErrorKind::unavailable, unwritable(why));
    }
    const auto events = app->try_state<EventSink>();
    OpenedTracks opened = open_tracks(app, events, *state, *vault, plan, mic_device);
    const std::int64_t after = wall_ms(state->clock());
    // One open track is enough to go on. Those that failed were logged and left out.
    if (opened.sources.empty()) {
        // No track could be made because the library takes no file: said so.
        const LocationStatus why = library::writability(vault->root());
        const std::string text =
            why == LocationStatus::Ready ? std::string(kNoSourceOpened) : unwritable(why);
        mark_failed(*vault, session, text, after);
        return fail(ErrorKind::unavailable, text);
    }
    // Takes the tracks as writable, since their start offsets are settled together with the
    // session's start. That is why their rows are written a second time below.
    const std::int64_t session_start = capture_model::session_start(
        std::span<const std::int64_t>(opened.starts), std::span(opened.tracks), now);
    WallInstant fixed(after);
    if (auto begun = session.apply(SessionEvent::begin(session_start), fixed); !begun) {
        const std::string text = begun.error().display();
        // The sources are destroyed before the row is marked, so a session that reads failed has
        // none left from this start.
        opened.sources.clear();
        mark_failed(*vault, session, text, after);
        return fail(ErrorKind::internal, text);
    }
    // A failure here is logged and the capture goes on; the session row below is different, as
    // without it the whole start is given up.
    for (const auto& track : opened.tracks)
        if (auto r = vault->update_track(track); !r)
            log::error(kLog, "could not record the {} track's start offset: {}", source_name(track.source),
                       r.error().display());
    // The length is 0 for now, since the capture has only begun.
    if (auto r = vault->update_capture_session(session, 0); !r) {
        const std::string text = r.error().display();
        opened.sources.clear();
        mark_failed(*vault, session, text, after);
        return fail(ErrorKind::io, text);
    }
    log::info(kLog, "capture {} recording ({} source(s), self-audio {})", id, opened.sources.size(),
              session.self_audio_included ? "included" : "excluded");

    // The commit: the capture handed to the controller.
    const auto indicator = std::make_shared<IndicatorControl>();
    // From here on other threads can see the capture, and `session` and the vectors in `opened`
    // are moved from, so the code below uses only the plan, the id and the indicator. The vault
    // goes along as a shared pointer, which keeps the library open while the capture runs. The
    // indicator control is shared with the task spawned below.
    claim.commit(RunningCapture{std::move(session), std::move(opened.tracks), std::move(opened.sources),
                                vault, std::move(opened.faults), indicator});

    // The start's status goes out before the indicator's first tick, so the
    // window sees the capture begin at 0:00 with its notice, then the ticks.
    CaptureStatus status;
    status.id = id;
    status.alert = plan.sources.notice();
    emit_capture_status(events.get(), status);
    spawn_indicator(app, indicator);
    // Only a start by hand changes what Record uses next; a detected one leaves the choice alone.
    if (auto settings = manual ? app->try_state<SettingsState>() : nullptr) {
        remember_last_profile(*settings, profile.id);
        // Published after the profile is remembered, because the offers read the default profile
        // from the settings.
        if (auto hooks = app->try_state<CaptureHooks>(); hooks && hooks->publish_offers)
            hooks->publish_offers(app);
    }
    return status;
}

void remember_last_profile(SettingsState& settings, const std::string& profile_id) {
    auto saved = settings.update_if([&](Settings& s) {
        // Answers false for a profile that is already the remembered one, so starting it again
        // reports no change.
        if (s.captures.last_profile_id == profile_id) return false;
        s.captures.last_profile_id = profile_id;
        return true;
    });
    // Only logged: the capture is already running and does not depend on this.
    if (!saved) log::error(kLog, "could not remember the capture profile Record starts: {}", saved.error());
}

}  // namespace kelo::captures
