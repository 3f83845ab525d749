#include "app/dictation/persistence.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "app/dictation/dialogs.h"
#include "app/dictation/spool.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/settings/settings.h"
#include "core/jobs/job.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "vault/records.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";
constexpr std::uint32_t kSampleRate = 16000;

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

void log_archived(std::size_t samples, const std::string& id) {
    log::info(kLog, "■ recording archived: {} frames ({:.1f}s) -> {}", samples,
              static_cast<float>(samples) / static_cast<float>(kSampleRate), id);
}

std::string active_profile(const SettingsState* settings) {
    return settings ? settings->snapshot().active_profile_id : std::string();
}

SpooledTake spooled(const std::string& id, std::size_t samples) {
    SpooledTake take;
    take.id = id;
    take.created_at = now_ms();
    take.duration_ms = static_cast<std::uint32_t>(samples / (kSampleRate / 1000));
    return take;
}

std::optional<SpooledText> spooled_text(std::optional<ArchiveText> text) {
    if (!text) return std::nullopt;
    return SpooledText{std::move(text->raw_transcript), std::move(text->cleaned_transcript),
                       std::move(text->model_used)};
}

vault::Recording recording_of(const SpooledTake& take) {
    vault::Recording rec;
    rec.id = take.id;
    rec.kind = vault::RecordingKind::Dictation;
    rec.created_at = take.created_at;
    rec.duration_ms = take.duration_ms;
    rec.audio_filepath = "recordings/" + take.id + ".wav";
    return rec;
}

vault::TranscriptVersion first_version(const vault::Recording& rec, const SpooledText& text) {
    vault::TranscriptVersion version;
    version.id = vault::new_uuid();
    version.recording_id = rec.id;
    version.created_at = rec.created_at;
    version.kind = vault::VersionKind::Capture;
    version.model_used = text.model_used;
    version.raw_transcript = text.raw_transcript;
    version.cleaned_transcript = text.cleaned_transcript;
    return version;
}

// The worker's state: the takes that went to the engine and have not come
// back, and the takes kept aside for the library.
class Archiver {
public:
    explicit Archiver(PersistenceParts parts) : parts_(std::move(parts)) {
        if (const auto& folder = parts_.spool) {
            spool_.emplace(folder->path);
            if (folder->last_resort) last_resort_.emplace(*folder->last_resort);
        }
    }

    void handle(ArchiveTake take) {
        switch (take.stage) {
            case ArchiveTake::Stage::Whole:
                store_whole(std::move(take));
                break;
            case ArchiveTake::Stage::AudioFirst:
                store_audio_first(std::move(take));
                break;
            case ArchiveTake::Stage::Result:
                store_result(std::move(take));
                break;
        }
        drain();
    }

    // kelo ends: what is still held only in memory goes where it outlasts
    // kelo, if anywhere.
    void end() {
        drain();
        if (held_.empty()) return;
        for (auto it = held_.begin(); it != held_.end();) {
            if (last_resort_) {
                if (auto kept = last_resort_->keep(*it); kept) {
                    log::warn(kLog,
                              "kept the unsaved take {} in {} until kelo starts again; it is lost if the "
                              "computer restarts first",
                              it->id, last_resort_->folder().string());
                    it = held_.erase(it);
                    continue;
                } else {
                    log::error(kLog, "could not keep the unsaved take {} in {}: {}", it->id,
                               last_resort_->folder().string(), kept.error().message());
                }
            }
            log::error(kLog, "the unsaved take {} is lost: nothing could be written", it->id);
            ++it;
        }
        publish_unsaved();
    }

    // Something is kept aside, waiting for the library.
    bool waiting() const {
        if (!held_.empty()) return true;
        for (const auto* spool : {spool_ ? &*spool_ : nullptr, last_resort_ ? &*last_resort_ : nullptr}) {
            if (!spool) continue;
            const auto ids = spool->ids();
            if (std::any_of(ids.begin(), ids.end(),
                            [&](const std::string& id) { return !unreadable_.contains(id); }))
                return true;
        }
        return false;
    }

