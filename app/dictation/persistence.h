// The worker "kelo-persistence": stores each finished take in the library as
// a WAV file with, when the take carries text, its first transcript version,
// then applies the retention policy to the new recording at once so that a
// policy of "never" keeps nothing it should not. When the library is off,
// not open or being moved, takes are dropped without a trace.
//
// A take that goes to the engine is stored in two steps, so that a crash or
// a kill while it is transcribed leaves its audio in the library: first its
// audio, as a recording with no transcript whose transcription job is
// running (the next start queues such a job again), then, with the same
// recording id, its text or failure, which ends that job, or its cancel,
// which removes the recording.
//
// While storing is on but the library cannot be written (its drive full,
// unplugged or read-only, its folder renamed, a move under way), each take
// is kept aside in the spool (spool.h), or in memory when even the spool
// cannot be written, and the user is told once why; every few seconds, and
// after every take, what was kept aside is moved into the library once it
// can be written again, with the transcriptions still owed queued. Takes
// held in memory are listed for the pages (UnsavedTakes), and those still
// held when kelo ends go to the last-resort folder, from where the next
// start stores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/channels.h"
#include "app/dictation/dialogs.h"
#include "app/events.h"
#include "app/library/library.h"
#include "core/settings/retention.h"
#include "platform/message_dialogs.h"

namespace kelo {
class SettingsState;
}

namespace kelo::dictation {

struct ArchiveText {
    std::string raw_transcript;
    std::string cleaned_transcript;
    std::string model_used;
};

struct ArchiveTake {
    // Whole: the take at once; AudioFirst: a take going to the engine, its
    // audio only; Result: that take's end, matched by `recording_id`.
    enum class Stage { Whole, AudioFirst, Result };

    ArchiveTake() = default;
    // A whole take.
    ArchiveTake(std::vector<float> s, std::optional<ArchiveText> t)
        : samples(std::move(s)), transcript(std::move(t)) {}
    // The first step of a take going to the engine, told through `stored`.
    static ArchiveTake audio_first(std::vector<float> s, std::string id) {
        ArchiveTake take;
        take.samples = std::move(s);
        take.stage = Stage::AudioFirst;
        take.recording_id = std::move(id);
        take.stored = std::make_shared<std::promise<void>>();
        return take;
    }
    // The end of that take; its text, failure or cancel are set after.
    static ArchiveTake result(std::string id) {
        ArchiveTake take;
        take.stage = Stage::Result;
        take.recording_id = std::move(id);
        return take;
    }

    std::vector<float> samples;  // mono, 16 kHz, as captured
    // None for a take stored as audio only (capture-only mode, or a failed
    // transcription).
    std::optional<ArchiveText> transcript;
    Stage stage = Stage::Whole;
    // AudioFirst and Result: the id the recording is stored under.
    std::string recording_id;
    // Result: the engine's failure (it then has no text), or the user's cancel.
    std::optional<std::string> failure;
    bool cancelled = false;
    // AudioFirst: told once the audio is stored, or cannot be; dropping the
    // take unfulfilled tells the same.
    std::shared_ptr<std::promise<void>> stored;
};

// Where takes are kept aside (registered by install; none: in memory only).
// `last_resort`: where takes held only in memory go when kelo ends before
// they could be stored (the session's runtime folder: it does not outlast
// a restart of the computer, but it outlasts kelo).
struct TakeSpoolFolder {
    std::filesystem::path path;
    std::optional<std::filesystem::path> last_resort = std::nullopt;
};

// A take that is stored nowhere lasting yet: neither the library nor the
// data folder could be written (the drive full), so it is held in memory.
struct UnsavedTake {
    std::string id;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    std::uint32_t duration_ms = 0;
    std::string text;  // its cleaned text; empty while it is transcribed or when it has none
    bool operator==(const UnsavedTake&) const = default;
};

// The takes held only in memory, kept by the persistence worker for the
// pages and for the Quit that would drop them. Any thread.
class UnsavedTakes {
public:
    // True when the list changed.
    bool set(std::vector<UnsavedTake> takes, std::string reason);
    std::vector<UnsavedTake> list() const;
    std::size_t count() const;
    // Why they could not be stored, in the user's words.
    std::string reason() const;
    // The list with its reason, both as one moment saw them.
    struct Snapshot {
        std::vector<UnsavedTake> takes;
        std::string reason;
    };
    Snapshot snapshot() const;

private:
    mutable std::mutex mu_;
    std::vector<UnsavedTake> takes_;  // guarded by mu_
    std::string reason_;              // guarded by mu_
};

// unsaved_takes: {"reason": text, "takes": [{"id", "created_at",
// "duration_ms", "text"}]}, oldest first.
std::string unsaved_takes_json(const UnsavedTakes& unsaved);

// The question a Quit asks while `count` takes are held only in memory.
// `kept_past_quit`: a quit writes them to the session's runtime folder
// (TakeSpoolFolder::last_resort), where they last until a restart; without
// one they are lost.
platform::DialogRequest quit_with_unsaved_request(std::size_t count, std::string_view reason,
                                                  bool kept_past_quit);

// How often what was kept aside is tried again.
inline constexpr std::chrono::seconds kKeptAsideRetry{5};

// What the worker stores through and tells, handed on by start_workers.
// Each null: that part is not there and its step is skipped.
struct PersistenceParts {
    std::optional<TakeSpoolFolder> spool;  // none: takes are kept aside in memory only
    std::shared_ptr<UnsavedTakes> unsaved;
    std::shared_ptr<SettingsState> settings;  // the active profile a take's job is for
    std::shared_ptr<kelo::EventSink> events;  // the pages' library and job events
    DialogPorts dialogs;                      // "Your library can't be written"
    // The library and the job queue come up after the workers at start-up:
    // they are asked for at each take that needs them.
    std::function<std::shared_ptr<library::VaultSlot>()> library;
    std::function<void()> wake_jobs;  // a queued job waits for the job runner
};

// Returns once every sender is gone.
void persistence_loop(Receiver<ArchiveTake> takes, PersistenceParts parts);

}  // namespace kelo::dictation
