// Result<T>: a value or an error text, for the utilities that have no error
// type of their own. Modules with their own error type use std::expected<T, E>.
#pragma once

#include <expected>
#include <string>

namespace kelo {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace kelo
