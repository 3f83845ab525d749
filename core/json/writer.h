// Writes compact JSON straight into a string, byte for byte what
// dump_compact gives for the same values, without building a value tree
// first. For long replies (the library list holds up to 10,000 items) the
// tree costs more than the query behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::json {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // A member name; the next value written is its value.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const std::optional<std::string>& text);  // null when empty
    void value(std::int64_t number);
    void value(std::uint32_t number) { value(static_cast<std::int64_t>(number)); }
    void value(std::int32_t number) { value(static_cast<std::int64_t>(number)); }
    void value(bool flag);
    void null();

    // A member and its value in one call.
    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

private:
    void separate();
    void string(std::string_view text);

    std::string& out_;
    bool first_ = true;       // nothing written yet in the open container
    bool after_key_ = false;  // the next value belongs to a member name
};

}  // namespace kelo::json
