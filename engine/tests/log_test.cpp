// The engine log sink.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/runtime/engine_log.h"
#include "engine/testing/log_capture.h"

namespace {

// The newline is added after the cut, so 1024 bytes reach standard error for the 2000 given.
TEST(EngineLog, LongMessagesAreCutTo1023Bytes) {
    testing::internal::CaptureStderr();
    transcribe::log_printf(transcribe::kLogInfo, "%s", std::string(2000, 'a').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(1023, 'a') + "\n");
}

TEST(EngineLog, CallbackSlotReceivesLevelAndText) {
    transcribe_test::LogCapture log;
    transcribe::log_printf(transcribe::kLogWarn, "who: %d things", 3);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 2);
    EXPECT_EQ(log.lines()[0].text, "who: 3 things");
}

// It throws an int, which a handler for std::exception alone would not catch.
void throwing_callback(int32_t, const char*, void*) {
    throw 1;
}

TEST(EngineLog, ThrowingCallbackFallsBackToStandardError) {
    transcribe::set_log_callback(throwing_callback, nullptr);
    testing::internal::CaptureStderr();
    transcribe::log_printf(transcribe::kLogError, "boom");
    const std::string err = testing::internal::GetCapturedStderr();
    // The callback is process-wide state, so it is cleared before the check; otherwise later tests
    // would log into the throwing one.
    transcribe::set_log_callback(nullptr, nullptr);
    EXPECT_EQ(err, "transcribe: log callback threw; message dropped: boom\n");
}

}  // namespace
