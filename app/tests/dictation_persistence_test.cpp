// Dictation persistence: what a take becomes in the library, and the
// retention rules that act on a new recording at once.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include "app/dictation/persistence.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ArchiveTake;
using dictation::ArchiveText;
using dictation::RetentionFacts;

// 8-4-4-4-12 lowercase hex digits, version 4, RFC 4122 variant.
bool uuid_v4_form(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
        if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(DictationPersistence, IdsAreRandomVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = dictation::new_uuid_v4();
        EXPECT_TRUE(uuid_v4_form(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(DictationPersistence, RetentionAfterATake) {
    using V = RetentionValue;
    auto policy = [](V transcripts, V audio, bool coupled = false) {
        RetentionPolicy p;
        p.transcripts.dictations = transcripts;
        p.audio.dictations = audio;
        p.audio_coupled_to_text.dictations = coupled;
        return p;
    };
    RetentionFacts text_and_audio;
    text_and_audio.has_text = true;
    text_and_audio.has_audio = true;
    RetentionFacts audio_only = text_and_audio;
    audio_only.has_text = false;
    RetentionFacts starred = text_and_audio;
    starred.is_starred = true;
    RetentionFacts failed = text_and_audio;
    failed.failed_run = true;
    RetentionFacts recording_capture = text_and_audio;
    recording_capture.is_capture = true;
    recording_capture.capture_in_progress = true;

    struct Row {
        const char* name;
        RetentionFacts facts;
        RetentionPolicy policy;
        std::optional<PurgeKind> action;
    };
    const std::vector<Row> rows = {
        {"defaults keep everything", text_and_audio, RetentionPolicy{}, std::nullopt},
        {"no transcripts, audio forever", text_and_audio, policy(V::never(), V::forever()),
         PurgeKind::Transcripts},
        {"no transcripts, audio follows", text_and_audio, policy(V::never(), V::follow_item()),
         PurgeKind::Item},
        {"no transcripts, audio coupled", text_and_audio, policy(V::never(), V::forever(), true),
         PurgeKind::Item},
        {"no transcripts, no text, audio kept", audio_only, policy(V::never(), V::days(3)), std::nullopt},
        {"no transcripts, no text, audio never", audio_only, policy(V::never(), V::never()), PurgeKind::Item},
        {"no audio", text_and_audio, policy(V::forever(), V::never()), PurgeKind::Audio},
        {"no audio, no text", audio_only, policy(V::forever(), V::never()), std::nullopt},
        {"no audio, failed run", failed, policy(V::forever(), V::never()), std::nullopt},
        {"starred", starred, policy(V::never(), V::never()), std::nullopt},
        {"capture still recording", recording_capture, policy(V::never(), V::never()), std::nullopt},
        {"days and counts wait for the retention pass", text_and_audio, policy(V::days(1), V::count(1)),
         std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dictation::post_process_action(row.facts, row.policy), row.action) << row.name;
}

struct PersistenceLoop {
    explicit PersistenceLoop(RetentionPolicy policy = {}, bool enabled = true) {
        slot = dir.open_slot(std::move(policy));
        if (!enabled) slot->open(false);
        app->manage(slot);
        auto [tx, rx] = dictation::make_channel<ArchiveTake>();
        takes = std::move(tx);
        worker = std::thread(
            [rx = std::move(rx), app = app]() mutable { dictation::persistence_loop(std::move(rx), app); });
    }
    // Every take sent so far has been handled.
    void finish() {
        takes = {};
        worker.join();
    }
    std::vector<vault::LibraryEntry> stored() { return testing::VaultDir::entries(*slot); }
    std::size_t wav_files() {
        std::size_t n = 0;
        if (std::filesystem::exists(dir.root / "recordings"))
            for ([[maybe_unused]] const auto& e :
                 std::filesystem::directory_iterator(dir.root / "recordings"))
                ++n;
        return n;
    }

    testing::VaultDir dir;
    std::shared_ptr<library::VaultSlot> slot;
    AppHandle app = std::make_shared<AppStates>();
    dictation::Sender<ArchiveTake> takes;
    std::thread worker;
};

TEST(DictationPersistence, ATakeWithTextBecomesADictationWithItsWavAndVersion) {
    PersistenceLoop loop;
    loop.takes.send(
        ArchiveTake{std::vector<float>(16000, 0.1f), ArchiveText{"raw words", "Raw words.", "tiny"}});
    loop.takes.send(ArchiveTake{std::vector<float>(15, 0.1f), std::nullopt});
    loop.takes.send(ArchiveTake{{}, ArchiveText{"lost", "lost", "tiny"}});  // no audio: nothing stored
    loop.finish();
    auto entries = loop.stored();
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.recording.duration_ms > b.recording.duration_ms; });
    const auto& with_text = entries[0];
    EXPECT_EQ(with_text.recording.duration_ms, 1000u);
    EXPECT_EQ(with_text.recording.kind, vault::RecordingKind::Dictation);
    EXPECT_EQ(with_text.recording.audio_filepath, "recordings/" + with_text.recording.id + ".wav");
    EXPECT_EQ(with_text.raw_transcript, "raw words");
    EXPECT_EQ(with_text.cleaned_transcript, "Raw words.");
    EXPECT_EQ(with_text.model_used, "tiny");
    auto versions = loop.slot->vault_arc()->list_versions(with_text.recording.id);
    ASSERT_TRUE(versions && versions->size() == 1);
    EXPECT_EQ((*versions)[0].kind, vault::VersionKind::Capture);
    EXPECT_EQ((*versions)[0].created_at, with_text.recording.created_at);
    EXPECT_FALSE((*versions)[0].profile_id.has_value());

    const auto& audio_only = entries[1];
    EXPECT_EQ(audio_only.recording.duration_ms, 0u);
    EXPECT_FALSE(audio_only.recording.current_version_id.has_value());
    EXPECT_EQ(loop.wav_files(), 2u);
}

TEST(DictationPersistence, NothingIsStoredWhileTheLibraryIsOffOrMoving) {
    {
        PersistenceLoop loop({}, false);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
        EXPECT_EQ(loop.wav_files(), 0u);
    }
    {
        PersistenceLoop loop;
        loop.slot->mark_relocating();
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
    }
}

TEST(DictationPersistence, RetentionActsOnTheNewDictationAtOnce) {
    RetentionPolicy no_text;
    no_text.transcripts.dictations = RetentionValue::never();
    no_text.audio.dictations = RetentionValue::forever();
    {
        PersistenceLoop loop(no_text);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        loop.finish();
        const auto entries = loop.stored();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(entries[0].recording.current_version_id.has_value());
        EXPECT_EQ(loop.wav_files(), 1u);
    }
    RetentionPolicy nothing = no_text;
    nothing.audio.dictations = RetentionValue::follow_item();
    {
        PersistenceLoop loop(nothing);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        loop.finish();
        EXPECT_TRUE(loop.stored().empty());
        EXPECT_EQ(loop.wav_files(), 0u);
    }
    RetentionPolicy no_audio;
    no_audio.audio.dictations = RetentionValue::never();
    {
        PersistenceLoop loop(no_audio);
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"a", "a", "m"}});
        // Two empty texts count as no text: the audio stays.
        loop.takes.send(ArchiveTake{std::vector<float>(1600, 0.1f), ArchiveText{"", "", "m"}});
        loop.finish();
        EXPECT_EQ(loop.stored().size(), 2u);
        EXPECT_EQ(loop.wav_files(), 1u);
    }
}

TEST(DictationPersistence, RetentionOfAnUnknownRecordingDoesNothing) {
    testing::VaultDir dir;
    auto slot = dir.open_slot();
    dictation::post_process_retention(*slot, "no-such-id");
    EXPECT_TRUE(testing::VaultDir::entries(*slot).empty());
}

}  // namespace
}  // namespace kelo
