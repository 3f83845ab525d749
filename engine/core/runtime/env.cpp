// Environment switches.
#include "engine/core/runtime/env.h"

#include <cerrno>
#include <cstdlib>

#include "engine/core/runtime/engine_log.h"

namespace transcribe {

// Folds unset and empty into null, so callers need a single test; a null name also gives null
// instead of reaching std::getenv.
const char* getenv_nonempty(const char* name) {
    if (name == nullptr) return nullptr;
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool env_flag(const char* name) {
    const char* value = getenv_nonempty(name);
    // Only the first character counts: "0" and "01" read as off, while "false" switches the flag
    // on.
    return value != nullptr && value[0] != '0';
}

void apply_flash_attn_env(bool& first, bool& second) {
    // With both variables set, the second assignment wins; with neither, the caller's values stay.
    if (env_flag(env::kNoFlash)) first = second = false;
    if (env_flag(env::kForceFlash)) first = second = true;
}

int32_t prefill_chunk_from_env() {
    constexpr int32_t kDefault = 2048;
    constexpr int32_t kMax = 32768;
    const char* value = getenv_nonempty(env::kPrefillChunk);
    if (value == nullptr) return kDefault;
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so an old error would reject a
    // good value.
    errno = 0;
    const long parsed = std::strtol(value, &end, 10);
    if (errno == 0 && end != value && parsed >= 1 && parsed <= kMax) {
        return static_cast<int32_t>(parsed);
    }
    log_printf(kLogWarn, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, kMax,
               kDefault);
    return kDefault;
}

}  // namespace transcribe
