// Reading a Document in order, and the readers of the common value shapes
// (strings, numbers, lists, structs, enumerations) with their message texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/json/json.h"
#include "core/util/try.h"

namespace kelo::json {

// ----- Cursor -----

// A fault the parser met; only text has positions.
Error Cursor::syntax_error(const Event& e) const {
    Error err{e.s, {}};
    if (mode() == Mode::Text) err.position = e.error_position;
    return err;
}

// Does not advance, so peeking twice is harmless, but it moves `index_` to the start of the token,
// which is where a following `error_here` then reports. The pointer leads into the document's
// event list, so callers may go on reading the event after consuming it. A stored syntax error
// comes back as the error of this call, with the position the parser gave it.
Read<const Event*> Cursor::peek_value() {
    const Event& e = doc_->events()[ev_];
    if (e.kind == EventKind::SyntaxError) return std::unexpected(syntax_error(e));
    index_ = e.start;
    return &e;
}

// `index_` has to be taken from the event before `ev_` moves on. It ends up just past the value,
// so an error raised after consuming points at the value's last byte.
void Cursor::consume_scalar() {
    index_ = doc_->events()[ev_].end;
    ++ev_;
}

void Cursor::begin_container() {
    index_ = doc_->events()[ev_].start + 1;
    ++ev_;
}

// An empty optional means the closing brace was reached. That event is left in place, so the
// caller still has to call `end_container`, and calling `next_key` again gives the same answer.
Read<std::optional<std::string>> Cursor::next_key() {
    const Event& e = doc_->events()[ev_];
    if (e.kind == EventKind::SyntaxError) return std::unexpected(syntax_error(e));
    if (e.kind == EventKind::EndObject) {
        index_ = e.start;
        return std::optional<std::string>();
    }
    index_ = e.end;
    ++ev_;
    return std::optional<std::string>(e.s);
}

// Consumes nothing: on true the cursor stands on the element, on false it stands on the closing
// bracket, which `end_container` must step over.
Read<bool> Cursor::has_next_element() {
    const Event& e = doc_->events()[ev_];
    if (e.kind == EventKind::SyntaxError) return std::unexpected(syntax_error(e));
    if (e.kind == EventKind::EndArray) {
        index_ = e.start;
        return false;
    }
    return true;
}

// Expects the cursor on the closing event where `next_key` or `has_next_element` left it; it does
// not check the kind.
void Cursor::end_container() {
    index_ = doc_->events()[ev_].start + 1;
    ++ev_;
}

// Steps over one whole value by tracking nesting. A scalar leaves the depth at 0 and ends the loop
// after one event; `[1,[2]]` takes it through 1, 2, 1 and 0. Keys do not change the depth. A
// syntax error is the last event of a document, so the loop stops there at the latest.
Status Cursor::skip_value() {
    int depth = 0;
    do {
        const Event& e = doc_->events()[ev_];
        switch (e.kind) {
            case EventKind::SyntaxError:
                return std::unexpected(syntax_error(e));
            case EventKind::BeginObject:
            case EventKind::BeginArray:
                ++depth;
                break;
            case EventKind::EndObject:
            case EventKind::EndArray:
                --depth;
                break;
            default:
                break;
        }
        index_ = e.end;
        ++ev_;
    } while (depth > 0);
    return {};
}

// The range is half open, from the value's first event up to the one after its last, as `to_value`
// and `to_content` expect it. A scalar gives a range of one event.
Read<Range> Cursor::capture_value() {
    Range r;
    r.first = ev_;
    KELO_TRY(skip_value());
    r.last = ev_;
    return r;
}

// Must be called while the cursor is still on the opening event, and does not move it. Each value
// is counted where it starts at depth 1, before its own bracket raises the depth, so
// `{"a":1,"b":[2,3]}` gives 2: the number and the inner array, but not the array's elements. A
// syntax error ends the count early.
std::size_t Cursor::count_children() const {
    const auto& events = doc_->events();
    std::size_t n = 0;
    int depth = 0;
    for (std::size_t i = ev_; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.kind == EventKind::SyntaxError) break;
        if (depth == 1 && e.kind != EventKind::Key && e.kind != EventKind::EndObject &&
            e.kind != EventKind::EndArray)
            ++n;
        if (e.kind == EventKind::BeginObject || e.kind == EventKind::BeginArray) ++depth;
        if (e.kind == EventKind::EndObject || e.kind == EventKind::EndArray) {
            if (--depth == 0) break;
        }
    }
    return n;
}