    // Moves what was kept aside into the library, oldest first, while it can
    // be written.
    void drain() {
        if (!waiting()) return;
        auto slot = library_slot();
        if (!slot || !slot->is_ready()) return;
        auto vault = slot->vault_arc();
        if (!vault || library::writability(vault->root()) != LocationStatus::Ready) return;
        while (!held_.empty()) {
            if (!store_into(*slot, vault, held_.front())) return;
            held_.erase(held_.begin());
            publish_unsaved();
            moved_in();
        }
        for (auto* spool : {spool_ ? &*spool_ : nullptr, last_resort_ ? &*last_resort_ : nullptr}) {
            if (!spool) continue;
            for (const std::string& id : spool->ids()) {
                if (unreadable_.contains(id)) continue;
                auto take = spool->load(id);
                if (!take) {
                    // Left where it is for the user, and not tried again this run.
                    log::error(kLog, "could not read the take {} kept aside in {}: {}", id,
                               spool->folder().string(), take.error().message());
                    unreadable_.insert(id);
                    continue;
                }
                if (!store_into(*slot, vault, *take)) return;
                spool->remove(id);
                log::info(kLog, "moved the take {} kept aside into the library", id);
                moved_in();
            }
        }
        if (!waiting()) told_ = false;
    }

private:
    // A take's audio in the library, with the job that stands for its
    // transcription while the engine runs.
    struct Ahead {
        std::shared_ptr<vault::Vault> vault;
        std::optional<jobs::Job> job;  // none when it could not be written
    };

    // Storing is on: the user wants the take kept. Without a library state
    // or with storing off, takes are not kept.
    std::shared_ptr<library::VaultSlot> storing_slot() const {
        auto slot = library_slot();
        return slot && slot->storing_wanted() ? slot : nullptr;
    }

    void store_whole(ArchiveTake take) {
        if (take.samples.empty()) {
            log::info(kLog, "■ recording stopped: no audio captured");
            return;
        }
        auto slot = storing_slot();
        if (!slot) return;
        SpooledTake kept =
            spooled(take.recording_id.empty() ? vault::new_uuid() : take.recording_id, take.samples.size());
        kept.transcript = spooled_text(std::move(take.transcript));
        kept.failure = std::move(take.failure);
        kept.samples = std::move(take.samples);
        store(*slot, std::move(kept));
    }

    void store_audio_first(ArchiveTake take) {
        // Whatever happens here, the engine may start once it is over.
        struct Tell {
            std::shared_ptr<std::promise<void>> p;
            ~Tell() {
                if (p) p->set_value();
            }
        } tell{std::move(take.stored)};
        if (take.samples.empty()) return;
        auto slot = storing_slot();
        if (!slot) return;
        in_flight_.insert(take.recording_id);
        SpooledTake kept = spooled(take.recording_id, take.samples.size());
        kept.transcribing = true;
        kept.profile_id = active_profile(parts_.settings.get());
        kept.samples = std::move(take.samples);
        store(*slot, std::move(kept));
    }

    void store_result(ArchiveTake take) {
        const std::string id = take.recording_id;
        in_flight_.erase(id);
        if (auto found = ahead_.find(id); found != ahead_.end()) {
            Ahead ahead = std::move(found->second);
            ahead_.erase(found);
            finish_ahead(std::move(ahead), std::move(take));
            return;
        }
        auto held =
            std::find_if(held_.begin(), held_.end(), [&](const SpooledTake& t) { return t.id == id; });
        if (held != held_.end()) {
            if (take.cancelled)
                held_.erase(held);
            else {
                held->transcript = spooled_text(std::move(take.transcript));
                held->failure = std::move(take.failure);
                held->transcribing = false;
            }
            publish_unsaved();
            return;
        }
        if (spool_ && spool_->holds(id)) {
            if (take.cancelled) {
                spool_->remove(id);
                return;
            }
            auto kept = spool_->load(id);
            if (kept) {
                kept->transcript = spooled_text(std::move(take.transcript));
                kept->failure = std::move(take.failure);
                kept->transcribing = false;
                if (spool_->keep(*kept, true)) return;
            }
            // The text cannot join its audio in the spool: the whole take is held.
            log::error(kLog,
                       "could not add the text of the take {} kept aside; it is held until the library "
                       "can be written",
                       id);
        }
        // Its audio was not stored ahead (storing was off, or it was lost): stored whole now.
        if (take.cancelled) return;
        take.stage = ArchiveTake::Stage::Whole;
        store_whole(std::move(take));
    }

