// The capture commands called the way the window shell calls them: a
// capture application (library, settings, events, a scripted controller)
// with every command routed, plus helpers that store captures, tracks with
// real archive files, transcripts and jobs through the library's own writers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/commands.h"
#include "support/capture_fixture.h"
#include "support/command_fixture.h"
#include "vault/tracks.h"

namespace kelo::testing {

// `frames` of a sine at `hz` and `amplitude` on every channel, interleaved.
inline std::vector<float> sine(std::size_t frames, std::uint16_t channels, double hz, float amplitude) {
    // Holds `frames * channels` values. The phase depends on the frame alone, so all channels of a
    // frame get the same value. The rate is fixed at 48000, the one write_track_file declares: at
    // 1000 Hz a period is 48 frames, so frame 12 is sin(pi/2) and holds exactly the peak,
    // `amplitude`.
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            out.push_back(amplitude *
                          static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / 48000)));
    return out;
}

// `app` and `vault` are references into `capture`, so `capture` has to stay declared before them.
// Being first, it is also destroyed last, after the dispatcher is gone, and its destructor then
// ends a capture that is still running.
struct CaptureCommandsApp {
    CaptureApp capture;
    AppHandle& app = capture.app;
    std::shared_ptr<vault::Vault>& vault = capture.vault;
    // Shared with the dispatcher, so that answer() can run what a call has queued on the test's
    // own thread.
    std::shared_ptr<QueuedTasks> tasks = std::make_shared<QueuedTasks>();
    commands::Dispatcher dispatcher{tasks};

    explicit CaptureCommandsApp(std::vector<CaptureProfile> profiles = {},
                                std::shared_ptr<Clock> clock = nullptr)
        : capture(std::move(profiles), std::nullopt, std::move(clock)) {
        commands::install_commands(dispatcher);
    }

    // Calls `name` as a page would and runs its task: (success, JSON text).
    std::pair<bool, std::string> answer(const std::string& name,
                                        nlohmann::json args = nlohmann::json::object()) {
        // The responder holds its own reference to this record, so a late answer still has
        // somewhere to go after this function has returned.
        auto answers = std::make_shared<Answers>();
        commands::CommandCall c{name, std::move(args), app,
                                commands::Responder([answers](bool ok, std::string json) {
                                    // The lock covers a command that answers from another thread.
                                    std::lock_guard lock(answers->mu);
                                    answers->got.emplace_back(ok, std::move(json));
                                })};
        // The order matters: invoke hands the task to the queue, run_all runs it, and only then is
        // there an answer to read.
        EXPECT_TRUE(dispatcher.invoke(c)) << name;
        tasks->run_all();
        return answers->only();
    }
    // The answer of a call that must succeed, parsed.
    nlohmann::json ok(const std::string& name, nlohmann::json args) {
        // EXPECT does not stop the test, so a failed call goes on to return a null JSON value. Its
        // text appears in the failure message and is not parsed.
        auto [success, json] = answer(name, std::move(args));
        EXPECT_TRUE(success) << name << ": " << json;
        return success ? nlohmann::json::parse(json) : nlohmann::json();
    }

    // Stores a recording and its session under one shared id, which is returned for add_track and
    // add_transcript. Every capture gets the same creation and start time, so a test that depends
    // on order by time can't tell two of them apart.
    std::string add_capture(std::optional<std::string> profile_id = std::nullopt,
                            vault::CaptureSessionState state = vault::CaptureSessionState::Complete) {
        vault::Recording rec;
        rec.id = vault::new_uuid();
        rec.kind = vault::RecordingKind::Capture;
        rec.audio_filepath = "captures/" + rec.id;
        rec.created_at = 1'700'000'000'000;
        vault::CaptureSession session;
        session.id = rec.id;
        session.title = "Standup";
        session.state = state;
        session.started_at = rec.created_at;
        session.trigger = vault::CaptureTrigger::Manual;
        session.profile_id = std::move(profile_id);
        EXPECT_TRUE(vault->insert_capture(rec, session));
        // The paths add_track builds lie inside this folder.
        std::filesystem::create_directories(vault->root() / rec.audio_filepath);
        return rec.id;
    }

