// The checks of the tokenizer the audio-language-model families load with.
#include "engine/core/nn/causal_lm_family.h"

namespace transcribe::causal_lm {

transcribe_status check_vocab(const Tokenizer& vocab, int32_t dec_vocab_size, const char* who) {
    if (vocab.n_vocab() != dec_vocab_size) {
        return gguf_kv::fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", who, vocab.n_vocab(),
                             dec_vocab_size);
    }
    if (vocab.eos_id < 0) return gguf_kv::fail("%s: GGUF tokenizer has no eos_token_id", who);
    return TRANSCRIBE_OK;
}

transcribe_status lookup_pieces(const Tokenizer& vocab, std::initializer_list<PieceSlot> pieces,
                                const char* who, const char* what) {
    for (const auto& [piece, slot] : pieces) {
        *slot = vocab.token_id(piece);
        if (*slot < 0) return gguf_kv::fail("%s: %s \"%s\" not in tokenizer", who, what, piece);
    }
    return TRANSCRIBE_OK;
}

transcribe_status lookup_chat_pieces(const Tokenizer& vocab, const char* who, ChatPieces& chat) {
    return lookup_pieces(vocab,
                         {{"<|im_start|>", &chat.im_start},
                          {"<|im_end|>", &chat.im_end},
                          {"\xC4\x8A", &chat.newline},
                          {"system", &chat.system},
                          {"user", &chat.user},
                          {"assistant", &chat.assistant}},
                         who, "chat-template piece");
}

}  // namespace transcribe::causal_lm
