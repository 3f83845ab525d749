// The application core's failures (CoreError: the vault, the recorder, the
// engine adapter) and a bare error number as the application's own error:
// their display text stays the message, so every answer and log line reads as
// before.
#pragma once

#include "core/error.h"
#include "core/util/error.h"

namespace kelo {

// `error` with the kind that says what sort of failure the core met.
Error from_core(const CoreError& error);
// The system's text for the error number `err` ("No such file or directory")
// as the whole message, with the kind the number gives.
Error errno_failure(int err);

}  // namespace kelo
