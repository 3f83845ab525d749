// Finding a command, reading its parameters and answering the call.
#include "app/commands/dispatcher.h"

#include "app/captures/captures.h"
#include "app/detection/detection.h"
#include "app/jobs/jobs.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "app/shell/state_ports.h"
#include "audio/capture/mic_capture.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::commands {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::commands";

// Returns the state without its type, so the case here and the type a handler asks for in
// args.state must agree. Null means that the state is not registered, or that the parameter is not
// a state; read_params turns it into an error.
std::shared_ptr<void> lookup_state(ParamType type, const AppStates& states) {
    switch (type) {
        case ParamType::SettingsState:
            return states.try_state<SettingsState>();
        case ParamType::VaultState:
            return states.try_state<VaultAccess>();
        case ParamType::JobQueue:
            return states.try_state<jobs::JobQueue>();
        case ParamType::CaptureState:
            return states.try_state<captures::CaptureState>();
        case ParamType::DetectionState:
            return states.try_state<detection::DetectionState>();
        case ParamType::Downloads:
            return states.try_state<models::Downloads>();
        case ParamType::ModelProbes:
            return states.try_state<models::ModelProbes>();
        case ParamType::MicCapture:
            // The dictation microphone's controls live in its start-up state.
            if (auto mic = states.try_state<MicCaptureState>())
                return std::shared_ptr<void>(mic, &mic->controls);
            return nullptr;
        case ParamType::LoginItem:
            return states.try_state<LoginItemAccess>();
        default:
            return nullptr;
    }
}

// Runs a cursor reader over a value that is already parsed, by wrapping it in a Document first. T
// is deduced from the function pointer, and a reader's failure becomes an invalid_argument that
// carries the reader's own wording.
template <class T>
Result<T> read_with(const nlohmann::json& v, json::Read<T> (*reader)(json::Cursor&)) {
    const json::Document doc = json::Document::from_value(v);
    json::Cursor c(doc);
    auto r = reader(c);
    if (!r) return fail(ErrorKind::invalid_argument, r.error().display());
    return std::move(*r);
}

json::Read<std::vector<ExportItem>> read_export_items(json::Cursor& c) {
    std::vector<ExportItem> items;
    KELO_TRY(json::read_seq(c, [&](json::Cursor& c) -> json::Status {
        ExportItem item;
        const json::Field fields[] = {json::string_field("id", true, item.id),
                                      json::string_field("name", true, item.name)};
        KELO_TRY(json::read_struct(c, {"struct ExportItem", "struct ExportItem with 2 elements"}, fields));
        items.push_back(std::move(item));
        return {};
    }));
    return items;
}

// These small wrappers give the json readers the exact signature that read_with takes; a lambda
// would not do, because T cannot be deduced from one.
json::Read<bool> read_bool_value(json::Cursor& c) {
    return json::read_bool(c);
}
json::Read<std::string> read_text_value(json::Cursor& c) {
    return json::read_string(c);
}
json::Read<std::uint32_t> read_u32_value(json::Cursor& c) {
    return json::read_u32(c);
}
json::Read<std::vector<std::string>> read_texts_value(json::Cursor& c) {
    return json::read_string_list(c);
}
json::Read<std::string> read_pane_value(json::Cursor& c) {
    // Only these two names are accepted. The index found is turned back into the name, so the
    // handler receives plain text that is known to be one of them.
    static constexpr json::Variant kPanes[] = {{"microphone"}, {"system_audio"}};
    KELO_TRY_ASSIGN(std::size_t i, json::read_enum(c, kPanes));
    return std::string(kPanes[i].name);
}

// `r`'s value as an argument value, through `f`.
template <class T, class F>
Result<Args::Value> map_to(Result<T> r, F f) {
    if (!r) return fail(std::move(r).error());
    return f(std::move(*r));
}