// Columns count from 1 while `index_` is an offset, so passing it unchanged names the last byte
// already read. With `index_` at 2 on the first line this reports column 2, and `error_at_peek`
// reports column 3, the byte still to come.
Error Cursor::error_here(std::string message) const {
    Error e{std::move(message), {}};
    if (mode() == Mode::Text) e.position = doc_->position_of(index_);
    return e;
}

Error Cursor::error_at_peek(std::string message) const {
    Error e{std::move(message), {}};
    if (mode() == Mode::Text) e.position = doc_->position_of(index_ + 1);
    return e;
}

// Reports the offset of the next byte that is not white space without adding 1, so the column is
// that of the byte before it.
Error Cursor::error_after_whitespace(std::string message) const {
    Error e{std::move(message), {}};
    if (mode() == Mode::Text) e.position = doc_->position_of(doc_->skip_whitespace(index_));
    return e;
}

EventKind Cursor::next_kind() const {
    return doc_->events()[ev_].kind;
}

// A position that is already set is kept. As an error passes outwards through nested readers, the
// innermost one that knows the place therefore decides it. In value mode errors stay without a
// position.
Error Cursor::fix(Error e) const {
    if (!e.position && mode() == Mode::Text) e.position = doc_->position_of(index_);
    return e;
}

// Prepares `index_` for `fix` after a failed object; `ev_` is not moved, so the cursor cannot
// simply read on. For `{"a":1}` with a required field missing, `next_key` leaves `index_` at 6,
// the brace moves it to 7, and the error says column 7.
void Cursor::unwind_object() {
    if (mode() != Mode::Text) return;
    const std::string_view text = doc_->text();
    index_ = doc_->skip_whitespace(index_);
    if (index_ < text.size() && text[index_] == '}') ++index_;
}

// Like `unwind_object`, but a failed element may have others behind it, so a comma and the white
// space after it are stepped over too.
void Cursor::unwind_array() {
    if (mode() != Mode::Text) return;
    const std::string_view text = doc_->text();
    index_ = doc_->skip_whitespace(index_);
    if (index_ < text.size() && text[index_] == ']')
        ++index_;
    else if (index_ < text.size() && text[index_] == ',')
        index_ = doc_->skip_whitespace(index_ + 1);
}

// `found` must be the event the cursor stands on. A scalar is consumed first, which puts the error
// at its end; an object or array is not entered, so the error stays at its start.
Error Cursor::invalid_type(const Event& found, std::string_view expectation) {
    std::string message = "invalid type: " + describe(found) + ", expected " + std::string(expectation);
    if (found.kind != EventKind::BeginObject && found.kind != EventKind::BeginArray) consume_scalar();
    return error_here(std::move(message));
}

Status expect_end(Cursor& c) {
    // Any event left after the value can only be the syntax error that the
    // parser met in what follows it.
    const auto& events = c.document().events();
    // The scan covers the whole list rather than starting at the cursor. At most one syntax error
    // is ever stored, so the first one found is the only one.
    for (const Event& e : events)
        if (e.kind == EventKind::SyntaxError) return std::unexpected(c.syntax_error(e));
    return {};
}

// ----- texts -----

std::string format_float(double v) {
    // These values have no digits and exponent to take apart below. Both zeros compare equal to
    // 0.0, so only the sign bit tells them apart.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision `to_chars` writes the shortest digits that read back as the same double.
    // The scientific form makes the digits and the exponent easy to separate.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp10 = std::stoi(sci.substr(epos + 1));
    const int n = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // digits before the decimal point
    // Zeros to append after the digits; negative when some digits belong behind the point. 1500 is
    // 1.5e+03, so the digits are "15", `kk` is 4 and `k` is 2, giving "1500.0". For 1234.5 `kk` is
    // 4 and `k` is -1, and the next branch puts the point after four digits.
    const int k = kk - n;
    std::string out;
    if (k >= 0 && kk <= 16) {
        out = digits + std::string(k, '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out = digits.substr(0, kk) + "." + digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        // `-kk` zeros stand between the point and the first digit: 0.00012 has `kk` = -3 and
        // digits "12". The plain form reaches down to 0.000012; 0.0000012 has `kk` = -5 and
        // becomes "1.2e-6".
        out = "0." + std::string(-kk, '0') + digits;
    } else if (n == 1) {
        // A single digit gets no point: 1e16 has `kk` = 17, too long for the plain form, and is
        // written "1e16".
        out = digits + "e" + std::to_string(kk - 1);
    } else {
        out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return sign + out;
}

std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of multi-byte UTF-8 characters are above 0x7f instead of
    // negative and pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string describe(const Event& e) {
    switch (e.kind) {
        case EventKind::Null:
            return "null";
        case EventKind::Bool:
            return e.b ? "boolean `true`" : "boolean `false`";
        case EventKind::Unsigned:
            return "integer `" + std::to_string(e.u) + "`";
        case EventKind::Signed:
            return "integer `" + std::to_string(e.i) + "`";
        case EventKind::Float:
            // `format_float` keeps a point or an exponent in finite numbers, so 1.0 is not
            // mistaken for an integer in the message.
            return "floating point `" + format_float(e.f) + "`";
        case EventKind::String:
            return "string " + quote_debug(e.s);
        case EventKind::BeginArray:
            return "sequence";
        case EventKind::BeginObject:
            return "map";
        default:
            return "value";
    }
}

// One name stands alone, two are joined by "or", and three give "one of `a`, `b`, `c`". An empty
// list leaves just "one of ".
std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
    return out;
}

