/*
 * Checks UTF-8 coding, code point flags, the GPT-2 byte alphabet and four pre-tokenizers, first on
 * fixed tables and whole-range sweeps, then against a Python reference. In that last test
 * random_text makes the inputs, which go to the script as hex lines; its answers come back through
 * unhex and are compared piece by piece. Hex also keeps failure messages readable when a text
 * holds control or malformed bytes. The lines exchanged with the script have a fixed order, so
 * writer, script and reader must change together.
 */
#include "engine/core/text/unicode.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <random>
#include <stdexcept>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"

namespace u = transcribe::unicode;

namespace {

// Takes ints so that bytes from 0x80 up can be listed without a narrowing error, and builds by
// push_back so that a zero byte does not end the string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string hex(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char matters: a signed char of 0xC3 would be negative and index before
    // the digits. Here it gives "c3".
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // Two digits make one byte, so "c3a9" becomes C3 A9. A lone last digit is dropped, and
    // std::stoi throws on a pair that does not start with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The message of the std::invalid_argument thrown by `f`, or "" when none is thrown.
template <typename F>
std::string invalid_argument_text(F&& f) {
    // An exception of another type passes through and fails the calling test rather than being
    // taken for a message.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(Utf8, SequenceLengthFollowsTheHighNibble) {
    for (int b = 0; b < 256; ++b) {
        // The length is a pure lookup and validates nothing: continuation bytes 0x80 to 0xBF count
        // as 1 and 0xF8 to 0xFF as 4, though decoding rejects both as lead bytes.
        const int expected = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        EXPECT_EQ(u::utf8_seq_len(static_cast<uint8_t>(b)), expected) << b;
    }
}

TEST(Utf8, DecodesByStructureOnly) {
    struct Case {
        std::string text;
        uint32_t cpt;
        size_t length;
    };
    // Only the lead byte and the continuation bytes are checked, not the value. For E2 82 AC the
    // payload bits are 2, 02 and 2C, giving 0x2000 + 0x80 + 0x2C = 0x20AC.
    const Case cases[] = {
        {"A", 0x41, 1},
        {bytes({0xC0, 0x80}), 0x0000, 2},                // overlong, accepted
        {bytes({0xED, 0xA0, 0x80}), 0xD800, 3},          // surrogate, accepted
        {bytes({0xE2, 0x82, 0xAC}), 0x20AC, 3},          // euro sign
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 0x1F600, 4},   // emoji
        {bytes({0xF4, 0x90, 0x80, 0x80}), 0x110000, 4},  // beyond Unicode, accepted
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), 0x1FFFFF, 4},
    };
    for (const auto& c : cases) {
        size_t offset = 0;
        EXPECT_EQ(u::utf8_decode(c.text, offset), c.cpt) << hex(c.text);
        // Decoding moves the offset past the whole sequence, which lets a caller loop over a text
        // with the same variable.
        EXPECT_EQ(offset, c.length) << hex(c.text);
    }
    // A value that decodes but lies beyond Unicode can still be looked up; it has no flags at all,
    // unlike an unassigned code point.
    EXPECT_EQ(u::cpt_flags(0x110000), 0);
}

