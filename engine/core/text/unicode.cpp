// UTF-8, code-point classes (Unicode 15.1 general categories), the GPT-2 byte alphabet
// and the qwen2, granite and gpt2 pre-tokenizers.
#include "engine/core/text/unicode.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace transcribe::unicode {
namespace {

// Decodes and encodes UTF-8, assigns classes to code points and cuts text into the pieces that BPE
// works within. A splitter decodes the whole text, asks a piece-end function for the end of the
// piece at each position, and re-encodes the slices between those ends. The piece-end functions
// try their rules in a fixed order and the first match wins, so reordering them changes the
// pieces. Each must return a position past its start, or the splitting loops would not finish. The
// class table and the byte alphabet are built on first use and shared from then on.
struct CategoryRange {
    uint32_t first;
    CodepointFlags flags;
};

// Sorted by first code point; an entry holds up to the next one's start.
constexpr CategoryRange kRanges[] = {
#include "engine/core/text/unicode_data.inc"
};
constexpr size_t kRangeCount = sizeof(kRanges) / sizeof(kRanges[0]);
static_assert(kRangeCount == 2273);
// The first entry gives every code point a range to fall into. The last is an end marker: it
// closes the range before it and answers for values above U+10FFFF.
static_assert(kRanges[0].first == 0 && kRanges[kRangeCount - 1].first == 0x110000);

constexpr uint32_t kCR = 0x0D;
constexpr uint32_t kLF = 0x0A;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;

// Unicode's White_Space property: 25 code points, all in the BMP.
constexpr bool is_white_space(uint32_t cpt) {
    return (cpt >= 0x09 && cpt <= 0x0D) || cpt == 0x20 || cpt == 0x85 || cpt == 0xA0 || cpt == 0x1680 ||
           (cpt >= 0x2000 && cpt <= 0x200A) || cpt == 0x2028 || cpt == 0x2029 || cpt == 0x202F ||
           cpt == 0x205F || cpt == 0x3000;
}

// A flat table for the BMP, 65536 entries of two bytes, so that most lookups need no search.
struct DirectTable {
    std::array<CodepointFlags, 0x10000> flags{};
    DirectTable() {
        for (size_t i = 0; i + 1 < kRangeCount; ++i) {
            // Cuts the range that crosses the end of the BMP. Ranges that start beyond it get an
            // end below their start, and the inner loop does nothing.
            const uint32_t end = std::min<uint32_t>(kRanges[i + 1].first, 0x10000);
            for (uint32_t cpt = kRanges[i].first; cpt < end; ++cpt) flags[cpt] = kRanges[i].flags;
        }
        for (uint32_t cpt = 0; cpt < 0x10000; ++cpt) {
            // Adds to the category instead of replacing it: a tab carries kOther and kWhitespace,
            // 0x180.
            if (is_white_space(cpt)) flags[cpt] |= kWhitespace;
        }
    }
};

const DirectTable& direct_table() {
    static const DirectTable table;
    return table;
}

struct Gpt2Alphabet {
    std::array<int32_t, 256> byte_to_cpt{};
    std::array<std::string, 256> byte_to_text;
    std::unordered_map<uint32_t, uint8_t> cpt_to_byte;
    Gpt2Alphabet() {
        // Printable Latin-1 bytes stand for themselves; the other 68 get U+0100 onwards.
        auto kept = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174); };
        int next = 0;
        // Bytes that are not kept are numbered in order: 0 becomes U+0100, the space (32) U+0120,
        // 127 U+0121 and 173 U+0143. Kept bytes stay below 256 and the others start there, so no
        // two bytes share a character and the mapping can be inverted.
        for (int b = 0; b < 256; ++b) byte_to_cpt[b] = kept(b) ? b : 256 + next++;
        cpt_to_byte.reserve(256);
        for (int b = 0; b < 256; ++b) {
            byte_to_text[b] = cpt_to_utf8(static_cast<uint32_t>(byte_to_cpt[b]));
            cpt_to_byte.emplace(static_cast<uint32_t>(byte_to_cpt[b]), static_cast<uint8_t>(b));
        }
    }
};

