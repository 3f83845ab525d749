// An abort callback that stops a run at a chosen poll, and the check that a
// family polls it where it should: each stop ends the run with "aborted by
// callback" after exactly that many polls.
#pragma once

#include <functional>
#include <initializer_list>

#include "transcribe.h"

namespace engine_test {

// Counts its polls and answers true from poll stop_at on (never when stop_at is 0).
struct AbortAt {
    int calls = 0;
    int stop_at = 0;
    static bool fn(void* self);
};

// For each stop: run() with the callback stopping at that poll answers
// "aborted by callback" after exactly stop polls, and check() (when given)
// then sees what the session kept. The callback is removed at the end.
void expect_aborts_at_polls(transcribe_session* session, std::initializer_list<int> stops,
                            const std::function<transcribe_status()>& run,
                            const std::function<void()>& check = nullptr);

}  // namespace engine_test
