/*
 * Sleeps the calling thread and hands out one process-wide clock, built on first use.
 */
#include "core/util/clock.h"

#include <thread>

namespace kelo {

void SystemClock::sleep_for(Duration d) {
    std::this_thread::sleep_for(d);
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace kelo
