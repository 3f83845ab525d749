// Reading the CLIPBOARD selection from its owner: one target at a time, with
// INCR transfers for large data, every wait bounded; and the snapshot of every
// target that the paste borrow serves again afterwards.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/connection.h"

namespace kelo::platform::x11 {

// One target's data as Xlib holds it in memory (format 32 items are longs).
struct SelectionTarget {
    Atom target = None;
    Atom type = None;
    int format = 8;
    unsigned long items = 0;
    std::vector<unsigned char> data;
};

// Everything one owner offered; empty: no owner, or nothing could be read.
using SelectionContents = std::vector<SelectionTarget>;

struct ReadLimits {
    // How long the owner may take to answer one request or send one chunk.
    std::chrono::milliseconds reply{250};
    // A target larger than this is skipped.
    std::size_t max_bytes = std::size_t{64} << 20;
    // No wait goes past this, however steadily an owner trickles its data.
    Clock::time_point deadline = Clock::time_point::max();
};

enum class ConvertStatus { ok, refused, timeout, too_large };

struct Converted {
    ConvertStatus status = ConvertStatus::refused;
    SelectionTarget value;
};

// Asks the CLIPBOARD owner for `target` and reads the answer into memory.
Converted convert_selection(Connection& c, Atom target, const ReadLimits& limits);

// Every target the owner offers (but the protocol targets such as TARGETS and
// MULTIPLE), in the owner's order. A target that is too large, or whose
// answer does not come in time, is skipped with a log line; after `budget`
// the remaining targets are skipped too. An owner that does not answer
// TARGETS with a list of atoms is asked for its text alone. None when the
// owner does not answer TARGETS in time, or holds data of which not one
// target could be read: there is then no copy of it to serve again.
std::optional<SelectionContents> snapshot_selection(Connection& c, ReadLimits limits,
                                                    std::chrono::milliseconds budget);

// The owner's text as UTF-8 (UTF8_STRING, then text/plain;charset=utf-8, then
// Latin-1 STRING); none when there is no owner or it offers no text.
Result<std::optional<std::string>> read_selection_text(Connection& c, const ReadLimits& limits);

// The text targets we offer for `text`: UTF8_STRING, text/plain;charset=utf-8,
// TEXT, and STRING when the text fits Latin-1.
SelectionContents text_contents(const Atoms& atoms, const std::string& text);

}  // namespace kelo::platform::x11
