#include "app/dictation/install.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "app/dictation/dictation_worker.h"
#include "app/dictation/lane.h"
#include "app/dictation/persistence.h"
#include "app/dictation/transcription_worker.h"
#include "core/util/paths.h"

namespace kelo::dictation {

void DictationThreads::detach() {
    for (NamedThread* t : {&persistence, &transcription, &dictation})
        if (t->joinable()) t->detach();
}

void DictationThreads::join() {
    for (NamedThread* t : {&dictation, &transcription, &persistence})
        if (t->joinable()) t->join();
}

Result<DictationThreads> start_workers(const AppHandle& app) {
    app->manage(std::make_shared<QueuedProfileSwitch>());
    // Takes kept aside while the library cannot be written wait in the data
    // folder; those it cannot take either go, as kelo ends, to the session's
    // runtime folder (one per data folder).
    if (!app->try_state<TakeSpoolFolder>())
        if (auto data = paths::app_data_dir()) {
            TakeSpoolFolder folder{*data / "spool"};
            if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
                folder.last_resort =
                    std::filesystem::path(runtime) /
                    fmt::format("kelo-unsaved-{:016x}", std::hash<std::string>{}(data->string()));
            app->manage(std::make_shared<TakeSpoolFolder>(std::move(folder)));
        }
    if (!app->try_state<UnsavedTakes>()) app->manage(std::make_shared<UnsavedTakes>());
    auto [lane, lane_rx] = make_channel<LaneMessage>();
    auto [archive, archive_rx] = make_channel<ArchiveTake>();

    DictationThreads threads;
    auto persistence = spawn_named_thread("kelo-persistence", [rx = std::move(archive_rx), app]() mutable {
        persistence_loop(std::move(rx), app);
    });
    if (!persistence) return fail(persistence.error());
    threads.persistence = std::move(*persistence);

    auto [requests, requests_rx] = make_channel<TranscriptionRequest>();
    auto transcription =
        spawn_named_thread("kelo-transcription", [rx = std::move(requests_rx), weak = lane.weak()]() mutable {
            transcription_loop(std::move(rx), std::move(weak));
        });
    if (!transcription) return fail(transcription.error());
    threads.transcription = std::move(*transcription);

    auto take = std::make_shared<TakeHandle>();
    DictationWorker worker{std::move(lane_rx), app, std::move(requests), std::move(archive), take->flag};
    auto dictation = spawn_named_thread(
        "kelo-dictation", [worker = std::move(worker)]() mutable { dictation_loop(std::move(worker)); });
    if (!dictation) return fail(dictation.error());
    threads.dictation = std::move(*dictation);

    app->manage(std::make_shared<DictationLane>(std::move(lane)));
    app->manage(take);
    app->manage(std::make_shared<ListenState>());
    return threads;
}

}  // namespace kelo::dictation