const Gpt2Alphabet& gpt2_alphabet() {
    static const Gpt2Alphabet alphabet;
    return alphabet;
}

// Class view of a code-point array; positions at or past the end have no class.
class Classes {
public:
    Classes(const uint32_t* cpts, size_t n) : cpts_(cpts), n_(n) {}
    size_t size() const { return n_; }
    // Unlike flags, this has no bounds check; i must be below size().
    uint32_t at(size_t i) const { return cpts_[i]; }
    // Returning 0 past the end lets the rules look one position ahead and run their loops without
    // testing for the end of the text.
    CodepointFlags flags(size_t i) const { return i < n_ ? cpt_flags(cpts_[i]) : 0; }
    bool letter(size_t i) const { return flags(i) & kLetter; }
    bool number(size_t i) const { return flags(i) & kNumber; }
    bool whitespace(size_t i) const { return flags(i) & kWhitespace; }
    // Covers marks, punctuation, symbols and controls that are not whitespace. The category test
    // makes positions past the end false, without which the loops over this class would not stop.
    bool other(size_t i) const {
        const CodepointFlags f = flags(i);
        return (f & kCategoryMask) && !(f & (kLetter | kNumber | kWhitespace));
    }
    bool newline(size_t i) const { return i < n_ && (cpts_[i] == kCR || cpts_[i] == kLF); }

private:
    const uint32_t* cpts_;
    size_t n_;
};

uint32_t fold_ascii(uint32_t cpt) {
    return (cpt >= 'A' && cpt <= 'Z') ? cpt + ('a' - 'A') : cpt;
}