// Reads a present, non-null value of a value type.
Result<Args::Value> read_value(ParamType type, const nlohmann::json& v) {
    // The type stored in the result must be the one the handler later asks for. That is why the
    // optional kinds wrap the value they read: an OptText that is present is stored as
    // std::optional<std::string>, not as std::string.
    switch (type) {
        case ParamType::Text:
        case ParamType::OptText:
            return map_to(read_with(v, read_text_value), [&](std::string s) -> Args::Value {
                if (type == ParamType::OptText) return std::optional<std::string>(std::move(s));
                return s;
            });
        case ParamType::Bool:
        case ParamType::OptBool:
            return map_to(read_with(v, read_bool_value), [&](bool b) -> Args::Value {
                if (type == ParamType::OptBool) return std::optional<bool>(b);
                return b;
            });
        case ParamType::U32:
            return map_to(read_with(v, read_u32_value), [](std::uint32_t n) -> Args::Value { return n; });
        case ParamType::PrivacyPane:
            return map_to(read_with(v, read_pane_value), [](std::string s) -> Args::Value { return s; });
        case ParamType::Texts:
        case ParamType::OptTexts:
            return map_to(read_with(v, read_texts_value), [&](std::vector<std::string> l) -> Args::Value {
                if (type == ParamType::OptTexts) return std::optional<std::vector<std::string>>(std::move(l));
                return l;
            });
        case ParamType::RetentionPolicy: {
            auto policy = RetentionPolicy::from_json_value(v);
            if (!policy) return fail(std::move(policy).error());
            return Args::Value(std::move(*policy));
        }
        case ParamType::BulkAction:
            // Read by the library's own reader when it runs the action.
            return Args::Value(v);
        case ParamType::ExportItems:
            return map_to(read_with(v, read_export_items), [](auto items) -> Args::Value { return items; });
        case ParamType::TextStagePreviews: {
            // The elements are read one at a time from the JSON value, so the check for an array
            // is made by hand. The cursor is used only to word the type error as the other readers
            // do.
            if (!v.is_array()) {
                const json::Document doc = json::Document::from_value(v);
                json::Cursor c(doc);
                auto found = c.peek_value();
                return fail(ErrorKind::invalid_argument, c.invalid_type(**found, "a sequence").display());
            }
            std::vector<TextStagePreview> items;
            for (const auto& element : v) {
                auto item = settings_json::text_stage_preview_from_json_value(element);
                if (!item) return fail(std::move(item).error());
                items.push_back(std::move(*item));
            }
            return Args::Value(std::move(items));
        }
        default:
            // Not reached for a settings document, which read_params reads itself, nor for states,
            // which it looks up before it gets here.
            return fail(ErrorKind::internal, "not a value argument");
    }
}

bool is_optional(ParamType type) {
    return type == ParamType::OptText || type == ParamType::OptBool || type == ParamType::OptTexts;
}

// An empty optional still has to be of the right kind, since Args keeps the type. The default
// stands for OptTexts, so a new optional type needs its own case here as well as in is_optional.
Args::Value none_of(ParamType type) {
    switch (type) {
        case ParamType::OptText:
            return std::optional<std::string>();
        case ParamType::OptBool:
            return std::optional<bool>();
        default:
            return std::optional<std::vector<std::string>>();
    }
}

}  // namespace

void Responder::succeed(std::string json) && {
    // The exchange clears send_ before the call is made, so a responder answers at most once and a
    // second attempt does nothing.
    if (send_) std::exchange(send_, nullptr)(true, std::move(json));
}

void Responder::fail(std::string_view text) && {
    // The text is encoded as a JSON string, whereas succeed takes JSON that is already complete.
    if (send_) std::exchange(send_, nullptr)(false, json_text(text));
}

Result<Args> read_params(const CommandRow& row, const std::variant<nlohmann::json, RawBytes>& payload,
                         const AppStates& states) {
    Args args;
    const std::string name(row.name);
    // Parameters are read in the row's order and the first failure ends the call, so only one
    // problem is reported at a time.
    for (const Param& p : row.parameters()) {
        const std::string key(p.key);
        // States come from the application and not from the payload, so they are settled before
        // the payload is looked at. A command that takes only states therefore also works with a
        // bytes payload.
        if (is_state(p.type)) {
            auto found = lookup_state(p.type, states);
            if (!found) return fail(ErrorKind::unavailable, state_not_managed(p.key, row.name).message());
            args.put(p.key, std::move(found));
            continue;
        }
        auto invalid = [&](const std::string& reason) {
            return fail(ErrorKind::invalid_argument, "invalid args `" + key + "` for command `" + name + "`",
                        reason);
        };
        const auto* object = std::get_if<nlohmann::json>(&payload);
        if (!object)
            return invalid("command " + name + " expected a value for key " + key +
                           " but the IPC call used a bytes payload");
        // A payload that is JSON but not an object counts as lacking the key. For an optional
        // parameter a missing key and null both give an empty value; for a required one, null
        // counts as present and is left to its reader to judge.
        const bool present = object->is_object() && object->contains(key);
        if (is_optional(p.type) && (!present || object->at(key).is_null())) {
            args.put(p.key, none_of(p.type));
            continue;
        }
        if (p.type == ParamType::SettingsDocument) {
            // The settings reader words the whole failure, key and command included.
            auto doc = settings::from_json_value(row.name, p.key, *object);
            if (!doc) return fail(doc.error());
            args.put(p.key, std::move(*doc));
            continue;
        }
        if (!present) return invalid("command " + name + " missing required key " + key);
        auto value = read_value(p.type, object->at(key));
        if (!value) return invalid(value.error().message());
        args.put(p.key, std::move(*value));
    }
    return args;
}

