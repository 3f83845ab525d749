// Moving a clipboard's bytes through a pipe another client holds the other
// end of (a data-control offer, the desktop portal's transfers), each wait
// bounded, so that a stalled peer cannot hold the thread that serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

// Writes all of `data` to the descriptor, each wait for room bounded by
// `patience`; false when the reader went away or stalled.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds patience);

// Reads the descriptor to its end; none when the writer stalls past the
// deadline (or for longer than `patience` at once), fails, or sends more
// than `limit` bytes.
std::optional<std::string> read_all(int fd, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds patience, std::size_t limit);

}  // namespace kelo::platform