// Length of an English contraction ('s 't 'm 'd 're 've 'll) at p, or 0.
size_t contraction_length(const Classes& c, size_t p, bool fold) {
    const size_t n = c.size();
    // p must be a valid position. An apostrophe at the very end is no contraction.
    if (c.at(p) != kApostrophe || p + 1 >= n) return 0;
    auto norm = [&](size_t i) { return fold ? fold_ascii(c.at(i)) : c.at(i); };
    const uint32_t a = norm(p + 1);
    // What follows is not examined: "'same" is cut into "'s" and "ame".
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (p + 2 < n) {
        const uint32_t b = norm(p + 2);
        if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
    return 0;
}

// End of the qwen2-style piece starting at p; `granite` groups up to three digits and
// does not glue line breaks to a punctuation run.
size_t qwen2_piece_end(const Classes& c, size_t p, bool granite) {
    const size_t n = c.size();
    const uint32_t cpt = c.at(p);

    // Has to precede the letter rule, which would take the apostrophe as a leading character and
    // return "'same" as one piece.
    if (size_t len = contraction_length(c, p, /*fold=*/true)) return p + len;

    // A run of letters may take one character in front of it, provided that is neither a line
    // break nor a number: " the" and "(foo" are single pieces. Starting at p + 1 serves both a
    // leading letter and such a character.
    if (cpt != kCR && cpt != kLF && !c.number(p) && (c.letter(p) || c.letter(p + 1))) {
        size_t q = p + 1;
        while (c.letter(q)) ++q;
        return q;
    }

    if (c.number(p)) {
        // "1234" gives four pieces for qwen2, and "123" and "4" for granite.
        if (!granite) return p + 1;
        size_t q = p + 1;
        while (q < p + 3 && c.number(q)) ++q;
        return q;
    }

    // Looks past one optional space, so " !!" stays together. The category test on p itself keeps
    // values above U+10FFFF, which have no class, out of this rule.
    const CodepointFlags g = cpt == kSpace ? c.flags(p + 1) : c.flags(p);
    if (!(g & (kWhitespace | kLetter | kNumber)) && (c.flags(p) & kCategoryMask)) {
        size_t q = cpt == kSpace ? p + 1 : p;
        while (c.other(q)) ++q;
        if (!granite) {
            while (c.newline(q)) ++q;
        }
        return q;
    }

    size_t run_end = p;
    size_t after_newline = 0;
    while (c.whitespace(run_end)) {
        // Remembers the position after the last line break in the run. For two spaces, a line
        // feed, two spaces and "x", the piece ends at 3, after the line feed; the rest becomes " "
        // and " x".
        if (c.newline(run_end)) after_newline = run_end + 1;
        ++run_end;
    }
    const size_t r = run_end - p;
    if (after_newline > 0) return after_newline;
    // Leaves the last whitespace character for the next piece, where a space can join the word
    // that follows. At the end of the text there is nothing to join, so the run stays whole.
    if (r >= 2 && run_end < n) return run_end - 1;
    if (r >= 1) return run_end;

    // Reached by a code point without a class; moving on by one keeps the caller's loop advancing.
    return p + 1;
}

size_t gpt2_piece_end(const Classes& c, size_t p) {
    const size_t n = c.size();
    const uint32_t cpt = c.at(p);

    // Case matters here: "'S" is not treated as a contraction.
    if (size_t len = contraction_length(c, p, /*fold=*/false)) return p + len;

    // Only U+0020 can lead a run of letters, numbers or other characters. Digits are not split up,
    // so " 2024" is one piece.
    const size_t s = cpt == kSpace ? p + 1 : p;
    if (s < n) {
        size_t q = s;
        if (c.letter(s)) {
            while (c.letter(q)) ++q;
            return q;
        }
        if (c.number(s)) {
            while (c.number(q)) ++q;
            return q;
        }
        if (c.other(s)) {
            while (c.other(q)) ++q;
            return q;
        }
    }

    if (c.whitespace(p)) {
        size_t run_end = p;
        while (c.whitespace(run_end)) ++run_end;
        if (run_end == n) return run_end;
        // For "a", three spaces and "b", two spaces form a piece and the third goes into " b".
        // Line breaks get no special treatment in this splitter.
        if (run_end - p >= 2) return run_end - 1;
        return p + 1;
    }
    return p + 1;
}

// Re-encodes the pieces [previous end, end) of `cpts`, in the byte alphabet when asked.
std::vector<std::string> pieces_from_ends(const std::vector<uint32_t>& cpts, const std::vector<size_t>& ends,
                                          bool byte_alphabet) {
    const auto& byte_texts = gpt2_alphabet().byte_to_text;
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        std::string utf8;
        // cpt_to_utf8 throws above U+10FFFF. Decoding lets such values through, so this is where
        // the splitters reject them.
        for (size_t i = start; i < end; ++i) utf8 += cpt_to_utf8(cpts[i]);
        if (byte_alphabet) {
            std::string written;
            // Twice the size is enough: the alphabet ends below U+0800, so each byte is written as
            // one or two.
            written.reserve(utf8.size() * 2);
            for (unsigned char byte : utf8) written += byte_texts[byte];
            utf8 = std::move(written);
        }
        pieces.push_back(std::move(utf8));
        start = end;
    }
    return pieces;
}

std::vector<std::string> split_qwen2_style(std::string_view text, bool granite) {
    const std::vector<uint32_t> cpts = utf8_to_cpts(text);
    const Classes classes(cpts.data(), cpts.size());
    std::vector<size_t> ends;
    for (size_t p = 0; p < cpts.size();) {
        const size_t q = qwen2_piece_end(classes, p, granite);
        ends.push_back(q);
        p = q;
    }
    return pieces_from_ends(cpts, ends, /*byte_alphabet=*/true);
}

[[noreturn]] void malformed(const char* what) {
    throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8") + what);
}

}  // namespace

int utf8_seq_len(uint8_t lead) {
    // Indexed by the high four bits: 0xE2 gives entry 14, a length of 3. Continuation bytes fall
    // in entries 8 to 11.
    static constexpr int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[lead >> 4];
}

