// The clipboard of the tests' stand-in desktop portal on the headless Wayland
// desk: a data-control client of the compositor's seat, as a real portal owns
// and reads the seat's clipboard through its compositor. Driven by lines on
// its standard input, it tells on its standard output (fields are separated
// by tabs, bytes go as hexadecimal):
//   in  "offer[\tTYPE...]"     own the clipboard with these types (none: empty it)
//   in  "data\tN\tHEX"         the bytes of transfer N: written to its reader
//   in  "fail\tN"              transfer N has no bytes: its reader gets none
//   out "ready"                once the seat's clipboard is watched
//   out "offered"              an offer (or emptying) the compositor has taken
//   out "selection\tMINE[\tTYPE...]"  the clipboard changed hands (MINE 1: to
//                              this client's own offer), with its types
//   out "send\tN\tTYPE"        a client pastes TYPE from our offer (transfer N)
// It ends at the end of its input.
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "wayland_tool.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace {

zwlr_data_control_manager_v1* manager = nullptr;
zwlr_data_control_source_v1* source = nullptr;  // our offer while it holds the clipboard
std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
zwlr_data_control_offer_v1* current = nullptr;
std::map<unsigned, int> transfers;  // transfer number -> the reader's descriptor
unsigned next_transfer = 0;

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const zwlr_data_control_offer_v1_listener offer_listener = {
    [](void*, zwlr_data_control_offer_v1* offer, const char* type) { offers[offer].emplace_back(type); },
};

const zwlr_data_control_source_v1_listener source_listener = {
    // send: a client pastes from our offer.
    [](void*, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        const unsigned n = ++next_transfer;
        transfers[n] = fd;
        say("send\t" + std::to_string(n) + "\t" + type);
    },
    // cancelled: another client took the clipboard.
    [](void*, zwlr_data_control_source_v1* cancelled) {
        if (cancelled == source) source = nullptr;
        zwlr_data_control_source_v1_destroy(cancelled);
    },
};

const zwlr_data_control_device_v1_listener device_listener = {
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, nullptr);
    },
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (current && current != offer) {
            offers.erase(current);
            zwlr_data_control_offer_v1_destroy(current);
        }
        current = offer;
        std::string line = std::string("selection\t") + (source ? "1" : "0");
        if (offer)
            for (const auto& type : offers[offer]) line += "\t" + type;
        say(line);
    },
    [](void*, zwlr_data_control_device_v1*) {},
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) zwlr_data_control_offer_v1_destroy(offer);
    },
};

void write_bytes(int fd, const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

void obey(wl_display* display, zwlr_data_control_device_v1* device, const std::string& line) {
    const auto f = split(line);
    if (f[0] == "offer") {
        if (f.size() == 1) {
            source = nullptr;
            zwlr_data_control_device_v1_set_selection(device, nullptr);
        } else {
            source = zwlr_data_control_manager_v1_create_data_source(manager);
            zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
            for (std::size_t i = 1; i < f.size(); ++i)
                zwlr_data_control_source_v1_offer(source, f[i].c_str());
            zwlr_data_control_device_v1_set_selection(device, source);
        }
        // The compositor handles requests in order: once it answers the
        // round trip, the seat holds the offer and a paste asks for it.
        if (wl_display_roundtrip(display) < 0) std::exit(1);
        say("offered");
    } else if ((f[0] == "data" || f[0] == "fail") && f.size() >= 2) {
        auto it = transfers.find(static_cast<unsigned>(std::stoul(f[1])));
        if (it == transfers.end()) return;
        if (f[0] == "data" && f.size() == 3) write_bytes(it->second, f[2]);
        ::close(it->second);
        transfers.erase(it);
    }
}

}  // namespace

int main() {
    const auto desk = kelo::testing::connect_desk(zwlr_data_control_manager_v1_interface,
                                                  "the compositor offers no data control");
    if (!desk.display) return 1;
    wl_display* display = desk.display;
    wl_registry* registry = desk.registry;
    wl_seat* seat = desk.seat;
    manager = static_cast<zwlr_data_control_manager_v1*>(desk.manager);
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, nullptr);
    // The clipboard's present owner is told right after.
    say("ready");

    std::string pending;
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            wl_display_cancel_read(display);
            continue;
        }
        if (p[0].revents & POLLIN) {
            wl_display_read_events(display);
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return 1;
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                obey(display, device, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            wl_display_flush(display);
        }
    }
    for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
    if (source) zwlr_data_control_source_v1_destroy(source);
    zwlr_data_control_device_v1_destroy(device);
    zwlr_data_control_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
