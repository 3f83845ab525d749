// The abort callback of the families' run tests.
#include "engine/testing/abort_polls.h"

#include <gtest/gtest.h>

namespace engine_test {

bool AbortAt::fn(void* self) {
    auto* a = static_cast<AbortAt*>(self);
    ++a->calls;
    // The poll is counted before the test, so stop_at 3 lets two polls pass and stops at the third
    // and any later one.
    return a->stop_at > 0 && a->calls >= a->stop_at;
}

void expect_aborts_at_polls(transcribe_session* session, std::initializer_list<int> stops,
                            const std::function<transcribe_status()>& run,
                            const std::function<void()>& check) {
    for (int stop : stops) {
        AbortAt abort{0, stop};
        transcribe_set_abort_callback(session, &AbortAt::fn, &abort);
        EXPECT_EQ(run(), TRANSCRIBE_ERR_ABORTED) << stop;
        EXPECT_EQ(abort.calls, stop);
        if (check) check();
    }
    // The session still holds the address of the last loop's abort, which is gone by now.
    transcribe_set_abort_callback(session, nullptr, nullptr);
}

}  // namespace engine_test