TEST(Utf8, MalformedInputNamesTheSequenceKind) {
    // The lead byte decides the message, whether the sequence is cut short or has a bad
    // continuation byte. C3 alone and C3 28 both report the 2-byte kind.
    const std::pair<std::string, std::string> cases[] = {
        {bytes({0xC3, 0x28}), "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xC3}), "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xE2, 0x82}), "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xE2, 0x28, 0xAC}), "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xF0, 0x9F, 0x98}), "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0x80}), "transcribe::unicode: malformed UTF-8 lead byte"},
        {bytes({0xBF, 0x41}), "transcribe::unicode: malformed UTF-8 lead byte"},
        {bytes({0xF8, 0x80, 0x80, 0x80}), "transcribe::unicode: malformed UTF-8 lead byte"},
        {bytes({0xFF}), "transcribe::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto& [text, message] : cases) {
        // The "ok" in front puts the fault at offset 2, so the error must also surface after valid
        // text has been consumed.
        EXPECT_EQ(invalid_argument_text([&] { u::utf8_to_cpts("ok" + text); }), message) << hex(text);
        EXPECT_EQ(invalid_argument_text([&] { u::split_qwen2("ok" + text); }), message) << hex(text);
    }
    // Starting at the end of the text is a caller's error, not malformed input, and so has its own
    // exception type: offset 1 in a text of one byte.
    size_t at_end = 1;
    EXPECT_THROW(u::utf8_decode("A", at_end), std::out_of_range);
}

TEST(Utf8, EveryCodePointRoundTrips) {
    std::string all;
    // The sweep includes the surrogates 0xD800 to 0xDFFF, so the encoder must write them and the
    // decoder must read them back.
    for (uint32_t cpt = 0; cpt <= 0x10FFFF; ++cpt) {
        const std::string text = u::cpt_to_utf8(cpt);
        ASSERT_EQ(static_cast<int>(text.size()), u::utf8_seq_len(static_cast<uint8_t>(text[0]))) << cpt;
        all += text;
    }
    const std::vector<uint32_t> cpts = u::utf8_to_cpts(all);
    // 0x10FFFF + 1 code points went in. With the count right, each position in the result equals
    // its code point.
    ASSERT_EQ(cpts.size(), 0x110000u);
    for (uint32_t cpt = 0; cpt <= 0x10FFFF; ++cpt) ASSERT_EQ(cpts[cpt], cpt);
    EXPECT_EQ(invalid_argument_text([] { u::cpt_to_utf8(0x110000); }),
              "transcribe::unicode: codepoint out of range");
}

TEST(CodepointFlags, KnownClasses) {
    // The flags are one category bit plus, for white space, 0x100: tab is 0x80 + 0x100 = 0x180,
    // while 0x200B has the same category without the white space bit. Unassigned code points give
    // 0x01, values out of range 0.
    const std::pair<uint32_t, u::CodepointFlags> cases[] = {
        {0x0020, 0x108},
        {0x0009, 0x180},
        {0x000A, 0x180},
        {0x00A0, 0x108},
        {0x200B, 0x80},
        {0x0041, 0x04},
        {0x0661, 0x02},
        {0x2160, 0x02},
        {0x0300, 0x10},
        {0xFFFE, 0x01},
        {0x1F600, 0x40},
        {0x10FFFF, 0x01},
        {0x0085, 0x180},
        {0x3000, 0x108},
        {0x2028, 0x108},
        {0x00AD, 0x80},
        {0xD800, 0x80},
        {0xE000, 0x80},
        {0x0021, 0x20},
        {0x0024, 0x40},
        {0x10400, 0x04},
        {0xE0001, 0x80},
        {0x0378, 0x01},
        // Assigned in Unicode 15.1.
        {0x31EF, 0x40},
        {0x2FFC, 0x40},
        {0x2EBF0, 0x04},
        {0x2EE5D, 0x04},
        {0x2EE5E, 0x01},
        {0x110000, 0x00},
        {0xFFFFFFFF, 0x00},
    };
    for (const auto& [cpt, flags] : cases) EXPECT_EQ(u::cpt_flags(cpt), flags) << std::hex << cpt;
}

TEST(CodepointFlags, OneCategoryPerCodePointAndTheWhiteSpaceSet) {
    int white = 0;
    for (uint32_t cpt = 0; cpt <= 0x10FFFF; ++cpt) {
        const u::CodepointFlags f = u::cpt_flags(cpt);
        // The mask leaves out the white space bit, which may stand beside a category; exactly one
        // category bit must remain.
        ASSERT_EQ(std::popcount(static_cast<unsigned>(f & u::kCategoryMask)), 1) << cpt;
        ASSERT_EQ(f & ~(u::kCategoryMask | u::kWhitespace), 0) << cpt;
        if (f & u::kWhitespace) ++white;
    }
    // Unicode gives the White_Space property to 25 code points.
    EXPECT_EQ(white, 25);
}

