// The engine log sink.
#include "engine/core/runtime/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <forward_list>
#include <mutex>

namespace transcribe {
namespace {

struct CallbackSlot {
    LogCallback callback;
    void* user_data;
};

std::atomic<const CallbackSlot*> g_slot{nullptr};

// Every slot ever installed stays alive: a logging thread may still hold an
// old one. Setting the callback is rare (tests, an embedding application).
std::mutex g_slots_mu;
std::forward_list<CallbackSlot>* g_slots = new std::forward_list<CallbackSlot>;

}  // namespace

void set_log_callback(LogCallback callback, void* user_data) {
    const CallbackSlot* slot = nullptr;
    if (callback != nullptr) {
        std::lock_guard lock(g_slots_mu);
        slot = &g_slots->emplace_front(CallbackSlot{callback, user_data});
    }
    g_slot.store(slot, std::memory_order_release);
}

void log_printf(int32_t level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    if (const CallbackSlot* slot = g_slot.load(std::memory_order_acquire)) {
        try {
            slot->callback(level, text, slot->user_data);
            return;
        } catch (...) {
            std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
            return;
        }
    }
    std::fprintf(stderr, "%s\n", text);
}

}  // namespace transcribe
