// The tray: an icon in the panel with a menu. The application describes the
// menu as a model (entries with ids, labels, states and submenus) and hands
// the whole model over whenever it changes; the service shows it and reports
// the id of each entry the user picks. Also here: showing a file in the
// desktop's file manager, which the tray's "reveal log" entry uses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kelo::platform {

struct TrayEntry {
    enum class Kind : std::uint8_t { Item, Check, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;  // empty for separators
    std::string label;
    bool enabled = true;
    bool checked = false;             // Check only
    std::vector<TrayEntry> children;  // Submenu only

    static TrayEntry item(std::string id, std::string label, bool enabled = true) {
        return {Kind::Item, std::move(id), std::move(label), enabled, false, {}};
    }
    static TrayEntry check(std::string id, std::string label, bool checked) {
        return {Kind::Check, std::move(id), std::move(label), true, checked, {}};
    }
    static TrayEntry submenu(std::string id, std::string label) {
        return {Kind::Submenu, std::move(id), std::move(label), true, false, {}};
    }
    static TrayEntry separator() { return {Kind::Separator, {}, {}, true, false, {}}; }

    bool operator==(const TrayEntry&) const = default;
};

struct TrayMenu {
    std::vector<TrayEntry> entries;
    // Text shown beside the icon, when the panel shows one.
    std::optional<std::string> title;
    bool operator==(const TrayMenu&) const = default;
};

// Everything runs on the main thread.
class Tray {
public:
    using ActivateHandler = std::function<void(const std::string& id)>;

    virtual ~Tray() = default;
    // Shows the icon (a symbolic SVG image: drawn in one colour, which the
    // panel may replace by its own) with `tooltip`; picks go to `on_activate`.
    virtual Result<void> show(std::string_view icon_svg, std::string_view tooltip,
                              ActivateHandler on_activate) = 0;
    // Replaces what the menu shows with `menu`.
    virtual Result<void> set_menu(const TrayMenu& menu) = 0;
};

// Shows `path` selected in a file manager window. Any thread.
class FileReveal {
public:
    virtual ~FileReveal() = default;
    virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};

}  // namespace kelo::platform
