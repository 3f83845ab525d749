// The engine's Unicode layer for the tokenizer: strict UTF-8 decoding and encoding,
// a class for every code point, the GPT-2 byte alphabet and the pre-tokenizers that cut
// text into the pieces BPE works on. Every function may run on several threads at once;
// the tables are built once, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Class bits of a code point: exactly one of the eight category bits is set for every
// code point up to U+10FFFF, plus kWhitespace for the White_Space set. Above U+10FFFF: 0.
using CodepointFlags = uint16_t;
inline constexpr CodepointFlags kUnassigned = 0x01;   // Cn
inline constexpr CodepointFlags kNumber = 0x02;       // Nd Nl No
inline constexpr CodepointFlags kLetter = 0x04;       // Lu Ll Lt Lm Lo
inline constexpr CodepointFlags kSeparator = 0x08;    // Zs Zl Zp
inline constexpr CodepointFlags kMark = 0x10;         // Mn Mc Me
inline constexpr CodepointFlags kPunctuation = 0x20;  // Pc Pd Ps Pe Pi Pf Po
inline constexpr CodepointFlags kSymbol = 0x40;       // Sm Sc Sk So
inline constexpr CodepointFlags kOther = 0x80;        // Cc Cf Cs Co
inline constexpr CodepointFlags kWhitespace = 0x100;
inline constexpr CodepointFlags kCategoryMask = 0xFF;

// Length of the UTF-8 sequence led by `lead`, from its high four bits: 1 for ASCII and
// for continuation bytes, 2, 3 or 4 otherwise. Never fails.
int utf8_seq_len(uint8_t lead);

// Decodes the sequence at `offset` and moves `offset` past it. Only the byte structure is
// checked (overlong forms and surrogates pass). Throws std::invalid_argument on malformed
// input and std::out_of_range when `offset` is at or past the end.
uint32_t utf8_decode(std::string_view text, size_t& offset);

// UTF-8 text of a code point (surrogates included). Throws std::invalid_argument above U+10FFFF.
std::string cpt_to_utf8(uint32_t cpt);

// The whole text decoded. Throws std::invalid_argument on malformed input.
std::vector<uint32_t> utf8_to_cpts(std::string_view text);

CodepointFlags cpt_flags(uint32_t cpt);

// Byte value (0..255) written by `text` in the GPT-2 byte alphabet, or -1 when `text` is
// not exactly one well-formed sequence of a code point of that alphabet. Never throws.
int gpt2_char_to_byte(std::string_view text);

// UTF-8 text of the alphabet character that writes each byte.
const std::array<std::string, 256>& gpt2_byte_texts();

// Pre-tokenizers: pieces in text order, none empty, nothing for an empty text. The
// byte-level ones write each piece in the GPT-2 byte alphabet; split_gpt2_raw keeps UTF-8.
// All throw std::invalid_argument on malformed UTF-8 or a code point above U+10FFFF.
std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_gpt2(std::string_view text);
std::vector<std::string> split_gpt2_raw(std::string_view text);

// End offsets (in code points, increasing) of the gpt2 pieces of `cpts[0..count)`.
std::vector<size_t> gpt2_piece_ends(const uint32_t* cpts, size_t count);

}  // namespace transcribe::unicode
