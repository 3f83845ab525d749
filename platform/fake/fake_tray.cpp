// The tray double.
#include "platform/fake/fake_tray.h"

namespace kelo::platform {
namespace {

// Searches depth first and returns the first match. Submenus and separators are never matched by
// id, but a submenu's children are searched. The pointer leads into the given entries, so the
// caller must keep them unchanged while using it.
const TrayEntry* find(const std::vector<TrayEntry>& entries, const std::string& id) {
    for (const TrayEntry& e : entries) {
        if (e.kind != TrayEntry::Kind::Submenu && e.kind != TrayEntry::Kind::Separator && e.id == id)
            return &e;
        if (e.kind == TrayEntry::Kind::Submenu)
            if (const TrayEntry* inner = find(e.children, id)) return inner;
    }
    return nullptr;
}

}  // namespace

Result<void> FakeTray::show(std::string_view icon_svg, std::string_view tooltip,
                            ActivateHandler on_activate) {
    std::lock_guard lock(mu_);
    // Only the size of the icon is kept, not its data.
    icon_bytes_ = icon_svg.size();
    tooltip_ = tooltip;
    handler_ = std::move(on_activate);
    return {};
}

Result<void> FakeTray::set_menu(const TrayMenu& menu) {
    std::lock_guard lock(mu_);
    // A failure leaves the previous menu in place and does not count as an update.
    if (failing) return std::unexpected(*failing);
    menu_ = menu;
    ++updates_;
    return {};
}

TrayMenu FakeTray::menu() const {
    std::lock_guard lock(mu_);
    return menu_;
}

std::size_t FakeTray::updates() const {
    std::lock_guard lock(mu_);
    return updates_;
}

std::string FakeTray::tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
}

std::size_t FakeTray::icon_bytes() const {
    std::lock_guard lock(mu_);
    return icon_bytes_;
}

bool FakeTray::pick(const std::string& id) {
    ActivateHandler handler;
    {
        std::lock_guard lock(mu_);
        const TrayEntry* e = find(menu_.entries, id);
        if (!e || !e->enabled || !handler_) return false;
        // The handler is copied so that it can run after the lock is dropped; it may then call
        // set_menu() or menu(), which take the same mutex.
        handler = handler_;
    }
    handler(id);
    return true;
}

Result<void> FakeFileReveal::reveal(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    revealed_.push_back(path);
    return {};
}

std::vector<std::filesystem::path> FakeFileReveal::revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
}

}  // namespace kelo::platform
