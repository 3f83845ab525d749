// GGUF metadata readers.
#include "engine/core/runtime/gguf_kv.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "engine/core/runtime/engine_log.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::gguf_kv {
namespace {

// Results of the try_ readers, not statuses: found is 1 while a successful status is 0, so callers
// have to translate them and never return them as they are.
constexpr int kAbsent = 0;
constexpr int kFound = 1;
constexpr int kWrongType = 2;

// Key id, or -1 when the context or key is missing.
int64_t find(const gguf_context* ctx, const char* key) {
    // A null context reads like a file without the key: required reads fail with their message and
    // optional ones take the default.
    if (ctx == nullptr || key == nullptr) return -1;
    return gguf_find_key(ctx, key);
}

bool is_array_of(const gguf_context* ctx, int64_t id, gguf_type element) {
    // The order matters: the element type may be asked only of a key already known to be an array.
    return gguf_get_kv_type(ctx, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) == element;
}

// A single value of exactly one stored type.
template <class T>
int try_scalar(const gguf_context* ctx, const char* key, gguf_type type,
               T (*get)(const gguf_context*, int64_t), T& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kAbsent;
    // The match is exact, with no conversion: an INT32 key asked for as UINT32 is a wrong type
    // even when its value would fit.
    if (gguf_get_kv_type(ctx, id) != type) return kWrongType;
    out = get(ctx, id);
    return kFound;
}

int required_missing(const char* who, const char* key) {
    // Absent and mistyped keys share this message, because the require_ readers treat every result
    // but kFound alike.
    log_printf(kLogError, "%s: required KV \"%s\" missing or wrong type", who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

int optional_wrong(const char* who, const char* key) {
    log_printf(kLogError, "%s: optional KV \"%s\" has wrong type", who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

int try_str(const gguf_context* ctx, const char* key, std::string& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kAbsent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return kWrongType;
    const char* value = gguf_get_val_str(ctx, id);
    // out is assigned only after this last check, so any result but kFound leaves the caller's
    // string as it was.
    if (value == nullptr) return kWrongType;
    out = value;
    return kFound;
}

int try_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
    return try_scalar(ctx, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

int try_f32(const gguf_context* ctx, const char* key, float& out) {
    float value = 0.0f;
    // Read into a local first, so that a value refused by the checks below never reaches out.
    const int found = try_scalar(ctx, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, value);
    if (found != kFound) return found;
    // No model parameter is infinite or NaN, and ggml's normalisations stop
    // the process on a negative epsilon: such a value is as unusable as one of
    // the wrong type.
    const std::string_view name(key);
    // The size test comes first because size() - 3 would wrap for a shorter key and make substr
    // throw. A null key never gets here: find answers -1 for it.
    const bool epsilon = name.size() >= 3 && name.substr(name.size() - 3) == "eps";
    // Zero is accepted as an epsilon, and keys with other endings may be negative.
    if (!std::isfinite(value) || (epsilon && value < 0.0f)) return kWrongType;
    out = value;
    return kFound;
}

int try_int(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kAbsent;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_INT32:
            out = gguf_get_val_i32(ctx, id);
            return kFound;
        case GGUF_TYPE_UINT32: {
            const uint32_t value = gguf_get_val_u32(ctx, id);
            // A count this large cannot be a real parameter; it would wrap negative.
            if (value > static_cast<uint32_t>(INT32_MAX)) return kWrongType;
            // The check above makes this cast exact: 2147483647 passes, 2147483648 has already
            // been refused.
            out = static_cast<int32_t>(value);
            return kFound;
        }
        default:
            return kWrongType;
    }
}

int try_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kAbsent;
    if (!is_array_of(ctx, id, GGUF_TYPE_STRING)) return kWrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    // Gathered aside and moved at the end, so a null element halfway through leaves out untouched
    // instead of partly filled.
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* value = gguf_get_arr_str(ctx, id, i);
        if (value == nullptr) return kWrongType;
        values.emplace_back(value);
    }
    out = std::move(values);
    return kFound;
}

int try_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kAbsent;
    if (!is_array_of(ctx, id, GGUF_TYPE_INT32)) return kWrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    // Null data is an error only when elements are promised; an empty array counts as found and
    // clears out.
    if (data == nullptr && n != 0) return kWrongType;
    out.assign(data, data + n);
    return kFound;
}

int require_u32(const gguf_context* ctx, const char* key, const char* who, uint32_t& out) {
    // Turns kFound into status 0; both other results log one line and give the load error.
    return try_u32(ctx, key, out) == kFound ? 0 : required_missing(who, key);
}

int require_f32(const gguf_context* ctx, const char* key, const char* who, float& out) {
    return try_f32(ctx, key, out) == kFound ? 0 : required_missing(who, key);
}

int require_str(const gguf_context* ctx, const char* key, const char* who, std::string& out) {
    return try_str(ctx, key, out) == kFound ? 0 : required_missing(who, key);
}

int optional_bool(const gguf_context* ctx, const char* key, const char* who, bool default_value, bool& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) {
        out = default_value;
        return 0;
    }
    // On a wrong type out keeps its old value; the default is written only when the key is absent.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return optional_wrong(who, key);
    out = gguf_get_val_bool(ctx, id);
    return 0;
}

int optional_str(const gguf_context* ctx, const char* key, const char* who, const char* default_value,
                 std::string& out) {
    switch (try_str(ctx, key, out)) {
        case kAbsent:
            // A null default becomes an empty string, since a std::string must not be assigned
            // from a null pointer.
            out = default_value != nullptr ? default_value : "";
            return 0;
        case kFound:
            return 0;
        default:
            return optional_wrong(who, key);
    }
}

int optional_i32(const gguf_context* ctx, const char* key, const char* who, int32_t default_value,
                 int32_t& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) {
        out = default_value;
        return 0;
    }
    // Stricter than try_int: a UINT32 value is refused here, however small.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return optional_wrong(who, key);
    out = gguf_get_val_i32(ctx, id);
    return 0;
}