uint32_t utf8_decode(std::string_view text, size_t& offset) {
    if (offset >= text.size()) throw std::out_of_range("transcribe::unicode: decode offset past end of text");
    const size_t left = text.size() - offset;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[offset + i]); };
    // Checks the bound before reading, so a sequence cut off by the end of the text is reported as
    // malformed.
    auto continuation = [&](size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };

    const uint8_t b = byte(0);
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        if (!continuation(1)) malformed(" (2-byte)");
        // C4 A0 gives 0x04 << 6 | 0x20 = 0x120. In every branch the offset moves only after the
        // checks, so a throw leaves it where it was.
        const uint32_t cpt = (b & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
        offset += 2;
        return cpt;
    }
    if ((b & 0xF0) == 0xE0) {
        if (!continuation(1) || !continuation(2)) malformed(" (3-byte)");
        const uint32_t cpt = (b & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        offset += 3;
        return cpt;
    }
    if ((b & 0xF8) == 0xF0) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) malformed(" (4-byte)");
        const uint32_t cpt =
            (b & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
        offset += 4;
        return cpt;
    }
    // Left for continuation bytes in lead position and for 0xF8 to 0xFF.
    malformed(" lead byte");
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        // The inverse of the two-byte decode: 0x120 gives 0xC0 | 4 = 0xC4, then 0x80 | 0x20 =
        // 0xA0.
        out.push_back(static_cast<char>(0xC0 | cpt >> 6));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | cpt >> 12));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | cpt >> 18));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

std::vector<uint32_t> utf8_to_cpts(std::string_view text) {
    std::vector<uint32_t> cpts;
    // Each code point takes at least one byte, so the vector never has to grow.
    cpts.reserve(text.size());
    for (size_t offset = 0; offset < text.size();) cpts.push_back(utf8_decode(text, offset));
    return cpts;
}

CodepointFlags cpt_flags(uint32_t cpt) {
    if (cpt < 0x10000) return direct_table().flags[cpt];
    size_t lo = 0;
    size_t hi = kRangeCount;
    // Keeps kRanges[lo].first <= cpt, and cpt below the start of entry hi whenever hi is inside
    // the table. When the two are adjacent, lo is the range that holds cpt.
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cpt < kRanges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // No White_Space code point lies beyond the BMP, but the set decides, not that fact.
    return kRanges[lo].flags | (is_white_space(cpt) ? kWhitespace : 0);
}

int gpt2_char_to_byte(std::string_view text) {
    if (text.empty()) return -1;
    size_t offset = 0;
    uint32_t cpt = 0;
    try {
        cpt = utf8_decode(text, offset);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // Rejects text with anything after the first character, so "ab" gives -1.
    if (offset != text.size()) return -1;
    const auto& map = gpt2_alphabet().cpt_to_byte;
    const auto it = map.find(cpt);
    return it == map.end() ? -1 : it->second;
}

const std::array<std::string, 256>& gpt2_byte_texts() {
    return gpt2_alphabet().byte_to_text;
}

std::vector<std::string> split_qwen2(std::string_view text) {
    return split_qwen2_style(text, false);
}

std::vector<std::string> split_granite(std::string_view text) {
    return split_qwen2_style(text, true);
}

// Returns positions only, so a caller holding code points can use the gpt2 rules without building
// strings. A null array gives no pieces whatever the count.
std::vector<size_t> gpt2_piece_ends(const uint32_t* cpts, size_t count) {
    std::vector<size_t> ends;
    if (cpts == nullptr) return ends;
    const Classes classes(cpts, count);
    for (size_t p = 0; p < count;) {
        const size_t q = gpt2_piece_end(classes, p);
        ends.push_back(q);
        p = q;
    }
    return ends;
}

std::vector<std::string> split_gpt2(std::string_view text) {
    const std::vector<uint32_t> cpts = utf8_to_cpts(text);
    return pieces_from_ends(cpts, gpt2_piece_ends(cpts.data(), cpts.size()), /*byte_alphabet=*/true);
}

// Cuts exactly where split_gpt2 does; only the spelling of the pieces differs, so that they can
// match vocabularies of plain bytes.
std::vector<std::string> split_gpt2_raw(std::string_view text) {
    const std::vector<uint32_t> cpts = utf8_to_cpts(text);
    return pieces_from_ends(cpts, gpt2_piece_ends(cpts.data(), cpts.size()), /*byte_alphabet=*/false);
}

}  // namespace transcribe::unicode
