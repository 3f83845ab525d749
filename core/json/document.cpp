// Turning JSON text (through nlohmann's SAX parser) or a parsed value into the
// event list of a Document, with byte offsets and readable syntax errors.
#include <cmath>
#include <iterator>

#include "core/json/json.h"

namespace kelo::json {
namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the parser knows of where it is, so that a fault can be named.
struct Frame {
    bool object = false;
    // The last thing read directly in this container. It tells `parse_error` whether a key, a
    // colon, a value or a comma was due.
    enum class State { Start, AfterKey, AfterValue } state = State::Start;
};

// An iterator over the text that records how far the parser has pulled and
// whether it asked past the end; the offsets of tokens follow from that.
struct Progress {
    const char* base = nullptr;
    // Bytes taken from `base` so far, including one the parser looked at and put back.
    std::size_t pulled = 0;
    bool at_end = false;
};

// The parser copies its iterators, so the state lives in one shared `Progress` that each copy
// points to. It must outlive them.
struct TrackingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    Progress* progress = nullptr;

    reference operator*() const { return *p; }
    TrackingIter& operator++() {
        ++p;
        progress->pulled = static_cast<std::size_t>(p - progress->base);
        return *this;
    }
    TrackingIter operator++(int) {
        TrackingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIter& o) const {
        bool eq = p == o.p;
        // The comparison has a side effect: being equal to the end iterator means the parser asked
        // for a byte that is not there. `make` relies on this for a number that ends the text.
        if (eq) progress->at_end = true;
        return eq;
    }
};

}  // namespace

// Receives the callbacks of nlohmann's SAX parser and appends an event for each token. A callback
// that returns false stops the parser. `stack_` mirrors the open containers, so that a fault can
// be described by what was expected at that point.
class SaxBuilder {
public:
    using json = nlohmann::json;

    SaxBuilder(Document& doc, Progress& progress, int max_depth)
        : doc_(doc), progress_(progress), max_depth_(max_depth) {}

    std::size_t begin_offset = 0;

    bool null() { return scalar(make(EventKind::Null)); }
    bool boolean(bool v) {
        Event e = make(EventKind::Bool);
        e.b = v;
        return scalar(std::move(e));
    }
    bool number_integer(json::number_integer_t v) {
        Event e = make(EventKind::Signed, true);
        e.i = v;
        return scalar(std::move(e));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Event e = make(EventKind::Unsigned, true);
        e.u = v;
        return scalar(std::move(e));
    }
    bool number_float(json::number_float_t v, const std::string&) {
        Event e = make(EventKind::Float, true);
        e.f = v;
        if (!std::isfinite(v)) {
            // The offset plus 1 is the column of the number's first byte, counted from 1.
            syntax("number out of range", doc_.position_of(e.start + 1));
            return false;
        }
        return scalar(std::move(e));
    }
    bool string(std::string& v) {
        Event e = make(EventKind::String);
        e.s = std::move(v);
        return scalar(std::move(e));
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(EventKind::BeginObject, true); }
    bool start_array(std::size_t) { return open(EventKind::BeginArray, false); }
    bool end_object() { return close(EventKind::EndObject); }
    bool end_array() { return close(EventKind::EndArray); }

    bool key(std::string& v) {
        Event e = make(EventKind::Key);
        e.s = std::move(v);
        last_end_ = e.end;
        doc_.events_.push_back(std::move(e));
        // Bypasses `scalar`, since a key does not complete a value; the frame now waits for a
        // colon.
        stack_.back().state = Frame::State::AfterKey;
        return true;
    }