// ----- scalars -----

Read<std::string> read_string(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    if (e.kind != EventKind::String) return std::unexpected(c.invalid_type(e, "a string"));
    // Copied, not moved, because the document is read-only and the same events may be read again.
    std::string s = e.s;
    c.consume_scalar();
    return s;
}

Read<bool> read_bool(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    if (e.kind != EventKind::Bool) return std::unexpected(c.invalid_type(e, "a boolean"));
    const bool b = e.b;
    c.consume_scalar();
    return b;
}

Read<std::uint32_t> read_u32(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (e.kind == EventKind::Unsigned) {
        const auto u = e.u;
        // Consumed before the range check, so a number that is too large is reported at its end,
        // as a wrong type is.
        c.consume_scalar();
        if (u > max)
            return std::unexpected(
                c.error_here("invalid value: integer `" + std::to_string(u) + "`, expected u32"));
        return static_cast<std::uint32_t>(u);
    }
    // The text parser delivers numbers with a minus sign as signed, so `-0` arrives here and is
    // accepted as 0. A float such as 3.0 is refused as a wrong type, even though its value is
    // whole.
    if (e.kind == EventKind::Signed) {
        const auto i = e.i;
        c.consume_scalar();
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return std::unexpected(
                c.error_here("invalid value: integer `" + std::to_string(i) + "`, expected u32"));
        return static_cast<std::uint32_t>(i);
    }
    return std::unexpected(c.invalid_type(e, "u32"));
}

namespace {

// Integers are accepted wherever a floating point number is wanted. Those beyond 2^53 may be
// rounded by the conversion.
std::optional<double> number_of(const Event& e) {
    switch (e.kind) {
        case EventKind::Unsigned:
            return static_cast<double>(e.u);
        case EventKind::Signed:
            return static_cast<double>(e.i);
        case EventKind::Float:
            return e.f;
        default:
            return std::nullopt;
    }
}

}  // namespace

Read<double> read_f64(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    auto v = number_of(e);
    if (!v) return std::unexpected(c.invalid_type(e, "f64"));
    c.consume_scalar();
    // The parser already refuses infinite numbers in text; a document made from a value can still
    // carry an infinity or NaN.
    if (!std::isfinite(*v)) return std::unexpected(c.error_here("number out of range"));
    return *v;
}

Read<float> read_f32(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    auto v = number_of(e);
    if (!v) return std::unexpected(c.invalid_type(e, "f32"));
    c.consume_scalar();
    // 1e39 is finite as a double but becomes infinity here, so the check has to look at the
    // narrowed value.
    const float f = static_cast<float>(*v);
    // A number beyond the float range would be held as infinity and saved as
    // null, after which the file no longer loads: refuse it here instead.
    if (!std::isfinite(f)) return std::unexpected(c.error_here("number out of range"));
    return f;
}

Read<std::optional<std::string>> read_optional_string(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    if (p->kind == EventKind::Null) {
        c.consume_scalar();
        return std::optional<std::string>();
    }
    // Reads from the same event again, since the peek above did not advance. A value of another
    // type is therefore reported as "expected a string", with no mention of null.
    KELO_TRY_ASSIGN(auto s, read_string(c));
    return std::optional<std::string>(std::move(s));
}

