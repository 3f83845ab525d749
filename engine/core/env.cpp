// Environment switches.
#include "core/env.h"

#include <cstdlib>

namespace transcribe {

// Reads switches from the process environment, treating an empty variable as unset.
const char* getenv_nonempty(const char* name) {
    if (name == nullptr) return nullptr;
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool env_flag(const char* name) {
    const char* value = getenv_nonempty(name);
    // Only the first character counts: "0.5" is off, "false" is on.
    return value != nullptr && value[0] != '0';
}

void apply_flash_attn_env(bool& first, bool& second) {
    // With neither variable set, the caller's values stand.
    if (env_flag("TRANSCRIBE_NO_FLASH")) first = second = false;
    if (env_flag("TRANSCRIBE_FORCE_FLASH")) first = second = true;
}

}  // namespace transcribe