    // Works out the message anew instead of passing on the library's. From the end of the last
    // good token it steps over white space and the one separator the frame allows, which shows
    // what was expected and which byte stands there instead. The order of the checks below
    // matters, because the first match decides the message.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        const std::string_view text = doc_.text_;
        const std::string what = ex.what();
        std::size_t i = doc_.skip_whitespace(last_end_);
        bool after_comma = false;
        bool expect_value = stack_.empty() && !top_done_;
        bool expect_key = false;
        if (!stack_.empty()) {
            Frame& f = stack_.back();
            if (f.state == Frame::State::AfterValue && i < text.size() && text[i] == ',') {
                i = doc_.skip_whitespace(i + 1);
                after_comma = true;
                (f.object ? expect_key : expect_value) = true;
            } else if (f.state == Frame::State::AfterKey && i < text.size() && text[i] == ':') {
                i = doc_.skip_whitespace(i + 1);
                expect_value = true;
            } else if (f.state == Frame::State::Start) {
                (f.object ? expect_key : expect_value) = true;
            }
        }
        const bool eof = i >= text.size();
        // `i` is an offset and columns count from 1, hence the added 1; at the end of the text it
        // stays at the last byte.
        const Position at_byte = doc_.position_of(std::min(text.size(), i + 1));
        const Position lexer_pos = doc_.position_of(std::min(text.size(), position));
        const Position end = doc_.position_of(text.size());

        // A number with a leading zero ("01") reads to the parser as two numbers.
        if (!doc_.events_.empty()) {
            const Event& last = doc_.events_.back();
            const bool number = last.kind == EventKind::Unsigned || last.kind == EventKind::Signed ||
                                last.kind == EventKind::Float;
            const std::string_view digits = text.substr(last.start, last.end - last.start);
            if (number && (digits == "0" || digits == "-0") && last.end < text.size() &&
                text[last.end] >= '0' && text[last.end] <= '9')
                return syntax("invalid number", doc_.position_of(last.end + 1));
        }
        // Has to come before the checks on tokens: after a complete value, anything that follows
        // is surplus, even a malformed string.
        if (top_done_) return syntax("trailing characters", at_byte);

        // The token's own faults count only where a token of its kind is read:
        // after a value or a key only the structure is wrong.
        const bool reads_token = expect_value || (expect_key && !eof && text[i] == '"');
        if (reads_token) {
            // These checks look for phrases in the library's exception text. Should its wording
            // change, the faults fall through to the general messages further down.
            if (what.find("missing closing quote") != std::string::npos)
                return syntax("EOF while parsing a string", end);
            if (what.find("control character") != std::string::npos)
                return syntax("control character (\\u0000-\\u001F) found while parsing a string", lexer_pos);
            if (what.find("invalid string") != std::string::npos) {
                if (what.find("ill-formed UTF-8") != std::string::npos ||
                    what.find("surrogate") != std::string::npos)
                    return syntax("invalid unicode code point", lexer_pos);
                return syntax("invalid escape", lexer_pos);
            }
            if (what.find("number overflow") != std::string::npos)
                return syntax("number out of range", lexer_pos);
            if (what.find("invalid number") != std::string::npos) {
                // The text ended where a digit had to follow ("-", "1.").
                if (position >= text.size() && (text.back() == '-' || text.back() == '.'))
                    return syntax("EOF while parsing a value", end);
                return syntax("invalid number", lexer_pos);
            }
            if (what.find("invalid literal") != std::string::npos) {
                // Only t, f and n start a word; any other byte (a stray
                // character, a byte-order mark) is no value at all.
                const char c = text[i];
                const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
                if (word.empty()) return syntax("expected value", at_byte);
                // Finds the first byte that departs from the word. For `trux` three bytes match
                // and the error is at column 4, while `tru` runs into the end of the text.
                std::size_t k = 1;
                while (k < word.size() && i + k < text.size() && text[i + k] == word[k]) ++k;
                if (i + k >= text.size()) return syntax("EOF while parsing a value", end);
                return syntax("expected ident", doc_.position_of(i + k + 1));
            }
        }