// `element` must consume exactly one value on success, because the loop decides from the next
// event whether the list goes on.
Status read_seq(Cursor& c, const std::function<Status(Cursor&)>& element) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    if (e.kind != EventKind::BeginArray) return std::unexpected(c.invalid_type(e, "a sequence"));
    c.begin_container();
    while (true) {
        KELO_TRY_ASSIGN(auto more, c.has_next_element());
        if (!more) break;
        if (auto s = element(c); !s) {
            // Unwinding comes before `fix`, which takes its position from the `index_` set here.
            // An error that already has a position is not affected.
            c.unwind_array();
            return std::unexpected(c.fix(s.error()));
        }
    }
    c.end_container();
    return {};
}

Read<std::vector<std::string>> read_string_list(Cursor& c) {
    std::vector<std::string> out;
    // Strings read before a failure are dropped with `out`; the caller gets the whole list or an
    // error.
    auto s = read_seq(c, [&](Cursor& c) -> Status {
        KELO_TRY_ASSIGN(auto v, read_string(c));
        out.push_back(std::move(v));
        return {};
    });
    KELO_TRY(s);
    return out;
}

// ----- structs -----

Field bool_field(std::string_view name, bool required, bool& out) {
    // The reader holds a reference, so `out` must outlive the field. It is assigned only after a
    // successful read: a field that is absent or fails to read keeps the value `out` had, which
    // serves as its default.
    return {name, required, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, read_bool(c));
                out = v;
                return {};
            }};
}

Field string_field(std::string_view name, bool required, std::string& out) {
    return {name, required, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, read_string(c));
                out = std::move(v);
                return {};
            }};
}

Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
    // Null clears `out`, while an absent field leaves it as it was.
    return {name, false, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, read_optional_string(c));
                out = std::move(v);
                return {};
            }};
}

// Advances only when it finds null. On false the value is still there for the caller to read.
Read<bool> take_null(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    if (p->kind != EventKind::Null) return false;
    c.consume_scalar();
    return true;
}

Field optional_u32_field(std::string_view name, std::optional<std::uint32_t>& out) {
    return {name, false, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto null, take_null(c));
                if (null) {
                    out.reset();
                    return {};
                }
                KELO_TRY_ASSIGN(auto v, read_u32(c));
                out = v;
                return {};
            }};
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

namespace {

// The cursor must already be inside the object. On success it is left on the closing brace for
// `read_struct` to step over.
Status visit_map(Cursor& c, std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    while (true) {
        KELO_TRY_ASSIGN(auto key, c.next_key());
        if (!key) break;
        const std::string& name = *key;
        auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
        if (it == fields.end()) {
            // Unknown keys are ignored together with their whole value, however deeply nested.
            // They are not tracked, so an unknown key may also repeat.
            KELO_TRY(c.skip_value());
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(it - fields.begin());
        // Checked before reading, so the second value never overwrites the first.
        if (seen[i]) return fail("duplicate field `" + name + "`");
        seen[i] = true;
        KELO_TRY(it->read(c));
    }
    // Goes through the fields in their declared order, so with several missing the first declared
    // one is named, whatever order the text used.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return fail("missing field `" + std::string(fields[i].name) + "`");
    return {};
}

// The array form of a struct: element `i` fills field `i`, so the order of `fields` is part of the
// format.
Status visit_seq(Cursor& c, const StructLayout& layout, std::span<const Field> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        KELO_TRY_ASSIGN(auto more, c.has_next_element());
        if (!more) {
            if (fields[i].required)
                return fail("invalid length " + std::to_string(i) + ", expected " +
                            std::string(layout.seq_expecting));
            // Goes on instead of stopping, because a required field may still follow an optional
            // one. Asking `has_next_element` again is fine, as it consumes nothing.
            continue;
        }
        KELO_TRY(fields[i].read(c));
    }
    return {};
}

}  // namespace

