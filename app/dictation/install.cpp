/*
 * Starts the three pipeline threads and connects them by channels. Commands enter the lane to the
 * dictation worker, which sends audio to transcription and takes to persistence; transcription
 * answers through a weak sender on the lane. Shared parts are looked up in the application's
 * registry, and those a worker copies must be registered before start_workers runs. The lane, the
 * take handle and the listen state are registered at the very end, so other code finds them once
 * all three threads are up.
 */
#include "app/dictation/install.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "app/dictation/dialogs.h"
#include "app/dictation/dictation_worker.h"
#include "app/dictation/lane.h"
#include "app/dictation/persistence.h"
#include "app/dictation/pill.h"
#include "app/dictation/profile_switch.h"
#include "app/dictation/results.h"
#include "app/dictation/transcription_worker.h"
#include "app/jobs/jobs.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "core/util/clock.h"
#include "core/util/paths.h"
#include "core/util/try.h"

namespace kelo::dictation {

// Lets the threads run on without an owner. A thread that was not started is skipped, as in join.
void DictationThreads::detach() {
    for (NamedThread* t : {&persistence, &transcription, &dictation})
        if (t->joinable()) t->detach();
}

// The order matters: the dictation worker owns the senders of the other two, so their channels
// close when it ends. Waiting for persistence first would block for as long as the dictation
// worker lives. The lane's own senders must be gone before this, or the first join does not
// return.
void DictationThreads::join() {
    for (NamedThread* t : {&dictation, &transcription, &persistence})
        if (t->joinable()) t->join();
}

namespace {

// The persistence worker's parts as `app` holds them; the library and the
// job queue are looked up at each use, since they come up later.
PersistenceParts persistence_parts(const AppHandle& app, const DialogPorts& dialogs) {
    // A part that is not registered stays null or at its default.
    PersistenceParts parts;
    if (auto folder = app->try_state<TakeSpoolFolder>()) parts.spool = *folder;
    parts.unsaved = app->try_state<UnsavedTakes>();
    parts.settings = app->try_state<SettingsState>();
    parts.events = app->try_state<kelo::EventSink>();
    parts.dialogs = dialogs;
    // The callbacks hold the application weakly, so the persistence thread does not keep it alive
    // through them. Once it is gone, the library lookup gives null and waking the jobs does
    // nothing.
    std::weak_ptr<AppStates> weak = app;
    parts.library = [weak]() -> std::shared_ptr<library::VaultSlot> {
        auto a = weak.lock();
        return a ? a->try_state<library::VaultSlot>() : nullptr;
    };
    parts.wake_jobs = [weak] {
        if (auto a = weak.lock()) jobs::wake_runner(a->try_state<jobs::JobQueue>().get());
    };
    return parts;
}

// What the dictation worker reaches past the pipeline, as `app` holds it when
// the workers start. The model host, which comes up after the workers, is
// found in `app` at each use.
TakeReactions take_reactions(const AppHandle& app, const DialogPorts& dialogs) {
    // Copied now, so the navigator has to be registered before the workers start. Without one the
    // default is used, whose missing function on_microphone_dialog_answer checks for.
    MainNavigator navigator;
    if (auto found = app->try_state<MainNavigator>()) navigator = *found;
    ResultParts results;
    results.flash = {app->try_state<Pill>(), app->try_state<PillLoading>(), app->try_state<RecorderState>(),
                     app->try_state<Clock>()};
    results.events = app->try_state<EventSink>();
    results.ui = dialogs.ui;
    results.model_host = find_model_host(app);
    results.navigator = navigator;

    TakeReactions r;
    // These callbacks run later on the dictation thread, so each captures its parts by value
    // instead of referring to this function's locals.
    r.report_result = [results](const recorder::DeliveryOutcome& outcome) {
        emit_dictation_result(results, outcome);
    };
    r.flash = [parts = results.flash](std::string_view word, std::chrono::nanoseconds duration) {
        flash(parts, word, duration);
    };
    r.microphone_lost = [dialogs, navigator](const CoreError& error) {
        show_microphone_lost(dialogs, navigator, error);
    };
    r.switch_profile = [parts = switch_parts(app)](const std::string& id) {
        return switch_profile_from_tray(parts, id);
    };
    return r;
}

}  // namespace

// Fails when a thread cannot be started. The spool folder, the unsaved takes and the switch queue
// may already be registered by then, but the lane is not.
Result<DictationThreads> start_workers(const AppHandle& app) {
    auto recorder = app->try_state<RecorderState>();
    KELO_VERIFY(recorder, "the dictation workers need the recorder");
    auto queued_switch = std::make_shared<QueuedProfileSwitch>();
    // manage refuses a second instance. The worker must then use the registered queue, or switches
    // requested elsewhere would wait in one it never looks at.
    if (!app->manage(queued_switch)) queued_switch = app->try_state<QueuedProfileSwitch>();
    // Takes kept aside while the library cannot be written wait in the data
    // folder; those it cannot take either go, as kelo ends, to the session's
    // runtime folder (one per data folder).
    if (!app->try_state<TakeSpoolFolder>())
        if (auto data = paths::app_data_dir()) {
            TakeSpoolFolder folder{*data / "spool"};
            // The variable counts only when it holds an absolute path. The folder name carries a
            // hash of the data folder, padded to 16 hex digits: a hash of 0xab gives
            // "kelo-unsaved-00000000000000ab".
            if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
                folder.last_resort =
                    std::filesystem::path(runtime) /
                    fmt::format("kelo-unsaved-{:016x}", std::hash<std::string>{}(data->string()));
            app->manage(std::make_shared<TakeSpoolFolder>(std::move(folder)));
        }
    // This and the spool folder have to be registered before persistence_parts looks them up
    // below.
    if (!app->try_state<UnsavedTakes>()) app->manage(std::make_shared<UnsavedTakes>());
    // Registered once the workers run, as the lane and the take flag are.
    auto listen = app->try_state<ListenState>();
    if (!listen) listen = std::make_shared<ListenState>();
    auto [lane, lane_rx] = make_channel<LaneMessage>();
    auto [archive, archive_rx] = make_channel<ArchiveTake>();

    const DialogPorts dialogs{app->try_state<UiDispatch>(), app->try_state<platform::MessageDialogs>()};
    DictationThreads threads;
    auto persistence = spawn_named_thread(
        "kelo-persistence", [rx = std::move(archive_rx), parts = persistence_parts(app, dialogs)]() mutable {
            persistence_loop(std::move(rx), std::move(parts));
        });
    if (!persistence) return fail(persistence.error());
    threads.persistence = std::move(*persistence);

    auto [requests, requests_rx] = make_channel<TranscriptionRequest>();
    // A strong sender here would keep the lane open for good: the dictation worker would wait for
    // it to close, while this thread waited for the dictation worker to drop the request sender.
    auto transcription =
        spawn_named_thread("kelo-transcription", [rx = std::move(requests_rx), weak = lane.weak()]() mutable {
            transcription_loop(std::move(rx), std::move(weak));
        });
    if (!transcription) return fail(transcription.error());
    threads.transcription = std::move(*transcription);

    auto take = std::make_shared<TakeHandle>();
    DictationWorker worker;
    worker.lane = std::move(lane_rx);
    worker.transcription = std::move(requests);
    worker.persistence = std::move(archive);
    // The worker and the registered TakeHandle share this one flag, so what the worker sets is
    // visible through the handle.
    worker.take_flag = take->flag;
    worker.recorder = std::move(recorder);
    worker.listen = listen;
    worker.pill = app->try_state<Pill>();
    worker.dialogs = dialogs;
    worker.shortcuts = app->try_state<platform::GlobalShortcuts>();
    worker.queued_switch = std::move(queued_switch);
    worker.notice = app->try_state<PendingNotice>();
    worker.tray_profiles = app->try_state<TrayProfileEntries>();
    worker.reactions = take_reactions(app, dialogs);
    auto dictation = spawn_named_thread(
        "kelo-dictation", [worker = std::move(worker)]() mutable { dictation_loop(std::move(worker)); });
    if (!dictation) return fail(dictation.error());
    threads.dictation = std::move(*dictation);

    // From here on the registered lane holds the strong sender, and the dictation worker keeps
    // running until that is released.
    app->manage(std::make_shared<DictationLane>(std::move(lane)));
    app->manage(take);
    app->manage(std::move(listen));
    return threads;
}

}  // namespace kelo::dictation
