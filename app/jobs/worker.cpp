// Carrying out one transcription job.
#include "app/jobs/worker.h"

#include <algorithm>

#include "app/jobs/capture_job.h"
#include "app/library/library.h"
#include "app/settings/settings.h"
#include "core/dsp/audio_chain.h"
#include "core/text/chains.h"
#include "core/util/log.h"

namespace kelo::jobs {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::vault";

// Where a job's work ended.
struct Ending {
    enum class Kind { Done, Failed, Abandoned };
    Kind kind = Kind::Failed;
    std::optional<std::string> text;  // failure text or notice
};

// Ends the work with the message that run_job hands to job.fail, so the text should be one a user
// can read.
Ending failed(std::string text) {
    return {Ending::Kind::Failed, std::move(text)};
}
// Carries no text because run_job never reports this ending: it puts the job back in the queue and
// returns without announcing anything.
Ending abandoned() {
    return {Ending::Kind::Abandoned, std::nullopt};
}

// The language comes from the settings copy taken when the job started, so a change made while the
// job runs does not reach it. Callers must handle a null engine.
std::shared_ptr<recorder::Transcriber> load_engine(const JobContext& c) {
    return c.parts.services.load_model(c.profile.model, c.language);
}

// Fills in everything but the two transcripts, which the caller must set before storing the
// version. The profile's id, name and a JSON snapshot are all recorded, so the version still tells
// how it was made after the profile is edited or removed. The model id is the engine's own answer,
// not the one the profile asked for.
vault::TranscriptVersion new_version(const JobContext& c, vault::VersionKind kind,
                                     const recorder::Transcriber& engine) {
    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    v.recording_id = c.job.recording_id;
    v.created_at = c.parts.services.clock->unix_millis();
    v.kind = kind;
    v.model_used = engine.model_id();
    v.profile_id = c.profile.id;
    v.profile_name = c.profile.name;
    v.profile_snapshot = c.profile.snapshot_json();
    return v;
}

// Works in the order read, load, process, cut into windows, decode, store. Each failure before
// insert_version leaves the recording's versions as they were, so a failed job does not disturb
// the current transcript.
Ending dictation_job(const JobContext& c) {
    auto samples = c.vault.read_dictation_audio(c.job.recording_id);
    if (!samples) return failed(samples.error().display());
    auto engine = load_engine(c);
    if (!engine) return failed(CoreError::transcription("no speech model could be loaded").display());
    const auto processed = dsp::apply_audio_chain(*samples, c.profile.audio_chain);
    // The raw samples are not needed once the processed buffer exists. clear() alone would keep
    // the capacity, so shrink_to_fit asks for the memory back before the long decoding starts.
    samples->clear();
    samples->shrink_to_fit();
    const auto windows = plan_windows(processed, c.parts.services.make_detector);
    // The divisor is at least 1, so it can never be zero. With 4 windows the progress moves 0.25,
    // 0.5, 0.75, 1.
    const float count = static_cast<float>(std::max<std::size_t>(1, windows.size()));
    WindowRun run = transcribe_windows(c.parts, *engine, c.vault, c.job, processed, windows,
                                       [&](std::size_t done) { return static_cast<float>(done) / count; });
    // Checked before the results are judged, so a run that ends during shutdown is not reported as
    // a recording without speech.
    if (c.parts.services.shutting_down()) return abandoned();
    for (const auto& f : run.failures)
        log::warn(kLog, "recording {}: a window could not be decoded: {}", c.job.recording_id, f);
    // Windows cut off with some text are counted in results too, so results plus failures is the
    // total. With 3 whole windows, 1 cut off and 1 failed, this logs "1 of 5".
    if (run.truncated > 0)
        log::warn(
            kLog,
            "recording {}: {} of {} windows were cut off before end-of-stream; what they produced is kept, "
            "marked",
            c.job.recording_id, run.truncated, run.results.size() + run.failures.size());
    const std::string raw = join_window_texts(window_texts(run.results));
    // An empty transcript is never stored as a version; the job fails instead and the earlier
    // current version stays.
    if (raw.empty()) return failed(std::string(kNoSpeech));
    vault::TranscriptVersion v = new_version(c, vault::VersionKind::ReTranscribe, *engine);
    v.raw_transcript = raw;
    v.cleaned_transcript = chains::apply_text_chain(raw, c.profile.text_chain);
    // Last check before anything is written: a shutdown seen here leaves no stored version behind
    // for a job that will run again.
    if (c.parts.services.shutting_down()) return abandoned();
    // The version must be stored before it is made current, because the second call refers to it
    // by id.
    if (auto stored = c.vault.insert_version(v); !stored) return failed(stored.error().display());
    if (auto set = c.vault.set_current_version(v.recording_id, v.id); !set)
        return failed(set.error().display());
    // Failed windows do not fail the job as long as some text came out; the notice travels as the
    // ending's text and run_job passes it to job.complete.
    return {Ending::Kind::Done, partial_notice(run.results.size(), run.failures.size())};
}

// A job given up because kelo is quitting goes back in line as it was, so
// the next start does not take it for one a crash cut short.
void put_back(vault::Vault& vault, Job& job) {
    if (!job.requeue_interrupted()) return;
    if (auto written = vault.update_job(job); !written)
        log::warn(kLog, "could not put transcription job {} back in the queue: {}", job.id,
                  written.error().display());
}

}  // namespace

