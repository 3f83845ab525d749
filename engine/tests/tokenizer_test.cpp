/*
 * Checks a tokenizer from its GGUF metadata through decoding and encoding. Most tests write a
 * small vocabulary into a fixture, load it and compare ids, text, statuses and log lines; some
 * hand over a raw token list instead. The model name picks one of three modes, which decides how
 * pieces become text and whether encoding is possible. The byte-level encoding tests train their
 * own merges on a short corpus, so that the expected tokens are known to exist. Failures come back
 * as statuses with a logged message, except malformed UTF-8, which throws.
 */
#include "engine/core/text/tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

#include "engine/core/text/unicode.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "transcribe.h"

namespace {

using transcribe::Tokenizer;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
namespace u = transcribe::unicode;

// Text of `plain` written in the GPT-2 byte alphabet.
std::string written(std::string_view plain) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up index entries 128 to 255 and not
    // negative positions.
    for (unsigned char c : plain) out += u::gpt2_byte_texts()[c];
    return out;
}

// Loads and checks the status, and returns the tokenizer even when the load failed, so that a test
// can look at what a refused load left behind.
Tokenizer loaded(const GgufFixture& f, int32_t expected_status = TRANSCRIBE_OK) {
    Tokenizer t;
    EXPECT_EQ(t.load(f.context()), expected_status);
    return t;
}

// A text that is not a token gives -1, so a wrong expectation shows up as -1 in the compared list
// and is not dropped.
std::vector<int32_t> ids_of(const Tokenizer& t, std::initializer_list<const char*> texts) {
    std::vector<int32_t> ids;
    for (const char* text : texts) ids.push_back(t.token_id(text));
    return ids;
}

// ---- loading -------------------------------------------------------------------------

TEST(TokenizerLoad, FillsEveryFieldFromTheFile) {
    // The vocabulary has "a" twice, as ids 0 and 4, and one control token at id 3. The bos id is
    // written signed and the eos id unsigned, as both integer types are accepted.
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", {"a", "b", "ab", "<|end|>", "a"})
        .set_f32_array("tokenizer.ggml.scores", {0.0f, -1.0f, -2.0f, 0.0f, -3.0f})
        .set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 3, 1})
        .set_str_array("tokenizer.ggml.merges", {"a b", "ab ", "x y z", "a b"})
        .set_i32("tokenizer.ggml.bos_token_id", 3)
        .set_u32("tokenizer.ggml.eos_token_id", 4);
    Tokenizer t;
    t.blank_id = 7;  // an absent key leaves the owner's value
    ASSERT_EQ(t.load(f.context()), TRANSCRIBE_OK);
    EXPECT_EQ(t.model, "gpt2");
    // The file has no pre key, so this is the default.
    EXPECT_EQ(t.pre, "qwen2");
    EXPECT_EQ(t.mode, transcribe::byte_bpe);
    EXPECT_EQ(t.n_vocab(), 5);
    EXPECT_EQ(t.scores.size(), 5u);
    EXPECT_TRUE(t.is_control(3));
    // Id 2 has type 1, not the control type 3. Ids outside the five tokens, on either side, count
    // as not control.
    EXPECT_FALSE(t.is_control(2));
    EXPECT_FALSE(t.is_control(5));
    EXPECT_FALSE(t.is_control(-1));
    // Four entries but three distinct pairs.
    EXPECT_EQ(t.merges.size(), 3u);
    // The key is the left part, a 0x1F byte and the right part. The literal is split in two
    // because "\x1Fb" would be read as one longer hex escape.
    EXPECT_EQ(t.merges.at("a\x1F"
                          "b"),
              0);  // the repeated entry keeps its first rank
    // A trailing space is a valid separator and leaves an empty right part. The rank is the
    // entry's position in the array.
    EXPECT_EQ(t.merges.at("ab\x1F"), 1);
    // Split at the first space, so the rest keeps its own.
    EXPECT_EQ(t.merges.at("x\x1Fy z"), 2);
    EXPECT_EQ(t.bos_id, 3);
    EXPECT_EQ(t.eos_id, 4);
    EXPECT_EQ(t.unknown_id, -1);
    EXPECT_EQ(t.blank_id, 7);
    EXPECT_TRUE(t.can_encode());

    // Two identical texts: the lower id answers, both ids keep their text.
    EXPECT_EQ(t.token_id("a"), 0);
    EXPECT_EQ(t.piece(4), "a");
    // Id 5 is one past the end; ids outside the vocabulary give an empty piece.
    EXPECT_EQ(t.piece(5), "");
    EXPECT_EQ(t.piece(-1), "");
    EXPECT_EQ(t.token_id("zz"), -1);
    t.add_token("zz", 40);
    t.add_token("zz", 41);
    t.add_token("ab", 99);
    // Among added tokens the latest id for a text answers, the reverse of the rule for duplicates
    // inside the vocabulary.
    EXPECT_EQ(t.token_id("zz"), 41);
    EXPECT_EQ(t.token_id("ab"), 2);  // the vocabulary wins over added tokens
}

