// The command-line protocol: one JSON-RPC 2.0 request per line from the
// client, one response line back. Parsing a line gives either a Request for
// one of the nine methods or the error response to send instead; responses
// are written with their members in a fixed order and every object inside a
// result in ascending key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/error.h"

namespace kelo::ipc {

// Reported by status.
inline constexpr int kProtocolVersion = 3;

// The longest request line read, without its newline. A longer one is
// refused before it is parsed.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kBusy = -32000;
inline constexpr std::int32_t kDictationCancelled = -32001;
inline constexpr std::int32_t kDictationFailed = -32002;
inline constexpr std::int32_t kNoCaptureProfile = -32003;
inline constexpr std::int32_t kNothingRecording = -32004;
inline constexpr std::int32_t kCaptureFailed = -32005;

// "toggle" (0), "start" (1), "stop" (2).
enum class TriggerMode : std::uint8_t { Toggle, Start, Stop };

struct TriggerParams {
    TriggerMode mode = TriggerMode::Toggle;
    bool operator==(const TriggerParams&) const = default;
};
struct VaultRecentParams {
    std::uint64_t limit = 0;
    bool operator==(const VaultRecentParams&) const = default;
};
struct VaultSearchParams {
    std::string query;
    std::uint64_t limit = 0;
    bool operator==(const VaultSearchParams&) const = default;
};
struct CaptureParams {
    TriggerMode mode = TriggerMode::Toggle;
    std::optional<std::string> profile;  // a capture profile's id or name, as sent
    bool operator==(const CaptureParams&) const = default;
};

// One alternative per method name, in dispatch order.
struct Method {
    struct TriggerDictation {
        TriggerParams params;
        bool operator==(const TriggerDictation&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct GetLastTranscript {
        bool operator==(const GetLastTranscript&) const = default;
    };
    struct Listen {
        bool operator==(const Listen&) const = default;
    };
    struct VaultRecent {
        VaultRecentParams params;
        bool operator==(const VaultRecent&) const = default;
    };
    struct VaultSearch {
        VaultSearchParams params;
        bool operator==(const VaultSearch&) const = default;
    };
    struct TriggerCapture {
        CaptureParams params;
        bool operator==(const TriggerCapture&) const = default;
    };
    struct ListProfiles {
        bool operator==(const ListProfiles&) const = default;
    };
    using Kind = std::variant<TriggerDictation, Cancel, Status, GetLastTranscript, Listen, VaultRecent,
                              VaultSearch, TriggerCapture, ListProfiles>;
    Kind kind;
    bool operator==(const Method&) const = default;
};

struct RpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;  // never set by this system
    bool operator==(const RpcError&) const = default;
};

// Exactly one of result and error.
struct RpcResponse {
    std::optional<std::uint64_t> id;  // null where the request's id could not be read
    std::variant<nlohmann::json, RpcError> body;

    static RpcResponse success(std::uint64_t id, nlohmann::json result);
    static RpcResponse error(std::optional<std::uint64_t> id, std::int32_t code, std::string message);

    bool is_error() const { return std::holds_alternative<RpcError>(body); }
    const RpcError* error_body() const { return std::get_if<RpcError>(&body); }
    const nlohmann::json* result() const { return std::get_if<nlohmann::json>(&body); }
};

struct Request {
    std::string jsonrpc;  // any text; not compared with "2.0"
    std::uint64_t id = 0;
    Method method;

    // One request line, without its newline. The first failing check
    // decides: over kMaxLineBytes -32600; not one JSON text (malformed
    // UTF-8 included) -32700; not an object with a string "method" -32600;
    // an unknown method -32601; anything else that does not fit -32602.
    // Errors echo the object's "id" when it is a non-negative integer.
    static Expected<Request, RpcResponse> parse(std::string_view line);
};

// The name of the method, as sent.
std::string_view method_name(const Method& method);

// The response as one line: compact JSON and "\n". Fails with the JSON
// library's text when a string in it is not valid UTF-8.
Result<std::string> serialize(const RpcResponse& response);

// Compact JSON with non-finite numbers as null; the JSON library's text on
// a string that is not valid UTF-8.
Result<std::string> dump_value(const nlohmann::json& value);

}  // namespace kelo::ipc
