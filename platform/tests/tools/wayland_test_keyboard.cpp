// The keyboard of the tests' headless Wayland desk: a virtual keyboard of the
// compositor's seat (so that windows get the keyboard focus, as on a desk
// with a real keyboard) that types the keys named on its standard input,
// one "KEYSYM STATE" a line (X keysym in decimal, state 1 pressed / 0
// released), as a desktop portal's remote-desktop keyboard types them through
// its compositor. It prints "ready" once the keyboard exists and ends at the
// end of its input.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wayland_tool.h"

namespace {

std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The first keycode whose first level gives `keysym`; 0 when none does.
xkb_keycode_t keycode_of(xkb_keymap* keymap, xkb_keysym_t keysym) {
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == keysym) return k;
    }
    return 0;
}

}  // namespace

int main() {
    const auto desk = kelo::testing::connect_desk(zwp_virtual_keyboard_manager_v1_interface,
                                                  "the compositor offers no virtual keyboard");
    if (!desk.display) return 1;
    wl_display* display = desk.display;
    wl_registry* registry = desk.registry;
    wl_seat* seat = desk.seat;
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(desk.manager);
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("test-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) return 1;
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    close(fd);
    std::free(text);
    xkb_state* state = xkb_state_new(keymap);
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);

    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned long keysym = 0;
        int pressed = 0;
        if (std::sscanf(line, "%lu %d", &keysym, &pressed) != 2) continue;
        const xkb_keycode_t code = keycode_of(keymap, static_cast<xkb_keysym_t>(keysym));
        if (code == 0) {
            std::fprintf(stderr, "no key gives keysym %lu\n", keysym);
            continue;
        }
        // Wayland's key codes are the keymap's less 8 (evdev's).
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code - 8,
                                    pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state, code, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        wl_display_roundtrip(display);
        std::printf("typed %lu %d\n", keysym, pressed);
        std::fflush(stdout);
    }
    zwp_virtual_keyboard_v1_destroy(keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_roundtrip(display);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    wl_display_disconnect(display);
    return 0;
}
