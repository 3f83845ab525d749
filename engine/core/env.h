// Readers of the engine's TRANSCRIBE_* switches; read at each call, never cached.
#pragma once

namespace transcribe {

// The variable's value, or null when it is unset or empty.
const char* getenv_nonempty(const char* name);
// Set, not empty, and not beginning with '0'.
bool env_flag(const char* name);
// TRANSCRIBE_NO_FLASH turns both switches off, then TRANSCRIBE_FORCE_FLASH on;
// families call it at the end of session_init.
void apply_flash_attn_env(bool& first, bool& second);

}  // namespace transcribe
