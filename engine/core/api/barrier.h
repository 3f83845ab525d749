// The exception barrier at the C edge: nothing thrown inside the engine
// crosses an entry point.
#pragma once

#include <exception>
#include <new>

#include "engine/core/runtime/engine_log.h"
#include "transcribe.h"

namespace transcribe {

// Runs body (returning a status); out of memory gives 7, any other exception 8,
// each with one level-3 line naming the entry.
template <class Body>
transcribe_status guarded(const char* entry, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        log_printf(kLogError, "%s: out of memory", entry);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_printf(kLogError, "%s: caught backend exception: %s", entry, e.what());
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        log_printf(kLogError, "%s: caught unknown backend exception", entry);
        return TRANSCRIBE_ERR_BACKEND;
    }
}

}  // namespace transcribe