    // The end of a take whose audio is in the library.
    void finish_ahead(Ahead ahead, ArchiveTake take) {
        vault::Vault& vault = *ahead.vault;
        const std::string& id = take.recording_id;
        if (take.cancelled) {
            if (auto removed = vault.delete_recording(id); !removed)
                log::error(kLog, "could not remove the cancelled take {}: {}", id, removed.error().display());
            return;
        }
        SpooledTake kept = spooled(id, take.samples.size());
        kept.transcript = spooled_text(std::move(take.transcript));
        kept.failure = std::move(take.failure);
        if (auto attached = attach_text(vault, id, kept, ahead.job); !attached) {
            // Its audio stays; its text is kept aside until it can be added.
            kept.samples = std::move(take.samples);
            keep_aside(std::move(kept), library::writability(vault.root()));
            return;
        }
        if (auto slot = library_slot()) retention::post_process_retention(*slot, id);
    }

    // Adds the take's text to its recording as its first version and ends
    // its job (`job`, else its latest one still running).
    vault::VaultResult<void> attach_text(vault::Vault& vault, const std::string& id, const SpooledTake& take,
                                         std::optional<jobs::Job> job) {
        auto entry = vault.get_recording(id);
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return std::unexpected(CoreError::vault("the recording " + id + " is gone"));
        // A failed run adds no version: the take shows its failure, not "no speech".
        if (take.transcript && !(*entry)->recording.current_version_id) {
            const vault::TranscriptVersion version = first_version((*entry)->recording, *take.transcript);
            KELO_TRY(vault.insert_version(version));
            KELO_TRY(vault.set_current_version(id, version.id));
        }
        if (!job) {
            auto latest = vault.latest_job(id);
            if (latest && *latest && (**latest).state == jobs::JobState::Running) job = std::move(**latest);
        }
        if (job) {
            const std::int64_t now = now_ms();
            (void)(take.failure ? job->fail(now, *take.failure) : job->complete(now, std::nullopt));
            if (auto written = vault.update_job(*job); !written)
                log::error(kLog, "could not end the transcription job of {}: {}", id,
                           written.error().display());
            else
                jobs::emit_transcription_job(parts_.events.get(), *job);
        }
        return {};
    }

    // Into the library when it can be written, else aside.
    void store(library::VaultSlot& slot, SpooledTake take) {
        if (slot.relocation() != Relocation::None) {
            // A move is under way or done: the take waits for the library's next start.
            keep_aside(std::move(take), std::nullopt);
            return;
        }
        // Held, the library stays alive through this take.
        auto vault = slot.is_ready() ? slot.vault_arc() : nullptr;
        if (!vault) {
            keep_aside(std::move(take), slot.location_status());
            return;
        }
        if (!store_into(slot, vault, take)) keep_aside(std::move(take), library::writability(vault->root()));
    }

