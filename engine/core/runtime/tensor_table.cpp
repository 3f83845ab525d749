// The check of declared tensors and hyper-parameter rules.
#include "engine/core/runtime/tensor_table.h"

#include <cstdarg>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "engine/core/runtime/engine_log.h"
#include "ggml.h"

namespace transcribe {
namespace {

// Compares the tensors found in a ggml context with declared rows, and hyper-parameters with one
// another, turning a mismatch into a status and a message. check_tensor judges a single row;
// require_tensor, check_tensor_table and TensorTable::declare all go through it and differ in what
// they do with the result: log it, return it or keep it. TensorTable and HParamRules each hold a
// verdict that the first failure sets and later ones leave alone, so callers may run all their
// declarations and rules before asking for the outcome.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // Text past 511 characters is cut, not overrun. type_list's own limit keeps a long list of
    // types from using up that room.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

TableCheck refuse(std::string message) {
    return {TRANSCRIBE_ERR_GGUF_LOAD, std::move(message)};
}

// The types' names joined with ",", in at most 191 characters: names that
// no longer fit are dropped.
std::string type_list(const int32_t* types, size_t n_types) {
    std::string list;
    for (size_t i = 0; i < n_types && types != nullptr; ++i) {
        const int32_t type = types[i];
        const char* name =
            type >= 0 && type < GGML_TYPE_COUNT ? ggml_type_name(static_cast<ggml_type>(type)) : nullptr;
        const std::string item = name != nullptr ? name : "?";
        // The extra 1 is the comma. With 187 characters held, "f16" makes 187 + 3 + 1 = 191 and
        // fits; with 188 it makes 192 and is dropped. The loop goes on because a shorter name may
        // still fit.
        if (list.size() + item.size() + (list.empty() ? 0 : 1) >= 192) continue;
        if (!list.empty()) list += ',';
        list += item;
    }
    return list;
}

// The product of extents, or -1 past kMaxTensorElements (or for a negative
// extent). Each step is checked before it multiplies, so none can overflow.
int64_t bounded_product(const int64_t* ne, size_t n) {
    int64_t product = 1;
    for (size_t i = 0; i < n; ++i) {
        if (ne[i] < 0 || ne[i] > kMaxTensorElements) return -1;
        // Dividing the limit avoids forming the product first: with product 2^30 and an extent of
        // 2^11, 2^40 / 2^11 = 2^29 is less than 2^30, so the answer is -1. A zero extent skips the
        // division and makes the product 0, where it stays unless a later extent is itself out of
        // range.
        if (ne[i] != 0 && product > kMaxTensorElements / ne[i]) return -1;
        product *= ne[i];
    }
    return product;
}

}  // namespace

TableCheck check_tensor(ggml_context* weights, const TensorRow& row, const char* who, ggml_tensor** out) {
    // Cleared before any return, so a caller that ignores the status still finds null and not an
    // old pointer.
    if (out != nullptr) *out = nullptr;
    const char* name = row.name.c_str();
    ggml_tensor* t = weights != nullptr ? ggml_get_tensor(weights, name) : nullptr;
    if (t == nullptr) {
        if (row.optional) return {};
        return refuse(format("%s: missing tensor \"%s\"", who, name));
    }
    bool type_ok = false;
    // A row with no types, or a null list, matches nothing and is refused below.
    for (size_t i = 0; i < row.n_types && row.types != nullptr; ++i) type_ok |= row.types[i] == t->type;
    if (!type_ok) {
        return refuse(format("%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", who, name,
                             type_list(row.types, row.n_types).c_str(), ggml_type_name(t->type)));
    }
    // Must come before the loops: n_ne bounds the indexing of row.ne and t->ne, which have four
    // entries each.
    if (row.n_ne < 1 || row.n_ne > 4) {
        return refuse(format("%s: bad expected_ne size %zu for \"%s\"", who, row.n_ne, name));
    }
    for (size_t i = 0; i < row.n_ne; ++i) {
        if (t->ne[i] == row.ne[i]) continue;
        return refuse(format("%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", who, name,
                             i, static_cast<long long>(row.ne[i]), static_cast<long long>(t->ne[i])));
    }
    // ggml sets unused extents to 1, so a row of {512} accepts 512x1x1x1 but refuses 512x80x1x1 at
    // ne[1].
    for (size_t i = row.n_ne; i < 4; ++i) {
        if (t->ne[i] != 1) {
            return refuse(format("%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", who,
                                 name, i, static_cast<long long>(t->ne[i])));
        }
    }
    // By now the row's extents equal the tensor's, so this also bounds what ggml_nelements returns
    // to the callers that add up totals.
    if (bounded_product(row.ne, row.n_ne) < 0) {
        return refuse(format("%s: tensor \"%s\" holds more than %lld elements", who, name,
                             static_cast<long long>(kMaxTensorElements)));
    }
    if (out != nullptr) *out = t;
    return {};
}

ggml_tensor* require_tensor(ggml_context* weights, const char* name, const int32_t* allowed_types,
                            size_t n_types, const int64_t* expected_ne, size_t n_ne, const char* who) {
    TensorRow row;
    // A std::string must not be built from a null pointer; the placeholder also gives the message
    // a name to show.
    row.name = name != nullptr ? name : "(null)";
    row.types = allowed_types;
    row.n_types = n_types;
    row.n_ne = n_ne;
    if (expected_ne == nullptr) row.n_ne = 0;
    // More than four extents are not copied, but n_ne keeps its value so that check_tensor can
    // report it.
    for (size_t i = 0; row.n_ne <= 4 && i < row.n_ne; ++i) row.ne[i] = expected_ne[i];
    ggml_tensor* t = nullptr;
    // A null name is looked up in no context at all, so it is reported missing even if a tensor
    // were called "(null)".
    const TableCheck check = check_tensor(name != nullptr ? weights : nullptr, row, who, &t);
    if (!check.ok()) log_printf(kLogError, "%s", check.message.c_str());
    return t;
}

TableCheck check_tensor_table(ggml_context* weights, const std::vector<TensorRow>& table, const char* who) {
    int64_t total = 0;
    std::unordered_set<const ggml_tensor*> counted;
    for (const TensorRow& row : table) {
        ggml_tensor* t = nullptr;
        TableCheck check = check_tensor(weights, row, who, &t);
        if (!check.ok()) return check;
        // A tensor two rows name is held once, as the table's own total counts it.
        if (t == nullptr || !counted.insert(t).second) continue;
        // Cannot overflow: the total so far and the new tensor are each at most 2^40, and the next
        // line stops at the first excess.
        total += ggml_nelements(t);
        if (total > kMaxTensorElements) {
            return refuse(format("%s: the tensors up to \"%s\" hold more than %lld elements", who,
                                 row.name.c_str(), static_cast<long long>(kMaxTensorElements)));
        }
    }
    return {};
}

// Only the pointer who is kept, so the string must outlive the table or its replacement through
// set_who.
TensorTable::TensorTable(ggml_context* weights, const char* who) : weights_(weights), who_(who) {
    if (weights == nullptr)
        verdict_ = {TRANSCRIBE_ERR_INVALID_ARG, std::string(who) + ": no weights to check"};
}

std::string TensorTable::layer_name(const char* format, int32_t layer) {
    char name[128];
    std::snprintf(name, sizeof name, format, layer);
    return name;
}

// Later failures are dropped without a log line, since they often follow from the first.
void TensorTable::set_failure(TableCheck check) {
    if (failed()) return;
    log_printf(kLogError, "%s", check.message.c_str());
    verdict_ = std::move(check);
}

void TensorTable::fail(const std::string& message) {
    set_failure(refuse(message));
}

void TensorTable::declare(ggml_tensor*& slot, const std::string& name, const int32_t* types, size_t n_types,
                          std::initializer_list<int64_t> ne, bool optional) {
    TensorRow row;
    row.name = name;
    row.types = types;
    row.n_types = n_types;
    // Keeps the full count even though only four extents are stored, so a row with five is refused
    // and not silently shortened.
    row.n_ne = ne.size();
    size_t i = 0;
    for (int64_t extent : ne)
        if (i < 4) row.ne[i++] = extent;
    row.optional = optional;
    // Stored before the check, and even after a failure, so rows() and undeclared() see the whole
    // table.
    rows_.push_back(row);
    if (failed()) return;
    ggml_tensor* t = nullptr;
    TableCheck check = check_tensor(weights_, row, who_, &t);
    if (!check.ok()) return set_failure(std::move(check));
    // Reached only by a row that passed; an absent optional tensor writes null here. On a failure
    // the slot keeps whatever it held.
    slot = t;
    if (t == nullptr) return;
    // Rows may name one tensor twice (a table that is also the output head);
    // the total counts what the file holds, which is what will be allocated.
    if (counted_.insert(name).second) total_elements_ += ggml_nelements(t);
    // The slot is already set when this limit trips, so a non-null slot alone does not prove
    // success; failed() does.
    if (total_elements_ > kMaxTensorElements) {
        fail(format("%s: the tensors up to \"%s\" hold more than %lld elements", who_, name.c_str(),
                    static_cast<long long>(kMaxTensorElements)));
    }
}

bool TensorTable::count_fits(int64_t n, const char* what) {
    if (failed()) return false;
    // The walk happens once, on the first call; -1 means not yet counted, which keeps a file with
    // 0 tensors distinct.
    if (file_tensors_ < 0) {
        file_tensors_ = 0;
        for (ggml_tensor* t = weights_ != nullptr ? ggml_get_first_tensor(weights_) : nullptr; t != nullptr;
             t = ggml_get_next_tensor(weights_, t))
            ++file_tensors_;
    }
    // With 300 tensors in the file, 0 and 300 pass while -1 and 301 fail.
    if (n >= 0 && n <= file_tensors_) return true;
    fail(format("%s: %s (%lld) is outside 0..%lld, the tensors of the file", who_, what,
                static_cast<long long>(n), static_cast<long long>(file_tensors_)));
    return false;
}

// Answering -1 does not fail the table. The caller still has to declare the tensor, and that row
// reports it missing.
int64_t TensorTable::file_extent(const std::string& name, int axis) const {
    if (failed() || weights_ == nullptr || axis < 0 || axis >= GGML_MAX_DIMS) return -1;
    const ggml_tensor* t = ggml_get_tensor(weights_, name.c_str());
    return t != nullptr ? t->ne[axis] : -1;
}

const ggml_tensor* TensorTable::peek(const std::string& name) const {
    if (failed() || weights_ == nullptr) return nullptr;
    return ggml_get_tensor(weights_, name.c_str());
}

void TensorTable::same_type(const ggml_tensor* a, const ggml_tensor* b, const char* message, int32_t index) {
    if (failed() || a == nullptr || b == nullptr || a->type == b->type) return;
    if (message != nullptr) {
        char text[256];
        // message is itself the printf format, so its conversions must take three ints in this
        // order: index, a's type, b's type.
        std::snprintf(text, sizeof text, message, index, static_cast<int>(a->type),
                      static_cast<int>(b->type));
        return fail(text);
    }
    fail(format("%s: tensors \"%s\" and \"%s\" are read by one product but differ in type (%s and %s)", who_,
                ggml_get_name(a), ggml_get_name(b), ggml_type_name(a->type), ggml_type_name(b->type)));
}

// The returned label lets the caller put the old one back once its own rows are declared.
const char* TensorTable::set_who(const char* who) {
    const char* before = who_;
    who_ = who;
    return before;
}

std::vector<std::string> TensorTable::undeclared() const {
    // Names come from the rows, not the slots, so a tensor whose row failed its check still counts
    // as declared.
    std::unordered_set<std::string> declared;
    for (const TensorRow& row : rows_) declared.insert(row.name);
    std::vector<std::string> out;
    for (ggml_tensor* t = weights_ != nullptr ? ggml_get_first_tensor(weights_) : nullptr; t != nullptr;
         t = ggml_get_next_tensor(weights_, t))
        if (declared.count(ggml_get_name(t)) == 0) out.emplace_back(ggml_get_name(t));
    return out;
}

void HParamRules::fail(const std::string& message) {
    if (failed()) return;
    log_printf(kLogError, "%s", message.c_str());
    verdict_ = refuse(message);
}

void HParamRules::heads_divide(int64_t width, const char* width_name, int64_t heads, const char* heads_name) {
    // Testing heads first keeps the remainder from dividing by zero. Width 512 passes with 8 heads
    // and fails with 7, which leaves 1.
    if (heads > 0 && width % heads == 0) return;
    fail(format("%s: %s (%lld) does not divide %s (%lld) into heads", who_, heads_name,
                static_cast<long long>(heads), width_name, static_cast<long long>(width)));
}

void HParamRules::rope_head_even(int64_t width, int64_t heads, const char* what) {
    // 512 / 8 = 64 passes and 24 / 8 = 3 fails. The division rounds down, so 100 / 8 counts as 12
    // and passes; heads_divide has to catch that case.
    if (heads < 1 || (width / heads) % 2 == 0) return;
    fail(format("%s: %s head width %lld (%lld / %lld heads) must be even for rotary embeddings", who_, what,
                static_cast<long long>(width / heads), static_cast<long long>(width),
                static_cast<long long>(heads)));
}

void HParamRules::token_in_vocab(int64_t id, int64_t vocab, const char* what, bool allow_none) {
    // With a vocabulary of 100, id 99 passes and 100 fails. allow_none accepts every negative id,
    // not just -1.
    if ((id >= 0 && id < vocab) || (allow_none && id < 0)) return;
    fail(format("%s: %s (%lld) is outside the vocabulary of %lld", who_, what, static_cast<long long>(id),
                static_cast<long long>(vocab)));
}

void HParamRules::within(int64_t value, int64_t lo, int64_t hi, const char* what) {
    if (value >= lo && value <= hi) return;
    fail(format("%s: %s (%lld) is outside %lld..%lld", who_, what, static_cast<long long>(value),
                static_cast<long long>(lo), static_cast<long long>(hi)));
}

// Both arguments are evaluated before the call, so a condition that divides must guard against
// zero itself, even after an earlier rule has failed.
void HParamRules::require(bool holds, const std::string& message) {
    if (!holds) fail(format("%s: %s", who_, message.c_str()));
}

}  // namespace transcribe
