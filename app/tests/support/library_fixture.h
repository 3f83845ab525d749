// A library for the library and job tests: a temporary folder with its open
// slot registered, a settings state, recorded events, and helpers that store
// dictations and captures (with their sessions and tracks) directly.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs/queue.h"
#include "app/library/vault_slot.h"
#include "app/settings/settings_state.h"
#include "core/util/clock.h"
#include "support/recording_events.h"
#include "support/vault_dir.h"
#include "vault/records.h"

namespace kelo::testing {

// Runs statements on the library's database file beside the vault's own
// connection, for rows the vault has no writer for (captures, tracks).
inline void raw_exec(const std::filesystem::path& db, const std::string& sql) {
    // ASSERT_EQ leaves just this helper when the open fails: the test is marked failed, but the
    // caller carries on after the call. It also needs an enclosing function that returns void.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    // The vault's own connection may hold the database lock at this moment. With the timeout a
    // statement retries for up to 5000 ms; without it a locked database would fail at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(conn, 5000);
    char* error = nullptr;
    // Runs the statements in `sql` one after another and stops at the first error. add_capture
    // relies on this to insert two rows in one call.
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(conn);
}

// A transcriber whose answers are scripted per call; `model` is its id.
class WindowEngine final : public recorder::Transcriber {
public:
    // Goes through transcribe_detailed, so both entry points use up the same script and record
    // their lengths. The lock is taken there; taking it here too would deadlock, as std::mutex is
    // not recursive.
    Expected<std::string, CoreError> transcribe(std::span<const float> samples) override {
        auto o = transcribe_detailed(samples);
        if (!o) return std::unexpected(o.error());
        return o->text;
    }
    Expected<recorder::TranscribeOutcome, CoreError> transcribe_detailed(
        std::span<const float> samples) override {
        // Held for the whole call, so concurrent calls take their answers one at a time. `during`
        // runs under it as well and must not lock `mu` or transcribe with this engine.
        std::lock_guard lock(mu);
        // Recorded before the answer is chosen, so a call scripted to fail is counted too.
        lengths.push_back(samples.size());
        if (during) during();
        // An exhausted script is not an error: with one queued answer, the first call gets it and
        // the second and later calls get "words".
        if (answers.empty()) return recorder::TranscribeOutcome{"words", false};
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string model_id() const override { return model; }

    // Public so that a test can hold it while reading `lengths` or queuing answers during a run.
    // model_id() reads `model` without it.
    std::mutex mu;
    std::deque<Expected<recorder::TranscribeOutcome, CoreError>> answers;
    std::vector<std::size_t> lengths;
    std::function<void()> during;
    std::string model = "scripted-model";
};

// A detector that hears speech in the chunks listed, counted from each reset.
class ChunkVad final : public VoiceActivity {
public:
    explicit ChunkVad(std::vector<bool> speech) : speech_(std::move(speech)) {}
    Expected<bool, CoreError> is_speech(std::span<const float>) override {
        // The position counts calls and ignores the samples. With {true, false} the first call
        // hears speech, the second does not, and calls past the end of the list report silence.
        const std::size_t i = next_++;
        return i < speech_.size() && speech_[i];
    }
    void reset() override { next_ = 0; }

private:
    std::vector<bool> speech_;
    std::size_t next_ = 0;
};

// The member order matters: `slot` is opened from `dir`, and `vault` is taken from `slot`. The job
// services hold lambdas that capture `this`, so the fixture has to outlive whatever uses them and
// must stay at one address.
struct LibraryApp {
    VaultDir dir;
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<library::VaultSlot> slot = dir.open_slot();
    std::shared_ptr<vault::Vault> vault = slot->vault_arc();
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<WindowEngine> engine = std::make_shared<WindowEngine>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> loaded_models;
    // Atomic, so a test can set it while another thread polls the shutting_down service.
    std::atomic<bool> shutting_down{false};
    // Speech per chunk for the next plans; empty: every chunk is speech.
    std::vector<bool> speech;

    LibraryApp() {
        settings::LoadResult loaded;
        loaded.settings = Settings::defaults();
        // A copy of the first default profile, so the two differ just in id and name. It is
        // appended, which leaves profile_id() naming the original one.
        Profile second = loaded.settings.profiles.front();
        second.id = "second";
        second.name = "Second";
        loaded.settings.profiles.push_back(second);
        settings = std::make_shared<SettingsState>(std::move(loaded));
        library::register_vault_slot(app, slot);
        app->manage(settings);
        // Passed as the interface type while `events` keeps the concrete one. Both share one
        // object, so what is emitted through the app can be read back by job_events().
        app->manage(std::static_pointer_cast<EventSink>(events));
        app->manage(std::make_shared<jobs::JobServices>(services()));
    }

