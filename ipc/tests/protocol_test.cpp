// Request lines against the answers the protocol gives them, and the exact
// bytes of response lines.
#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelo::ipc {
namespace {

// The line a refused request is answered with.
std::string refusal(std::string_view line) {
    // Runs the parser and the writer together, so a case covers both the choice of error and its
    // exact bytes.
    auto parsed = Request::parse(line);
    // A line that gets through yields a word that equals no expected answer, so the comparison
    // fails instead of reading an error that is not there.
    if (parsed) return "accepted";
    auto text = serialize(parsed.error());
    return text ? *text : "unserialisable: " + text.error().message();
}

// One row of the refusal table: the request line and the whole answer, closing newline included.
struct Refused {
    std::string line;
    std::string answer;
};

// The rows follow the order of the checks: text that is not JSON, no usable method, an unknown
// method, then everything answered with -32602. Comparing whole lines also pins member order and
// spacing.
TEST(Protocol, RefusedLinesGetTheirExactErrorAnswer) {
    // The newline stands in an ordinary literal, since a raw string would keep the backslash and
    // the n as two characters.
    const std::string parse_error =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid JSON"}})"
        "\n";
    // The id is pasted in as JSON text, so callers pass "4" for a number and "null" where none
    // could be read.
    auto missing = [](std::string id) {
        return R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"error":{"code":-32600,"message":"Invalid request: missing method"}})" + "\n";
    };
    auto invalid = [](std::string id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"Invalid params"}})" +
               "\n";
    };
    // Several rows show which check wins. An id of "4" with a null method gets -32600 and a null
    // id, because the method is judged before the unusable id is refused. 18446744073709551616 is
    // one more than 64 bits hold. A mode of 1.0 is refused although it equals 1, because it is a
    // float. The one-element array for trigger_capture fails although profile is optional, because
    // arrays need a value for each member.
    const Refused cases[] = {
        {"", parse_error},
        {"   \t", parse_error},
        {"\r", parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"status"} {})", parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"status"} x)", parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"status")", parse_error},
        // Bytes that are not UTF-8, inside a string and outside one; an
        // overlong encoding and an unpaired surrogate escape.
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"vault_search\",\"params\":{\"query\":\"\xff\",\"limit\":1}}",
         parse_error},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\xc3", parse_error},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"st\xc0\xafus\"}", parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"vault_search","params":{"query":"\ud800","limit":1}})",
         parse_error},
        {R"([{"jsonrpc":"2.0","id":1,"method":"status"}])", missing("null")},
        {R"("status")", missing("null")},
        {R"({"jsonrpc":"2.0","id":4})", missing("4")},
        {R"({"jsonrpc":"2.0","id":4,"method":7})", missing("4")},
        {R"({"jsonrpc":"2.0","id":"4","method":null})", missing("null")},
        {R"({"jsonrpc":"2.0","id":7,"method":"reboot"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: reboot"}})"
         "\n"},
        {R"({"jsonrpc":"2.0","id":7,"method":"Status"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: Status"}})"
         "\n"},
        {R"({"jsonrpc":"2.0","method":"status"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":"1","method":"status"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":-1,"method":"status"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"status"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":null,"method":"status"})", invalid("null")},
        {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"status"})", invalid("null")},
        {R"({"id":3,"method":"status"})", invalid("3")},
        {R"({"jsonrpc":2,"id":3,"method":"status"})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"status","params":{}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"listen","params":[]})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"cancel","params":false})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation"})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":null})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":{}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":{"mode":"Toggle"}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":{"mode":3}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":{"mode":1.0}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":{"mode":-1}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_dictation","params":["start","extra"]})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_recent","params":{}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_recent","params":{"limit":-1}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_recent","params":{"limit":"5"}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_search","params":{"query":"a"}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_search","params":{"query":1,"limit":1}})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"vault_search","params":["a"]})", invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_capture","params":{"mode":"start","profile":5}})",
         invalid("3")},
        {R"({"jsonrpc":"2.0","id":3,"method":"trigger_capture","params":["start"]})", invalid("3")},
    };
    // The line is printed on failure, as the rows have no names; the loop goes on to the remaining
    // rows.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.answer) << c.line;
}