TEST(Gpt2Alphabet, MapsEveryByteToOneCharacterAndBack) {
    const auto& texts = u::gpt2_byte_texts();
    for (int b = 0; b < 256; ++b) EXPECT_EQ(u::gpt2_char_to_byte(texts[b]), b) << b;
    // Bytes that do not stand for themselves are numbered from 0x100 in byte order. 0 to 32 take
    // 0x100 to 0x120, 127 to 160 take 0x121 to 0x142, and 173 comes last with 0x143.
    EXPECT_EQ(texts[0x20], u::cpt_to_utf8(0x120));
    EXPECT_EQ(texts[0x0A], u::cpt_to_utf8(0x10A));
    EXPECT_EQ(texts[173], u::cpt_to_utf8(0x143));
    EXPECT_EQ(texts['A'], "A");

    EXPECT_EQ(u::gpt2_char_to_byte(u::cpt_to_utf8(0x120)), 32);
    EXPECT_EQ(u::gpt2_char_to_byte("A"), 65);
    EXPECT_EQ(u::gpt2_char_to_byte(u::cpt_to_utf8(0x100)), 0);
    // Anything but exactly one character of the alphabet gives -1. 0xAD fails because byte 173 is
    // written as 0x143, and 0x144 is one past the last. Empty, cut-off and malformed text also
    // give -1 instead of throwing.
    EXPECT_EQ(u::gpt2_char_to_byte("AB"), -1);
    EXPECT_EQ(u::gpt2_char_to_byte(u::cpt_to_utf8(0xAD)), -1);
    EXPECT_EQ(u::gpt2_char_to_byte(u::cpt_to_utf8(0x144)), -1);
    EXPECT_EQ(u::gpt2_char_to_byte(""), -1);
    EXPECT_EQ(u::gpt2_char_to_byte(bytes({0xC4})), -1);
    EXPECT_EQ(u::gpt2_char_to_byte(bytes({0x80})), -1);
}

// Pieces in the byte alphabet turned back into plain text, for readable expectations.
std::vector<std::string> plain(const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        std::string text;
        for (size_t i = 0; i < piece.size();) {
            // The step is a whole character, since a mapped byte takes two bytes of UTF-8: a space
            // is 0x120, written C4 A0.
            const size_t len = static_cast<size_t>(u::utf8_seq_len(static_cast<uint8_t>(piece[i])));
            const int b = u::gpt2_char_to_byte(std::string_view(piece).substr(i, len));
            // A character outside the alphabet gives -1, which would otherwise slip into the text
            // as byte 0xFF.
            EXPECT_GE(b, 0) << hex(piece);
            text.push_back(static_cast<char>(b));
            i += len;
        }
        out.push_back(text);
    }
    return out;
}

using Pieces = std::vector<std::string>;

