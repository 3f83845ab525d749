// What the model code needs of the running application, in one value that
// is cheap to copy into a worker thread: the data folder, the catalog, the
// settings, the event sink, the places that hold a transcriber, and the
// shared registries of downloads, probes and found copies. A member that is
// empty stands for a state the application has not registered; each use
// says what happens then.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.h"
#include "app/settings/settings.h"
#include "core/catalog/catalog.h"
#include "core/recorder/transcriber.h"
#include "core/util/result.h"

namespace kelo::platform {
class HttpClient;
}

namespace kelo::models {

class Downloads;
class ModelProbes;

// Starts `body` on a detached thread called `name` (`stack_bytes` 0: the
// system's default), or says why it could not.
using ThreadStarter = std::function<Result<void>(const std::string& name, std::size_t stack_bytes,
                                                 std::move_only_function<void()> body)>;

struct ModelHost {
    // The application's data folder, or the reason it is unknown.
    std::function<Result<std::filesystem::path>()> data_dir;
    std::shared_ptr<const std::vector<catalog::CatalogEntry>> catalog;
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<EventSink> events;
    // Hands the recorder its new transcriber under the recorder's lock.
    std::function<void(std::shared_ptr<recorder::Transcriber>)> replace_recorder_transcriber;
    // Puts a new transcriber into the live caption's slot under its lock.
    std::function<void(std::shared_ptr<recorder::LiveTranscriber>)> replace_live_transcriber;
    std::shared_ptr<Downloads> downloads;
    std::shared_ptr<ModelProbes> probes;
    // The place label of the first copy of `id` the found-models scan located.
    std::function<std::optional<std::string>(std::string_view id)> found_in;
    // Where model files are fetched from, chosen in the composition; none:
    // every download fails.
    std::shared_ptr<platform::HttpClient> http;
    // How download and import threads are started; empty: named threads.
    ThreadStarter start_thread;

    // The real application's folders and built-in catalog; nothing else registered.
    static ModelHost with_defaults();

    const std::vector<catalog::CatalogEntry>& models() const;
    // Starts a detached worker thread through `start_thread`.
    Result<void> start_detached(const std::string& name, std::size_t stack_bytes,
                                std::move_only_function<void()> body) const;
    // Sends an event when a sink is registered.
    void emit(std::string_view name, std::string_view payload_json = "null") const;
};

}  // namespace kelo::models