Status read_struct(Cursor& c, const StructLayout& layout, std::span<const Field> fields) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    const bool value_mode = c.mode() == Mode::Value;
    if (e.kind == EventKind::BeginObject) {
        c.begin_container();
        if (auto s = visit_map(c, fields); !s) {
            c.unwind_object();
            return std::unexpected(c.fix(s.error()));
        }
        c.end_container();
        return {};
    }
    if (e.kind == EventKind::BeginArray && (!value_mode || layout.array_in_value_mode)) {
        // Taken before entering the container, since `count_children` needs the opening event.
        const std::size_t total = c.count_children();
        c.begin_container();
        if (auto s = visit_seq(c, layout, fields); !s) {
            c.unwind_array();
            return std::unexpected(c.fix(s.error()));
        }
        KELO_TRY_ASSIGN(auto more, c.has_next_element());
        if (more) {
            // A value has no positions, so the message gives the total length. In text the peek
            // moves `index_` to the first surplus element, and also brings up a syntax error
            // there: `[1,2]` for a struct of one field is reported at column 4.
            if (value_mode)
                return fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
            KELO_TRY(c.peek_value());
            return std::unexpected(c.error_at_peek("trailing characters"));
        }
        c.end_container();
        return {};
    }
    const std::string_view expecting =
        value_mode && !layout.value_expecting.empty() ? layout.value_expecting : layout.expecting;
    return std::unexpected(c.invalid_type(e, expecting));
}

// ----- enumerations -----

namespace {

std::optional<std::size_t> find_variant(std::span<const Variant> variants, std::string_view name) {
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i].name == name) return i;
    return std::nullopt;
}

// Carries no position; `read_enum` adds one with `fix`.
Error unknown_variant(std::string_view name, std::span<const Variant> variants) {
    std::vector<std::string_view> names;
    for (const auto& v : variants) names.push_back(v.name);
    return Error{"unknown variant `" + std::string(name) + "`, expected " + one_of(names), {}};
}

Status read_unit(Cursor& c) {
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    if (p->kind != EventKind::Null) return std::unexpected(c.invalid_type(*p, "unit"));
    c.consume_scalar();
    return {};
}

Status read_payload(Cursor& c, std::span<const Variant> variants, std::size_t i,
                    const std::function<Status(Cursor&, std::size_t)>& payload) {
    // A unit variant may also be written as an object, but then its content has to be null, as in
    // `{"name":null}`.
    if (variants[i].kind == VariantKind::Unit) return read_unit(c);
    return payload(c, i);
}

Error unit_given(VariantKind kind) {
    return Error{kind == VariantKind::Newtype ? "invalid type: unit variant, expected newtype variant"
                                              : "invalid type: unit variant, expected struct variant",
                 {}};
}

}  // namespace

Read<std::size_t> read_enum(Cursor& c, std::span<const Variant> variants,
                            const std::function<Status(Cursor&, std::size_t)>& payload) {
    // Accepts the bare name of a unit variant, or an object whose single key is the name and whose
    // value is the content. The returned index is that of `variants`, the same one `payload`
    // receives; `payload` must consume exactly that one value.
    KELO_TRY_ASSIGN(auto p, c.peek_value());
    const Event& e = *p;
    const bool value_mode = c.mode() == Mode::Value;

    if (e.kind == EventKind::String) {
        const std::string name = e.s;
        c.consume_scalar();
        auto i = find_variant(variants, name);
        if (!i) return std::unexpected(c.fix(unknown_variant(name, variants)));
        // The name is known, but this variant needs content that a bare string cannot give. No
        // position is set here, so an enclosing `read_seq` or `read_struct` supplies its own.
        if (variants[*i].kind != VariantKind::Unit) return std::unexpected(unit_given(variants[*i].kind));
        return *i;
    }
    if (e.kind == EventKind::BeginObject) {
        if (value_mode && c.count_children() != 1)
            return std::unexpected(Error{"invalid value: map, expected map with a single key", {}});
        c.begin_container();
        KELO_TRY_ASSIGN(auto key, c.next_key());
        // Reached for `{}` in text only, as the count above refuses it in value mode. The error
        // points at the closing brace.
        if (!key) return std::unexpected(c.error_at_peek("expected value"));
        auto i = find_variant(variants, *key);
        if (!i) return std::unexpected(c.fix(unknown_variant(*key, variants)));
        KELO_TRY(read_payload(c, variants, *i, payload));
        // A second member: the deserializer stops at the comma before it.
        if (c.next_kind() == EventKind::Key)
            return std::unexpected(c.error_after_whitespace("expected value"));
        // Only the closing brace or a syntax error can follow now. This call reports the error, or
        // leaves the cursor on the brace for `end_container`.
        KELO_TRY(c.next_key());
        c.end_container();
        return *i;
    }
    if (value_mode) return std::unexpected(c.invalid_type(e, "string or map"));
    return std::unexpected(c.error_at_peek("expected value"));
}

// ----- captured values -----

