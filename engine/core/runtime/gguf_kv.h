// Typed readers of GGUF metadata keys. They check the stored type before
// asking ggml for a value (ggml aborts on a type mismatch), so a damaged or
// foreign file gives a status, never an abort.
//
// try_*: 0 absent, 2 wrong type, 1 found (out assigned); they never log.
// require_* / optional_*: 0 success, 4 (TRANSCRIBE_ERR_GGUF_LOAD) with one
// level-3 line naming `who` and the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace transcribe::gguf_kv