    // The lambdas read the fixture when they are called, so a test can change `speech`, `engine`
    // or `shutting_down` after construction. The clock pointer is copied here, so replacing
    // `clock` later does not reach services already built.
    jobs::JobServices services() {
        jobs::JobServices s;
        s.load_model = [this](const std::string& model,
                              const LanguageChoice&) -> std::shared_ptr<recorder::Transcriber> {
            // Notes the requested id and hands out the same engine for every model, so the
            // engine's model_id() does not follow the request.
            loaded_models.push_back(model);
            return engine;
        };
        s.shutting_down = [this] { return shutting_down.load(); };
        s.make_detector = [this] {
            std::vector<bool> s = speech;
            // ChunkVad would take an empty list as silence throughout, so it is replaced by
            // 1,048,576 chunks of speech.
            if (s.empty()) s.assign(1 << 20, true);
            return jobs::PlanDetector{std::make_unique<ChunkVad>(std::move(s)), std::nullopt};
        };
        s.clock = clock;
        return s;
    }

    std::string profile_id() const { return settings->snapshot().profiles.front().id; }

    // A dictation of `samples` with a current version when `text` is given.
    std::string add_dictation(std::size_t samples, std::optional<std::string> text = std::nullopt,
                              std::int64_t created_at = 1000) {
        vault::Recording rec;
        rec.id = vault::new_uuid();
        rec.audio_filepath = "recordings/" + rec.id + ".wav";
        rec.created_at = created_at;
        // Counts 16 samples to the millisecond: 32000 samples give 2000 ms, and fewer than 16 give
        // 0.
        rec.duration_ms = static_cast<std::uint32_t>(samples / 16);
        const std::vector<float> audio(samples, 0.1f);
        if (text) {
            vault::TranscriptVersion v;
            v.id = vault::new_uuid();
            v.recording_id = rec.id;
            v.created_at = created_at;
            v.kind = vault::VersionKind::Capture;
            v.model_used = "first-model";
            v.raw_transcript = *text;
            v.cleaned_transcript = *text;
            // The link runs both ways: the version names its recording and the recording names its
            // current version. Both are set before the single insert that stores them with the
            // audio.
            rec.current_version_id = v.id;
            EXPECT_TRUE(vault->insert_dictation(rec, v, audio).has_value());
        } else {
            EXPECT_TRUE(vault->insert_recording(rec, audio).has_value());
        }
        return rec.id;
    }

    // A capture in `state` with no tracks yet.
    std::string add_capture(std::string_view state = "complete") {
        // One id serves as the key of the recording, the key of its session and the folder name.
        // `state` is pasted between SQL quotes, so it must not contain a single quote.
        const std::string id = vault::new_uuid();
        raw_exec(
            dir.root / "vault.sqlite3",
            "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred) VALUES ('" +
                id + "', 'capture', 1000, 0, 'captures/" + id +
                "', 0); INSERT INTO capture_sessions (id, title, state, started_at, self_audio_included, "
                "trigger) VALUES ('" +
                id + "', 'Standup', '" + std::string(state) + "', 1000, 0, 'manual');");
        std::filesystem::create_directories(dir.root / "captures" / id);
        return id;
    }

    // A track row of a capture; its file is written by the caller.
    std::string add_track(const std::string& capture, std::string_view source, std::string_view format,
                          bool rate_diverged = false, std::uint32_t offset_ms = 0) {
        const std::string id = vault::new_uuid();
        // Any format other than "flac" gets the .opus extension, while the archive_format column
        // keeps the text as given.
        const std::string ext = format == "flac" ? "flac" : "opus";
        raw_exec(
            dir.root / "vault.sqlite3",
            "INSERT INTO audio_tracks (id, session_id, source, capture_scope, audio_filepath, archive_format, "
            "sample_rate, channels, start_offset_ms, duration_ms, heard_audio, rate_diverged) VALUES ('" +
                id + "', '" + capture + "', '" + std::string(source) + "', 'system', 'captures/" + capture +
                "/" + id + "." + ext + "', '" + std::string(format) + "', 48000, 2, " +
                std::to_string(offset_ms) + ", 0, 1, " + (rate_diverged ? "1" : "0") + ");");
        return id;
    }

    std::vector<jobs::Job> jobs() {
        auto listed = vault->list_jobs();
        EXPECT_TRUE(listed.has_value());
        // A failed listing marks the test as failed and yields an empty list, so the caller can go
        // on without dereferencing an error.
        return listed ? *listed : std::vector<jobs::Job>{};
    }

    std::vector<std::string> job_events() {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name == jobs::kJobEvent) out.push_back(e.payload);
        return out;
    }
};

// Polls `done` until it holds; the caller's test time limit bounds the wait.
template <class F>
void wait_for(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kelo::testing
