// The direct writer must produce the same bytes as serialising the value tree.
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/writer.h"

namespace kelo::json {
namespace {

// Expected bytes come from dump_compact on the same string, so the test pins agreement between two
// serialisers, not a literal spelling. The cases with broken or cut-off UTF-8 also need both sides
// to return normally, since an exception would fail the test.
TEST(JsonWriter, StringsMatchTheTreeSerializer) {
    // The NUL case passes its length, 9 (5 letters, the NUL, 3 letters), because construction from
    // a bare char pointer would stop at the NUL and leave only "inner".
    const std::string cases[] = {
        "",
        "plain words",
        "quote \" and backslash \\",
        "controls \b\f\n\r\t \x01 \x1f end",
        "delete \x7f stays",
        "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa4",
        "broken \xc3 utf-8 \xff\xfe",
        "truncated at the end \xe2\x80",
        std::string("inner\0nul", 9),
        "</script> and \xe2\x80\xa8",
    };
    for (const std::string& text : cases) {
        std::string out;
        Writer w(out);
        w.value(text);
        EXPECT_EQ(out, dump_compact(nlohmann::ordered_json(text))) << text;
    }
}

TEST(JsonWriter, NestedContainersMatchTheTreeSerializer) {
    std::string out;
    Writer w(out);
    w.begin_array();
    w.begin_object();
    w.member("id", "a");
    // This is -(2^53 + 1), which a double cannot hold, so a writer that went through floating
    // point would print a different last digit.
    w.member("n", std::int64_t{-9'007'199'254'740'993});
    // The largest 32-bit unsigned value would come out as -1 if it were narrowed to a signed
    // 32-bit integer.
    w.member("u", std::uint32_t{4'294'967'295u});
    w.member("flag", false);
    w.member("none", std::optional<std::string>{});
    w.member("some", std::optional<std::string>{"x\ny"});
    w.key("empty_list");
    w.begin_array();
    w.end_array();
    w.key("empty_object");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.value(std::int64_t{1});
    w.null();
    w.value(true);
    w.end_array();
    w.end_object();
    // A second element after a closed object checks that the separator is still right once nested
    // containers have ended.
    w.begin_object();
    w.end_object();
    w.end_array();

    // ordered_json keeps insertion order, so these assignments must follow the order of the writer
    // calls above or the bytes differ.
    nlohmann::ordered_json first;
    first["id"] = "a";
    first["n"] = std::int64_t{-9'007'199'254'740'993};
    first["u"] = std::uint32_t{4'294'967'295u};
    first["flag"] = false;
    first["none"] = nullptr;
    first["some"] = "x\ny";
    first["empty_list"] = nlohmann::ordered_json::array();
    first["empty_object"] = nlohmann::ordered_json::object();
    first["list"] = nlohmann::ordered_json::array({1, nullptr, true});
    const nlohmann::ordered_json tree =
        nlohmann::ordered_json::array({first, nlohmann::ordered_json::object()});
    EXPECT_EQ(out, dump_compact(tree));
}

}  // namespace
}  // namespace kelo::json