    // Stores one take in `vault`; false when it could not be written.
    bool store_into(library::VaultSlot& slot, const std::shared_ptr<vault::Vault>& vault,
                    const SpooledTake& take) {
        const vault::Recording rec = recording_of(take);
        auto existing = vault->get_recording(rec.id);
        if (!existing) {
            log::error(kLog, "failed to archive recording to the vault: {}", existing.error().display());
            return false;
        }
        if (*existing) {
            // Stored once already (its audio ahead of its text, or before a
            // crash let it be kept aside as well): only its text may be missing.
            if (!take.transcript) return true;
            if (auto attached = attach_text(*vault, rec.id, take, std::nullopt); !attached) {
                log::error(kLog, "failed to archive recording to the vault: {}", attached.error().display());
                return false;
            }
            retention::post_process_retention(slot, rec.id);
            return true;
        }
        if (take.transcribing && !take.transcript) return store_owing(vault, rec, take);
        vault::VaultResult<void> stored;
        if (take.transcript)
            stored = vault->insert_dictation(rec, first_version(rec, *take.transcript), take.samples);
        else
            stored = vault->insert_recording(rec, take.samples);
        if (!stored) {
            log::error(kLog, "failed to archive recording to the vault: {}", stored.error().display());
            return false;
        }
        log_archived(take.samples.size(), rec.id);
        if (take.failure) {
            // A failed run of the engine is noted as such, so it can be tried again.
            jobs::Job job = new_job(take);
            (void)job.start(now_ms());
            (void)job.fail(now_ms(), *take.failure);
            if (auto inserted = vault->insert_job(job); !inserted)
                log::error(kLog, "could not note the failed transcription of {}: {}", rec.id,
                           inserted.error().display());
            else
                jobs::emit_transcription_job(parts_.events.get(), job);  // an open library marks the take
        }
        retention::post_process_retention(slot, rec.id);
        return true;
    }

    jobs::Job new_job(const SpooledTake& take) const {
        jobs::Job job;
        job.id = vault::new_uuid();
        job.kind = jobs::JobKind::Transcribe;
        job.recording_id = take.id;
        job.profile_id = take.profile_id.empty() ? active_profile(parts_.settings.get()) : take.profile_id;
        job.created_at = now_ms();
        return job;
    }

    // A take stored without its text, with the job that owes it: running
    // while this run's engine works on it, else queued. Both go in one
    // commit, so the engine, which waits for the take's audio, waits for
    // one write, and a crash after it always leaves a job that the next
    // start re-queues.
    bool store_owing(const std::shared_ptr<vault::Vault>& vault, const vault::Recording& rec,
                     const SpooledTake& take) {
        jobs::Job job = new_job(take);
        const bool in_flight = in_flight_.contains(take.id);
        auto order = jobs::hold_queue_order();
        if (in_flight) (void)job.start(job.created_at);
        if (auto stored = vault->insert_recording_with_job(rec, take.samples, job); !stored) {
            log::error(kLog, "failed to archive recording to the vault: {}", stored.error().display());
            return false;
        }
        jobs::emit_transcription_job(parts_.events.get(), job);
        order.unlock();
        log_archived(take.samples.size(), rec.id);
        if (in_flight)
            ahead_.emplace(take.id, Ahead{vault, std::move(job)});
        else if (parts_.wake_jobs)
            parts_.wake_jobs();
        return true;
    }

    // Keeps the take until the library can be written; `reason`: why it
    // cannot be (none: a move, which needs no word).
    void keep_aside(SpooledTake take, std::optional<LocationStatus> reason) {
        const std::string id = take.id;
        bool kept = false;
        if (spool_) {
            if (auto written = spool_->keep(take); written)
                kept = true;
            else
                log::error(kLog, "could not keep the take {} aside in {}: {}; it is held until kelo ends", id,
                           spool_->folder().string(), written.error().message());
        }
        const std::string_view why =
            reason && *reason != LocationStatus::Ready ? location_status_text(*reason) : std::string_view();
        if (!kept) {
            held_.push_back(std::move(take));
            held_reason_ = why.empty() ? "Neither the library nor kelo's data folder can be written." : why;
            publish_unsaved();
        }
        log::warn(kLog, "the library cannot be written{}{}; the take {} is kept until it can",
                  why.empty() ? "" : ": ", why, id);
        if (!reason || told_) return;
        told_ = true;
        auto slot = library_slot();
        show_library_unwritable(
            parts_.dialogs, slot ? library::display_path(slot->path()) : std::string("its folder"),
            why.empty() ? std::string_view("Something stopped kelo from writing there.") : why);
    }

    // The takes held only in memory, for the pages and for Quit; the pages
    // hear when the list changes.
    void publish_unsaved() {
        auto* unsaved = parts_.unsaved.get();
        if (!unsaved) return;
        std::vector<UnsavedTake> list;
        for (const SpooledTake& t : held_)
            list.push_back(UnsavedTake{t.id, t.created_at, t.duration_ms,
                                       t.transcript ? t.transcript->cleaned_transcript : std::string()});
        if (!unsaved->set(std::move(list), held_reason_)) return;
        if (parts_.events) parts_.events->emit_json_all(library::kLibraryChangedEvent, "null");
    }

