// The stop for broken invariants: in every build, never compiled out.
#include "core/util/try.h"

#include <cstdio>
#include <cstdlib>

namespace kelo::detail {

void verify_failed(const char* file, int line, const char* condition, const char* why) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, why, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kelo::detail