TEST(PreTokenizers, SplitTheKnownExamples) {
    struct Case {
        std::vector<std::string> (*split)(std::string_view);
        std::string text;
        Pieces pieces;
    };
    // The rows show where the rules differ. Digits split singly for qwen2, in groups of up to
    // three for granite, and stay a run for gpt2. Upper-case contractions hold together in qwen2
    // but not in gpt2, and qwen2 alone keeps line breaks with the punctuation before them. In a
    // run of spaces before a word, the last space goes to the word.
    const Case cases[] = {
        {u::split_qwen2, "Hello world", {"Hello", " world"}},
        {u::split_qwen2, "I'M here", {"I", "'M", " here"}},
        {u::split_qwen2, "123", {"1", "2", "3"}},
        {u::split_qwen2, "a  b", {"a", " ", " b"}},
        {u::split_qwen2, "a   b", {"a", "  ", " b"}},
        {u::split_qwen2, "x\n\ny", {"x", "\n\n", "y"}},
        {u::split_qwen2, "hi!!\n\nok", {"hi", "!!\n\n", "ok"}},
        {u::split_qwen2, "we'LL go", {"we", "'LL", " go"}},
        {u::split_qwen2, "", {}},
        {u::split_granite, "12345", {"123", "45"}},
        {u::split_granite, "hi!!\n\nok", {"hi", "!!", "\n\n", "ok"}},
        {u::split_gpt2, "I'M", {"I", "'", "M"}},
        {u::split_gpt2, "I'm", {"I", "'m"}},
        {u::split_gpt2, "123 456", {"123", " 456"}},
        {u::split_gpt2, "a   b", {"a", "  ", " b"}},
        {u::split_gpt2, "a \n", {"a", " \n"}},
        {u::split_gpt2, "end  ", {"end", "  "}},
        {u::split_gpt2, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(c.split(c.text)), c.pieces) << c.text;

    // The raw split returns the text's own bytes, so é stays C3 A9; the plain gpt2 split returns
    // alphabet characters, so its leading space is 0x120.
    EXPECT_EQ(u::split_gpt2_raw("caf\xC3\xA9 ok"), (Pieces{"caf\xC3\xA9", " ok"}));
    EXPECT_EQ(u::split_gpt2(" x"), (Pieces{u::cpt_to_utf8(0x120) + "x"}));
}

TEST(PreTokenizers, CodePointBeyondUnicodeFailsWhenReencoded) {
    // F4 90 80 80 passes decoding as 0x110000, so the error arises only when the split turns code
    // points back into UTF-8, even in the raw split.
    const std::string text = "a" + bytes({0xF4, 0x90, 0x80, 0x80}) + "b";
    for (auto split : {u::split_qwen2, u::split_granite, u::split_gpt2, u::split_gpt2_raw}) {
        EXPECT_EQ(invalid_argument_text([&] { split(text); }), "transcribe::unicode: codepoint out of range");
    }
}

// Random text from a pool that stresses every rule: contractions in both cases, runs of
// mixed whitespace and line breaks, digits of several scripts, marks, symbols, controls,
// unassigned and astral code points. Characters new in Unicode 15.1 are left out: the
// reference knows Unicode 15.0.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> fragments = {
        "'s", "'S", "'t", "'re", "'RE", "'Ve", "'m",   "'ll", "'Ll", "'d",  "'x",
        "'",  "'l", " ",  "  ",  "\t",  "\n",  "\r\n", "\r",  " \n", "\n ",
    };
    // The space is listed twice to make it twice as likely as any other entry.
    static const uint32_t pool[] = {
        'a',    'Z',     'e',     'q',     '0',     '7',     ' ',     ' ',     '\'',    '!',
        '.',    ',',     '-',     '$',     '+',     '(',     '_',     '\t',    '\n',    '\r',
        0x0B,   0x0C,    0x01,    0x1C,    0x7F,    0x85,    0xA0,    0xAD,    0xE9,    0xDF,
        0x17F,  0x300,   0x301,   0x378,   0x3A9,   0x416,   0x5D0,   0x627,   0x661,   0x66B,
        0x6F5,  0x903,   0x966,   0x1680,  0x2000,  0x2007,  0x200A,  0x200B,  0x200D,  0x2028,
        0x2029, 0x202F,  0x205F,  0x2160,  0x2164,  0x2460,  0x20AC,  0x2014,  0x201C,  0x3000,
        0x3001, 0x3042,  0x4E2D,  0x4E00,  0xAC00,  0xE000,  0xFE0F,  0xFF10,  0xFF21,  0xFFFD,
        0xFFFE, 0x10400, 0x1D7CE, 0x1F600, 0x1F44D, 0x1F3FB, 0x20000, 0xE0041, 0xF0000, 0x10FFFF,
    };
    // Surrogates are left out as well, since strict UTF-8 decoders refuse them.
    auto excluded = [](uint32_t c) {
        return (c >= 0xD800 && c <= 0xDFFF) || (c >= 0x2EBF0 && c <= 0x2EE5D) ||
               (c >= 0x2FFC && c <= 0x2FFF) || c == 0x31EF;
    };
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<size_t> pick_fragment(0, fragments.size() - 1);
    std::uniform_int_distribution<size_t> pick_pool(0, std::size(pool) - 1);
    std::uniform_int_distribution<uint32_t> any(0, 0x10FFFF);
    std::uniform_int_distribution<uint32_t> bmp(0x80, 0xFFFF);
    std::string text;
    // Of ten draws on average two add a fragment, six a pool entry, one a code point from 0x80 to
    // 0xFFFF and one from the whole range. An excluded code point is dropped, not redrawn, and a
    // length of 0 gives an empty text.
    for (int i = length(rng); i > 0; --i) {
        const int k = kind(rng);
        uint32_t cpt = 0;
        if (k < 2) {
            text += fragments[pick_fragment(rng)];
            continue;
        }
        if (k < 8) {
            cpt = pool[pick_pool(rng)];
        } else {
            cpt = k == 8 ? bmp(rng) : any(rng);
        }
        if (!excluded(cpt)) text += u::cpt_to_utf8(cpt);
    }
    return text;
}