        if (eof) {
            // A text ending in `[` or `[1` lacks the rest of a list, and one ending in `{` the
            // rest of an object. After a comma, or after the colon in `{"a":`, it is a value that
            // is missing.
            if (stack_.empty() || after_comma || expect_value) {
                if (!stack_.empty() && !stack_.back().object && !after_comma)
                    return syntax("EOF while parsing a list", end);
                return syntax("EOF while parsing a value", end);
            }
            return syntax(stack_.back().object ? "EOF while parsing an object" : "EOF while parsing a list",
                          end);
        }
        const char c = text[i];
        if (expect_value) {
            // `[1,]` is blamed on the bracket, at column 4, and not on the comma.
            if (after_comma && c == ']') return syntax("trailing comma", at_byte);
            return syntax("expected value", at_byte);
        }
        if (expect_key) {
            if (after_comma && c == '}') return syntax("trailing comma", at_byte);
            return syntax("key must be a string", at_byte);
        }
        // `stack_` cannot be empty here: without an open container either a value was expected or
        // the top value was done, and both have returned. What remains is a missing colon or a
        // missing comma.
        const Frame& f = stack_.back();
        if (f.state == Frame::State::AfterKey) return syntax("expected `:`", at_byte);
        return syntax(f.object ? "expected `,` or `}`" : "expected `,` or `]`", at_byte);
    }

    bool syntax(std::string message, Position pos) {
        // Only the first fault is kept, so a document holds at most one syntax error, as its last
        // event. The result is false in both cases, so callbacks can return it directly to stop
        // the parser.
        if (failed_) return false;
        failed_ = true;
        Event e;
        e.kind = EventKind::SyntaxError;
        e.s = std::move(message);
        e.error_position = pos;
        doc_.events_.push_back(std::move(e));
        return false;
    }

    bool failed() const { return failed_; }

private:
    // An event for the token the parser has just read. Numbers are followed
    // by one byte the parser looked at and put back, unless the text ended.
    Event make(EventKind kind, bool number = false) {
        Event e;
        e.kind = kind;
        std::size_t end = progress_.pulled;
        // In `[12,3]` the parser has pulled 4 bytes when it reports 12, the comma among them, so
        // the number ends at 3. Its start is found from the end of the bracket, 1, by skipping
        // white space and separators.
        if (number && !progress_.at_end) --end;
        e.end = end;
        std::size_t start = last_end_;
        const std::string_view text = doc_.text_;
        while (start < end && (is_ws(text[start]) || text[start] == ',' || text[start] == ':')) ++start;
        e.start = start;
        return e;
    }

    bool scalar(Event e) {
        last_end_ = e.end;
        doc_.events_.push_back(std::move(e));
        after_value();
        return true;
    }

    void after_value() {
        // With no container open, the value just finished was the whole document.
        if (stack_.empty())
            top_done_ = true;
        else
            stack_.back().state = Frame::State::AfterValue;
    }

    bool open(EventKind kind, bool object) {
        Event e;
        e.kind = kind;
        // A bracket is the last byte pulled. This also holds right after a number, as the byte put
        // back was already counted.
        e.start = progress_.pulled - 1;
        e.end = progress_.pulled;
        // Checked before anything is recorded, so the container that goes too deep leaves only the
        // syntax error. With a limit of 1, `[]` passes and `[[]]` fails at the second bracket.
        if (static_cast<int>(stack_.size()) + 1 > max_depth_)
            return syntax("recursion limit exceeded", doc_.position_of(e.start + 1));
        last_end_ = e.end;
        doc_.events_.push_back(std::move(e));
        stack_.push_back(Frame{object, Frame::State::Start});
        return true;
    }

    bool close(EventKind kind) {
        Event e;
        e.kind = kind;
        e.start = progress_.pulled - 1;
        e.end = progress_.pulled;
        last_end_ = e.end;
        doc_.events_.push_back(std::move(e));
        // Popped first, so that `after_value` marks the parent, for which the closed container is
        // a finished value.
        stack_.pop_back();
        after_value();
        return true;
    }

    Document& doc_;
    Progress& progress_;
    int max_depth_;
    std::vector<Frame> stack_;
    // End offset of the last token recorded; the search for the next token's start and for the
    // place of a fault begins here.
    std::size_t last_end_ = 0;
    bool top_done_ = false;
    bool failed_ = false;
};