// A window that fails adds a message and the loop goes on, so one bad window does not cost the
// text of the others. Each window ends up in exactly one of results and failures. The job is
// changed in place, so the caller's copy carries the progress.
WindowRun transcribe_windows(const RunnerParts& parts, recorder::Transcriber& engine, vault::Vault& vault,
                             Job& job, std::span<const float> samples,
                             const std::vector<SpeechWindow>& windows,
                             const std::function<float(std::size_t done)>& progress) {
    const JobServices& services = parts.services;
    WindowRun run;
    std::size_t done = 0;
    for (const SpeechWindow& w : windows) {
        // Polls every kPausePoll (200 ms) before each window. A window already being decoded is
        // not interrupted when a recording starts; the wait comes before the next one.
        while (runner_paused(parts.recorder.get(), services.capture.get()) && !services.shutting_down())
            services.clock->sleep_for(kPausePoll);
        // subspan has undefined behaviour outside its range, so bad bounds are caught first. With
        // 16000 samples, a window from 15000 to 17000 is recorded as a failure, while one ending
        // at exactly 16000 is decoded.
        if (w.end < w.start || w.end > samples.size()) {
            run.failures.emplace_back("this window is outside the recording");
        } else {
            auto outcome = engine.transcribe_detailed(samples.subspan(w.start, w.end - w.start));
            if (!outcome) {
                run.failures.push_back(outcome.error().display());
            } else if (!outcome->truncated) {
                run.results.push_back({w, std::move(outcome->text)});
            } else if (std::string marked = mark_cut_off(outcome->text); !marked.empty()) {
                // Text cut off early is kept with its mark, and counted in truncated as well as in
                // results.
                run.results.push_back({w, std::move(marked)});
                ++run.truncated;
            } else {
                run.failures.emplace_back("the decoder was cut off before it produced any text");
            }
        }
        // Failed windows count as done too, so progress still reaches the end. Results of the
        // progress write are ignored on purpose: a lost one costs only a stale figure, since
        // run_job writes the final state itself.
        ++done;
        (void)job.set_progress(std::min(1.0f, progress(done)));
        (void)vault.update_job(job);
        emit_transcription_job(parts.events.get(), job);
    }
    return run;
}

// The work is done in a lambda that only answers an Ending; the job's final state is then set,
// written and announced in one place below, whichever way the work ended.
std::optional<Job> run_job(const RunnerParts& parts, const std::shared_ptr<vault::Vault>& vault, Job job) {
    const JobServices& services = parts.services;
    if (services.shutting_down()) {
        put_back(*vault, job);
        return std::nullopt;
    }
    emit_transcription_job(parts.events.get(), job);
    log::info(kLog, "transcription job {} started (recording {})", job.id, job.recording_id);

    Ending ending = [&]() -> Ending {
        const auto& settings = parts.settings;
        if (!settings) return failed(std::string(kSettingsGone));
        // `profile` points into this copy, so the copy has to live until the job's work is over.
        // It also keeps later settings edits away from the running job.
        Settings snapshot = settings->snapshot();
        const Profile* profile = nullptr;
        for (const Profile& p : snapshot.profiles)
            if (p.id == job.profile_id) {
                profile = &p;
                break;
            }
        if (!profile) return failed(std::string(kProfileGoneForJob));
        const JobContext c{parts, *vault, job, *profile, snapshot.language};
        if (job.kind == JobKind::TranscribeCapture) {
            const CaptureJobEnd end = run_capture_job(c);
            // Abandoned is tested before ok, otherwise a capture job stopped by shutdown would be
            // recorded as failed.
            if (end.abandoned) return abandoned();
            return {end.ok ? Ending::Kind::Done : Ending::Kind::Failed, end.text};
        }
        return dictation_job(c);
    }();

    // Shutdown is asked about again here because it can show up as an ordinary failure, such as an
    // engine that did not load. Such a job goes back in line instead of being marked failed.
    if (ending.kind == Ending::Kind::Abandoned || services.shutting_down()) {
        put_back(*vault, job);
        return std::nullopt;
    }
    const std::int64_t now = services.clock->unix_millis();
    if (ending.kind == Ending::Kind::Failed) {
        (void)job.fail(now, ending.text.value_or(""));
    } else {
        (void)job.complete(now, ending.text);
    }
    // The outcome is announced even when this write fails, so listeners still learn that the job
    // ended.
    const bool written = vault->update_job(job).has_value();
    emit_transcription_job(parts.events.get(), job);
    if (ending.kind == Ending::Kind::Failed)
        log::warn(kLog, "transcription job {} failed: {}", job.id, *job.error);
    else if (ending.text)
        log::warn(kLog, "transcription job {} done, partially: {}", job.id, *ending.text);
    else
        log::info(kLog, "transcription job {} done", job.id);
    if (ending.kind == Ending::Kind::Done)
        if (parts.slot) retention::post_process_retention(*parts.slot, job.recording_id);
    // The runner keeps the returned job and writes its end again on a later pass; the
    // transcription itself is not repeated.
    if (!written) return job;
    return std::nullopt;
}

}  // namespace kelo::jobs
