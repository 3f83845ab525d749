// Typed readers of GGUF metadata keys. They check the stored type before
// asking ggml for a value (ggml aborts on a type mismatch), so a damaged or
// foreign file gives a status, never an abort.
//
// try_*: 0 absent, 2 wrong type, 1 found (out assigned); they never log.
// require_* / optional_*: 0 success, 4 (TRANSCRIBE_ERR_GGUF_LOAD) with one
// level-3 line naming `who` and the key. KeyReader reads a family's keys in a
// row over them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe::gguf_kv {

int try_str(const gguf_context* ctx, const char* key, std::string& out);
int try_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int try_f32(const gguf_context* ctx, const char* key, float& out);
// INT32 or UINT32 (a UINT32 above INT32_MAX is a wrong type).
int try_int(const gguf_context* ctx, const char* key, int32_t& out);
int try_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int try_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

int require_u32(const gguf_context* ctx, const char* key, const char* who, uint32_t& out);
int require_f32(const gguf_context* ctx, const char* key, const char* who, float& out);
int require_str(const gguf_context* ctx, const char* key, const char* who, std::string& out);

int optional_bool(const gguf_context* ctx, const char* key, const char* who, bool default_value, bool& out);
int optional_str(const gguf_context* ctx, const char* key, const char* who, const char* default_value,
                 std::string& out);
int optional_i32(const gguf_context* ctx, const char* key, const char* who, int32_t default_value,
                 int32_t& out);

// Logs the printf-style message as one level-3 line and answers 4: what a
// loader's check returns when the file fails it.
transcribe_status fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when every count is at least 1.
bool all_positive(std::initializer_list<int32_t> values);
// True when every width made from products of the keys lies in 1 .. INT32_MAX:
// ggml's shapes would overflow past that.
bool widths_fit(std::initializer_list<int64_t> widths);

// Reads a family's keys one after another and keeps the first failure: every
// read after it does nothing, so a loader lists its keys and asks status()
// once. Messages begin with who. A family with reads of its own derives from
// it and checks ok() first.
class KeyReader {
public:
    // With refuse_above_int32 a UINT32 above INT32_MAX fails a read into an
    // int32; without it the value wraps negative, for the family's
    // positivity checks to refuse.
    KeyReader(const gguf_context* ctx, const char* who, bool refuse_above_int32 = false);

    // Required keys.
    void u32(const char* key, int32_t& out);
    void f32(const char* key, float& out);
    void str(const char* key, std::string& out);
    // Optional keys: absent gives the default (0 for the UINT32 ones); a key
    // of another type fails.
    void opt_bool(const char* key, bool default_value, bool& out);
    void opt_str(const char* key, const char* default_value, std::string& out);
    void opt_u32(const char* key, int32_t& out);
    void opt_u32(const char* key, uint32_t& out);

    void u32(const std::string& key, int32_t& out) { u32(key.c_str(), out); }
    void f32(const std::string& key, float& out) { f32(key.c_str(), out); }
    void str(const std::string& key, std::string& out) { str(key.c_str(), out); }
    void opt_bool(const std::string& key, bool default_value, bool& out) {
        opt_bool(key.c_str(), default_value, out);
    }
    void opt_str(const std::string& key, const char* default_value, std::string& out) {
        opt_str(key.c_str(), default_value, out);
    }

    bool ok() const { return status_ == TRANSCRIBE_OK; }
    transcribe_status status() const { return status_; }
    // Keeps st as the failure unless one is kept already.
    void fail_with(transcribe_status st) {
        if (ok()) status_ = st;
    }
    // A check on what was read: when nothing failed yet and passed is false,
    // report() writes the message and the reading fails with 4.
    void check(bool passed, auto report) {
        if (!ok() || passed) return;
        report();
        status_ = TRANSCRIBE_ERR_GGUF_LOAD;
    }

protected:
    const gguf_context* ctx() const { return ctx_; }
    const char* who() const { return who_; }

private:
    // out = v, or a failure when v does not fit and the reader refuses that.
    void store(const char* key, uint32_t v, int32_t& out);

    const gguf_context* ctx_;
    const char* who_;
    bool refuse_above_int32_;
    transcribe_status status_ = TRANSCRIBE_OK;
};

}  // namespace transcribe::gguf_kv
