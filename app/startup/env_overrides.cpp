/*
 * Turns raw environment text into the microphone and auto-stop values for one run. The functions
 * share no state: env_value yields optional text, and each deciding function takes such text, with
 * none meaning no override. Both millisecond settings go through parse_ms, which checks only
 * syntax and the 32-bit limit, so the callers apply their own ranges afterwards.
 */
#include "app/startup/env_overrides.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/log.h"

namespace kelo::startup {
namespace {

constexpr std::string_view kLog = "kelo_app_lib";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    // Text of nothing but whitespace must leave here, because substr throws when it starts at
    // npos. The returned view points into the caller's text and must not outlive it.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

Result<std::uint32_t> parse_ms(std::string_view text) {
    std::string_view digits = trim(text);
    if (digits.empty()) return fail(ErrorKind::invalid_argument, "cannot parse integer from empty string");
    // One sign is dropped: "+250" gives 250, while "++5" and "-5" fail in the loop and a lone "+"
    // fails at the next check.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail(ErrorKind::invalid_argument, "invalid digit found in string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail(ErrorKind::invalid_argument, "invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Pinning the value at the 32-bit maximum keeps the 64-bit sum from wrapping on very long
        // input. The loop runs on instead of returning, so "99999999999x" is reported as an
        // invalid digit, not as too large.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            too_large = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    if (too_large) return fail(ErrorKind::invalid_argument, "number too large to fit in target type");
    return static_cast<std::uint32_t>(value);
}

bool always_on_microphone(bool document, const std::optional<std::string>& raw) {
    if (!raw) return document;
    // " Yes " becomes "yes" and matches, while the log lines quote the text as it was given.
    const std::string word = ascii_lower(trim(*raw));
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
        log::info(kLog, "KELO_ALWAYS_ON_MIC={} overriding always-on microphone: enabled",
                  json::quote_debug(*raw));
        return true;
    }
    if (word == "0" || word == "false" || word == "no" || word == "off") {
        log::info(kLog, "KELO_ALWAYS_ON_MIC={} overriding always-on microphone: disabled",
                  json::quote_debug(*raw));
        return false;
    }
    log::warn(kLog, "KELO_ALWAYS_ON_MIC={} is not a recognized boolean; ignoring", json::quote_debug(*raw));
    return document;
}

std::uint32_t keep_warm_ms(const std::optional<std::string>& raw) {
    if (!raw) return kKeepWarmDefaultMs;
    auto n = parse_ms(*raw);
    if (!n) {
        log::warn(kLog, "KELO_MIC_KEEP_WARM_MS={} is not a valid number of ms ({}); ignoring",
                  json::quote_debug(*raw), n.error().message());
        return kKeepWarmDefaultMs;
    }
    // A value over the limit is dropped, not clamped: 600000 is kept, 600001 gives 15000. Zero is
    // accepted.
    if (*n > kKeepWarmMaxMs) {
        log::warn(kLog, "KELO_MIC_KEEP_WARM_MS={} is outside {}..={} ms; ignoring", *n, 0, kKeepWarmMaxMs);
        return kKeepWarmDefaultMs;
    }
    log::info(kLog, "KELO_MIC_KEEP_WARM_MS={} overriding keep-warm window", *n);
    return *n;
}

void log_keep_warm(std::uint32_t base_ms, const std::optional<std::string>& device,
                   std::optional<audio::InputTransport> transport, bool always_on) {
    // A transport counts only together with a known device; otherwise the base window is logged.
    // With a base of 15000, a kind other than Other is logged as 2000.
    const audio::InputTransport kind = device && transport ? *transport : audio::InputTransport::Other;
    const std::uint32_t effective = kind == audio::InputTransport::Other ? base_ms : kBluetoothKeepWarmMs;
    log::info(kLog,
              "microphone keep-warm: {} ms base idle window, {} ms for transport {} on {}, always-on {}",
              base_ms, effective, audio::input_transport_name(kind), device ? *device : "<unresolved input>",
              always_on ? "enabled" : "disabled");
}

std::optional<std::uint32_t> auto_stop_ms(std::optional<std::uint32_t> document,
                                          const std::optional<std::string>& raw) {
    // The document's value stands unless the override passes both checks. The bounds are
    // inclusive, so 200 is taken and 199 ignored; 0 is ignored too, so the variable cannot turn
    // auto-stop off.
    std::optional<std::uint32_t> value = document;
    if (raw) {
        auto n = parse_ms(*raw);
        if (!n)
            log::warn(kLog, "KELO_AUTO_STOP_MS={} is not a valid number of ms ({}); ignoring",
                      json::quote_debug(*raw), n.error().message());
        else if (*n < kAutoStopMinMs || *n > kAutoStopMaxMs)
            log::warn(kLog, "KELO_AUTO_STOP_MS={} is outside {}..={} ms; ignoring", *n, kAutoStopMinMs,
                      kAutoStopMaxMs);
        else {
            log::info(kLog, "KELO_AUTO_STOP_MS={} overriding auto-stop setting", *n);
            value = *n;
        }
    }
    if (value)
        log::info(kLog, "auto-stop enabled: {} ms of trailing silence", *value);
    else
        log::info(kLog, "auto-stop disabled (default)");
    return value;
}

}  // namespace kelo::startup