Result<void> ThreadTaskRunner::spawn(Task& task) {
    auto thread = spawn_named_thread("kelo-command", std::move(task));
    if (!thread) return fail(thread.error());
    // Nobody joins the thread, so the task must own or share whatever it uses.
    thread->detach();
    return {};
}

// Tickets number the calls in the order of take. Each one must be handed to done exactly once,
// even when its work never ran, or the tickets after it would wait for ever.
std::uint64_t Turnstile::take() {
    std::lock_guard lock(mu_);
    return next_++;
}

void Turnstile::wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_ == ticket; });
}

void Turnstile::done(std::uint64_t ticket) {
    {
        std::lock_guard lock(mu_);
        // Tickets may finish out of turn, when a task never started. If ticket 4 is done while 3
        // is being served, it waits in the set; when 3 is done, the loop erases 3 and then 4, and
        // serving_ becomes 5.
        finished_.insert(ticket);
        while (finished_.erase(serving_)) ++serving_;
    }
    // All waiters are woken because each waits for its own number; waking just one could pick a
    // thread whose turn has not come.
    cv_.notify_all();
}

void Dispatcher::route(std::string_view name, Handler handler) {
    // The map is keyed by the row's own name, not by the caller's string_view, which may not
    // outlive this call. Route before calls arrive, as tasks on other threads read this map
    // without a lock.
    const CommandRow* row = find_command(name);
    KELO_VERIFY(row != nullptr, "a route for a name that is not a command");
    handlers_->insert_or_assign(row->name, std::move(handler));
}

Reply Dispatcher::run(const HandlerMap& handlers, const CommandRow& row, const AppHandle& app,
                      const std::variant<nlohmann::json, RawBytes>& payload) {
    // Parameters are read before the handler is looked up, so a command that has no handler yet
    // still reports bad arguments first.
    auto args = read_params(row, payload, *app);
    if (!args) return fail(args.error());
    auto it = handlers.find(row.name);
    if (it == handlers.end()) return fail(ErrorKind::unsupported, unbuilt_answer(row));
    Invocation inv{row, app, std::move(*args)};
    return it->second(inv);
}

bool Dispatcher::invoke(CommandCall& call) const {
    const CommandRow* row = find_command(call.name);
    // The call is left untouched here, so the caller still holds a responder it can use to answer.
    if (!row) return false;
    auto answer = [](Responder responder, Reply reply) {
        if (reply)
            std::move(responder).succeed(std::move(*reply));
        else
            std::move(responder).fail(reply.error().message());
    };
    // Such commands run to the end on the calling thread, and their answer has been sent when
    // invoke returns.
    if (row->kind == Kind::Sync && !row->off_main_thread) {
        answer(std::move(call.responder), run(*handlers_, *row, call.app, call.payload));
        return true;
    }
    // Shared by the task and this function, because if the task cannot be started the responder is
    // still needed below.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    // The ticket is taken here, on the delivering thread, so turns follow
    // the order in which the page's calls arrived.
    std::optional<std::uint64_t> ticket;
    if (row->in_arrival_order) ticket = settings_writes_->take();
    // The task copies the pointers it needs and does not capture `this`. Its turn covers reading
    // the parameters, running the handler and answering, so a later ordered call starts after the
    // earlier one was answered.
    TaskRunner::Task task = [handlers = handlers_, turnstile = settings_writes_, ticket, row, owned,
                             answer]() mutable {
        if (ticket) turnstile->wait_turn(*ticket);
        answer(std::move(owned->responder), run(*handlers, *row, owned->app, owned->payload));
        if (ticket) turnstile->done(*ticket);
    };
    if (auto started = tasks_->spawn(task); !started) {
        // The ticket is given back although nothing ran, so that later ordered calls are not held
        // up. True is still returned, since the command exists and its failure is answered here.
        if (ticket) settings_writes_->done(*ticket);
        log::error(kTarget, "could not start the task of {}: {}", row->name, started.error().message());
        std::move(owned->responder)
            .fail(started.error().within("could not start " + std::string(row->name)).message());
    }
    return true;
}

void Dispatcher::handle_page_call(CommandCall call) const {
    if (!invoke(call)) std::move(call.responder).fail(not_found_answer(call.name));
}

std::string not_found_answer(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace kelo::commands
