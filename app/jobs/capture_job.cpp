// Transcribing a capture's tracks.
#include "app/jobs/capture_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/dsp/audio_chain.h"
#include "core/text/chains.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "vault/paths.h"
#include "vault/tracks.h"

namespace kelo::jobs {
namespace {

// Turns the archived tracks of one capture into a single stored transcript version.
// run_capture_job settles the track labels and loads one engine, then takes the tracks in turn:
// decode, mix to mono, run the audio chain, cut into windows, transcribe. Window texts become
// Segments on the capture's common timeline, and the segments of all tracks are sorted together
// before the text is built. The outcome kept for each track decides afterwards which failure text
// or notice is returned. No version is written before the final store, so an earlier return leaves
// no transcript behind.
constexpr std::string_view kCaptureLog = "kelo_app_lib::captures";
constexpr std::string_view kNoAudio = "This recording has no audio to transcribe.";
constexpr std::string_view kWrongRate =
    "This was recorded at the wrong sample rate, so its audio runs at the wrong speed and cannot be transcribed.";
constexpr std::string_view kAudioDeleted =
    "This recording's audio was deleted, so there is nothing to transcribe.";
constexpr std::string_view kNoSpeechInAudio =
    "No speech was found in this recording's audio, so there is nothing to transcribe.";

// Tally of a track whose file was found. A track whose file is gone gets no entry, which is how an
// empty list comes to mean deleted audio.
struct TrackOutcome {
    std::string label;
    std::size_t transcribed = 0;
    std::size_t failed = 0;
    bool skipped_for_rate = false;
};

struct Segment {
    std::string id;
    std::string track_id;
    CaptureSource source;
    std::uint32_t start_ms;
    std::uint32_t end_ms;
    std::string text;
};

// Stops at UINT32_MAX instead of wrapping, so that a late segment does not jump back to the start
// of the timeline. The sum is formed in 64 bits: 4294967000 + 1000 gives 4294967295, not 704.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// Fractions of a second are cut off, not rounded: 3725999 ms is 3725 s and gives [01:02:05].
std::string clock_text(std::uint32_t ms) {
    const std::uint32_t s = ms / 1000;
    return fmt::format("[{:02}:{:02}:{:02}]", s / 3600, s / 60 % 60, s % 60);
}

// None when no window failed, so that the job ends without a notice. Only the first track named
// carries the words "windows failed": 2 failed and 8 transcribed on Microphone, then 1 and 4 on
// System audio, read "2 of 10 windows failed on Microphone, 1 of 5 on System audio".
std::optional<std::string> describe_failed_windows(const std::vector<TrackOutcome>& outcomes) {
    std::string parts;
    for (const auto& o : outcomes) {
        if (o.failed == 0) continue;
        const std::size_t total = o.transcribed + o.failed;
        parts += parts.empty() ? fmt::format("{} of {} windows failed on {}", o.failed, total, o.label)
                               : fmt::format(", {} of {} on {}", o.failed, total, o.label);
    }
    if (parts.empty()) return std::nullopt;
    return "Part of this recording could not be transcribed: " + parts + ".";
}

// The view points into `labels` and must not outlive it; an unknown id gives an empty view.
std::string_view label_of(const std::vector<std::pair<std::string, std::string>>& labels,
                          const std::string& id) {
    for (const auto& [track, label] : labels)
        if (track == id) return label;
    return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> track_labels(const JobServices& services,
                                                              const std::vector<vault::AudioTrack>& tracks,
                                                              const CaptureProfile* profile) {
    // A source other than the microphone is looked up as SystemOutput, so an application's track
    // takes that label too. The first matching source decides: when its label is missing or blank,
    // no later one is tried and the automatic name is used.
    auto custom = [&](CaptureSource source) -> std::optional<std::string> {
        if (!profile) return std::nullopt;
        const CaptureSource wanted =
            source == CaptureSource::Microphone ? CaptureSource::Microphone : CaptureSource::SystemOutput;
        for (const auto& s : profile->sources)
            if (s.source == wanted) {
                if (s.label && !text::trim(*s.label).empty()) return std::string(text::trim(*s.label));
                return std::nullopt;
            }
        return std::nullopt;
    };
    std::optional<std::optional<std::string>> mic;
    std::optional<std::vector<std::pair<std::string, std::string>>> apps;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : tracks) {
        if (auto own = custom(t.source)) {
            out.emplace_back(t.id, *own);
            continue;
        }
        if (t.source == CaptureSource::Microphone) {
            // An empty answer still fills the outer optional, so an unknown name is asked for once
            // and not again for the next microphone track.
            if (!mic) mic = services.capture ? services.capture->microphone_name(profile) : std::nullopt;
            const bool named = *mic && !text::trim(**mic).empty();
            out.emplace_back(t.id, named ? std::string(text::trim(**mic)) : std::string("Microphone"));
            continue;
        }
        if (!t.capture_scope.app_id) {
            out.emplace_back(t.id, "System audio");
            continue;
        }
        if (!apps) apps = services.capture ? services.capture->applications() : decltype(apps)::value_type{};
        std::string name;
        // There is no break, so of two entries with the same id the last one names the track. A
        // blank name trims to nothing and falls back to "App audio".
        for (const auto& [id, shown] : *apps)
            if (id == *t.capture_scope.app_id) name = std::string(text::trim(shown));
        out.emplace_back(t.id, name.empty() ? std::string("App audio") : name);
    }
    return out;
}

// A track that is missing or was recorded at the wrong rate is passed over, but a failure to
// decode or mix one ends the whole job. Shutdown is tested after each transcribed track and once
// more before the store.
CaptureJobEnd run_capture_job(const JobContext& in) {
    const std::string& capture_id = in.job.recording_id;
    auto tracks = in.vault.list_tracks(capture_id);
    if (!tracks) return {false, false, tracks.error().display()};
    if (tracks->empty()) return {false, false, std::string(kNoAudio)};
    std::optional<CaptureProfile> capture_profile;
    if (in.parts.services.capture)
        capture_profile = in.parts.services.capture->profile_of_capture(capture_id);
    const auto labels =
        track_labels(in.parts.services, *tracks, capture_profile ? &*capture_profile : nullptr);
    // Loaded before any file is looked at, so a model that cannot be loaded is reported even when
    // the audio is gone.
    auto engine = in.parts.services.load_model(in.profile.model, in.language);
    if (!engine) return {false, false, CoreError::transcription("no speech model could be loaded").display()};

    std::vector<TrackOutcome> outcomes;
    std::vector<Segment> segments;
    const float track_count = static_cast<float>(tracks->size());
    for (std::size_t t = 0; t < tracks->size(); ++t) {
        const vault::AudioTrack& track = (*tracks)[t];
        const std::string label(label_of(labels, track.id));
        const auto path = vault::library_path(in.vault.root(), track.audio_filepath);
        // With the error code, exists does not throw: a path that cannot be examined counts as
        // gone.
        std::error_code ec;
        if (!path || !std::filesystem::exists(*path, ec)) {
            log::warn(kCaptureLog, "capture {}: {} is gone; skipping", capture_id, track.id);
            continue;
        }
        if (track.rate_diverged) {
            log::warn(
                kCaptureLog,
                "capture {}: the {} track was recorded at the wrong sample rate; skipping it rather than "
                "transcribing audio at the wrong speed",
                capture_id, track.source == CaptureSource::Microphone ? "Microphone" : "SystemOutput");
            // Recorded although nothing was transcribed, so that a capture with no usable track
            // can name the wrong rate as its cause instead of deleted audio.
            outcomes.push_back({label, 0, 0, true});
            continue;
        }
        // Both readers are asked for 16000 samples a second, the rate on which the division by 16
        // below rests.
        auto decoded = track.archive_format == vault::ArchiveFormat::Flac
                           ? vault::flac::read_track(*path, 16000)
                           : vault::opus::read_track(*path, 16000);
        if (!decoded) return {false, false, decoded.error().text()};
        auto mono = vault::remix_channels(*decoded, 1);
        decoded->samples = {};
        if (!mono) return {false, false, mono.error().display()};
        const auto processed = dsp::apply_audio_chain(*mono, in.profile.audio_chain);
        // clear alone would keep the capacity; shrink_to_fit asks for it back before the slow work
        // below, which reads only `processed`.
        mono->clear();
        mono->shrink_to_fit();
        const auto windows = plan_windows(processed, in.parts.services.make_detector);
        // At least 1, because the progress below divides by it.
        const float count = static_cast<float>(std::max<std::size_t>(1, windows.size()));
        WindowRun run = transcribe_windows(
            in.parts, *engine, in.vault, in.job, processed, windows, [&](std::size_t done) {
                // Each track is an equal share of the job, whatever its length: with 2 tracks, 3
                // of 4 windows done on the second give (1 + 0.75) / 2 = 0.875.
                return (static_cast<float>(t) + static_cast<float>(done) / count) / track_count;
            });
        if (in.parts.services.shutting_down()) return {false, true, std::nullopt};
        for (const auto& f : run.failures)
            log::warn(kCaptureLog, "capture {}: a window of {} could not be decoded: {}", capture_id,
                      track.id, f);
        if (run.truncated > 0)
            log::warn(
                kCaptureLog,
                "capture {}: {} of {} windows of {} were cut off before end-of-stream; what they produced is "
                "kept, marked",
                capture_id, run.truncated, run.results.size() + run.failures.size(), track.id);
        outcomes.push_back({label, run.results.size(), run.failures.size(), false});
        for (const auto& r : run.results) {
            const std::string_view text = text::trim(r.text);
            if (text.empty()) continue;
            const std::uint32_t start = saturating_add(track.start_offset_ms, r.window.start_ms);
            // 16 samples make a millisecond. A window over samples 32000 to 72000 lasts 40000 / 16
            // = 2500 ms; starting 2000 ms into a track with an offset of 1500 ms, it runs from
            // 3500 to 6000.
            const std::uint64_t length_ms = (r.window.end - r.window.start) / 16;
            segments.push_back({vault::new_uuid(), track.id, track.source, start,
                                saturating_add(start, length_ms), std::string(text)});
        }
    }
    bool any_transcribed = false;
    bool any_wrong_rate = false;
    for (const auto& o : outcomes) {
        any_transcribed |= !o.skipped_for_rate;
        any_wrong_rate |= o.skipped_for_rate;
    }
    if (!any_transcribed) return {false, false, std::string(any_wrong_rate ? kWrongRate : kAudioDeleted)};
    if (segments.empty()) return {false, false, std::string(kNoSpeechInAudio)};

    // Ordering by time across tracks is what interleaves the speakers. The id comes last and only
    // settles ties, so that the order is total.
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return std::tie(a.start_ms, a.end_ms, a.source, a.id) <
               std::tie(b.start_ms, b.end_ms, b.source, b.id);
    });
    std::string joined;
    std::string rendered;
    // `rendered` gets one line for each segment, such as "[00:01:05] Microphone: hello". `joined`
    // holds the bare words, so that the text chain does not work on times and labels.
    for (const auto& s : segments) {
        if (!joined.empty()) joined += ' ';
        joined += s.text;
        if (!rendered.empty()) rendered += '\n';
        rendered += clock_text(s.start_ms) + " " + std::string(label_of(labels, s.track_id)) + ": " + s.text;
    }
    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    v.recording_id = capture_id;
    v.created_at = in.parts.services.clock->unix_millis();
    v.kind = vault::VersionKind::Capture;
    v.model_used = engine->model_id();
    v.profile_id = in.profile.id;
    v.profile_name = in.profile.name;
    v.profile_snapshot = in.profile.snapshot_json();
    v.raw_transcript = rendered;
    v.cleaned_transcript = chains::apply_text_chain(joined, in.profile.text_chain);
    // The last test before the write: a shutdown that begins after it no longer keeps the version
    // from being stored.
    if (in.parts.services.shutting_down()) return {false, true, std::nullopt};
    std::vector<vault::TranscriptSegment> rows;
    for (const auto& s : segments)
        rows.push_back(
            vault::TranscriptSegment{s.id, capture_id, s.track_id, s.text, s.start_ms, s.end_ms, s.source});
    // All at once, so that an end cut short leaves no version without its segments.
    if (auto stored = in.vault.store_capture_version(v, rows); !stored)
        return {false, false, stored.error().display()};
    return {true, false, describe_failed_windows(outcomes)};
}

}  // namespace kelo::jobs
