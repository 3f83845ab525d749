// The application context: the read-only record the window shell starts
// from: identity, the main window's definition, the updater's settings, the
// page permissions and the embedded pages.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelo::context {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

enum class TitleBarStyle { visible, overlay };

// A window the shell creates at start; every field this application fixes is
// here, the rest take the shell's defaults.
struct WindowDefinition {
    std::string label;
    std::string title;
    std::string page;  // the embedded page it loads ("index.html")
    Size inner_size;
    Size min_inner_size;
    std::optional<Size> max_size;
    std::optional<Position> position;
    bool centred = false;
    bool visible = true;
    TitleBarStyle title_bar = TitleBarStyle::visible;
    bool hidden_title = false;
    std::optional<Position> traffic_light_position;  // the window buttons, from the top-left corner
    bool create_at_start = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool decorations = true;
    bool shadow = true;
    // Off here, unlike the shell's default: the view would open a dropped file.
    bool file_drop = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_authors;
    std::string package_description;
    std::string dev_url;
    std::vector<WindowDefinition> windows;
    std::vector<std::string> bundle_icons;
    std::map<std::string, nlohmann::json> plugins;  // "updater" → {endpoints, pubkey}
    std::string content_security_policy;            // sent with each page
};

// Builds the whole record from literals; reads nothing.
AppContext generate_context();

}  // namespace kelo::context
