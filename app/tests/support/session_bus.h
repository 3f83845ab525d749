// The private D-Bus session bus of the integration tests. scripts/test-services
// starts one for the whole run and writes its address to
// <build>/services/dbus/address; a test program run on its own starts one
// for itself with the same script and stops it when it exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_paths.h"

namespace kelo::testing {

class SessionBus {
public:
    static SessionBus& get() {
        static SessionBus bus;
        return bus;
    }
    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    ~SessionBus() {
        if (!own_dir_.empty()) {
            std::system(("KELO_SERVICES_DIR='" + own_dir_.string() + "' '" + KELO_SOURCE_DIR +
                         "/scripts/test-services' stop dbus >/dev/null 2>&1")
                            .c_str());
            std::error_code ec;
            std::filesystem::remove_all(own_dir_, ec);
        }
    }

private:
    SessionBus() {
        address_ = read(std::filesystem::path(KELO_BINARY_DIR) / "services");
        if (!address_.empty()) return;
        own_dir_ = std::filesystem::path(KELO_BINARY_DIR) / ("services-dbus-" + std::to_string(::getpid()));
        if (std::system(("KELO_SERVICES_DIR='" + own_dir_.string() + "' '" + KELO_SOURCE_DIR +
                         "/scripts/test-services' start dbus >/dev/null 2>&1")
                            .c_str()) == 0)
            address_ = read(own_dir_);
    }
    static std::string read(const std::filesystem::path& services) {
        std::ifstream in(services / "dbus" / "address");
        std::string address;
        std::getline(in, address);
        return address;
    }

    std::string address_;
    std::filesystem::path own_dir_;
};

}  // namespace kelo::testing
