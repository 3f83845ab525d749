// Names for missing-state reports and the stop on a required state.
#include "app/shell/app_states.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace kelo {

std::string demangled_type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void AppStates::missing(const std::type_info& type) {
    std::fprintf(stderr, "state() called before manage() for %s\n", demangled_type_name(type).c_str());
    std::abort();
}

}  // namespace kelo