    // A track row; its file holds `samples` (interleaved, `channels`) when
    // given, else the track has no file.
    vault::AudioTrack add_track(const std::string& capture_id, CaptureSource source, std::uint32_t offset_ms,
                                std::uint32_t duration_ms, std::uint16_t channels = 1,
                                const std::vector<float>* samples = nullptr,
                                vault::ArchiveFormat format = vault::ArchiveFormat::Flac) {
        vault::AudioTrack t;
        t.id = vault::new_uuid();
        t.session_id = capture_id;
        t.source = source;
        t.archive_format = format;
        // Every format but Flac gets ".opus". write_track_file picks its writer by the same test,
        // so a new format has to be added in both places.
        t.audio_filepath = "captures/" + capture_id + "/" + t.id +
                           (format == vault::ArchiveFormat::Flac ? ".flac" : ".opus");
        t.channels = channels;
        t.start_offset_ms = offset_ms;
        t.duration_ms = duration_ms;
        // Set even when no file is written. `duration_ms` is likewise stored as given and not
        // checked against `samples`: 48000 mono samples last one second, so the caller should pass
        // 1000.
        t.heard_audio = true;
        EXPECT_TRUE(vault->insert_track(t));
        if (samples) write_track_file(t, *samples);
        return t;
    }

    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function:
    // add_track still returns its row, with the failure recorded.
    void write_track_file(const vault::AudioTrack& t, const std::vector<float>& samples) {
        const auto path = vault->root() / t.audio_filepath;
        auto file = vault::open_track_file(path);
        ASSERT_TRUE(file) << file.error().display();
        std::unique_ptr<vault::TrackWriter> w;
        if (t.archive_format == vault::ArchiveFormat::Flac)
            w = std::make_unique<vault::FlacTrackWriter>(*file, path, vault::TrackEncoding::lossless(24));
        else
            w = std::make_unique<vault::OpusTrackWriter>(*file, path, vault::TrackEncoding::lossy(128000),
                                                         true);
        // The format comes before the first samples, and finish comes last to complete the file.
        // `samples` must be interleaved for `t.channels`.
        ASSERT_TRUE(w->set_format(48000, t.channels));
        ASSERT_TRUE(w->write(samples));
        ASSERT_TRUE(w->finish());
    }

    // Makes `segments` the capture's current transcript (a "capture" version).
    std::string add_transcript(const std::string& capture_id, std::vector<vault::TranscriptSegment> segments,
                               std::string raw = "raw words") {
        vault::TranscriptVersion v;
        v.id = vault::new_uuid();
        v.recording_id = capture_id;
        v.created_at = 5000;
        v.kind = vault::VersionKind::Capture;
        v.model_used = "whisper-test";
        v.raw_transcript = std::move(raw);
        v.cleaned_transcript = "cleaned";
        // A segment that already has an id keeps it, so a test can look it up later. The session
        // id is overwritten in every case.
        for (auto& s : segments) {
            if (s.id.empty()) s.id = vault::new_uuid();
            s.session_id = capture_id;
        }
        // The version goes in first because the next two calls refer to it by id.
        EXPECT_TRUE(vault->insert_version(v));
        EXPECT_TRUE(vault->replace_segments(capture_id, v.id, segments));
        EXPECT_TRUE(vault->set_current_version(capture_id, v.id));
        return v.id;
    }

    // Derives the times from the state. With `created_at` 100, a Running job gets started_at 101
    // and progress 0.5, and a Done or Failed one gets finished_at 102 but no start time. `error`
    // is stored whatever the state is.
    jobs::Job add_job(const std::string& recording_id, jobs::JobState state, std::int64_t created_at,
                      jobs::JobKind kind = jobs::JobKind::TranscribeCapture,
                      std::optional<std::string> error = std::nullopt) {
        jobs::Job j;
        j.id = vault::new_uuid();
        j.kind = kind;
        j.recording_id = recording_id;
        j.profile_id = "default";
        j.state = state;
        j.created_at = created_at;
        j.error = std::move(error);
        j.progress = state == jobs::JobState::Running ? 0.5f : 0.0f;
        if (state == jobs::JobState::Running) j.started_at = created_at + 1;
        if (state == jobs::JobState::Done || state == jobs::JobState::Failed) j.finished_at = created_at + 2;
        EXPECT_TRUE(vault->insert_job(j));
        return j;
    }

    // A failed listing is recorded as a test failure and gives an empty list. The method may share
    // its name with the namespace, since a name before `::` is looked up among namespaces and
    // types only.
    std::vector<jobs::Job> jobs() {
        auto listed = vault->list_jobs();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<jobs::Job>{};
    }
};

// Standard Base64 back to bytes (the tests' own decoder); an empty result
// for text that is not padded Base64.
inline std::vector<std::uint8_t> from_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Maps a character to its 6-bit value, or -1 if it is outside the alphabet, which includes
    // '='. The index goes through unsigned char because a plain char may be negative.
    std::array<int, 256> value;
    value.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        value[static_cast<unsigned char>(kAlphabet[i])] = int(i);
    // Empty text passes this check and also gives an empty result, so the result alone doesn't
    // tell it from bad input.
    if (text.size() % 4 != 0) return {};
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const int v = value[static_cast<unsigned char>(c)];
            // Padding counts only as the third or fourth character of the last group. Anywhere
            // else '=' falls through to the check below and is refused through its -1.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            // The `pad` test refuses a letter after padding, as in "TQ=A".
            if (v < 0 || pad > 0) return {};
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        // Each '=' drops one byte from the end. "TWE=" gives 19, 22, 4 and one pad, so n is
        // 0x4D6100 and the bytes 0x4D and 0x61 are written.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// A segment heard on `track` from `start` to `end` ms.
inline vault::TranscriptSegment segment(const vault::AudioTrack& track, std::uint32_t start,
                                        std::uint32_t end, std::string text) {
    // The id and session id are left for add_transcript to fill in. The source is copied from the
    // track so that the two agree.
    vault::TranscriptSegment s;
    s.track_id = track.id;
    s.source = track.source;
    s.start_ms = start;
    s.end_ms = end;
    s.text = std::move(text);
    return s;
}

}  // namespace kelo::testing
