/*
 * Reads the clipboard by having its owner write the content, one target (format) at a time, into a
 * property on our own window, and builds the reverse, a set of targets from a plain string.
 * convert_selection performs one such exchange and hands over to read_incr when the owner
 * announces that the data will come in chunks. Both use peek to learn a property's size before
 * take copies and deletes it, so that size limits are checked before data is fetched. Snapshots
 * and text reads are sequences of these exchanges, run one after another because they share a
 * single transfer property.
 */
#include "platform/linux/x11/selection.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>

#include "core/util/log.h"

namespace kelo::platform::x11 {
namespace {

constexpr std::string_view kTarget = "kelo_platform_x11::clipboard";

// The reply time starts anew at each call while the deadline stays fixed. A chunked transfer that
// keeps moving may therefore last longer than limits.reply in total, but no wait is set to end
// after limits.deadline.
Clock::time_point wait_end(const ReadLimits& limits) {
    return std::min(Clock::now() + limits.reply, limits.deadline);
}

struct Property {
    bool present = false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    std::size_t wire = 0;  // total size on the server
};

// The size and type of `prop` on our window, without reading its data.
Property peek(Connection& c, Atom prop) {
    Property p;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A requested length of zero returns no data, so `after` is the full size in bytes. A missing
    // property also counts as Success and shows itself only by the type None.
    if (XGetWindowProperty(c.display(), c.window(), prop, 0, 0, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return p;
    if (data) XFree(data);
    if (type == None) return p;
    p.present = true;
    p.type = type;
    p.format = format;
    p.wire = after;
    return p;
}

// Appends the whole of `prop` to `out` and deletes it.
bool take(Connection& c, Atom prop, std::size_t wire, SelectionTarget& out) {
    // `type` and `format` are overwritten by each call while items and data accumulate, which lets
    // read_incr call this once per chunk on the same target.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, rounded up: 5 bytes need 2 units. Asking for too few
    // would also leave the property in place, since the server deletes it only when the read
    // reaches its end.
    const long words = static_cast<long>((wire + 3) / 4);
    if (XGetWindowProperty(c.display(), c.window(), prop, 0, words, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return false;
    if (type != None && format != 0) {
        out.type = type;
        out.format = format;
        out.items += items;
        // Xlib hands out format 32 items as longs, so the size in memory can exceed the size on
        // the wire: with 8-byte longs, 3 atoms are 12 bytes on the server and 24 here.
        const std::size_t bytes = memory_bytes(format, items);
        out.data.insert(out.data.end(), data, data + bytes);
    }
    if (data) XFree(data);
    return type != None;
}

// Drops events left over from an earlier request that timed out.
void drain(Connection& c) {
    // The sync brings in the events of everything the server has handled so far; without it some
    // could arrive just after the queue was emptied.
    XSync(c.display(), False);
    c.pump({});
}

// Targets that steer the exchange instead of carrying content. Some have side effects: converting
// DELETE asks the owner to delete the selected data, so a snapshot must not request them.
bool is_protocol_target(const Atoms& a, Atom t) {
    return t == a.targets || t == a.multiple || t == a.timestamp || t == a.save_targets || t == a.delete_ ||
           t == a.insert_selection || t == a.insert_property || t == None;
}

Converted read_incr(Connection& c, Atom prop, const Property& announced, Atom target,
                    const ReadLimits& limits) {
    Converted out;
    out.value.target = target;
    SelectionTarget size_prop;
    take(c, prop, announced.wire, size_prop);  // deleting it asks for the first chunk
    // The announced size is only a lower bound. It can reject a transfer early, but the running
    // total below is still needed.
    if (size_prop.format == 32 && size_prop.items >= 1) {
        long lower_bound = 0;
        std::memcpy(&lower_bound, size_prop.data.data(), sizeof(long));
        if (lower_bound > 0 && static_cast<std::size_t>(lower_bound) > limits.max_bytes) {
            out.status = ConvertStatus::too_large;
            return out;
        }
    }
    XFlush(c.display());
    std::size_t total = 0;
    for (;;) {
        XEvent ev;
        const bool got =
            c.wait_event(ev,
                         [&](const XEvent& e) {
                             // Our own deletions raise PropertyNotify too, with the state
                             // PropertyDelete; only new values announce a chunk.
                             return e.type == PropertyNotify && e.xproperty.window == c.window() &&
                                    e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
                         },
                         wait_end(limits), {});
        if (!got) {
            out.status = ConvertStatus::timeout;
            return out;
        }
        const Property chunk = peek(c, prop);
        // An event may outlive its value, for example when the chunk it announces was already
        // taken after an earlier event.
        if (!chunk.present) continue;
        // A zero-length property ends the transfer. If no chunk came before it, it is the only
        // source for the type and format of the empty result.
        if (chunk.wire == 0) {
            XDeleteProperty(c.display(), c.window(), prop);
            XFlush(c.display());
            if (out.value.type == None) {
                out.value.type = chunk.type;
                out.value.format = chunk.format;
            }
            out.status = ConvertStatus::ok;
            return out;
        }
        // Counted before the chunk is fetched: with a limit of 100 bytes, two chunks of 60 fail at
        // the second, and the first is dropped as well.
        total += chunk.wire;
        if (total > limits.max_bytes) {
            // Leaving the chunk in place stops the owner; it gives up on its own.
            out.status = ConvertStatus::too_large;
            out.value.data.clear();
            return out;
        }
        // The deletion done by take is also the signal for the owner to write the next chunk.
        take(c, prop, chunk.wire, out.value);
        XFlush(c.display());
    }
}

std::string latin1_to_utf8(const std::vector<unsigned char>& in) {
    std::string out;
    for (unsigned char ch : in) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            // Two bytes suffice for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

// The text in Latin-1, or none when a character lies outside it.
std::optional<std::string> utf8_to_latin1(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto ch = static_cast<unsigned char>(in[i]);
        // The lead bytes 0xC2 and 0xC3 cover exactly U+0080 to U+00FF, so 0xC3 0xA9 gives (3 << 6)
        // | 0x29 = 0xE9. Any other lead byte, or one with nothing after it, yields none.
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else if ((ch == 0xC2 || ch == 0xC3) && i + 1 < in.size()) {
            const auto next = static_cast<unsigned char>(in[++i]);
            out.push_back(static_cast<char>(((ch & 0x03) << 6) | (next & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

Converted convert_selection(Connection& c, Atom target, const ReadLimits& limits) {
    const Atoms& a = c.atoms();
    drain(c);
    // Clears what an earlier exchange left in the property, so that it is not taken for this
    // answer.
    XDeleteProperty(c.display(), c.window(), a.transfer);
    XConvertSelection(c.display(), a.clipboard, target, a.transfer, c.window(), CurrentTime);
    XFlush(c.display());

    Converted out;
    out.value.target = target;
    XEvent ev;
    const bool got =
        c.wait_event(ev,
                     [&](const XEvent& e) {
                         // Comparing the target passes over a late answer to an earlier request
                         // for a different one.
                         return e.type == SelectionNotify && e.xselection.requestor == c.window() &&
                                e.xselection.selection == a.clipboard && e.xselection.target == target;
                     },
                     wait_end(limits), {});
    if (!got) {
        out.status = ConvertStatus::timeout;
        return out;
    }
    // A property of None means the conversion was refused; the status then keeps its initial
    // value.
    if (ev.xselection.property == None) return out;
    const Atom prop = ev.xselection.property;
    const Property p = peek(c, prop);
    if (!p.present) return out;
    if (p.type == a.incr) return read_incr(c, prop, p, target, limits);
    if (p.wire > limits.max_bytes) {
        XDeleteProperty(c.display(), c.window(), prop);
        out.status = ConvertStatus::too_large;
        return out;
    }
    if (!take(c, prop, p.wire, out.value)) return out;
    out.status = ConvertStatus::ok;
    return out;
}

// An empty result means that there was no owner or no data on offer; none means that the content
// could not be read. Targets that fail singly are left out, so a result may be partial.
std::optional<SelectionContents> snapshot_selection(Connection& c, ReadLimits limits,
                                                    std::chrono::milliseconds budget) {
    const Atoms& a = c.atoms();
    SelectionContents out;
    if (XGetSelectionOwner(c.display(), a.clipboard) == None) return out;
    const auto end = Clock::now() + budget;
    limits.deadline = std::min(limits.deadline, end);

    std::vector<Atom> targets;
    const Converted listed = convert_selection(c, a.targets, limits);
    if (listed.status == ConvertStatus::ok && listed.value.format == 32) {
        const auto* atoms = reinterpret_cast<const long*>(listed.value.data.data());
        for (unsigned long i = 0; i < listed.value.items; ++i) targets.push_back(static_cast<Atom>(atoms[i]));
    } else if (listed.status == ConvertStatus::timeout) {
        log::warn(kTarget, "the clipboard owner did not list its targets within {} ms", limits.reply.count());
        return std::nullopt;
    } else {
        // An owner from before TARGETS, or one whose answer is no list of
        // atoms: only its text can be asked for. What else it holds is
        // unknown, so it must not be served again as nothing.
        targets = {a.utf8_string, a.string};
    }

    bool offered_data = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Atom t = targets[i];
        if (is_protocol_target(a, t)) continue;
        // Set before the time check, so that running out of time before the first read ends as
        // none and not as an empty clipboard.
        offered_data = true;
        // Skips a target listed twice once it has been read; one that failed is asked for again.
        if (std::any_of(out.begin(), out.end(), [&](const SelectionTarget& s) { return s.target == t; }))
            continue;
        if (Clock::now() >= end) {
            // The count includes the current target: stopping at index 3 of 5 reports 2.
            log::warn(kTarget,
                      "snapshot of the clipboard took longer than {} ms; skipped {} remaining targets",
                      budget.count(), targets.size() - i);
            break;
        }
        Converted got = convert_selection(c, t, limits);
        switch (got.status) {
            case ConvertStatus::ok:
                out.push_back(std::move(got.value));
                break;
            case ConvertStatus::refused:
                log::debug(kTarget, "the clipboard owner refused its own target {}", c.atom_name(t));
                break;
            case ConvertStatus::timeout:
                log::warn(kTarget, "skipped clipboard target {}: its owner did not send it within {} ms",
                          c.atom_name(t), Clock::now() >= end ? budget.count() : limits.reply.count());
                break;
            case ConvertStatus::too_large:
                log::warn(kTarget, "skipped clipboard target {}: larger than {} bytes", c.atom_name(t),
                          limits.max_bytes);
                break;
        }
    }
    // An owner that holds data of which nothing could be read: an empty copy
    // served again would empty the user's clipboard.
    if (offered_data && out.empty()) return std::nullopt;
    return out;
}

Result<std::optional<std::string>> read_selection_text(Connection& c, const ReadLimits& limits) {
    const Atoms& a = c.atoms();
    if (XGetSelectionOwner(c.display(), a.clipboard) == None) return std::optional<std::string>{};
    // UTF-8 forms come first because Latin-1 cannot hold every character. A refusal or a format
    // other than 8 moves on to the next target, while a timeout ends the read, so a silent owner
    // is not waited for three times.
    for (Atom t : {a.utf8_string, a.text_plain_utf8, a.string}) {
        Converted got = convert_selection(c, t, limits);
        if (got.status == ConvertStatus::timeout)
            return fail(ErrorKind::timeout, "the clipboard owner did not answer within " +
                                                std::to_string(limits.reply.count()) + " ms");
        if (got.status == ConvertStatus::too_large)
            return fail(ErrorKind::invalid_argument,
                        "the clipboard text is larger than " + std::to_string(limits.max_bytes) + " bytes");
        if (got.status != ConvertStatus::ok || got.value.format != 8) continue;
        // The type the owner declares decides, not the target asked for: bytes not marked STRING
        // are passed on unconverted.
        if (t == a.string && got.value.type == a.string) return std::optional(latin1_to_utf8(got.value.data));
        return std::optional(std::string(got.value.data.begin(), got.value.data.end()));
    }
    return std::optional<std::string>{};
}

SelectionContents text_contents(const Atoms& a, const std::string& text) {
    SelectionContents out;
    auto add = [&](Atom target, Atom type, const std::string& bytes) {
        SelectionTarget t;
        t.target = target;
        t.type = type;
        t.format = 8;
        t.items = bytes.size();
        t.data.assign(bytes.begin(), bytes.end());
        out.push_back(std::move(t));
    };
    add(a.utf8_string, a.utf8_string, text);
    add(a.text_plain_utf8, a.text_plain_utf8, text);
    add(a.text, a.utf8_string, text);
    // STRING is offered only if the whole text fits Latin-1: "é" gets four targets, "€" three.
    if (auto latin1 = utf8_to_latin1(text)) add(a.string, XA_STRING, *latin1);
    return out;
}

}  // namespace kelo::platform::x11
