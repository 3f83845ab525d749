// The single entry through which the pages of the windows call the backend.
// A call names a command and carries one JSON object of arguments; the
// dispatcher finds the command in the table, reads its parameters, runs its
// handler on the calling thread (synchronous commands) or as a task
// (asynchronous ones), and answers the call exactly once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/command_table.h"
#include "app/shell/app_states.h"
#include "core/settings/library.h"
#include "core/settings/settings.h"
#include "core/settings/stages.h"
#include "core/util/try.h"

namespace kelo::commands {

// Sends one call's answer back to its page: success with a JSON text, or
// failure with a JSON value (always a string here). Answering consumes it.
class Responder {
public:
    using Send = std::move_only_function<void(bool ok, std::string json)>;
    explicit Responder(Send send) : send_(std::move(send)) {}
    Responder(Responder&&) = default;
    Responder& operator=(Responder&&) = default;

    void succeed(std::string json) &&;
    void fail(std::string_view text) &&;

private:
    Send send_;
};

// A page that sent raw bytes instead of an arguments object.
struct RawBytes {
    std::vector<std::uint8_t> data;
};

struct CommandCall {
    std::string name;
    std::variant<nlohmann::json, RawBytes> payload = nlohmann::json::object();
    AppHandle app;
    Responder responder;
};

// One item of export_bulk_audio's `items`.
struct ExportItem {
    std::string id;
    std::string name;
    bool operator==(const ExportItem&) const = default;
};

// A command's parameters once read, by wire key. The getters take the type
// the table declares for the key; anything else is a programming error.
class Args {
public:
    using Value =
        std::variant<std::monostate, std::string, bool, std::uint32_t, std::vector<std::string>,
                     std::optional<std::string>, std::optional<bool>, std::optional<std::vector<std::string>>,
                     Settings, RetentionPolicy, nlohmann::json, std::vector<ExportItem>,
                     std::vector<TextStagePreview>, std::shared_ptr<void>>;

    template <class T>
    const T& get(std::string_view key) const {
        const T* v = std::get_if<T>(&find(key));
        KELO_VERIFY(v != nullptr, "argument read with a type other than the table's");
        return *v;
    }
    // A shared state the command declared.
    template <class T>
    std::shared_ptr<T> state(std::string_view key) const {
        return std::static_pointer_cast<T>(get<std::shared_ptr<void>>(key));
    }

    void put(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

private:
    const Value& find(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the parameters of `row` in declaration order; the first failure is
// the answer ("invalid args `<key>` for command `<name>`: ..." for values,
// the missing-state text for states), later ones are not read.
std::expected<Args, std::string> read_params(const CommandRow& row,
                                             const std::variant<nlohmann::json, RawBytes>& payload,
                                             const AppStates& states);

// The missing-state failure.
std::string state_not_managed(std::string_view key, std::string_view command);

// A handler's answer: a JSON text, or a failure text.
using Reply = std::expected<std::string, std::string>;
inline Reply null_reply() {
    return std::string("null");
}
// A JSON text for a plain string value.
std::string json_text(std::string_view s);

// Runs a command's blocking work; an exception escaping it answers "<what>
// worker failed: <why>" instead of ending the process.
template <class F>
Reply run_worker(std::string_view what, F&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(what) + " worker failed: " + e.what());
    } catch (...) {
        return std::unexpected(std::string(what) + " worker failed: an unknown failure");
    }
}

struct Invocation {
    const CommandRow& row;
    AppHandle app;
    Args args;
};
using Handler = std::function<Reply(Invocation&)>;

// Where asynchronous commands run. spawn() takes the task (moving from it)
// only when it could start it.
class TaskRunner {
public:
    using Task = std::move_only_function<void()>;
    virtual ~TaskRunner() = default;
    virtual std::expected<void, std::string> spawn(Task& task) = 0;
};

// Each task on a detached named thread of its own ("kelo-command"), so any
// number run at once and a slow one holds up nothing else.
class ThreadTaskRunner final : public TaskRunner {
public:
    std::expected<void, std::string> spawn(Task& task) override;
};

// Tickets handed out as calls arrive; each holder waits for its turn.
// Thread-safe.
class Turnstile {
public:
    std::uint64_t take();
    void wait_turn(std::uint64_t ticket);
    // Ends a turn, or gives up a ticket whose call never ran.
    void done(std::uint64_t ticket);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;            // guarded by mu_
    std::uint64_t serving_ = 0;         // guarded by mu_
    std::set<std::uint64_t> finished_;  // guarded by mu_: ended ahead of their turn
};

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<TaskRunner> tasks) : tasks_(std::move(tasks)) {}

    // Gives `name` (a name of the table) its handler; a command with none
    // answers that its owner is not part of this build. Routes are set up
    // before the first call.
    void route(std::string_view name, Handler handler);
    bool routed(std::string_view name) const { return handlers_->contains(name); }

    // True when the name is one of the commands: the call has been answered,
    // or its task will answer it. False leaves `call` untouched, unanswered.
    bool invoke(CommandCall& call) const;

    // The window shell's entry: invoke, and answer an unknown name with
    // "Command <name> not found".
    void handle_page_call(CommandCall call) const;

private:
    // Shared with running tasks, so a task never outlives what it calls.
    using HandlerMap = std::map<std::string_view, Handler, std::less<>>;
    static Reply run(const HandlerMap& handlers, const CommandRow& row, const AppHandle& app,
                     const std::variant<nlohmann::json, RawBytes>& payload);

    std::shared_ptr<TaskRunner> tasks_;
    std::shared_ptr<Turnstile> settings_writes_ = std::make_shared<Turnstile>();
    std::shared_ptr<HandlerMap> handlers_ = std::make_shared<HandlerMap>();
};

// The answer of a command whose owner is not part of this build yet.
std::string unbuilt_answer(const CommandRow& row);
std::string not_found_answer(std::string_view name);

}  // namespace kelo::commands
