// The single entry through which the pages of the windows call the backend.
// A call names a command and carries one JSON object of arguments; the
// dispatcher finds the command in the table, reads its parameters, runs its
// handler on the calling thread (synchronous commands) or as a task
// (asynchronous ones), and answers the call exactly once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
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

#include "app/shell/app_states.h"
#include "app/shell/command_routes.h"
#include "app/shell/command_table.h"
#include "core/settings/library.h"
#include "core/settings/settings.h"
#include "core/settings/stages.h"
#include "core/util/error.h"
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

// Reads the parameters of `row` in declaration order; the first failure is
// the answer ("invalid args `<key>` for command `<name>`: ..." for values,
// the missing-state text for states), later ones are not read.
// Bad values fail with invalid_argument, a missing state with unavailable.
Result<Args> read_params(const CommandRow& row, const std::variant<nlohmann::json, RawBytes>& payload,
                         const AppStates& states);

// Where asynchronous commands run. spawn() takes the task (moving from it)
// only when it could start it.
class TaskRunner {
public:
    using Task = std::move_only_function<void()>;
    virtual ~TaskRunner() = default;
    virtual Result<void> spawn(Task& task) = 0;
};

// Each task on a detached named thread of its own ("kelo-command"), so any
// number run at once and a slow one holds up nothing else.
class ThreadTaskRunner final : public TaskRunner {
public:
    Result<void> spawn(Task& task) override;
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

class Dispatcher : public Routes {
public:
    explicit Dispatcher(std::shared_ptr<TaskRunner> tasks) : tasks_(std::move(tasks)) {}

    // A command with no handler answers that its owner is not part of this
    // build. Routes are set up before the first call.
    void route(std::string_view name, Handler handler) override;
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

std::string not_found_answer(std::string_view name);

}  // namespace kelo::commands