transcribe_status fail(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so a percent sign in a key or
    // value isn't interpreted a second time.
    log_printf(kLogError, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

bool all_positive(std::initializer_list<int32_t> values) {
    // An empty list passes, as nothing in it breaks the rule.
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

// The values are 64-bit so that a product can be compared before it is narrowed; callers must
// widen a factor before multiplying. For example, 65536 * 32768 = 2147483648 is one above the
// limit and is refused.
bool widths_fit(std::initializer_list<int64_t> widths) {
    for (int64_t w : widths) {
        if (w < 1 || w > INT32_MAX) return false;
    }
    return true;
}

// Both pointers are kept without copying what they point to, so the context and the who text must
// outlive the reader.
KeyReader::KeyReader(const gguf_context* ctx, const char* who, bool refuse_above_int32)
    : ctx_(ctx), who_(who), refuse_above_int32_(refuse_above_int32) {}

void KeyReader::store(const char* key, uint32_t v, int32_t& out) {
    // When the reader doesn't refuse, the cast below turns 4294967295 into -1.
    if (refuse_above_int32_ && v > static_cast<uint32_t>(INT32_MAX)) {
        log_printf(kLogError, "%s: \"%s\" = %u is above INT32_MAX", who_, key, v);
        status_ = TRANSCRIBE_ERR_GGUF_LOAD;
        return;
    }
    out = static_cast<int32_t>(v);
}

void KeyReader::u32(const char* key, int32_t& out) {
    if (!ok()) return;
    uint32_t v = 0;
    status_ = require_u32(ctx_, key, who_, v);
    // Asked again because the read itself may have failed; v would then still be 0 and must not
    // overwrite out.
    if (ok()) store(key, v, out);
}

void KeyReader::f32(const char* key, float& out) {
    if (ok()) status_ = require_f32(ctx_, key, who_, out);
}

void KeyReader::str(const char* key, std::string& out) {
    if (ok()) status_ = require_str(ctx_, key, who_, out);
}

void KeyReader::opt_bool(const char* key, bool default_value, bool& out) {
    if (ok()) status_ = optional_bool(ctx_, key, who_, default_value, out);
}

void KeyReader::opt_str(const char* key, const char* default_value, std::string& out) {
    if (ok()) status_ = optional_str(ctx_, key, who_, default_value, out);
}

void KeyReader::opt_u32(const char* key, int32_t& out) {
    uint32_t v = 0;
    // v is unsigned, so this picks the uint32_t overload and doesn't call itself. After an earlier
    // failure that overload returns at once, and the ok() test below keeps out unchanged.
    opt_u32(key, v);
    if (ok()) store(key, v, out);
}

void KeyReader::opt_u32(const char* key, uint32_t& out) {
    if (!ok()) return;
    uint32_t v = 0;
    // Uses the try_ reader because absence is no error here and must not be logged.
    const int found = try_u32(ctx_, key, v);
    if (found == kWrongType) {
        log_printf(kLogError, "%s: \"%s\" has wrong type", who_, key);
        status_ = TRANSCRIBE_ERR_GGUF_LOAD;
        return;
    }
    // An absent key writes 0 over whatever out held, so a default set beforehand by the caller
    // doesn't survive.
    out = found == kFound ? v : 0;
}

}  // namespace transcribe::gguf_kv
