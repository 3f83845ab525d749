// The one-run overrides of the dictation microphone read from the
// environment at start-up: KELO_ALWAYS_ON_MIC, KELO_MIC_KEEP_WARM_MS and
// KELO_AUTO_STOP_MS. Each decision is logged; a refused value falls back to
// the document's value (or the default) and never stops start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/input_devices.h"
#include "core/util/error.h"

namespace kelo::startup {

inline constexpr std::uint32_t kKeepWarmDefaultMs = 15000;
inline constexpr std::uint32_t kKeepWarmMaxMs = 600000;
inline constexpr std::uint32_t kBluetoothKeepWarmMs = 2000;
inline constexpr std::uint32_t kAutoStopMinMs = 200;
inline constexpr std::uint32_t kAutoStopMaxMs = 10000;

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> env_value(const char* name);

// Trimmed, an optional "+", then decimal digits that fit in 32 bits. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint32_t> parse_ms(std::string_view text);

bool always_on_microphone(bool document, const std::optional<std::string>& raw);
std::uint32_t keep_warm_ms(const std::optional<std::string>& raw);
// The info line on the window that applies to the current input.
void log_keep_warm(std::uint32_t base_ms, const std::optional<std::string>& device,
                   std::optional<audio::InputTransport> transport, bool always_on);
// The auto-stop window in force; logs the override and the resulting state.
std::optional<std::uint32_t> auto_stop_ms(std::optional<std::uint32_t> document,
                                          const std::optional<std::string>& raw);

}  // namespace kelo::startup
