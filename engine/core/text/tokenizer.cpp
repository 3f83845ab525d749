// Vocabulary loading, decoding in the three vocabulary modes, and BPE encoding.
#include "engine/core/text/tokenizer.h"

#include <algorithm>
#include <queue>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/text/unicode.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {
namespace {

// Turns token ids into text and text into token ids, using a vocabulary that either load reads
// from GGUF metadata or load_raw_vocab installs directly. The mode set there decides how decode
// reads the bytes of each piece and whether encode ranks a pair by the merges table or by the id
// of the joined token. Encoding cuts the text with a pre-tokenizer, joins neighbouring symbols
// through a priority queue and then looks the results up in vocab. Lookups by text go through that
// map, so rebuild_vocab has to follow a change of tokens.
constexpr int32_t kControlToken = 3;
// Keeps the two halves of a merge apart in its map key. Plain concatenation would give "a" + "bc"
// and "ab" + "c" the same key. load and encode must build keys in the same way.
constexpr char kMergeSeparator = '\x1F';

// piece returns a reference, so its empty answer needs a string that outlives the call.
const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Byte length of the UTF-8 character at `at`, cut to what is left of `text`.
size_t char_length(std::string_view text, size_t at) {
    // `at` must be below text.size(). The result is then at least 1, even on a stray continuation
    // byte, so loops that advance by it terminate.
    const size_t len = static_cast<size_t>(unicode::utf8_seq_len(static_cast<uint8_t>(text[at])));
    return std::min(len, text.size() - at);
}

// The f32 array `tokenizer.ggml.scores`: 0 absent, 1 read, 2 of another type or unreadable.
int read_f32_array(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return 0;
    // The element type is asked for only after the key is known to be an array; the short circuit
    // matters.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32)
        return 2;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const float*>(gguf_get_arr_data(ctx, id));
    if (data == nullptr && n != 0) return 2;
    out.assign(data, data + n);
    return 1;
}

// One BPE symbol: a run of bytes of the piece; n == 0 once merged into its left neighbour.
struct Symbol {
    // Points into the piece being encoded, which must outlive the symbol. Live neighbours are
    // adjacent in memory, so a merge only has to add up lengths.
    const char* text;
    size_t n;
    // Positions in the symbols vector rather than pointers; -1 marks either end of the piece.
    int32_t prev;
    int32_t next;
};

// A possible merge, with the joined text and its size as they were when the pair was queued. Later
// merges do not remove entries they invalidate, so this snapshot is what exposes them on popping.
struct Candidate {
    int32_t left;
    int32_t right;
    std::string text;
    int32_t rank;
    size_t size;
};

// Lowest rank first; among equal ranks the leftmost pair.
struct LaterCandidate {
    // priority_queue puts the greatest element on top, so the comparison is reversed: with ranks 5
    // and 2 it returns true for (5, 2), and 2 comes out first.
    bool operator()(const Candidate& a, const Candidate& b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

using CandidateQueue = std::priority_queue<Candidate, std::vector<Candidate>, LaterCandidate>;

// A tokenizer key the file holds in a form the load cannot take: 4 after a
// message naming it.
int32_t bad_key(const char* key, const char* what) {
    log_printf(kLogError, "tokenizer.load: %s %s", key, what);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

int32_t Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    if (gguf_kv::try_str(ctx, "tokenizer.ggml.model", model) != 1)
        return bad_key("tokenizer.ggml.model", "is missing or not a string");
    if (model == "unigram" || model == "bpe") {
        mode = sentencepiece;
    } else if (model == "gpt2") {
        mode = byte_bpe;
    } else if (model == "char") {
        mode = raw_bytes;
    } else {
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }

    // An absent key selects qwen2, while a string that was read is kept unchecked; encode decides
    // later what an unknown name means.
    switch (gguf_kv::try_str(ctx, "tokenizer.ggml.pre", pre)) {
        case 0:
            pre = "qwen2";
            break;
        case 2:
            return bad_key("tokenizer.ggml.pre", "is not a string");
    }

    std::vector<std::string> list;
    if (gguf_kv::try_str_array(ctx, "tokenizer.ggml.tokens", list) != 1 || list.empty()) {
        return bad_key("tokenizer.ggml.tokens", "is missing, empty or not an array of strings");
    }
    // Has to come before the scores, token types and special ids are read, since all of those are
    // checked against the number of tokens.
    tokens = std::move(list);
    added.clear();
    rebuild_vocab();

    switch (read_f32_array(ctx, "tokenizer.ggml.scores", scores)) {
        case 0:
            scores.clear();
            break;
        case 2:
            return bad_key("tokenizer.ggml.scores", "is not an array of f32");
    }
    // An empty array passes and then means the same as an absent one.
    if (!scores.empty() && scores.size() != tokens.size())
        return bad_key("tokenizer.ggml.scores", "does not hold one score per token");

    switch (gguf_kv::try_i32_array(ctx, "tokenizer.ggml.token_type", token_types)) {
        case 0:
            token_types.clear();
            break;
        case 1:
            if (token_types.size() != tokens.size())
                return bad_key("tokenizer.ggml.token_type", "does not hold one type per token");
            break;
        default:
            return bad_key("tokenizer.ggml.token_type", "is not an array of i32");
    }

    merges.clear();
    std::vector<std::string> merge_list;
    switch (gguf_kv::try_str_array(ctx, "tokenizer.ggml.merges", merge_list)) {
        case 1:
            merges.reserve(merge_list.size());
            for (size_t j = 0; j < merge_list.size(); ++j) {
                const std::string& entry = merge_list[j];
                // The search starts at index 1 so that a left half may itself begin with a space:
                // two spaces and "a" split into " " and "a".
                const size_t space = entry.empty() ? std::string::npos : entry.find(' ', 1);
                if (space == std::string::npos) {
                    log_printf(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                               entry.c_str());
                    return TRANSCRIBE_ERR_GGUF_LOAD;
                }
                std::string key = entry.substr(0, space);
                key += kMergeSeparator;
                key.append(entry, space + 1);
                // The position in the list is the rank, so earlier merges win in encode. emplace
                // ignores a repeated pair, which keeps its lower rank.
                merges.emplace(std::move(key), static_cast<int32_t>(j));
            }
            break;
        case 2:
            return bad_key("tokenizer.ggml.merges", "is not an array of strings");
    }

    // Families feed the start and end tokens to their embedding tables, whose
    // rows are the vocabulary: an id from the file beyond it would be read out
    // of bounds. -1 says the file has none.
    struct SpecialId {
        const char* key;
        int32_t* field;
        bool fed;
    };
    const SpecialId ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id, false},
        {"tokenizer.ggml.bos_token_id", &bos_id, true},
        {"tokenizer.ggml.eos_token_id", &eos_id, true},
        {"tokenizer.ggml.blank_token_id", &blank_id, false},
    };
    for (const auto& [key, field, fed] : ids) {
        int32_t value = 0;
        // An absent key has no case here: the field keeps its value, -1 in a fresh Tokenizer.
        switch (gguf_kv::try_int(ctx, key, value)) {
            case 1:
                // With 100 tokens the accepted values are -1 to 99. The unknown and blank ids are
                // stored without this check.
                if (fed && (value < -1 || value >= n_vocab())) {
                    log_printf(kLogError, "tokenizer.load: %s (%d) is outside the vocabulary of %d tokens",
                               key, value, n_vocab());
                    return TRANSCRIBE_ERR_GGUF_LOAD;
                }
                *field = value;
                break;
            case 2:
                log_printf(kLogError, "tokenizer.load: %s is not a 32-bit token id", key);
                return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

// Takes over the caller's list and drops what an earlier load may have left. Scores and types
// would no longer line up with the new tokens, and a leftover `pre` could make encode refuse the
// raw vocabulary. The four ids are stored as given.
int32_t Tokenizer::load_raw_vocab(std::vector<std::string>&& list, int32_t unknown, int32_t bos, int32_t eos,
                                  int32_t blank) {
    if (list.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    tokens = std::move(list);
    rebuild_vocab();
    mode = raw_bytes;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merges.clear();
    added.clear();
    unknown_id = unknown;
    bos_id = bos;
    eos_id = eos;
    blank_id = blank;
    return TRANSCRIBE_OK;
}

// Walks the ids upwards, and emplace keeps the first entry, so duplicates resolve to the lowest
// id: {"a", "b", "a"} maps "a" to 0, while piece(2) still returns "a". Clearing first keeps texts
// of the previous vocabulary from winning.
void Tokenizer::rebuild_vocab() {
    vocab.clear();
    vocab.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) vocab.emplace(tokens[i], static_cast<int32_t>(i));
}

// The reference points into tokens and is valid only until that vector is replaced.
const std::string& Tokenizer::piece(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty_text();
    return tokens[static_cast<size_t>(id)];
}

// Without token types the size test fails for every id, so nothing counts as control.
bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() &&
           token_types[static_cast<size_t>(id)] == kControlToken;
}

int32_t Tokenizer::token_id(std::string_view text) const {
    if (auto it = vocab.find(text); it != vocab.end()) return it->second;
    // Consulted second, so an added token cannot shadow a vocabulary entry of the same text.
    // encode does not look here at all.
    if (auto it = added.find(text); it != added.end()) return it->second;
    return -1;
}

// A repeated text takes the newest id, unlike vocab, where the first one stays. tokens is not
// extended, so decode skips an added id that lies outside the vocabulary.
void Tokenizer::add_token(const std::string& text, int32_t id) {
    added[text] = id;
}

bool Tokenizer::can_encode() const {
    return (model == "gpt2" && !merges.empty()) || (mode == raw_bytes && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int32_t count) const {
    std::string text;
    if (ids == nullptr || count <= 0) return text;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
        const std::string& p = tokens[static_cast<size_t>(id)];
        switch (mode) {
            case raw_bytes:
                text += p;
                break;
            case byte_bpe:
                // Maps each alphabet character back to the byte it stands for: U+0120, two bytes
                // in the piece, becomes the single byte 0x20, a space. The resulting bytes of one
                // token may be only part of a UTF-8 character, which the next token completes.
                for (size_t at = 0; at < p.size();) {
                    const size_t len = char_length(p, at);
                    const int byte = unicode::gpt2_char_to_byte(std::string_view(p).substr(at, len));
                    if (byte >= 0) {
                        text.push_back(static_cast<char>(byte));
                    } else {
                        // Characters outside the alphabet are copied as they are.
                        text.append(p, at, len);
                    }
                    at += len;
                }
                break;
            case sentencepiece: {
                // The exact length and both digit tests keep look-alikes such as "<0xZZ>" as
                // ordinary text. "<0x0A>" gives 0 * 16 + 10, a line feed.
                if (p.size() == 6 && p[0] == '<' && p[1] == '0' && p[2] == 'x' && p[5] == '>' &&
                    hex_digit(p[3]) >= 0 && hex_digit(p[4]) >= 0) {
                    text.push_back(static_cast<char>(hex_digit(p[3]) * 16 + hex_digit(p[4])));
                    // Leaves the switch, so the byte token is not also copied as text below.
                    break;
                }
                for (size_t at = 0; at < p.size(); ++at) {
                    // compare shortens its range at the end of the string, so a tail of fewer than
                    // three bytes simply differs. A match advances by 2 here and 1 in the loop
                    // header, the three bytes of U+2581.
                    if (p.compare(at, 3, "\xE2\x96\x81") == 0) {
                        text.push_back(' ');
                        at += 2;
                    } else {
                        text.push_back(p[at]);
                    }
                }
                break;
            }
        }
    }
    return text;
}

// Works in stages: check that this vocabulary can encode, split the text, merge inside each piece,
// then emit ids. Merges never cross a piece boundary, so the choice of pre-tokenizer affects the
// ids.
int32_t Tokenizer::encode(std::string_view text, std::vector<int32_t>* out) const {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    out->clear();

    const bool raw = mode == raw_bytes;
    std::vector<std::string> pieces;
    if (raw) {
        if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (text.empty()) return TRANSCRIBE_OK;
        if (!pre.empty() && pre != "gpt2") {
            log_printf(kLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                       pre.c_str());
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        pieces = unicode::split_gpt2_raw(text);
    } else {
        if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
        if (merges.empty()) {
            log_printf(kLogError,
                       "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode "
                       "unavailable");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Tested after the capability checks, so an empty text still reports a vocabulary that
        // cannot encode.
        if (text.empty()) return TRANSCRIBE_OK;
        if (pre == "gpt2") {
            pieces = unicode::split_gpt2(text);
        } else if (pre == "granite") {
            pieces = unicode::split_granite(text);
        } else {
            if (!pre.empty() && pre != "qwen2") {
                log_printf(kLogWarn,
                           "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                           pre.c_str());
            }
            pieces = unicode::split_qwen2(text);
        }
    }
    out->reserve(pieces.size() * 2);

    std::vector<Symbol> symbols;
    symbols.reserve(64);
    std::vector<Candidate> heap_storage;
    // Shared by all pieces without clearing: the merge loop drains it, so no candidate holding
    // positions from an earlier piece survives into the next.
    CandidateQueue queue(LaterCandidate{}, std::move(heap_storage));

    // Queues the pair (left, right) when its joined bytes form a merge (byte-level) or a
    // token (raw: the token's id is its rank).
    auto offer = [&](int32_t left, int32_t right) {
        // Callers pass prev and next links unchecked; -1 at an end of the piece stops here.
        if (left < 0 || right < 0) return;
        const Symbol& a = symbols[static_cast<size_t>(left)];
        const Symbol& b = symbols[static_cast<size_t>(right)];
        std::string joined(a.text, a.n);
        joined.append(b.text, b.n);
        int32_t rank = -1;
        if (raw) {
            // Tokens with lower ids are therefore merged first.
            if (auto it = vocab.find(joined); it != vocab.end()) rank = it->second;
        } else {
            std::string key(a.text, a.n);
            key += kMergeSeparator;
            key.append(b.text, b.n);
            if (auto it = merges.find(key); it != merges.end()) rank = it->second;
        }
        // Pairs that cannot merge are never queued, which is what ends the loop below.
        if (rank < 0) return;
        const size_t size = joined.size();
        queue.push(Candidate{left, right, std::move(joined), rank, size});
    };

    for (const std::string& piece : pieces) {
        symbols.clear();
        for (size_t at = 0; at < piece.size();) {
            // Raw vocabularies hold plain bytes, so merging starts from single bytes, even within
            // a UTF-8 character. Byte-level pieces start from whole characters, each of which
            // stands for one byte.
            const size_t len = raw ? 1 : char_length(piece, at);
            const auto index = static_cast<int32_t>(symbols.size());
            symbols.push_back(Symbol{piece.data() + at, len, index - 1, -1});
            if (index > 0) symbols[static_cast<size_t>(index) - 1].next = index;
            at += len;
        }
        for (size_t i = 1; i < symbols.size(); ++i)
            offer(static_cast<int32_t>(i) - 1, static_cast<int32_t>(i));

        // With merges "l o" at rank 0 and "lo w" at rank 1, the piece "low" queues only (l, o).
        // Joining it gives "lo", the new pair (lo, w) is offered at rank 1, and the next round
        // leaves the single symbol "low".
        while (!queue.empty()) {
            // A copy, because pop destroys the element that top refers to.
            const Candidate top = queue.top();
            queue.pop();
            Symbol& left = symbols[static_cast<size_t>(top.left)];
            Symbol& right = symbols[static_cast<size_t>(top.right)];
            // A left side that grew has swallowed the right one, whose n is then 0; a right side
            // that grew changes the sum. A pair that passes is therefore still adjacent and
            // unchanged.
            if (left.n == 0 || right.n == 0 || left.n + right.n != top.size ||
                std::string_view(left.text, top.size) != top.text) {
                continue;  // stale: one side has changed since it was queued
            }
            // The left symbol keeps its slot and start, and the right one is unlinked. Both offers
            // must follow the relinking, since they read the new length and the new neighbours.
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = top.left;
            offer(left.prev, top.left);
            offer(top.left, left.next);
        }

        // Symbol 0 has no left neighbour to merge into, so it is always the head of the list. The
        // -1 start covers a piece without symbols.
        for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<size_t>(i)].next) {
            const Symbol& s = symbols[static_cast<size_t>(i)];
            const std::string_view whole(s.text, s.n);
            if (auto it = vocab.find(whole); it != vocab.end()) {
                out->push_back(it->second);
                continue;
            }
            // Reached when the symbol's text is not a token, for example when a merge yields text
            // the vocabulary lacks. It is then emitted character by character, or byte by byte in
            // raw mode.
            for (size_t at = 0; at < whole.size();) {
                const size_t len = raw ? 1 : char_length(whole, at);
                const std::string_view part = whole.substr(at, len);
                const auto it = vocab.find(part);
                if (it == vocab.end()) {
                    if (raw) {
                        log_printf(kLogError, "tokenizer.encode: byte 0x%02X not in vocab",
                                   static_cast<unsigned>(static_cast<uint8_t>(part[0])));
                    } else {
                        log_printf(kLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                   std::string(part).c_str());
                    }
                    return TRANSCRIBE_ERR_GGUF_LOAD;
                }
                out->push_back(it->second);
                at += len;
            }
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