nlohmann::json to_value(const Document& doc, Range r) {
    const auto& events = doc.events();
    std::vector<nlohmann::json> stack;
    std::vector<std::string> keys;
    nlohmann::json result;
    // Puts a finished value where it belongs: into the innermost open container, or into `result`
    // when none is open. Pending keys form a stack of their own: in `{"a":{"b":1}}` the 1 takes
    // "b", and the inner object takes "a" once it closes. When a key repeats, the later value
    // replaces the earlier one.
    auto place = [&](nlohmann::json v) {
        if (stack.empty()) {
            result = std::move(v);
        } else if (stack.back().is_object()) {
            stack.back()[keys.back()] = std::move(v);
            keys.pop_back();
        } else {
            stack.back().push_back(std::move(v));
        }
    };
    for (std::size_t i = r.first; i < r.last; ++i) {
        const Event& e = events[i];
        switch (e.kind) {
            case EventKind::BeginObject:
                stack.push_back(nlohmann::json::object());
                break;
            case EventKind::BeginArray:
                stack.push_back(nlohmann::json::array());
                break;
            case EventKind::EndObject:
            case EventKind::EndArray: {
                // The container has to leave the stack before it is placed, or `place` would put
                // it into itself.
                nlohmann::json v = std::move(stack.back());
                stack.pop_back();
                place(std::move(v));
                break;
            }
            case EventKind::Key:
                keys.push_back(e.s);
                break;
            case EventKind::Null:
                place(nullptr);
                break;
            case EventKind::Bool:
                place(e.b);
                break;
            case EventKind::Unsigned:
                place(e.u);
                break;
            case EventKind::Signed:
                place(e.i);
                break;
            case EventKind::Float:
                place(e.f);
                break;
            case EventKind::String:
                place(e.s);
                break;
            case EventKind::SyntaxError:
                break;
        }
    }
    return result;
}

Content to_content(const Document& doc, Range r) {
    const auto& events = doc.events();
    std::vector<Content> stack;
    std::vector<std::string> keys;
    Content result;
    auto place = [&](Content v) {
        if (stack.empty()) {
            result = std::move(v);
        } else if (stack.back().kind == Content::Kind::Map) {
            // Members are appended as pairs, so their order and repeated keys survive, unlike in
            // `to_value`.
            stack.back().map.emplace_back(std::move(keys.back()), std::move(v));
            keys.pop_back();
        } else {
            stack.back().seq.push_back(std::move(v));
        }
    };
    for (std::size_t i = r.first; i < r.last; ++i) {
        const Event& e = events[i];
        Content v;
        switch (e.kind) {
            case EventKind::BeginObject:
                v.kind = Content::Kind::Map;
                stack.push_back(std::move(v));
                // Containers and keys skip the `place` at the bottom of the loop: a container is
                // placed when it closes, and a key waits for its value.
                continue;
            case EventKind::BeginArray:
                v.kind = Content::Kind::Seq;
                stack.push_back(std::move(v));
                continue;
            case EventKind::EndObject:
            case EventKind::EndArray: {
                Content done = std::move(stack.back());
                stack.pop_back();
                place(std::move(done));
                continue;
            }
            case EventKind::Key:
                keys.push_back(e.s);
                continue;
            case EventKind::SyntaxError:
                continue;
            case EventKind::Null:
                v.kind = Content::Kind::Null;
                break;
            case EventKind::Bool:
                v.kind = Content::Kind::Bool;
                v.b = e.b;
                break;
            case EventKind::Unsigned:
                v.kind = Content::Kind::Unsigned;
                v.u = e.u;
                break;
            case EventKind::Signed:
                v.kind = Content::Kind::Signed;
                v.i = e.i;
                break;
            case EventKind::Float:
                v.kind = Content::Kind::Float;
                v.f = e.f;
                break;
            case EventKind::String:
                v.kind = Content::Kind::String;
                v.s = e.s;
                break;
        }
        place(std::move(v));
    }
    return result;
}

// ----- writing -----

double float_for_writing(float f) {
    // Widening a float directly would expose its rounding: 0.1f would be written as
    // 0.10000000149011612. Going through the shortest text of the float gives the double 0.1.
    // Infinity and NaN are passed on unchanged.
    if (!std::isfinite(f)) return static_cast<double>(f);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0.0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

std::string dump_pretty(const nlohmann::ordered_json& v) {
    // The `replace` handler writes U+FFFD for invalid UTF-8, where the library's default would
    // throw.
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& v) {
    // An indent of -1 puts everything on one line.
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelo::json
