// Our thin layer over nlohmann-json for reading documents whose errors must
// name the offending member and, for text, where the reader stopped.
//
// A Document is the flat list of events of one JSON value: nlohmann's SAX
// parser produces them from text (with byte offsets, and a final SyntaxError
// event when the text is broken), or they are walked out of an already parsed
// nlohmann::json value. A Cursor reads a Document in order the way a
// streaming deserializer would, so the first problem met in document order,
// whether a type error or a syntax error further on, is the one reported.
//
// Two modes: Text (settings.json) sees repeated members and array forms of
// structs and puts " at line L column C" on messages; Value (a parsed JSON
// value from the interface) holds each member once, visits members in
// ascending key order and carries no positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "core/util/try.h"

namespace kelo::json {

enum class Mode { Text, Value };

struct Position {
    std::size_t line = 0;    // counted from 1
    std::size_t column = 0;  // bytes within the line
    bool operator==(const Position&) const = default;
};

// A reader error: its message, and in text mode the position where the
// reader stopped. Errors raised by a type's own rules start without a
// position; the enclosing struct or list gives them one, as it ends.
struct Error {
    std::string message;
    std::optional<Position> position;

    // "<message>" or "<message> at line <L> column <C>".
    std::string display() const;
};

template <class T>
using Read = kelo::Expected<T, Error>;
using Status = kelo::Expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message), {}});
}

enum class EventKind : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    String,
    SyntaxError,
};

struct Event {
    EventKind kind = EventKind::Null;
    std::size_t start = 0;  // text mode: offset of the first byte
    std::size_t end = 0;    // text mode: offset just past the last byte
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;  // String, Key; SyntaxError: the message
    Position error_position;
};

// Objects and arrays may nest this deep, the top-level value counting as the
// first level; one more is refused with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

class Document {
public:
    // Parses text into events. A broken text ends in a SyntaxError event
    // after the events of everything read before the fault.
    static Document parse(std::string_view text, int max_depth = kMaxDepth);
    // Walks a parsed value into events (members in the value's key order).
    static Document from_value(const nlohmann::json& value, int max_depth = kMaxDepth);

    Mode mode() const { return mode_; }
    std::string_view text() const { return text_; }
    const std::vector<Event>& events() const { return events_; }

    // Line and column of a byte offset: the column counts the bytes before
    // the offset on its line.
    Position position_of(std::size_t offset) const;
    std::size_t skip_whitespace(std::size_t offset) const;

private:
    friend class SaxBuilder;
    Mode mode_ = Mode::Text;
    std::string text_;
    std::vector<Event> events_;
};

// The events of one value within a Document, [first, last).
struct Range {
    std::size_t first = 0;
    std::size_t last = 0;
};

// Reads a Document front to back. Operations follow the steps of a streaming
// deserializer: peek a value, consume it, walk into objects and arrays.
class Cursor {
public:
    explicit Cursor(const Document& doc) : doc_(&doc) {}

    Mode mode() const { return doc_->mode(); }
    const Document& document() const { return *doc_; }

    // The next value's first event; a syntax error there is returned.
    Read<const Event*> peek_value();
    // Consumes a scalar event returned by peek_value.
    void consume_scalar();
    // Walks into the object or array returned by peek_value.
    void begin_container();

    // Object members: the next key, or nullopt when the object ends (the
    // closing brace is left for end_container).
    Read<std::optional<std::string>> next_key();
    // Array elements: whether another element follows.
    Read<bool> has_next_element();
    void end_container();

    // Skips one whole value, failing with the first syntax error inside.
    Status skip_value();
    // Skips one value and gives the range of its events.
    Read<Range> capture_value();
    // Number of members of the object, or elements of the array, whose
    // first event is next.
    std::size_t count_children() const;

    // Errors, positioned the way the deserializer stops: at_index where it
    // stands, at_peek on the next byte.
    Error error_here(std::string message) const;
    Error error_at_peek(std::string message) const;
    Error error_after_whitespace(std::string message) const;
    Error syntax_error(const Event& e) const;
    EventKind next_kind() const;
    // Gives a position to an error that has none yet (text mode only).
    Error fix(Error e) const;
    // What an object or list does on the way out when a member failed: it
    // looks for its closing bracket (and past a comma, in a list).
    void unwind_object();
    void unwind_array();

