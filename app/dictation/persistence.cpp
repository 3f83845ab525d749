#include "app/dictation/persistence.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/jobs/queue.h"
#include "core/jobs/job.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";
constexpr std::uint32_t kSampleRate = 16000;

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

void archive(const AppHandle& app, ArchiveTake take) {
    if (take.samples.empty()) {
        log::info(kLog, "■ recording stopped: no audio captured");
        return;
    }
    auto slot = app->try_state<library::VaultSlot>();
    if (!slot || !slot->is_ready()) return;
    auto vault = slot->vault_arc();  // keeps the library alive through this take
    if (!vault) return;

    vault::Recording rec;
    rec.id = new_uuid_v4();
    rec.kind = vault::RecordingKind::Dictation;
    rec.created_at = now_ms();
    rec.duration_ms = static_cast<std::uint32_t>(take.samples.size() / (kSampleRate / 1000));
    rec.audio_filepath = "recordings/" + rec.id + ".wav";

    vault::VaultResult<void> stored;
    if (take.transcript) {
        vault::TranscriptVersion version;
        version.id = new_uuid_v4();
        version.recording_id = rec.id;
        version.created_at = rec.created_at;
        version.kind = vault::VersionKind::Capture;
        version.model_used = std::move(take.transcript->model_used);
        version.raw_transcript = std::move(take.transcript->raw_transcript);
        version.cleaned_transcript = std::move(take.transcript->cleaned_transcript);
        stored = vault->insert_dictation(rec, version, take.samples);
    } else {
        stored = vault->insert_recording(rec, take.samples);
    }
    if (!stored) {
        log::error(kLog, "failed to archive recording to the vault: {}", stored.error().display());
        return;
    }
    log::info(kLog, "■ recording archived: {} frames ({:.1f}s) -> {}", take.samples.size(),
              static_cast<float>(take.samples.size()) / static_cast<float>(kSampleRate), rec.id);
    if (take.failure) {
        jobs::Job job;
        job.id = new_uuid_v4();
        job.kind = jobs::JobKind::Transcribe;
        job.recording_id = rec.id;
        job.profile_id = take.failure->profile_id;
        job.created_at = rec.created_at;
        if (auto started = job.start(rec.created_at); started) (void)job.fail(now_ms(), take.failure->error);
        if (auto inserted = vault->insert_job(job); !inserted)
            log::error(kLog, "the failed transcription of {} was not recorded: {}", rec.id,
                       inserted.error().display());
        else
            jobs::emit_transcription_job(app, job);  // an open library marks the take
    }
    post_process_retention(*slot, rec.id);
}

}  // namespace

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        KELO_VERIFY(n > 0, "the kernel's random source answers");
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

void persistence_loop(Receiver<ArchiveTake> takes, AppHandle app) {
    while (auto take = takes.recv()) archive(app, std::move(*take));
}

std::optional<PurgeKind> post_process_action(const RetentionFacts& f, const RetentionPolicy& policy) {
    using K = RetentionValue::Kind;
    const RetentionValue& t = f.is_capture ? policy.transcripts.captures : policy.transcripts.dictations;
    const RetentionValue& a = f.is_capture ? policy.audio.captures : policy.audio.dictations;
    const bool coupled =
        f.is_capture ? policy.audio_coupled_to_text.captures : policy.audio_coupled_to_text.dictations;
    const bool audio_kept = a.kind != K::Never && a.kind != K::FollowItem && !coupled;

    if (f.is_starred || f.capture_in_progress) return std::nullopt;
    if (t.kind == K::Never) {
        if (f.has_text) return audio_kept && f.has_audio ? PurgeKind::Transcripts : PurgeKind::Item;
        if (f.has_audio && audio_kept) return std::nullopt;
        return PurgeKind::Item;
    }
    if (f.has_text && f.has_audio && a.kind == K::Never && !f.failed_run) return PurgeKind::Audio;
    return std::nullopt;
}

void post_process_retention(const library::VaultSlot& slot, const std::string& id) {
    auto vault = slot.open_vault();
    if (!vault) return;
    const RetentionPolicy policy = slot.retention();

    auto decide = [&]() -> vault::VaultResult<std::optional<PurgeKind>> {
        auto guard = vault->lock();
        KELO_TRY_ASSIGN(auto rows, vault::bulk_facts_query(guard, {id}));
        if (rows.empty()) return std::optional<PurgeKind>{};
        const vault::BulkItem& row = rows.front();
        KELO_TRY_ASSIGN(auto failed, vault::Vault::failed_run_ids(guard, id));
        RetentionFacts facts;
        facts.is_capture = row.is_capture;
        facts.is_starred = row.is_starred;
        facts.capture_in_progress = row.still_recording;
        facts.has_text = row.has_text;
        facts.has_audio = vault->audio_exists(row.audio_filepath);
        facts.failed_run = failed.contains(id);
        const auto action = post_process_action(facts, policy);
        if (action) KELO_TRY(vault->purge(guard, {PurgeItem{id, *action}}));
        return action;
    };
    auto action = decide();
    if (!action) {
        log::error(kLog, "post-processing retention failed for {}: {}", id, action.error().display());
        return;
    }
    if (!*action) return;
    switch (**action) {
        case PurgeKind::Transcripts:
            log::info(kLog, "post-processing retention dropped the transcript of {}", id);
            break;
        case PurgeKind::Audio:
            log::info(kLog, "post-processing retention dropped the audio of {}", id);
            break;
        case PurgeKind::Item:
            log::info(kLog, "post-processing retention deleted recording {}", id);
            break;
    }
}

}  // namespace kelo::dictation
