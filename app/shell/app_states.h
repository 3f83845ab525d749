// The application's shared states: one long-lived value per type, registered
// once at start-up and looked up by type from command handlers, event
// handlers and worker threads. The desktop services the workers need (main
// thread, events, dialogs, shortcuts) are registered here the same way, so a
// test composes an application from doubles.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace kelo {

// The readable name of a type, as missing-state errors print it.
std::string demangled_type_name(const std::type_info& type);

// Thread-safe. The map's lock is held only while a value is inserted or
// found; the values guard their own contents.
class AppStates {
public:
    // Registers `value` for its type. False, and `value` dropped, when a value
    // of that type is already registered: the first one stays.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The value registered for `T`, or null.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The value registered for `T`. A missing one is a programming error:
    // the process stops with "state() called before manage() for <type>".
    template <class T>
    T& state() const {
        auto found = try_state<T>();
        if (!found) missing(typeid(T));
        return *found;  // the map keeps the value alive until the process ends
    }

private:
    [[noreturn]] static void missing(const std::type_info& type);

    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mu_
};

// The application handle handed to workers and handlers: cheap to copy.
using AppHandle = std::shared_ptr<AppStates>;

}  // namespace kelo
