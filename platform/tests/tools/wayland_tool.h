// What the headless desk's small Wayland clients share: a connection to the
// compositor of their environment with its seat and one protocol's manager
// bound.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kelo::testing {

struct DeskClient {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    void* manager = nullptr;  // of the interface asked for
    const wl_interface* wanted = nullptr;
};

// Connects and binds the seat and `wanted` (version 1). On failure `display`
// is null and the reason (`missing` when the compositor lacks `wanted`) went
// to standard error.
inline DeskClient connect_desk(const wl_interface& wanted, const char* missing) {
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto* c = static_cast<DeskClient*>(data);
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c->seat)
                c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (std::strcmp(interface, c->wanted->name) == 0 && !c->manager)
                c->manager = wl_registry_bind(registry, name, c->wanted, 1);
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    static DeskClient c;
    c.wanted = &wanted;
    c.display = wl_display_connect(nullptr);
    if (!c.display) {
        std::fprintf(stderr, "no Wayland compositor\n");
        return c;
    }
    c.registry = wl_display_get_registry(c.display);
    wl_registry_add_listener(c.registry, &listener, &c);
    wl_display_roundtrip(c.display);
    if (!c.seat || !c.manager) {
        std::fprintf(stderr, "%s\n", missing);
        c.display = nullptr;
    }
    return c;
}

}  // namespace kelo::testing
