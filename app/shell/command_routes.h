// What a feature sees of the page commands: the arguments its handlers read,
// their answers, and the routes it gives its handlers to. The dispatcher
// (app/commands/) reads the calls and runs the handlers.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell/app_states.h"
#include "app/shell/command_table.h"
#include "app/shell/state_ports.h"
#include "core/settings/library.h"
#include "core/settings/settings.h"
#include "core/settings/stages.h"
#include "core/util/error.h"
#include "core/util/try.h"

namespace kelo::commands {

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

// The missing-state failure: a command declared a state no part registered.
Error state_not_managed(std::string_view key, std::string_view command);

// A handler's answer: a JSON text, or the failure whose message the page sees.
using Reply = Result<std::string>;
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
        return fail(ErrorKind::internal, std::string(what) + " worker failed", e.what());
    } catch (...) {
        return fail(ErrorKind::internal, std::string(what) + " worker failed", "an unknown failure");
    }
}

struct Invocation {
    const CommandRow& row;
    AppHandle app;
    Args args;
};
using Handler = std::function<Reply(Invocation&)>;

// The readings most handlers make of their call: a text argument, and the
// library port the command declares as its "vault" state.
inline const std::string& text(const Invocation& inv, std::string_view key) {
    return inv.args.get<std::string>(key);
}
inline const VaultAccess& access(const Invocation& inv) {
    return *inv.args.state<VaultAccess>("vault");
}

// Where each feature routes its commands: `name` (a name of the table) gets
// its handler.
class Routes {
public:
    virtual ~Routes() = default;
    virtual void route(std::string_view name, Handler handler) = 0;
};

// The answer of a command whose owner is not part of this build yet.
std::string unbuilt_answer(const CommandRow& row);

}  // namespace kelo::commands
