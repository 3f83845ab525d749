// The one connection to the compositor behind a WaylandSession and the
// thread "kelo-wayland" that serves it: the registry, data control (the
// seat's clipboard, read and served), the virtual keyboard, the
// foreign-toplevel list, and the jobs and syncs callers hand it. The session
// and its ports (wayland_delivery.cpp) use it. Internal to
// platform/linux/wayland.
#pragma once

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "core/util/thread.h"
#include "platform/linux/thread_jobs.h"
#include "platform/linux/wayland/wayland_delivery.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace kelo::platform::wayland {

inline constexpr std::string_view kTarget = "kelo_platform_wayland::delivery";

using Clock = std::chrono::steady_clock;
using Contents = ClipboardContents;

struct Offer {
    zwlr_data_control_offer_v1* object = nullptr;
    std::vector<std::string> types;
};

struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* object = nullptr;
    std::string app_id, pending_app_id;
    bool activated = false, pending_activated = false;
};

// The source kelo serves the clipboard from.
struct Source {
    zwlr_data_control_source_v1* object = nullptr;
    std::shared_ptr<const Contents> contents;
    std::chrono::milliseconds patience{250};
};

// A request answered by the compositor's reply to a sync that follows it.
struct Sync {
    std::function<void()> done;
};

// One connection to the compositor and the thread that serves it. The
// globals, the data device and the keyboard are made while it opens, before
// the serving thread starts; from then on every protocol object is made,
// touched and destroyed on that thread alone, and what is left is destroyed
// once it has been joined. Callers hand it jobs. Its life: open (connected,
// protocols bound, the thread started) until the compositor is lost, then
// broken for good: its jobs answer nothing and the session opens a new Link
// in its place.
class Link {
public:
    static Result<std::unique_ptr<Link>> open(const WaylandOptions& options);
    ~Link();

    bool broken() const { return broken_.load(std::memory_order_acquire); }
    WaylandAbilities abilities() const {
        WaylandAbilities a = abilities_;
        if (device_lost_.load(std::memory_order_acquire)) a.data_control = false;
        return a;
    }
    std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

    // The types of the current selection, none when the clipboard is empty.
    std::optional<std::vector<std::string>> selection_types();
    // Waits until every change of the selection the compositor made before the call is counted.
    void catch_up();
    // The bytes of one type of the current selection.
    std::optional<std::string> read_type(const std::string& type, Clock::time_point deadline,
                                         std::size_t limit);
    // Serves `contents` (none: clears the clipboard); the change count after it.
    std::optional<std::uint64_t> serve(std::shared_ptr<const Contents> contents);
    // Types Ctrl+V; false when the compositor did not take it.
    bool type_paste();
    bool own_window_activated();

private:
    explicit Link(const WaylandOptions& options) : options_(options) {}
    // Runs `work` on the serving thread and waits (bounded) for its answer.
    template <class T>
    std::optional<T> ask(std::function<T()> work);
    // Runs `request` on the serving thread, then waits (bounded) until the
    // compositor has answered everything sent before the sync that follows
    // it; the answer is `after()`, read on the serving thread.
    template <class T>
    std::optional<T> ask_synced(std::function<void()> request, std::function<T()> after);
    bool connect_and_bind();
    void run();
    void on_source_cancelled(zwlr_data_control_source_v1* source);
    void send_keymap();

    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static const wl_registry_listener registry_listener;
    static const zwlr_data_control_device_v1_listener device_listener;
    static const zwlr_data_control_offer_v1_listener offer_listener;
    static const zwlr_data_control_source_v1_listener source_listener;
    static const zwlr_foreign_toplevel_manager_v1_listener toplevels_listener;
    static const zwlr_foreign_toplevel_handle_v1_listener toplevel_listener;
    static const wl_callback_listener sync_listener;

    // Read by any thread, never written after it is made.
    const WaylandOptions options_;

    // Set while opening; afterwards the serving thread's only (the
    // compositor may end the device and the toplevel manager).
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* control_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
    std::uint32_t ctrl_mask_ = 0;

    // Serving thread only.
    std::map<zwlr_data_control_offer_v1*, Offer> offers_;
    zwlr_data_control_offer_v1* selection_ = nullptr;
    std::vector<Source> sources_;
    std::vector<std::unique_ptr<Toplevel>> toplevels_;

    // What opening found; read by any thread, never written after. The
    // serving thread marks the device gone when the seat goes.
    WaylandAbilities abilities_;
    std::atomic<bool> device_lost_{false};
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<bool> broken_{false};
    ThreadJobs jobs_;
    NamedThread thread_;
};

}  // namespace kelo::platform::wayland
