// Kelo's process entry. Until the application shell lands it reports the
// speech engine it was built with.
#include <cstdio>

#include "transcribe.h"

int main() {
    std::printf("kelo: speech engine %s\n", transcribe_version());
    return 0;
}