TEST(TokenizerLoad, ModelNamesChooseTheMode) {
    const std::pair<const char*, transcribe::TokenizerMode> cases[] = {
        {"unigram", transcribe::sentencepiece},
        {"bpe", transcribe::sentencepiece},
        {"gpt2", transcribe::byte_bpe},
        {"char", transcribe::raw_bytes},
    };
    for (const auto& [name, mode] : cases) {
        GgufFixture f;
        f.set_str("tokenizer.ggml.model", name).set_str_array("tokenizer.ggml.tokens", {"x"});
        const Tokenizer t = loaded(f);
        EXPECT_EQ(t.mode, mode) << name;
        // None of these files has merges. A raw vocabulary encodes without them, "gpt2" cannot,
        // and the sentencepiece models have no encoder.
        EXPECT_EQ(t.can_encode(), mode == transcribe::raw_bytes) << name;  // gpt2 needs merges
    }
}

TEST(TokenizerLoad, MalformedMetadataStopsTheLoad) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(GgufFixture&);
        int32_t status;
        const char* named = nullptr;  // the key a refusal's message names
    };
    // Each case changes one thing in a valid file of three tokens, so id 2 is the highest that bos
    // and eos may have and 3 the first that is refused.
    const Case cases[] = {
        {"no model", [](GgufFixture& f) { f.remove("tokenizer.ggml.model"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer.ggml.model"},
        {"model not a string", [](GgufFixture& f) { f.set_u32("tokenizer.ggml.model", 2); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.model"},
        {"unknown model", [](GgufFixture& f) { f.set_str("tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"pre not a string", [](GgufFixture& f) { f.set_u32("tokenizer.ggml.pre", 1); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.pre"},
        {"no tokens", [](GgufFixture& f) { f.remove("tokenizer.ggml.tokens"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer.ggml.tokens"},
        {"empty tokens", [](GgufFixture& f) { f.set_str_array("tokenizer.ggml.tokens", {}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.tokens"},
        {"tokens of ints",
         [](GgufFixture& f) {
             // The right key with the wrong element type: the load has to look at the type before
             // it reads strings.
             f.set_i32_array("tokenizer.ggml.tokens", {1, 2});
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.tokens"},
        {"scores short", [](GgufFixture& f) { f.set_f32_array("tokenizer.ggml.scores", {0.0f}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.scores"},
        {"scores of ints",
         [](GgufFixture& f) {
             // Three values for three tokens, so the length is right and just the element type can
             // cause the refusal.
             f.set_i32_array("tokenizer.ggml.scores", {0, 0, 0});
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.scores"},
        {"token types long",
         [](GgufFixture& f) {
             // One entry more than there are tokens; the scores case above covers an array that is
             // too short.
             f.set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1});
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.token_type"},
        {"token types of floats",
         [](GgufFixture& f) {
             // The length matches again, which leaves the float type as the reason.
             f.set_f32_array("tokenizer.ggml.token_type", {1.0f, 1.0f, 1.0f});
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.token_type"},
        {"merges of ints", [](GgufFixture& f) { f.set_i32_array("tokenizer.ggml.merges", {1}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.merges"},
        {"bos as text", [](GgufFixture& f) { f.set_str("tokenizer.ggml.bos_token_id", "1"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.bos_token_id"},
        {"blank as float", [](GgufFixture& f) { f.set_f32("tokenizer.ggml.blank_token_id", 1.0f); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.blank_token_id"},
        {"bos one past the vocabulary", [](GgufFixture& f) { f.set_i32("tokenizer.ggml.bos_token_id", 3); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.bos_token_id"},
        {"eos far past the vocabulary",
         [](GgufFixture& f) { f.set_u32("tokenizer.ggml.eos_token_id", 2000000000u); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.eos_token_id"},
        {"eos below none", [](GgufFixture& f) { f.set_i32("tokenizer.ggml.eos_token_id", -2); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.eos_token_id"},
        {"eos of none", [](GgufFixture& f) { f.set_i32("tokenizer.ggml.eos_token_id", -1); }, TRANSCRIBE_OK},
        {"bos and eos the last token",
         [](GgufFixture& f) {
             // The highest valid id, and the same for both: bos and eos may be one token.
             f.set_i32("tokenizer.ggml.bos_token_id", 2).set_i32("tokenizer.ggml.eos_token_id", 2);
         },
         TRANSCRIBE_OK},
        {"unknown and blank beyond, only compared",
         [](GgufFixture& f) {
             // Both ids lie outside the three tokens and still load, unlike bos and eos, which are
             // held to the vocabulary.
             f.set_i32("tokenizer.ggml.unknown_token_id", 9).set_i32("tokenizer.ggml.blank_token_id", 3);
         },
         TRANSCRIBE_OK},
    };
    for (const auto& c : cases) {
        GgufFixture f;
        f.set_str("tokenizer.ggml.model", "gpt2").set_str_array("tokenizer.ggml.tokens", {"a", "b", "ab"});
        // Runs after the valid keys are written, so that it can replace or remove them.
        c.change(f);
        Tokenizer t;
        LogCapture log;
        EXPECT_EQ(t.load(f.context()), c.status) << c.what;
        if (c.named != nullptr) {
            // The message must name the offending key, and appear once.
            EXPECT_EQ(log.count_containing(std::string("tokenizer.load: ") + c.named), 1)
                << c.what << log.joined();
        }
    }
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "wordpiece").set_str_array("tokenizer.ggml.tokens", {"a"});
    // The model name is stored even though the load refuses it, so a caller can report which one
    // it was.
    EXPECT_EQ(loaded(f, TRANSCRIBE_ERR_NOT_IMPLEMENTED).model, "wordpiece");
    Tokenizer t;
    EXPECT_EQ(t.load(nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(TokenizerLoad, AnEndTokenOutsideTheVocabularyIsNamed) {
    GgufFixture f;
    // With two tokens the valid ids are 0 and 1, so 2 is the nearest value that must be refused.
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", {"a", "b"})
        .set_i32("tokenizer.ggml.eos_token_id", 2);
    LogCapture log;
    loaded(f, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has("tokenizer.load: tokenizer.ggml.eos_token_id (2) is outside the vocabulary of 2 tokens", 3))
        << log.joined();
}

TEST(TokenizerLoad, AMergeWithoutSeparatorIsNamed) {
    // A space in first place does not separate, since the left part would be empty. A trailing one
    // does, as the "ab " entry in the first test shows.
    const std::pair<std::string, std::string> cases[] = {
        {" ab", "tokenizer.load: merge 1 has no space separator: \" ab\""},
        {"", "tokenizer.load: merge 1 has no space separator: \"\""},
        {"ab", "tokenizer.load: merge 1 has no space separator: \"ab\""},
    };
    for (const auto& [entry, message] : cases) {
        GgufFixture f;
        // The bad entry follows a good one, so the message has to give its position, 1, and not
        // just the start of the array.
        f.set_str("tokenizer.ggml.model", "gpt2")
            .set_str_array("tokenizer.ggml.tokens", {"a", "b"})
            .set_str_array("tokenizer.ggml.merges", {"a b", entry});
        LogCapture log;
        loaded(f, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(message, 3)) << log.joined();
    }
}

TEST(TokenizerLoad, RawVocabularyReplacesEverything) {
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", {"a", "b"})
        .set_i32_array("tokenizer.ggml.token_type", {3, 1})
        .set_str_array("tokenizer.ggml.merges", {"a b"});
    Tokenizer t = loaded(f);
    // Added after the load, to see whether the replacement below drops added tokens along with the
    // vocabulary.
    t.add_token("<|x|>", 9);

    // An empty list is refused before anything changes: mode and vocabulary are still those of the
    // file.
    EXPECT_EQ(t.load_raw_vocab({}, 0, 1, 2, 3), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(t.mode, transcribe::byte_bpe);
    EXPECT_EQ(t.n_vocab(), 2);

    // The ids are passed in the order unknown, bos, eos, blank. They are stored as given, although
    // 10 to 13 lie far outside the three tokens.
    ASSERT_EQ(t.load_raw_vocab({"x", "y", "x"}, 10, 11, 12, 13), TRANSCRIBE_OK);
    EXPECT_EQ(t.mode, transcribe::raw_bytes);
    EXPECT_EQ(t.model, "");
    EXPECT_EQ(t.pre, "");
    EXPECT_TRUE(t.merges.empty());
    EXPECT_TRUE(t.token_types.empty());
    // The added token is gone, and so is the old vocabulary.
    EXPECT_EQ(t.token_id("<|x|>"), -1);
    EXPECT_EQ(t.token_id("a"), -1);
    // The repeated "x" resolves to its lower id, as it does for a vocabulary read from a file.
    EXPECT_EQ(t.token_id("x"), 0);
    EXPECT_EQ((std::vector<int32_t>{t.unknown_id, t.bos_id, t.eos_id, t.blank_id}),
              (std::vector<int32_t>{10, 11, 12, 13}));
    // True with no merges at all, since a raw vocabulary takes its merge order from the ids.
    EXPECT_TRUE(t.can_encode());
}

// ---- decoding ------------------------------------------------------------------------

Tokenizer with_tokens(const char* model, const std::vector<std::string>& tokens) {
    // Writes no merges and no pre key, so a "gpt2" tokenizer made here can decode but not encode.
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", model).set_str_array("tokenizer.ggml.tokens", tokens);
    return loaded(f);
}

TEST(TokenizerDecode, EachModeWritesItsPieces) {
    const std::string bar = "\xE2\x96\x81";  // U+2581
    // "<0x41>" stands for the byte 0x41, while "<0x4g>" is not valid hex and stays ordinary text.
    // Each U+2581 becomes one space, including a leading one.
    const Tokenizer sp =
        with_tokens("unigram", {"<0x41>", "<0x4g>", bar + bar + "a", bar + "Hello", "<0x0A>", "x"});
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } sp_cases[] = {
        {{0}, "A"},
        {{1}, "<0x4g>"},
        {{2}, "  a"},
        {{3, 4, 5}, " Hello\nx"},
    };
    for (const auto& c : sp_cases)
        EXPECT_EQ(sp.decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.text);

    // Pieces are mapped back from the byte alphabet character by character. A character outside
    // it, or a broken sequence at the end, is copied as it stands.
    const Tokenizer bpe = with_tokens("gpt2", {written("\n"), "<|im_start|>", written(" caf\xC3\xA9"),
                                               "\xD0\x96",               // a character outside the alphabet
                                               written("x") + "\xC4"});  // malformed tail
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } bpe_cases[] = {
        {{0}, "\n"}, {{1}, "<|im_start|>"}, {{2, 0}, " caf\xC3\xA9\n"}, {{3}, "\xD0\x96"}, {{4}, "x\xC4"},
    };
    for (const auto& c : bpe_cases)
        EXPECT_EQ(bpe.decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.text);

    // Raw pieces are joined byte for byte, so 0xFF comes through although it is not valid UTF-8.
    const Tokenizer raw = with_tokens("char", {"he", "llo", "\xFF"});
    const std::vector<int32_t> raw_ids = {0, 1, 2};
    EXPECT_EQ(raw.decode(raw_ids.data(), 3), "hello\xFF");
}

TEST(TokenizerDecode, SkipsIdsOutsideTheVocabulary) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 100; ++i) tokens.push_back("t" + std::to_string(i));
    const Tokenizer t = with_tokens("char", tokens);
    // Valid ids run from 0 to 99, so 100 is the first one past the end. The bad ids are skipped
    // and 5 still decodes.
    const std::vector<int32_t> ids = {-1, 5, 1000000000, 100};
    EXPECT_EQ(t.decode(ids.data(), 4), "t5");
    // A count of zero or less, or a null pointer, gives empty text.
    EXPECT_EQ(t.decode(ids.data(), 0), "");
    EXPECT_EQ(t.decode(ids.data(), -3), "");
    EXPECT_EQ(t.decode(nullptr, 4), "");
}

// ---- encoding ------------------------------------------------------------------------

// A byte-level vocabulary: the 256 alphabet characters (id = byte value), then one token
// per merge, learned from `corpus` by always merging the most frequent neighbouring pair.
struct ByteLevelVocab {
    // Entry 256 + m is the two halves of merge m joined. Two merges can yield the same text, and
    // then the lower id answers for it.
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
};

// Builds a vocabulary by byte-pair training: split the corpus into pieces, start from single
// characters, then join the most frequent pair again and again. No randomness is involved, so
// equal arguments give equal ids.
ByteLevelVocab train_byte_level(const std::string& corpus, int n_merges) {
    ByteLevelVocab v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(u::gpt2_byte_texts()[b]);
    std::vector<std::vector<std::string>> words;
    for (const std::string& piece : u::split_gpt2(corpus)) {
        std::vector<std::string> symbols;
        for (size_t at = 0; at < piece.size();) {
            // Steps by whole characters, because a character of the byte alphabet can take more
            // than one byte.
            const size_t len = static_cast<size_t>(u::utf8_seq_len(static_cast<uint8_t>(piece[at])));
            symbols.push_back(piece.substr(at, len));
            at += len;
        }
        words.push_back(symbols);
    }
    for (int m = 0; m < n_merges; ++m) {
        std::map<std::pair<std::string, std::string>, int> counts;
        // Counted afresh on each round, since a merge changes the neighbours around it. Pairs are
        // taken inside one piece, so no token crosses a boundary of the split.
        for (const auto& w : words) {
            // Written as i + 1 < size because size() - 1 would wrap round for an empty piece.
            for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
        }
        // Nothing is left to pair once every piece is a single symbol, so the result may hold
        // fewer merges than asked for.
        if (counts.empty()) break;
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            // Strictly greater, so on a tie the first pair in map order wins and the result stays
            // the same from run to run.
            if (it->second > best->second) best = it;
        }
        const auto [left, right] = best->first;
        v.merges.push_back(left + " " + right);
        v.tokens.push_back(left + right);
        for (auto& w : words) {
            std::vector<std::string> merged;
            for (size_t i = 0; i < w.size(); ++i) {
                // Joins from left to right without overlap: for the pair "a" and "a", the symbols
                // a a a become aa a. The extra increment skips the right half just used.
                if (i + 1 < w.size() && w[i] == left && w[i + 1] == right) {
                    merged.push_back(left + right);
                    ++i;
                } else {
                    merged.push_back(w[i]);
                }
            }
            w = std::move(merged);
        }
    }
    return v;
}

const char* kCorpus =
    "the cat sat on the mat and the dog sat on the log. they're there, then the other "
    "one said that the thing was theirs; we'll see what the weather brings. Another "
    "sentence, another test: the quick brown fox jumps over the lazy dog 1234567890 times!";

Tokenizer byte_level(const char* pre) {
    // Each merge removes at least one symbol and the corpus has fewer than 300 characters, so 1000
    // is never reached. Training ends with each piece as one token, which the exact ids in the
    // tests rely on.
    const ByteLevelVocab v = train_byte_level(kCorpus, 1000);
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", v.tokens)
        .set_str_array("tokenizer.ggml.merges", v.merges);
    // Null leaves the key out, which is how a test gets the default pre-tokenizer.
    if (pre != nullptr) f.set_str("tokenizer.ggml.pre", pre);
    return loaded(f);
}

// Joins up to 30 random entries into one text. Each entry is complete UTF-8, so the result is
// valid however they are combined; a broken sequence would make encode throw.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pool = {
        "the",
        " the",
        " cat",
        "sat",
        " on",
        " mat",
        "'s",
        "'re",
        "'LL",
        " ",
        "  ",
        "\n",
        "\r\n",
        "\t",
        "1",
        "23",
        "456",
        "!",
        "?!",
        ".",
        ",",
        "-",
        "caf\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "\xD0\x96\xD0\xB8",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "x",
        "Q",
        "\x01",
        "\x7F",
    };
    // The bounds are inclusive, hence size() - 1.
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    // Zero is possible, so empty texts are tried as well.
    std::uniform_int_distribution<int> length(0, 30);
    std::string text;
    for (int i = length(rng); i > 0; --i) text += pool[pick(rng)];
    return text;
}

TEST(TokenizerEncode, ByteLevelRoundTripsAndUsesItsMerges) {
    // The cast gives the null the same type as the strings; otherwise the type of the braced list
    // could not be deduced.
    for (const char* pre : {"gpt2", "qwen2", "granite", static_cast<const char*>(nullptr)}) {
        const Tokenizer t = byte_level(pre);
        // Seeded again for each pre-tokenizer, so all of them see the same 300 texts.
        std::mt19937 rng(42);
        std::vector<int32_t> ids;
        for (int i = 0; i < 300; ++i) {
            const std::string text = random_text(rng);
            ASSERT_EQ(t.encode(text, &ids), TRANSCRIBE_OK) << text;
            // The vector is reused from text to text, so this also fails if encode appends to old
            // ids instead of replacing them.
            ASSERT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
        }
        ASSERT_EQ(t.encode("the cat sat on the mat", &ids), TRANSCRIBE_OK);
        // Each word occurs in the corpus and so is one token. The temporary strings behind c_str()
        // live until the end of this statement, long enough for ids_of to read them.
        EXPECT_EQ(ids, ids_of(t, {"the", written(" cat").c_str(), written(" sat").c_str(),
                                  written(" on").c_str(), written(" the").c_str(), written(" mat").c_str()}))
            << (pre ? pre : "(no pre)");
    }
}

TEST(TokenizerEncode, LeftmostOfEqualRanksMergesFirst) {
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", {"a", "aa", "b", "c"})
        .set_str_array("tokenizer.ggml.merges", {"a a", "b c"});
    const Tokenizer t = loaded(f);
    std::vector<int32_t> ids;
    ASSERT_EQ(t.encode("aaa", &ids), TRANSCRIBE_OK);
    // Both pairs in "aaa" have rank 0. Taking the left one gives "aa" and "a", ids 1 and 0; the
    // right one would give 0 and 1.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 0}));
    ASSERT_EQ(t.encode("aaaa", &ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 1}));
    // "bc" merges but is no token: its characters are emitted one by one.
    ASSERT_EQ(t.encode("abc", &ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 3}));

    LogCapture log;
    // "!" has neither a token nor a merge, so the fallback to single characters finds nothing to
    // emit.
    EXPECT_EQ(t.encode("ab!", &ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));  // what was emitted before the failure stays
    EXPECT_TRUE(log.has("tokenizer.encode: byte-fallback piece not in vocab (\"!\")", 3)) << log.joined();
}

TEST(TokenizerEncode, RawVocabularyMergesInIdOrder) {
    std::vector<int32_t> ids;
    Tokenizer ab_first;
    // Without a merge list, two neighbours join if their joined text is a token, and the lower id
    // goes first. Here "ab" is 3 and "bc" is 4, so "abc" becomes "ab" and "c".
    ASSERT_EQ(ab_first.load_raw_vocab({"a", "b", "c", "ab", "bc"}, -1, -1, -1, -1), TRANSCRIBE_OK);
    ASSERT_EQ(ab_first.encode("abc", &ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 2}));
    Tokenizer bc_first;
    // The same tokens with the two ids swapped: "bc" now goes first and "a" is left alone.
    ASSERT_EQ(bc_first.load_raw_vocab({"a", "b", "c", "bc", "ab"}, -1, -1, -1, -1), TRANSCRIBE_OK);
    ASSERT_EQ(bc_first.encode("abc", &ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 3}));

    // " abc": "bc" first, then "a"+"bc"; the queued "ab" and " a" have gone stale.
    Tokenizer t;
    ASSERT_EQ(t.load_raw_vocab({"a", "b", "c", "d", " ", "bc", "ab", "abc", " a"}, -1, -1, -1, -1),
              TRANSCRIBE_OK);
    ASSERT_EQ(t.encode("abd abc", &ids), TRANSCRIBE_OK);
    // "abd" gives "ab" (6) and "d" (3). In " abc", "bc" (5) precedes "ab" (6), then "abc" (7)
    // precedes " a" (8), which leaves the space (4) and "abc" (7).
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 3, 4, 7}));
    EXPECT_EQ(t.decode(ids.data(), 4), "abd abc");

    LogCapture log;
    // Well-formed UTF-8 whose bytes have no tokens: a status comes back, not an exception. "ab"
    // was emitted before the failure, and the message names the first byte missing, not the
    // character.
    EXPECT_EQ(t.encode("ab\xC3\xA9", &ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(ids, (std::vector<int32_t>{6}));
    EXPECT_TRUE(log.has("tokenizer.encode: byte 0xC3 not in vocab", 3)) << log.joined();
}

TEST(TokenizerEncode, StatusesByVocabularyAndPreTokenizer) {
    // Filled beforehand, to show that encode empties the output even when it refuses.
    std::vector<int32_t> ids = {7};
    {
        const Tokenizer sp = with_tokens("unigram", {"a"});
        // The mode is checked before the text, so even empty input is refused.
        EXPECT_EQ(sp.encode("", &ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(sp.encode("a", &ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    }
    {
        const Tokenizer no_merges = with_tokens("gpt2", {"a"});
        LogCapture log;
        // The same order here: missing merges are an error even when there is nothing to encode.
        EXPECT_EQ(no_merges.encode("", &ids), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable",
            3));
    }
    {
        const Tokenizer bpe = byte_level("gpt2");
        // Filled again, because the success path has to clear it too.
        ids = {7};
        EXPECT_EQ(bpe.encode("", &ids), TRANSCRIBE_OK);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(bpe.encode("a", nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    }
    {
        // "char" without a pre key gets "qwen2", which a raw vocabulary cannot use.
        Tokenizer chars = with_tokens("char", {"a", "b"});
        EXPECT_EQ(chars.pre, "qwen2");
        LogCapture log;
        // Empty text succeeds because the mismatch is reported once there is something to split,
        // as the next call shows.
        EXPECT_EQ(chars.encode("", &ids), TRANSCRIBE_OK);
        EXPECT_EQ(chars.encode("ab", &ids), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(
            log.has("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab", 3));
        for (const char* pre : {"gpt2", ""}) {
            // Changing the field takes effect on the next encode, with no reload. There is no "ab"
            // token, so the two bytes stay apart.
            chars.pre = pre;
            EXPECT_EQ(chars.encode("ab", &ids), TRANSCRIBE_OK) << pre;
            EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
        }
    }
    {
        const Tokenizer odd = byte_level("llama-bpe");
        LogCapture log;
        std::vector<int32_t> expected;
        // Both tokenizers are trained on the same corpus, so their ids can be compared directly.
        ASSERT_EQ(byte_level("qwen2").encode("it's 2024!\n\nok", &expected), TRANSCRIBE_OK);
        // Encoded twice because the warning comes with each call, hence the count of 2 below, and
        // not once per tokenizer.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(odd.encode("it's 2024!\n\nok", &ids), TRANSCRIBE_OK);
            EXPECT_EQ(ids, expected);
        }
        EXPECT_EQ(log.count_containing(
                      "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to "
                      "qwen2"),
                  2);
    }
}

TEST(TokenizerEncode, MalformedUtf8IsAnError) {
    const Tokenizer t = byte_level("gpt2");
    std::vector<int32_t> ids;
    // A lead byte with nothing after it. The good text in front does not help: the call throws and
    // returns no status.
    EXPECT_THROW(t.encode("ok\xC3", &ids), std::invalid_argument);
    Tokenizer raw;
    raw.load_raw_vocab({"a"}, -1, -1, -1, -1);
    // A continuation byte without a lead. Raw vocabularies work on bytes, yet they reject
    // malformed text in the same way.
    EXPECT_THROW(raw.encode("\x80", &ids), std::invalid_argument);
}

}  // namespace
