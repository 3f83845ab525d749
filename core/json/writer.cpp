#include "core/json/writer.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace kelo::json {
namespace {

// Bytes a JSON string can carry as they are: printable ASCII other than the
// quote and the backslash. Anything else goes through nlohmann's serializer,
// which escapes control characters and replaces invalid UTF-8.
bool plain(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_) out_ += ',';
    first_ = false;
}

void Writer::begin_object() {
    separate();
    out_ += '{';
    first_ = true;
}

void Writer::end_object() {
    out_ += '}';
    first_ = false;
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    first_ = true;
}

void Writer::end_array() {
    out_ += ']';
    first_ = false;
}

void Writer::key(std::string_view name) {
    separate();
    string(name);
    out_ += ':';
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    if (plain(text)) {
        out_ += '"';
        out_ += text;
        out_ += '"';
        return;
    }
    out_ += nlohmann::ordered_json(std::string(text))
                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Writer::value(std::string_view text) {
    separate();
    string(text);
}

void Writer::value(const std::optional<std::string>& text) {
    if (text)
        value(std::string_view(*text));
    else
        null();
}

void Writer::value(std::int64_t number) {
    separate();
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
    out_.append(buf, end);
}

void Writer::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
}

void Writer::null() {
    separate();
    out_ += "null";
}

}  // namespace kelo::json