Document Document::parse(std::string_view text, int max_depth) {
    // Parsing does not fail as a call: a fault becomes the last event, and the reader meets it
    // after the values before it. The text is copied into the document, which needs it later to
    // compute positions, so the caller's buffer may go away.
    Document doc;
    doc.mode_ = Mode::Text;
    doc.text_ = std::string(text);
    // Only white space may precede the value. The parser would skip a UTF-8
    // byte-order mark; it is refused like any other stray byte.
    if (doc.text_.starts_with("\xEF\xBB\xBF")) {
        Event e;
        e.kind = EventKind::SyntaxError;
        e.s = "expected value";
        e.error_position = doc.position_of(1);
        doc.events_.push_back(std::move(e));
        return doc;
    }
    Progress progress;
    progress.base = doc.text_.data();
    SaxBuilder sax(doc, progress, max_depth);
    TrackingIter first{doc.text_.data(), &progress};
    TrackingIter last{doc.text_.data() + doc.text_.size(), &progress};
    // The two flags demand that the whole text is consumed and that comments are refused.
    const bool ok =
        nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
    // Makes sure that a failed parse leaves a syntax error, even if no callback recorded one.
    // Without it readers would run past the last event.
    if (!ok && !sax.failed())
        sax.syntax("expected value", doc.position_of(std::min<std::size_t>(1, text.size())));
    return doc;
}

namespace {

// Appends the same sequence of events that parsing the text would give, but without offsets.
// `failed` is shared by the whole recursion: once set, no more events follow, not even the closing
// ones, so the syntax error stays last.
void walk(const nlohmann::json& v, std::vector<Event>& out, int depth, int max_depth, bool& failed) {
    if (failed) return;
    Event e;
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::object:
        case T::array: {
            const bool object = v.type() == T::object;
            // `depth` is the number of containers already open, so the limit means the same as in
            // `SaxBuilder::open`.
            if (depth + 1 > max_depth) {
                e.kind = EventKind::SyntaxError;
                e.s = "recursion limit exceeded";
                out.push_back(std::move(e));
                failed = true;
                return;
            }
            e.kind = object ? EventKind::BeginObject : EventKind::BeginArray;
            out.push_back(e);
            if (object) {
                for (auto it = v.begin(); it != v.end() && !failed; ++it) {
                    Event k;
                    k.kind = EventKind::Key;
                    k.s = it.key();
                    out.push_back(std::move(k));
                    walk(it.value(), out, depth + 1, max_depth, failed);
                }
            } else {
                for (const auto& x : v) walk(x, out, depth + 1, max_depth, failed);
            }
            if (failed) return;
            Event close;
            close.kind = object ? EventKind::EndObject : EventKind::EndArray;
            out.push_back(std::move(close));
            return;
        }
        case T::null:
        case T::discarded:
        case T::binary:
            // Binary and discarded values have no JSON text form and are read as null.
            e.kind = EventKind::Null;
            break;
        case T::boolean:
            e.kind = EventKind::Bool;
            e.b = v.get<bool>();
            break;
        case T::number_unsigned:
            e.kind = EventKind::Unsigned;
            e.u = v.get<std::uint64_t>();
            break;
        case T::number_integer: {
            const auto i = v.get<std::int64_t>();
            // A value built from a plain int is stored as signed even when positive. Turning 5
            // into unsigned gives it the same kind as 5 read from text.
            if (i >= 0) {
                e.kind = EventKind::Unsigned;
                e.u = static_cast<std::uint64_t>(i);
            } else {
                e.kind = EventKind::Signed;
                e.i = i;
            }
            break;
        }
        case T::number_float:
            e.kind = EventKind::Float;
            e.f = v.get<double>();
            break;
        case T::string:
            e.kind = EventKind::String;
            e.s = v.get<std::string>();
            break;
    }
    out.push_back(std::move(e));
}

}  // namespace

Document Document::from_value(const nlohmann::json& value, int max_depth) {
    Document doc;
    doc.mode_ = Mode::Value;
    bool failed = false;
    walk(value, doc.events_, 0, max_depth, failed);
    return doc;
}

Position Document::position_of(std::size_t offset) const {
    // Offsets past the end count as the end, so callers may add 1 without checking.
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Position{line, offset - line_start};
}

std::size_t Document::skip_whitespace(std::size_t offset) const {
    while (offset < text_.size() && is_ws(text_[offset])) ++offset;
    return offset;
}

std::string Error::display() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

}  // namespace kelo::json