TEST(PreTokenizers, AgreeWithTheRegexReferenceOnRandomText) {
    // The fixed seed makes a run repeatable with the same standard library; the distributions may
    // draw differently in another one.
    std::mt19937 rng(20261216);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
    texts.push_back("She'll say \"it's 2,024!\"\r\n\tWe've   got  123456 items\u3000\u3000ok?!  ");

    const transcribe_test::TempDir dir;
    const std::string in_path = dir.file("split_in.txt");
    const std::string out_path = dir.file("split_out.txt");
    {
        // The inner scope closes the stream, so the whole input is on disk before the script
        // starts. Hex keeps each text on one line even when it contains line breaks.
        std::ofstream in(in_path);
        for (const auto& t : texts) in << hex(t) << "\n";
    }
    ASSERT_EQ(
        engine_test::run_python_reference("engine/tests/reference/split_reference.py", {in_path, out_path}),
        0);

    std::ifstream out(out_path);
    // One line holds one split, as hex pieces parted by single spaces: "6869 6f6b" gives "hi" and
    // "ok". An empty line gives no pieces, as an empty text should.
    auto read_pieces = [&] {
        std::string line;
        std::getline(out, line);
        Pieces pieces;
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            pieces.push_back(unhex(std::string_view(line).substr(start, end - start)));
            start = end + 1;
        }
        return pieces;
    };
    int mismatches = 0;
    for (const auto& text : texts) {
        // Four lines belong to each text, in this order. Reading them in separate statements fixes
        // the order, and all four are read before any comparison so that the next text starts at
        // its own line.
        const Pieces qwen2 = read_pieces();
        const Pieces granite = read_pieces();
        const Pieces gpt2 = read_pieces();
        const Pieces gpt2_raw = read_pieces();
        // This also requires a newline after the last line, because a getline that stops at the
        // end of the file leaves the stream no longer good.
        ASSERT_TRUE(out.good()) << "reference output ends early";
        const bool same = u::split_qwen2(text) == qwen2 && u::split_granite(text) == granite &&
                          u::split_gpt2(text) == gpt2 && u::split_gpt2_raw(text) == gpt2_raw;
        EXPECT_TRUE(same) << "text " << hex(text);
        // The loop stops at the sixth mismatch, so a broken rule does not flood the log with
        // thousands of texts.
        if (!same && ++mismatches > 5) break;
    }
}

}  // namespace
