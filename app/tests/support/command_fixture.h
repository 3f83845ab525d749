// Doubles for calling commands the way the window shell does: answers that
// are recorded, tasks held until a test runs them, a library slot over a
// temporary folder, and an application with every shared state registered.
#pragma once

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/captures/capture_state.h"
#include "app/commands/commands.h"
#include "app/commands/dispatcher.h"
#include "app/detection/detection_state.h"
#include "app/jobs/queue.h"
#include "app/models/downloads.h"
#include "app/models/model_host.h"
#include "app/models/model_list.h"
#include "app/settings/settings_state.h"
#include "app/shell/shared_states.h"
#include "app/shell/state_ports.h"
#include "audio/capture/mic_capture.h"
#include "platform/fake/fake_audio_devices.h"
#include "vault/vault.h"

namespace kelo::testing {

// One call's answers (a correct call gets exactly one).
struct Answers {
    // Public because the responder built in CommandApp::call locks it directly; got is read and
    // written under it.
    std::mutex mu;
    // Success flag and JSON text, in order of arrival.
    std::vector<std::pair<bool, std::string>> got;

    std::size_t count() {
        std::lock_guard lock(mu);
        return got.size();
    }
    // A wrong number of answers marks the test failed but does not stop it. With none, the caller
    // gets the false "<no answer>" pair, since front() on an empty vector would be undefined; with
    // two, it gets the first.
    std::pair<bool, std::string> only() {
        std::lock_guard lock(mu);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::pair<bool, std::string>{false, "<no answer>"} : got.front();
    }
};

// Tasks wait until run_all(); counts what was started.
class QueuedTasks final : public commands::TaskRunner {
public:
    // Takes the task by moving out of the caller's variable. The refusal is checked before the
    // move, so a refused task is still whole in the caller's hands.
    Result<void> spawn(Task& task) override {
        std::lock_guard lock(mu_);
        if (refuse) return fail(ErrorKind::internal, "no threads left");
        tasks_.push_back(std::move(task));
        return {};
    }
    // Runs tasks on the calling thread, oldest first, until the queue is empty. Tasks queued by a
    // running task are included: one task that spawns a second gives 2.
    std::size_t run_all() {
        std::size_t n = 0;
        for (;;) {
            Task t;
            {
                // The lock covers only the pop. The task runs after it is released, because a task
                // that calls spawn() or pending() would otherwise deadlock on this non-recursive
                // mutex.
                std::lock_guard lock(mu_);
                if (tasks_.empty()) return n;
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            t();
            ++n;
        }
    }
    // Counts waiting tasks only; the one run_all() is executing has already been popped.
    std::size_t pending() {
        std::lock_guard lock(mu_);
        return tasks_.size();
    }
    // Set by a test to make spawn() fail as if no thread could be started.
    bool refuse = false;

private:
    std::mutex mu_;
    std::deque<Task> tasks_;
};

// A library slot over a folder: open or closed, with a status and a
// relocation state the test sets.
class FakeVaultAccess final : public VaultAccess {
public:
    explicit FakeVaultAccess(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Relocation relocation() const override { return relocation_; }
    // The returned pointer shares ownership, so a vault handed out here outlives a later close().
    Result<std::shared_ptr<vault::Vault>> require_vault() const override {
        std::lock_guard lock(mu_);
        if (!open_)
            return fail(ErrorKind::unavailable, "The Audio Vault isn't on — enable History in Settings.");
        return open_;
    }
    // Exactly one callback runs, before this returns. `open` is called with the lock released, so
    // it may use this object again; `closed` is called with mu_ held, so it must not call back
    // into methods that lock.
    void with_library(const std::function<void(std::shared_ptr<vault::Vault>)>& open,
                      const std::function<void(const Closed&)>& closed) override {
        std::unique_lock lock(mu_);
        if (open_) {
            // Copied before unlocking, so a close() from another thread cannot take the vault away
            // from the callback.
            auto library = open_;
            lock.unlock();
            open(std::move(library));
            return;
        }
        closed(Closed{folder_, status});
    }
    void set_retention(const RetentionPolicy& policy) override {
        std::lock_guard lock(mu_);
        retention = policy;
    }

    // Switching on opens the library if none is open. Switching off is only recorded: the library
    // stays open until the test calls close().
    void set_enabled(bool on) override {
        enabled_calls.push_back(on);
        // library() has released mu_ by the time open() locks it again.
        if (on && !library()) open();
    }

    // On failure the test is marked failed and open_ keeps its earlier value. The folder must
    // already exist; CommandApp creates it.
    void open() {
        std::lock_guard lock(mu_);
        auto v = vault::Vault::open(folder_ / "vault.sqlite3", folder_);
        EXPECT_TRUE(v) << v.error().display();
        if (v) open_ = *v;
    }
    // Drops this slot's reference only; holders of a pointer from library() or require_vault()
    // keep the vault alive.
    void close() {
        std::lock_guard lock(mu_);
        open_.reset();
    }
    std::shared_ptr<vault::Vault> library() const {
        std::lock_guard lock(mu_);
        return open_;
    }

    Relocation relocation_ = Relocation::None;
    // Passed on to the `closed` callback of with_library(), so it matters only while no library is
    // open.
    LocationStatus status = LocationStatus::Ready;
    // Empty until set_retention() is called, then the latest policy.
    std::optional<RetentionPolicy> retention;
    std::vector<bool> enabled_calls;

private:
    // Mutable so that const readers can lock it.
    mutable std::mutex mu_;
    std::filesystem::path folder_;
    std::shared_ptr<vault::Vault> open_;
};

class FakeLoginItem final : public LoginItemAccess {
public:
    // The attempt is recorded before the failure check, so writes also lists refused calls.
    Result<void> set_enabled(bool enabled) override {
        writes.push_back(enabled);
        if (failure) return fail(ErrorKind::permission_denied, *failure);
        return {};
    }
    std::vector<bool> writes;
    // When set, each set_enabled() fails with permission_denied and this text.
    std::optional<std::string> failure;
};

// A folder under the system's temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        // The process id keeps parallel test processes apart and the counter keeps instances
        // within one process apart: the first folder ends in -0, the next in -1.
        static std::atomic<int> n{0};
        path_ = std::filesystem::temp_directory_path() /
                ("kelo-commands-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // With an error code, a file that cannot be removed does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An application with every state the commands declare, a dispatcher with
// every built command routed, and held tasks.
struct CommandApp {
    // Declared first so it is destroyed last, after the members that may hold files open in it.
    ScratchDir dir;
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<QueuedTasks> tasks = std::make_shared<QueuedTasks>();
    // Built from tasks, which must therefore be declared above it.
    commands::Dispatcher dispatcher{tasks};
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<FakeVaultAccess> vault;
    std::shared_ptr<FakeLoginItem> login = std::make_shared<FakeLoginItem>();

    // With register_states false the commands are still routed but the application holds no
    // states, which lets a test call a command whose state is absent. Without settings_file the
    // loaded settings carry no path.
    explicit CommandApp(bool register_states = true,
                        std::optional<std::filesystem::path> settings_file = {}) {
        settings::LoadResult loaded;
        loaded.settings = Settings::defaults();
        loaded.path = settings_file;
        settings = std::make_shared<SettingsState>(std::move(loaded));
        // The slot starts closed: its folder is created, but no vault exists until open() or
        // set_enabled(true).
        vault = std::make_shared<FakeVaultAccess>(dir.path() / "library");
        std::filesystem::create_directories(dir.path() / "library");
        commands::install_commands(dispatcher);
        if (!register_states) return;
        app->manage(settings);
        // The cast passes the double as its interface type, while the fixture's own member keeps
        // the concrete type for the test to set and inspect.
        app->manage(std::static_pointer_cast<VaultAccess>(vault));
        app->manage(std::static_pointer_cast<LoginItemAccess>(login));
        app->manage(std::make_shared<jobs::JobQueue>([] { return [](Channel<jobs::JobQueue::Wake>&) {}; }));
        app->manage(std::make_shared<captures::CaptureState>(
            std::make_shared<captures::DeviceSources>(std::make_shared<platform::FakeAudioDevices>())));
        app->manage(std::make_shared<detection::DetectionState>(nullptr, std::vector<CaptureProfile>{}));
        auto host = std::make_shared<models::ModelHost>();
        // The path is captured by value, and nothing here creates the "data" folder.
        host->data_dir = [root = dir.path() / "data"]() -> Result<std::filesystem::path> { return root; };
        host->catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(catalog::builtin_models());
        host->settings = settings;
        host->downloads = std::make_shared<models::Downloads>();
        host->probes = std::make_shared<models::ModelProbes>();
        app->manage(host);
        // The same objects the host holds, so progress seen through the host and through these
        // states agrees.
        app->manage(host->downloads);
        app->manage(host->probes);
        app->manage(std::make_shared<MicCaptureState>());
    }

    // Calls `name` as a page would; false when the name is not a command
    // (the call is then answered "Command <name> not found").
    bool call(const std::string& name, nlohmann::json args, const std::shared_ptr<Answers>& answers) {
        // The responder shares ownership of the answers, so a held task can still answer after
        // call() has returned.
        commands::CommandCall c{name, std::move(args), app,
                                commands::Responder([answers](bool ok, std::string json) {
                                    std::lock_guard lock(answers->mu);
                                    answers->got.emplace_back(ok, std::move(json));
                                })};
        const bool handled = dispatcher.invoke(c);
        // c is moved only once invoke() has declined it; this second path supplies the "not found"
        // answer.
        if (!handled) dispatcher.handle_page_call(std::move(c));
        return handled;
    }
    // Calls, runs the tasks, and gives the one answer: (success, JSON text).
    std::pair<bool, std::string> answer(const std::string& name,
                                        nlohmann::json args = nlohmann::json::object()) {
        // The held tasks must run before only() is read, or a command that answers from a task
        // would appear to have given none.
        auto answers = std::make_shared<Answers>();
        call(name, std::move(args), answers);
        tasks->run_all();
        return answers->only();
    }
};

// The JSON text of a failure with `text`.
inline std::string failure(std::string_view text) {
    // Encoded the same way as a command's text, for comparing with the second half of what
    // answer() returns.
    return commands::json_text(text);
}

}  // namespace kelo::testing
