// The model's vocabulary: token ids to text for every family that produces text,
// special-token lookup for prompts, and text to ids (byte-level BPE) for the families
// that build prompts from free text. Filled once while the model loads, then only read,
// so any number of threads may decode and encode at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe {

enum TokenizerMode : uint32_t {
    sentencepiece = 0,  // "unigram", "bpe": U+2581 for a space, <0xHH> for a raw byte; decode only
    byte_bpe = 1,       // "gpt2": pieces in the GPT-2 byte alphabet; encodes with merges
    raw_bytes = 2,      // "char" and raw vocabularies: plain byte strings, merge order is the id
};

// Hash of std::string keys that also looks up string_views without a copy.
struct TokenTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TokenTextMap = std::unordered_map<std::string, int32_t, TokenTextHash, std::equal_to<>>;

class Tokenizer {
public:
    // Fills the tokenizer from the file's `tokenizer.ggml.*` metadata. 0; 1 for a null
    // context; 2 for an unknown `tokenizer.ggml.model`; 4 for a missing or malformed key.
    // A failure leaves what was read before it.
    int32_t load(const gguf_context* ctx);

    // Installs a raw-bytes vocabulary (legacy whisper files). 1 and nothing changed when
    // `list` is empty, else 0.
    int32_t load_raw_vocab(std::vector<std::string>&& list, int32_t unknown, int32_t bos, int32_t eos,
                           int32_t blank);

    // Token text of an id; an empty text for an id outside the vocabulary.
    const std::string& piece(int32_t id) const;
    bool is_control(int32_t id) const;
    // Id of a token text (vocabulary first, then added tokens), or -1.
    int32_t token_id(std::string_view text) const;
    void add_token(const std::string& text, int32_t id);

    bool can_encode() const;
    // Text of `count` ids; ids outside the vocabulary are skipped. Never fails.
    std::string decode(const int32_t* ids, int32_t count) const;
    // Clears `out` and appends the ids of a UTF-8 text. 0; 1 when the pre-tokenizer cannot
    // serve a raw vocabulary; 2 when this vocabulary cannot encode; 4 when it lacks what
    // encoding needs (the ids emitted before stay in `out`). Malformed UTF-8 throws
    // std::invalid_argument.
    int32_t encode(std::string_view text, std::vector<int32_t>* out) const;

    int32_t n_vocab() const { return static_cast<int32_t>(tokens.size()); }

    std::string model;
    std::string pre;
    TokenizerMode mode = sentencepiece;
    std::vector<std::string> tokens;
    std::vector<float> scores;         // one per token, or empty; kept for the families
    std::vector<int32_t> token_types;  // one per token, or empty; 3 marks a control token
    TokenTextMap vocab;                // text -> lowest id with that text
    TokenTextMap added;
    TokenTextMap merges;  // left + '\x1F' + right -> rank (first occurrence)
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void rebuild_vocab();
};

}  // namespace transcribe