    // "invalid type: <found>, expected <expectation>" for the value at the
    // cursor, consuming it when it is a scalar.
    Error invalid_type(const Event& found, std::string_view expectation);

private:
    const Document* doc_;
    std::size_t ev_ = 0;
    std::size_t index_ = 0;
};

// ----- building blocks over a Cursor -----

// How the value found is named in messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Event& e);
// Shortest round-trip text of a double, laid out as the message texts show
// floats: 80.0, 1.5, 1e39, 0.001.
std::string format_float(double v);
// A text as the messages quote it: in double quotes, with escapes.
std::string quote_debug(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Read<std::string> read_string(Cursor& c);
Read<bool> read_bool(Cursor& c);
Read<std::uint32_t> read_u32(Cursor& c);
Read<double> read_f64(Cursor& c);
// A float parameter: any finite number that fits a 32-bit float.
Read<float> read_f32(Cursor& c);
Read<std::optional<std::string>> read_optional_string(Cursor& c);
// A list: each element read by `element`, expectation "a sequence".
Status read_seq(Cursor& c, const std::function<Status(Cursor&)>& element);
Read<std::vector<std::string>> read_string_list(Cursor& c);

// One member of a struct: its name, whether it must be present, and the
// reader that stores its value into the target.
struct Field {
    std::string_view name;
    bool required = false;
    std::function<Status(Cursor&)> read;
};

// Fields that store a member's value into `out`.
Field bool_field(std::string_view name, bool required, bool& out);
Field string_field(std::string_view name, bool required, std::string& out);
// A string or null (absent).
Field optional_string_field(std::string_view name, std::optional<std::string>& out);
// An unsigned 32-bit integer or null (absent).
Field optional_u32_field(std::string_view name, std::optional<std::uint32_t>& out);
// Consumes a null at the cursor and answers true, or leaves any other value.
Read<bool> take_null(Cursor& c);

// An optional text as written: the string, or null.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s);

struct StructLayout {
    std::string_view expecting = {};      // "struct Profile"
    std::string_view seq_expecting = {};  // "struct Profile with 7 elements"
    // Value mode takes arrays unless this is false (struct variants).
    bool array_in_value_mode = true;
    // Expectation for a value of the wrong type in value mode; defaults to
    // `expecting`.
    std::string_view value_expecting = {};
};

// An object with the members in any order (unknown members skipped, repeats
// refused in text mode, missing required members refused in field order) or
// an array of the members in field order. Absent optional members keep the
// value the target already holds.
Status read_struct(Cursor& c, const StructLayout& layout, std::span<const Field> fields);

enum class VariantKind { Unit, Newtype, Struct };
struct Variant {
    std::string_view name;
    VariantKind kind = VariantKind::Unit;
};

// An enumeration: a string naming a unit variant, or a one-member object
// {"<name>": payload}. Gives the variant's index; `payload` reads the value
// of a newtype or struct variant.
Read<std::size_t> read_enum(Cursor& c, std::span<const Variant> variants,
                            const std::function<Status(Cursor&, std::size_t)>& payload = {});

// A captured value as a JSON value; a repeated member keeps its last value.
nlohmann::json to_value(const Document& doc, Range r);

// A JSON value whose members keep their order and repeats, for readers that
// try several forms against one value.
struct Content {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Seq, Map } kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;
    std::vector<Content> seq;
    std::vector<std::pair<std::string, Content>> map;
};
Content to_content(const Document& doc, Range r);

// Parses a document's text and checks that nothing but white space follows
// the value: read(cursor) reads the value.
template <class T>
Read<T> read_text(std::string_view text, const std::function<Read<T>(Cursor&)>& read);

// The double nearest to the shortest decimal of a float, so that the JSON
// writer prints the float's own shortest form (80.0, 0.1, -20.0).
double float_for_writing(float f);

// Pretty (two-space indent) and compact dumps that never throw.
std::string dump_pretty(const nlohmann::ordered_json& v);
std::string dump_compact(const nlohmann::ordered_json& v);

// Ends a text read: only white space may follow the value.
Status expect_end(Cursor& c);

template <class T>
Read<T> read_text(std::string_view text, const std::function<Read<T>(Cursor&)>& read) {
    Document doc = Document::parse(text);
    Cursor c(doc);
    KELO_TRY_ASSIGN(auto r, read(c));
    KELO_TRY(expect_end(c));
    return r;
}

}  // namespace kelo::json
