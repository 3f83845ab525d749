// A queued dictation through the real runner: espeak-ng speech with a pause,
// Silero's window plan, and a rigged tiny whisper model loaded from a
// temporary models folder for the job, which answers "h" for each window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/jobs/commands.h"
#include "app/jobs/runner.h"
#include "app/jobs/worker.h"
#include "audio/vad/silero_vad.h"
#include "engine/models/whisper/tests/support/whisper_rig.h"
#include "support/library_fixture.h"
#include "support/model_host_fixture.h"
#include "support/vad_speech.h"

namespace kelo {
namespace {

using nlohmann::json;

TEST(JobsEndToEnd, AQueuedDictationIsTranscribedWindowByWindow) {
    testing::LibraryApp a;
    testing::ModelHostFixture models;
    // "h" under the timestamps the engine adapter asks for.
    const auto rig = engine_test::WhisperRig::timed_word(8);
    std::filesystem::create_directories(models.folder("alpha"));
    transcribe_test::GgufFixture file;
    rig.fill(file);
    file.write((models.folder("alpha") / "model.bin").string());
    models.host.settings = a.settings;
    a.app->manage(std::make_shared<models::ModelHost>(models.host));
    // English, so the rigged model is not asked to detect a language.
    ASSERT_TRUE(a.settings->update([](Settings& s) {
        s.profiles.front().model = "alpha";
        s.language.specific = "en";
    }));

    // Two phrases two seconds apart.
    std::vector<float> audio = test_audio::spoken("hello there");
    audio.resize(audio.size() + 32000, 0.0f);
    const auto second = test_audio::spoken("good morning");
    audio.insert(audio.end(), second.begin(), second.end());
    vault::Recording rec;
    rec.id = vault::new_uuid();
    rec.audio_filepath = "recordings/" + rec.id + ".wav";
    rec.created_at = 1;
    ASSERT_TRUE(a.vault->insert_recording(rec, audio));

    jobs::JobServices services;
    services.make_detector = [] {
        auto vad = std::make_unique<SileroVad>(SileroVad::create());
        std::optional<std::string> unavailable;
        if (!vad->available()) unavailable = vad->unavailable_reason();
        return jobs::PlanDetector{std::move(vad), unavailable};
    };
    *a.app->try_state<jobs::JobServices>() = services;
    auto queue = jobs::start_job_runner(a.app, services);
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    struct Stop {
        std::shared_ptr<jobs::JobQueue> q;
        ~Stop() { q->shutdown(); }
    } stop{*queue};

    auto queued = jobs::enqueue_transcription(a.events.get(), queue->get(), *a.slot, rec.id, a.profile_id());
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
    // The row ends before its event goes out: wait for both.
    testing::wait_for([&] {
        auto all = a.jobs();
        if (all.empty() || (all[0].state != jobs::JobState::Done && all[0].state != jobs::JobState::Failed))
            return false;
        const auto events = a.job_events();
        if (events.empty()) return false;
        const std::string last = json::parse(events.back())["state"];
        return last == "done" || last == "failed";
    });
    const auto job = a.jobs().front();
    ASSERT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");

    // One current "re-transcribe" version by the job's model, a word a window.
    const auto entry = a.vault->get_recording(rec.id);
    ASSERT_TRUE(entry && *entry);
    const auto versions = a.vault->list_versions(rec.id);
    ASSERT_TRUE(versions.has_value());
    ASSERT_EQ(versions->size(), 1u);
    const vault::TranscriptVersion& version = versions->front();
    EXPECT_EQ(version.kind, vault::VersionKind::ReTranscribe);
    EXPECT_EQ(version.raw_transcript, "h h");
    EXPECT_EQ(version.model_used, "alpha");
    EXPECT_EQ((*entry)->recording.current_version_id, version.id);
    EXPECT_EQ((*entry)->raw_transcript, "h h");
    EXPECT_EQ((*entry)->model_used, "alpha");

    // Silero planned two windows: one progress step each.
    std::vector<std::pair<std::string, double>> seen;
    for (const auto& payload : a.job_events()) {
        const json u = json::parse(payload);
        seen.emplace_back(u["state"], u["progress"]);
    }
    const std::vector<std::pair<std::string, double>> expected = {
        {"queued", 0.0}, {"running", 0.0}, {"running", 0.5}, {"running", 1.0}, {"done", 1.0}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(a.loaded_models,
              std::vector<std::string>{});  // the application's own loader ran, not the double
}

}  // namespace
}  // namespace kelo