    // A take kept aside is in the library now: the open pages list it.
    void moved_in() {
        if (parts_.events) parts_.events->emit_json_all(library::kLibraryChangedEvent, "null");
    }

    std::shared_ptr<library::VaultSlot> library_slot() const {
        return parts_.library ? parts_.library() : nullptr;
    }

    PersistenceParts parts_;
    std::optional<TakeSpool> spool_;
    std::optional<TakeSpool> last_resort_;
    std::string held_reason_;        // why the takes in held_ could not be written
    std::vector<SpooledTake> held_;  // kept aside in memory: the spool could not be written
    std::unordered_map<std::string, Ahead> ahead_;
    std::unordered_set<std::string> in_flight_;   // sent to the engine, not back yet
    std::unordered_set<std::string> unreadable_;  // kept aside, but cannot be read back
    bool told_ = false;                           // the user knows the library cannot be written
};

}  // namespace

bool UnsavedTakes::set(std::vector<UnsavedTake> takes, std::string reason) {
    std::lock_guard lock(mu_);
    if (takes == takes_ && reason == reason_) return false;
    takes_ = std::move(takes);
    reason_ = std::move(reason);
    return true;
}

std::vector<UnsavedTake> UnsavedTakes::list() const {
    std::lock_guard lock(mu_);
    return takes_;
}

std::size_t UnsavedTakes::count() const {
    std::lock_guard lock(mu_);
    return takes_.size();
}

std::string UnsavedTakes::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

UnsavedTakes::Snapshot UnsavedTakes::snapshot() const {
    std::lock_guard lock(mu_);
    return Snapshot{takes_, reason_};
}

std::string unsaved_takes_json(const UnsavedTakes& unsaved) {
    nlohmann::ordered_json out;
    auto [takes, reason] = unsaved.snapshot();
    out["reason"] = takes.empty() ? std::string() : std::move(reason);
    out["takes"] = nlohmann::ordered_json::array();
    for (const UnsavedTake& t : takes)
        out["takes"].push_back(nlohmann::ordered_json{
            {"id", t.id}, {"created_at", t.created_at}, {"duration_ms", t.duration_ms}, {"text", t.text}});
    return json::dump_compact(out);
}

platform::DialogRequest quit_with_unsaved_request(std::size_t count, std::string_view reason,
                                                  bool kept_past_quit) {
    platform::DialogRequest request;
    request.title = count == 1 ? "A dictation isn't saved" : "Some dictations aren't saved";
    const bool one = count == 1;
    request.message = (one ? std::string("A dictation couldn't be saved. ")
                           : std::to_string(count) + " dictations couldn't be saved. ") +
                      std::string(reason) + "\n\nkelo keeps trying while it runs. If it quits now, " +
                      (!kept_past_quit ? (one ? std::string("it is lost.") : std::string("they are lost."))
                       : one ? "it is kept only until this computer restarts, and it is lost if even "
                               "that cannot be written."
                             : "they are kept only until this computer restarts, and they are lost if "
                               "even that cannot be written.");
    request.kind = platform::DialogKind::warning;
    request.ok_label = "Quit Anyway";
    request.cancel_label = "Keep kelo Running";
    return request;
}

void persistence_loop(Receiver<ArchiveTake> takes, PersistenceParts parts) {
    Archiver archiver(std::move(parts));
    archiver.drain();  // what an earlier run kept aside
    for (;;) {
        ArchiveTake take;
        RecvStatus got = RecvStatus::closed;
        if (archiver.waiting()) {
            got = takes.recv_for(kKeptAsideRetry, take);
        } else if (auto next = takes.recv()) {
            take = std::move(*next);
            got = RecvStatus::ok;
        }
        if (got == RecvStatus::closed) {
            archiver.end();
            return;
        }
        if (got == RecvStatus::ok)
            archiver.handle(std::move(take));
        else
            archiver.drain();
    }
}

}  // namespace kelo::dictation
