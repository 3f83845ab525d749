// The window shell as the dictation pipeline sees it: an event sink that
// pushes named JSON events to the web pages, and the few window operations
// the pill needs. The shell implements both over GTK; tests record them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace kelo::dictation {

inline constexpr std::string_view kPillWindow = "pill";
inline constexpr std::string_view kMainWindow = "main";
// The pill window's size in points: its window is made this size and placed by it.
inline constexpr int kPillWidth = 400;
inline constexpr int kPillHeight = 176;

// Thread-safe.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` with `payload` (serialised JSON) to the window labelled
    // `window`. An error when the window is missing or the page cannot be
    // reached; the pipeline drops it.
    virtual Result<void> emit(std::string_view window, std::string_view event, std::string payload) = 0;
};

// A monitor's area in physical pixels and its scale factor.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

// exists() and visible() may be called from any thread (the shell answers
// from state it keeps on the main thread); everything else runs on the main
// thread only.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual bool exists(std::string_view window) = 0;
    virtual bool visible(std::string_view window) = 0;

    // The monitor under the mouse pointer; none when it cannot be found.
    virtual std::optional<Monitor> monitor_under_pointer() = 0;
    // The monitor to use instead (the window's own, or the primary one).
    virtual std::optional<Monitor> fallback_monitor() = 0;
    virtual void move(std::string_view window, int x, int y) = 0;
    // Shows the window in front without activating the application or
    // taking keyboard focus; an error when the native window cannot be
    // reached.
    virtual Result<void> raise_without_focus(std::string_view window) = 0;
    virtual void hide(std::string_view window) = 0;
};

}  // namespace kelo::dictation