TEST(Protocol, LinesOverOneMebibyteAreRefusedBeforeParsing) {
    // The longest accepted line is a valid request padded with white space.
    std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})";
    // The request is 42 bytes, so 1048534 spaces bring the line to exactly 1048576. The padding
    // goes in front, where JSON allows white space.
    std::string longest = std::string(kMaxLineBytes - request.size(), ' ') + request;
    ASSERT_TRUE(Request::parse(longest).has_value());
    // One more space tips it over. The id is null although the line contains 1, because the length
    // is checked before anything is read.
    EXPECT_EQ(
        refusal(" " + longest),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: the request line is longer than 1 MiB"}})"
        "\n");
}

TEST(Protocol, DeeplyNestedInputIsAnErrorNotACrash) {
    // 200000 brackets are well under the length limit, so the parser really sees them. Left
    // unclosed they are not valid JSON, hence -32700.
    std::string nested(200000, '[');
    EXPECT_NE(refusal(nested).find("-32700"), std::string::npos);
    // Closed, the text is valid JSON but an array, so it is refused for having no method. At
    // 400000 bytes it is still below the limit, which matters because an overlong line gets -32600
    // too.
    nested += std::string(200000, ']');
    EXPECT_NE(refusal(nested).find("-32600"), std::string::npos);
}

// One row of the acceptance table: the line with the method and id it must parse to.
struct Accepted {
    std::string line;
    Method method;
    std::uint64_t id;
};

// Method's equality compares the variant alternative and its parameters, so a row fails on the
// wrong method as well as on a wrong value.
TEST(Protocol, AcceptedRequestsCarryTheirMethodParamsAndId) {
    // The largest id and limit a request can carry; a detour through a floating-point number would
    // not keep it exact.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The rows cover the tolerated variations: a "jsonrpc" other than "2.0", null params where
    // none are wanted, unknown members, and modes given as word, number or array element. Object
    // members may come in any order, as with limit before query. The profile " Meeting " keeps its
    // spaces, so nothing is trimmed.
    const Accepted cases[] = {
        {R"({"jsonrpc":"2.0","id":0,"method":"status"})", {Method::Status{}}, 0},
        {R"({"jsonrpc":"1.0","id":18446744073709551615,"method":"status","params":null})",
         {Method::Status{}},
         kMax},
        {R"(  {"jsonrpc":"2.0","id":1,"method":"cancel","extra":[1,2]})", {Method::Cancel{}}, 1},
        {R"({"jsonrpc":"2.0","id":2,"method":"get_last_transcript"})", {Method::GetLastTranscript{}}, 2},
        {R"({"jsonrpc":"2.0","id":2,"method":"listen"})", {Method::Listen{}}, 2},
        {R"({"jsonrpc":"2.0","id":2,"method":"list_profiles","params":null})", {Method::ListProfiles{}}, 2},
        {R"({"jsonrpc":"2.0","id":5,"method":"trigger_dictation","params":{"mode":"toggle","x":1}})",
         {Method::TriggerDictation{{TriggerMode::Toggle}}},
         5},
        {R"({"jsonrpc":"2.0","id":5,"method":"trigger_dictation","params":{"mode":1}})",
         {Method::TriggerDictation{{TriggerMode::Start}}},
         5},
        {R"({"jsonrpc":"2.0","id":5,"method":"trigger_dictation","params":["stop"]})",
         {Method::TriggerDictation{{TriggerMode::Stop}}},
         5},
        // A repeated member takes its last value, the id included.
        {R"({"jsonrpc":"2.0","id":5,"id":6,"method":"trigger_dictation","params":{"mode":"start","mode":2}})",
         {Method::TriggerDictation{{TriggerMode::Stop}}},
         6},
        {R"({"jsonrpc":"2.0","id":8,"method":"vault_recent","params":{"limit":18446744073709551615}})",
         {Method::VaultRecent{{kMax}}},
         8},
        {R"({"jsonrpc":"2.0","id":8,"method":"vault_recent","params":[0]})", {Method::VaultRecent{{0}}}, 8},
        {R"({"jsonrpc":"2.0","id":8,"method":"vault_search","params":{"limit":3,"query":"grüße"}})",
         {Method::VaultSearch{{"grüße", 3}}},
         8},
        {R"({"jsonrpc":"2.0","id":8,"method":"vault_search","params":["a b",2]})",
         {Method::VaultSearch{{"a b", 2}}},
         8},
        {R"({"jsonrpc":"2.0","id":9,"method":"trigger_capture","params":{"mode":"start"}})",
         {Method::TriggerCapture{{TriggerMode::Start, std::nullopt}}},
         9},
        {R"({"jsonrpc":"2.0","id":9,"method":"trigger_capture","params":{"mode":0,"profile":null}})",
         {Method::TriggerCapture{{TriggerMode::Toggle, std::nullopt}}},
         9},
        {R"({"jsonrpc":"2.0","id":9,"method":"trigger_capture","params":["stop"," Meeting "]})",
         {Method::TriggerCapture{{TriggerMode::Stop, " Meeting "}}},
         9},
    };
    for (const auto& c : cases) {
        auto parsed = Request::parse(c.line);
        // Stops the test before parsed is dereferenced below. The message is evaluated only on
        // failure, which is when parsed holds an error to serialise.
        ASSERT_TRUE(parsed.has_value()) << c.line << " -> " << *serialize(parsed.error());
        EXPECT_EQ(parsed->method, c.method) << c.line;
        EXPECT_EQ(parsed->id, c.id) << c.line;
    }
    // The version text is kept as sent, not checked or replaced.
    EXPECT_EQ(Request::parse(R"({"jsonrpc":"x","id":1,"method":"status"})")->jsonrpc, "x");
}

