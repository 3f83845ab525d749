// The microphone and auto-stop overrides from the environment: what each
// value gives and the exact line it logs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup/env_overrides.h"
#include "support/log_capture.h"

namespace kelo::startup {
namespace {

// Whitespace around the number is dropped and one leading plus is allowed, but no minus, unit or
// inner space. The largest value is 4294967295; one more gives the "too large" error instead of
// wrapping around to 0.
TEST(EnvOverrides, NumbersParseLikeUnsigned32BitIntegers) {
    struct Case {
        const char* text;
        // An expected failure includes its message, because that text is quoted in the warning for
        // a bad value.
        Result<std::uint32_t> value;
    };
    // Blank text counts as empty once trimmed, while a lone plus is an invalid digit, so the two
    // give different messages.
    const Case cases[] = {
        {"0", 0u},
        {" 600000\t", 600000u},
        {"+5000", 5000u},
        {"4294967295", 4294967295u},
        {"", fail(ErrorKind::invalid_argument, "cannot parse integer from empty string")},
        {"   ", fail(ErrorKind::invalid_argument, "cannot parse integer from empty string")},
        {"+", fail(ErrorKind::invalid_argument, "invalid digit found in string")},
        {"-5000", fail(ErrorKind::invalid_argument, "invalid digit found in string")},
        {"12ms", fail(ErrorKind::invalid_argument, "invalid digit found in string")},
        {"1 2", fail(ErrorKind::invalid_argument, "invalid digit found in string")},
        {"4294967296", fail(ErrorKind::invalid_argument, "number too large to fit in target type")},
        {"99999999999999999999999",
         fail(ErrorKind::invalid_argument, "number too large to fit in target type")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ms(c.text), c.value);
    }
}

// Feeds each raw value to the function for its variable and compares both the value in force and
// the complete log, in order. The rows sit on the limits: 600000 is accepted and 600001 falls back
// to 15000; for auto-stop, 200 and 10000 are accepted while 199 and 10001 are not.
TEST(EnvOverrides, ValuesAndTheirLogLines) {
    struct Case {
        const char* variable;
        // Empty means the variable is unset, which logs nothing for the first two variables; an
        // empty string is set and gets a warning.
        std::optional<std::string> raw;
        std::string result;  // the value in force, as text
        std::vector<std::string> lines;
    };
    const std::string t = "kelo_app_lib] ";
    // Switches are matched without regard to case or outer spaces, yet the log quotes the raw
    // text, as with " YES ". Accepted numbers are logged as parsed, so "+5000" appears as 5000.
    const std::vector<Case> cases = {
        {"KELO_ALWAYS_ON_MIC",
         " YES ",
         "true",
         {"INFO  " + t + "KELO_ALWAYS_ON_MIC=\" YES \" overriding always-on microphone: enabled"}},
        {"KELO_ALWAYS_ON_MIC",
         "off",
         "false",
         {"INFO  " + t + "KELO_ALWAYS_ON_MIC=\"off\" overriding always-on microphone: disabled"}},
        {"KELO_ALWAYS_ON_MIC",
         "enabled",
         "true",  // the document said true
         {"WARN  " + t + "KELO_ALWAYS_ON_MIC=\"enabled\" is not a recognized boolean; ignoring"}},
        {"KELO_ALWAYS_ON_MIC", std::nullopt, "true", {}},
        {"KELO_MIC_KEEP_WARM_MS",
         "0",
         "0",
         {"INFO  " + t + "KELO_MIC_KEEP_WARM_MS=0 overriding keep-warm window"}},
        {"KELO_MIC_KEEP_WARM_MS",
         "600000",
         "600000",
         {"INFO  " + t + "KELO_MIC_KEEP_WARM_MS=600000 overriding keep-warm window"}},
        {"KELO_MIC_KEEP_WARM_MS",
         "600001",
         "15000",
         {"WARN  " + t + "KELO_MIC_KEEP_WARM_MS=600001 is outside 0..=600000 ms; ignoring"}},
        {"KELO_MIC_KEEP_WARM_MS",
         "+5000",
         "5000",
         {"INFO  " + t + "KELO_MIC_KEEP_WARM_MS=5000 overriding keep-warm window"}},
        {"KELO_MIC_KEEP_WARM_MS",
         "-5000",
         "15000",
         {"WARN  " + t +
          "KELO_MIC_KEEP_WARM_MS=\"-5000\" is not a valid number of ms (invalid digit found in string); ignoring"}},
        {"KELO_MIC_KEEP_WARM_MS", std::nullopt, "15000", {}},
        {"KELO_AUTO_STOP_MS",
         "199",
         "none",
         {"WARN  " + t + "KELO_AUTO_STOP_MS=199 is outside 200..=10000 ms; ignoring",
          "INFO  " + t + "auto-stop disabled (default)"}},
        {"KELO_AUTO_STOP_MS",
         "10001",
         "none",
         {"WARN  " + t + "KELO_AUTO_STOP_MS=10001 is outside 200..=10000 ms; ignoring",
          "INFO  " + t + "auto-stop disabled (default)"}},
        {"KELO_AUTO_STOP_MS",
         "200",
         "200",
         {"INFO  " + t + "KELO_AUTO_STOP_MS=200 overriding auto-stop setting",
          "INFO  " + t + "auto-stop enabled: 200 ms of trailing silence"}},
        {"KELO_AUTO_STOP_MS",
         "10000",
         "10000",
         {"INFO  " + t + "KELO_AUTO_STOP_MS=10000 overriding auto-stop setting",
          "INFO  " + t + "auto-stop enabled: 10000 ms of trailing silence"}},
        {"KELO_AUTO_STOP_MS",
         "",
         "none",
         {"WARN  " + t +
              "KELO_AUTO_STOP_MS=\"\" is not a valid number of ms (cannot parse integer from empty string); ignoring",
          "INFO  " + t + "auto-stop disabled (default)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.raw.value_or("<unset>"));
        // A new capture for each row, so the lines of one cannot count towards the next.
        testing::LogCapture logs;
        std::string result;
        // The switch starts from true, so "off" shows an override and "enabled" shows the
        // fallback. Auto-stop starts from no setting, so a rejected value ends as "none".
        if (std::string_view(c.variable) == "KELO_ALWAYS_ON_MIC")
            result = always_on_microphone(true, c.raw) ? "true" : "false";
        else if (std::string_view(c.variable) == "KELO_MIC_KEEP_WARM_MS")
            result = std::to_string(keep_warm_ms(c.raw));
        else if (auto v = auto_stop_ms(std::nullopt, c.raw))
            result = std::to_string(*v);
        else
            result = "none";
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

TEST(EnvOverrides, TheEnvironmentNeverSwitchesAutoStopOff) {
    testing::LogCapture logs;
    EXPECT_EQ(auto_stop_ms(1500u, std::nullopt), 1500u);
    // Zero is below the lower limit of 200, so it is ignored like any value out of range and the
    // saved 1500 stays.
    EXPECT_EQ(auto_stop_ms(1500u, "0"), 1500u);
    // The closing line reports the value in force, after any warning about the variable.
    EXPECT_EQ(logs.messages().back(), "auto-stop enabled: 1500 ms of trailing silence");
}

// Both Bluetooth transports get 2000 ms whatever the base is: 15000 is shortened to it and 0 is
// raised to it. Without a known transport the line says Other and keeps the base, so 3000 stays
// 3000.
TEST(EnvOverrides, KeepWarmReportNamesTheWindowForTheInput) {
    struct Case {
        std::uint32_t base;
        // An input without a name is reported as <unresolved input>.
        std::optional<std::string> device;
        std::optional<audio::InputTransport> transport;
        std::string line;
    };
    const std::vector<Case> cases = {
        {15000, "Headset", audio::InputTransport::Bluetooth,
         "microphone keep-warm: 15000 ms base idle window, 2000 ms for transport Bluetooth on Headset, always-on "
         "disabled"},
        {0, "Buds", audio::InputTransport::BluetoothLe,
         "microphone keep-warm: 0 ms base idle window, 2000 ms for transport BluetoothLe on Buds, always-on disabled"},
        {3000, "Built-in", std::nullopt,
         "microphone keep-warm: 3000 ms base idle window, 3000 ms for transport Other on Built-in, always-on "
         "disabled"},
        {15000, std::nullopt, std::nullopt,
         "microphone keep-warm: 15000 ms base idle window, 15000 ms for transport Other on <unresolved input>, "
         "always-on disabled"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        log_keep_warm(c.base, c.device, c.transport, false);
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{c.line}));
    }
    // The always-on flag changes the end of the line, so only the ending is compared here.
    testing::LogCapture logs;
    log_keep_warm(15000, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(logs.messages().back().ends_with("always-on enabled"));
}

// The byte 0xff cannot occur in valid UTF-8, so that value is treated like an unset variable and
// does not reach the parsers or the log.
TEST(EnvOverrides, UnsetAndNonUtf8ValuesAreAbsent) {
    ::setenv("KELO_TEST_OVERRIDE", "\xff", 1);
    EXPECT_FALSE(env_value("KELO_TEST_OVERRIDE"));
    ::setenv("KELO_TEST_OVERRIDE", " 5 ", 1);
    // The spaces are kept: trimming is left to the code that interprets the value, so a log line
    // can quote what was really set.
    EXPECT_EQ(env_value("KELO_TEST_OVERRIDE"), " 5 ");
    ::unsetenv("KELO_TEST_OVERRIDE");
    EXPECT_FALSE(env_value("KELO_TEST_OVERRIDE"));
}

}  // namespace
}  // namespace kelo::startup
