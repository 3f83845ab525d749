/*
 * Runs one session through a fixed table of begin, feed and flush calls and compares each status
 * with the expected one. The session is shared by the steps, so each row relies on the state left
 * by the rows above it.
 */
#include "engine/testing/stream_lifecycle.h"

#include <gtest/gtest.h>

#include "engine/core/api/session.h"

namespace transcribe_test {

void expect_stream_lifecycle(const transcribe::ArchOps& ops, transcribe_session* session,
                             const transcribe_stream_params* stream, const std::vector<float>& pcm) {
    // A failed ASSERT returns from this function only; the caller's test body goes on unless it
    // checks for the failure.
    ASSERT_NE(ops.stream_begin, nullptr);
    ASSERT_FALSE(pcm.empty());
    const auto n = static_cast<int32_t>(pcm.size());
    enum Call { kBegin, kFeed, kFlush };
    struct Step {
        const char* what;
        Call call;
        transcribe_status expected;
    };
    // The order matters: the refused calls are tried on a session with no stream yet and again
    // after a flush, and the second begin shows that a flushed session can be reused. The session
    // passed in must not have an open stream.
    const Step steps[] = {
        {"feed before any begin", kFeed, TRANSCRIBE_ERR_INVALID_ARG},
        {"flush before any begin", kFlush, TRANSCRIBE_ERR_INVALID_ARG},
        {"begin", kBegin, TRANSCRIBE_OK},
        {"feed", kFeed, TRANSCRIBE_OK},
        {"flush", kFlush, TRANSCRIBE_OK},
        {"feed after the flush", kFeed, TRANSCRIBE_ERR_INVALID_ARG},
        {"second flush", kFlush, TRANSCRIBE_ERR_INVALID_ARG},
        {"begin again", kBegin, TRANSCRIBE_OK},
        {"feed the new stream", kFeed, TRANSCRIBE_OK},
        {"flush the new stream", kFlush, TRANSCRIBE_OK},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int64_t received_before = session->received_us;
        const int32_t revision_before = session->revision;
        transcribe_stream_status status{};
        status.struct_size = sizeof status;
        // An improbable marker: if it is still -7 after a refused call, the status was not filled
        // in.
        status.revision = -7;
        transcribe_status got = TRANSCRIBE_OK;
        switch (step.call) {
            case kBegin:
                got = ops.stream_begin(session, nullptr, stream);
                break;
            case kFeed:
                got = ops.stream_feed(session, pcm.data(), n, &status);
                break;
            case kFlush:
                got = ops.stream_flush(session, &status);
                break;
        }
        // EXPECT lets the walk continue after a mismatch, so one wrong answer can cause further
        // failures in later steps; the trace names the step.
        EXPECT_EQ(got, step.expected);
        if (step.expected == TRANSCRIBE_ERR_INVALID_ARG) {
            // A refused call neither counts the audio nor reports progress.
            EXPECT_EQ(session->received_us, received_before);
            EXPECT_EQ(session->revision, revision_before);
            EXPECT_EQ(status.revision, -7);
        }
    }
}

}  // namespace transcribe_test