TEST(Protocol, ResponsesAreWrittenInTheirFixedOrderWithSortedResultKeys) {
    // The keys are set out of alphabetical order, and so are those of the nested capture object,
    // so the expected text shows that sorting applies at both levels.
    nlohmann::json status;
    status["state"] = "idle";
    status["protocol_version"] = kProtocolVersion;
    status["model"] = "tiny";
    status["capture"] = {{"id", "c1"}, {"elapsed_ms", 12}};
    EXPECT_EQ(
        *serialize(RpcResponse::success(4, status)),
        R"({"jsonrpc":"2.0","id":4,"result":{"capture":{"elapsed_ms":12,"id":"c1"},"model":"tiny","protocol_version":3,"state":"idle"}})"
        "\n");
    // NaN has no JSON form and comes out as null. The accented letter is written as plain UTF-8,
    // while the newline and the quote are escaped, which keeps the response on one line.
    EXPECT_EQ(*serialize(RpcResponse::success(1, {{"b", std::nan("")}, {"a", "é\n\""}})),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":\"é\\n\\\"\",\"b\":null}}\n");
    // A missing id is written as null, not left out, whereas unset error data gives no member at
    // all.
    EXPECT_EQ(*serialize(RpcResponse::error(std::nullopt, kDictationCancelled, "dictation cancelled")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"dictation cancelled"}})"
              "\n");
    auto with_data = RpcResponse::error(2, kInternalError, "x");
    // RpcResponse::error leaves data unset, so the test reaches into the body to fill it; the
    // member must follow message.
    std::get<RpcError>(with_data.body).data = nlohmann::json::array({1});
    EXPECT_EQ(*serialize(with_data),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"x","data":[1]}})"
              "\n");
    // A text that is not UTF-8 cannot be written.
    for (const RpcResponse& r : {RpcResponse::success(1, {{"transcript", "\xff"}}),
                                 RpcResponse::error(1, kDictationFailed, "\xc3")}) {
        // The first response carries the bad byte in its result, the second in its error message,
        // so both branches of serialize are made to fail.
        const auto text = serialize(r);
        // Has to stop the test here, because the next line reads the error, which exists only if
        // serialising failed.
        ASSERT_FALSE(text.has_value());
        // This is the kind dump_value gives when it catches the library's exception, passed on by
        // serialize.
        EXPECT_EQ(text.error().kind(), ErrorKind::invalid_argument);
    }
}

// Samples positions 0, 6 and 8 of the name table. A name inserted or removed on one side only
// would shift the later ones, and the last position shows it. The parameters keep their defaults,
// since only the variant's index matters.
TEST(Protocol, MethodNamesFollowTheVariantOrder) {
    EXPECT_EQ(method_name(Method{Method::TriggerDictation{}}), "trigger_dictation");
    EXPECT_EQ(method_name(Method{Method::VaultSearch{}}), "vault_search");
    EXPECT_EQ(method_name(Method{Method::ListProfiles{}}), "list_profiles");
}

}  // namespace
}  // namespace kelo::ipc
