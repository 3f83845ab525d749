/*
 * Returns the library version as a literal callers must not free.
 */
#include "transcribe.h"
extern "C" const char* transcribe_version(void) { return "0.2.3"; }
