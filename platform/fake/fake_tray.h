// The tray's in-memory double: keeps the menu it was given and lets a test
// pick entries as a user would; and a file reveal that records its paths.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace kelo::platform {

class FakeTray final : public Tray {
public:
    Result<void> show(std::string_view icon_svg, std::string_view tooltip,
                      ActivateHandler on_activate) override;
    Result<void> set_menu(const TrayMenu& menu) override;

    // The menu as last set, and how many times it was set.
    TrayMenu menu() const;
    std::size_t updates() const;
    std::string tooltip() const;
    std::size_t icon_bytes() const;
    // Picks the entry `id`; false when the menu shows no enabled entry with
    // that id (a user could not pick it).
    bool pick(const std::string& id);

    // Set to make set_menu fail with this error.
    std::optional<Error> failing;

private:
    mutable std::mutex mu_;
    TrayMenu menu_;
    std::size_t updates_ = 0;
    std::string tooltip_;
    std::size_t icon_bytes_ = 0;
    ActivateHandler handler_;
};

class FakeFileReveal final : public FileReveal {
public:
    Result<void> reveal(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> revealed() const;

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> revealed_;
};

}  // namespace kelo::platform
