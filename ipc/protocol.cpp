// Parsing request lines and writing response lines of the command-line
// protocol.
#include "ipc/protocol.h"

#include <array>
#include <utility>

namespace kelo::ipc {
namespace {

using json = nlohmann::json;

// Turns one line of text into a typed request or a ready error response, and a response back into
// one line. Parsing narrows step by step from length to JSON, id, method name and parameters, and
// the first failure decides the answer. The position of a name in the method table picks the
// parameter reader and equals the index of the matching variant alternative, so those three orders
// must stay in step. Writing builds the envelope by hand and leaves only the values to the JSON
// library.
constexpr std::string_view kParseErrorText = "Parse error: invalid JSON";
constexpr std::string_view kMissingMethodText = "Invalid request: missing method";
constexpr std::string_view kInvalidParamsText = "Invalid params";

// A non-negative integer; JSON reads "-0" as a signed zero.
std::optional<std::uint64_t> as_u64(const json& value) {
    // The JSON library stores a literal without a minus sign as unsigned if it fits 64 bits.
    // 18446744073709551616 does not fit and becomes a float, as does 1.0, so both end in nullopt.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// Accepts the exact lower-case words or the integers 0 to 2. A string never falls through to the
// number branch, so "1" is refused while 1 means Start.
std::optional<TriggerMode> as_mode(const json& value) {
    if (value.is_string()) {
        const auto& word = value.get_ref<const std::string&>();
        if (word == "toggle") return TriggerMode::Toggle;
        if (word == "start") return TriggerMode::Start;
        if (word == "stop") return TriggerMode::Stop;
        return std::nullopt;
    }
    auto number = as_u64(value);
    // The bound keeps the cast below on a real enumerator; it has to follow TriggerMode when a
    // mode is added.
    if (!number || *number > 2) return std::nullopt;
    return static_cast<TriggerMode>(*number);
}

// The members of a parameter record in their positional order. A record is
// read from an object by name (other members ignored) or from an array that
// holds exactly one value per member.
template <std::size_t N>
std::optional<std::array<const json*, N>> members(const json& params, const std::array<const char*, N>& names,
                                                  const std::array<bool, N>& optional) {
    // The pointers refer into params and live only as long as it does. A null pointer means an
    // optional member left out of an object; an explicit JSON null gives a pointer to a null
    // value.
    std::array<const json*, N> out{};
    if (params.is_array()) {
        // The array form cannot leave out an optional member: for trigger_capture ["start"] is
        // refused, while ["start", null] passes.
        if (params.size() != N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) out[i] = &params[i];
        return out;
    }
    if (!params.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        auto it = params.find(names[i]);
        if (it == params.end()) {
            if (!optional[i]) return std::nullopt;
            out[i] = nullptr;
        } else {
            out[i] = &*it;
        }
    }
    return out;
}

std::optional<Method> read_params(std::size_t index, const json* params) {
    // The five methods without a record take "params" absent or null only.
    auto none = [&](Method::Kind kind) -> std::optional<Method> {
        // An empty object or array is not null, so both are refused.
        if (params && !params->is_null()) return std::nullopt;
        return Method{std::move(kind)};
    };
    // These numbers and the case labels below are positions in kMethodNames.
    if (index == 1) return none(Method::Cancel{});
    if (index == 2) return none(Method::Status{});
    if (index == 3) return none(Method::GetLastTranscript{});
    if (index == 4) return none(Method::Listen{});
    if (index == 8) return none(Method::ListProfiles{});

    // Catches absent params only. An explicit null passes here and is refused by members, being
    // neither array nor object.
    if (!params) return std::nullopt;
    switch (index) {
        case 0: {
            auto m = members<1>(*params, {"mode"}, {false});
            if (!m) return std::nullopt;
            // Mode is not optional, so its pointer is never null once members has succeeded.
            auto mode = as_mode(*(*m)[0]);
            if (!mode) return std::nullopt;
            return Method{Method::TriggerDictation{{*mode}}};
        }
        case 5: {
            auto m = members<1>(*params, {"limit"}, {false});
            if (!m) return std::nullopt;
            auto limit = as_u64(*(*m)[0]);
            if (!limit) return std::nullopt;
            return Method{Method::VaultRecent{{*limit}}};
        }
        case 6: {
            auto m = members<2>(*params, {"query", "limit"}, {false, false});
            if (!m || !(*m)[0]->is_string()) return std::nullopt;
            auto limit = as_u64(*(*m)[1]);
            if (!limit) return std::nullopt;
            return Method{Method::VaultSearch{{(*m)[0]->get<std::string>(), *limit}}};
        }
        case 7: {
            auto m = members<2>(*params, {"mode", "profile"}, {false, true});
            if (!m) return std::nullopt;
            auto mode = as_mode(*(*m)[0]);
            if (!mode) return std::nullopt;
            CaptureParams out{*mode, std::nullopt};
            // A missing profile and a null one both leave it unset. A string is kept as sent,
            // surrounding spaces included.
            if (const json* profile = (*m)[1]; profile && !profile->is_null()) {
                if (!profile->is_string()) return std::nullopt;
                out.profile = profile->get<std::string>();
            }
            return Method{Method::TriggerCapture{std::move(out)}};
        }
    }
    return std::nullopt;
}

// A new method needs the same position here, in Method::Kind and in read_params. For example,
// "vault_search" is 6 in all three.
constexpr std::array<std::string_view, 9> kMethodNames = {
    "trigger_dictation", "cancel",       "status",          "get_last_transcript", "listen",
    "vault_recent",      "vault_search", "trigger_capture", "list_profiles",
};

void append_id(std::string& out, const std::optional<std::uint64_t>& id) {
    out += id ? std::to_string(*id) : "null";
}

}  // namespace

RpcResponse RpcResponse::success(std::uint64_t id, nlohmann::json result) {
    return RpcResponse{id, std::move(result)};
}

RpcResponse RpcResponse::error(std::optional<std::uint64_t> id, std::int32_t code, std::string message) {
    // The error's data stays unset, so serialize leaves that member out.
    return RpcResponse{id, RpcError{code, std::move(message), std::nullopt}};
}

Expected<Request, RpcResponse> Request::parse(std::string_view line) {
    // A line of exactly 1048576 bytes still passes. Nothing has been read yet, so the answer
    // carries a null id.
    if (line.size() > kMaxLineBytes)
        return std::unexpected(RpcResponse::error(std::nullopt, kInvalidRequest,
                                                  "Invalid request: the request line is longer than 1 MiB"));

    // The parser refuses trailing text, an empty line and bytes that are not
    // UTF-8 inside strings (outside strings any non-ASCII byte is a syntax
    // error already). A repeated member keeps its last value.
    json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::unexpected(RpcResponse::error(std::nullopt, kParseError, std::string(kParseErrorText)));

    // Read ahead of the other checks so that their errors can carry the id. An unusable id does
    // not fail here: the method is judged first, and the id check comes later.
    std::optional<std::uint64_t> echo;
    if (value.is_object()) {
        if (auto it = value.find("id"); it != value.end()) echo = as_u64(*it);
    }

    if (!value.is_object())
        return std::unexpected(RpcResponse::error(echo, kInvalidRequest, std::string(kMissingMethodText)));
    auto method_it = value.find("method");
    if (method_it == value.end() || !method_it->is_string())
        return std::unexpected(RpcResponse::error(echo, kInvalidRequest, std::string(kMissingMethodText)));
    const auto& name = method_it->get_ref<const std::string&>();
    std::size_t index = 0;
    while (index < kMethodNames.size() && kMethodNames[index] != name) ++index;
    // The search ran off the table. The name can be echoed because the parser accepts only valid
    // UTF-8, which serialize needs.
    if (index == kMethodNames.size())
        return std::unexpected(RpcResponse::error(echo, kMethodNotFound, "Method not found: " + name));

    auto invalid = [&] {
        return std::unexpected(RpcResponse::error(echo, kInvalidParams, std::string(kInvalidParamsText)));
    };
    // Checked after the method lookup, so an unknown method gets -32601 even when "jsonrpc" is
    // missing too.
    auto jsonrpc = value.find("jsonrpc");
    if (jsonrpc == value.end() || !jsonrpc->is_string()) return invalid();
    // From here on echo holds a value, which the dereference in the final return relies on.
    if (!echo) return invalid();
    auto params_it = value.find("params");
    auto method = read_params(index, params_it == value.end() ? nullptr : &*params_it);
    if (!method) return invalid();
    return Request{jsonrpc->get<std::string>(), *echo, std::move(*method)};
}

std::string_view method_name(const Method& method) {
    return kMethodNames[method.kind.index()];
}

Result<std::string> dump_value(const nlohmann::json& value) {
    // The library throws on a string that is not UTF-8; the exception ends here and becomes an
    // error value.
    try {
        return value.dump();
    } catch (const json::exception& e) {
        return fail(ErrorKind::invalid_argument, e.what());
    }
}

Result<std::string> serialize(const RpcResponse& response) {
    // Written by hand because a JSON object would sort its keys and put "error" before "id" and
    // "jsonrpc".
    std::string out = R"({"jsonrpc":"2.0","id":)";
    append_id(out, response.id);
    if (const auto* error = response.error_body()) {
        out += R"(,"error":{"code":)";
        out += std::to_string(error->code);
        out += R"(,"message":)";
        // Wrapping the text in a JSON value gets it quoted and escaped.
        auto message = dump_value(json(error->message));
        if (!message) return fail(message.error());
        out += *message;
        if (error->data) {
            auto data = dump_value(*error->data);
            if (!data) return fail(data.error());
            out += R"(,"data":)";
            out += *data;
        }
        out += '}';
    } else {
        // The body holds one of two types, so without an error the result pointer is not null.
        auto result = dump_value(*response.result());
        if (!result) return fail(result.error());
        out += R"(,"result":)";
        out += *result;
    }
    // Compact output escapes line breaks inside strings, so this newline is the only one and marks
    // the end of the response.
    out += "}\n";
    return out;
}

}  // namespace kelo::ipc
