// The decoder keys and the checks of the tokenizer the audio-language-model
// families load with.
#include "engine/core/nn/causal_lm_family.h"

namespace transcribe::causal_lm {

// Fills the decoder's parameters from a model file's keys, then refuses a tokenizer or token table
// that disagrees with what the caller expects. The keys must be read first, since check_vocab
// compares the tokenizer with the vocabulary size they give. Reading returns no status and judges
// no value here; check_decoder_hparams tests the layer, width and head counts. The checks and
// lookups stop at the first mismatch and return what gguf_kv::fail gives.
void read_decoder_keys(gguf_kv::KeyReader& r, const std::string& prefix, DecoderParams& hp) {
    r.u32(prefix + "n_layers", hp.dec_n_layers);
    r.u32(prefix + "hidden_size", hp.dec_hidden_size);
    r.u32(prefix + "intermediate_size", hp.dec_intermediate_size);
    r.u32(prefix + "n_heads", hp.dec_n_heads);
    r.u32(prefix + "n_kv_heads", hp.dec_n_kv_heads);
    r.u32(prefix + "head_dim", hp.dec_head_dim);
    r.f32(prefix + "rms_norm_eps", hp.dec_rms_norm_eps);
    r.f32(prefix + "rope_theta", hp.dec_rope_theta);
    r.u32(prefix + "max_position_embeddings", hp.dec_max_position_embeddings);
    r.u32(prefix + "vocab_size", hp.dec_vocab_size);
}

transcribe_status check_vocab(const Tokenizer& vocab, int32_t dec_vocab_size, const char* who) {
    // The sizes must be equal, not merely fit: 1000 tokenizer pieces against a vocab_size of 1024
    // are refused.
    if (vocab.n_vocab() != dec_vocab_size) {
        return gguf_kv::fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", who, vocab.n_vocab(),
                             dec_vocab_size);
    }
    if (vocab.eos_id < 0) return gguf_kv::fail("%s: GGUF tokenizer has no eos_token_id", who);
    return TRANSCRIBE_OK;
}

transcribe_status check_token_table(const TensorTable& table, int64_t hidden, int64_t vocab, const char* who,
                                    const char* type_before, const char* type_after) {
    const ggml_tensor* embd = table.peek("dec.token_embd.weight");
    if (embd == nullptr) return gguf_kv::fail("%s: missing tensor \"dec.token_embd.weight\"", who);
    // ggml puts the fastest-varying dimension first, so ne[0] is the width of one token's row and
    // ne[1] the number of rows.
    if (embd->ne[0] != hidden) {
        return gguf_kv::fail("%s: dec.token_embd.weight ne[0]=%lld, expected %lld", who,
                             static_cast<long long>(embd->ne[0]), static_cast<long long>(hidden));
    }
    if (embd->ne[1] != vocab) {
        return gguf_kv::fail("%s: dec.token_embd.weight ne[1]=%lld, expected %lld", who,
                             static_cast<long long>(embd->ne[1]), static_cast<long long>(vocab));
    }
    // Every row is read by ggml_get_rows and the whole matrix is the output
    // head: a type neither handles would stop ggml.
    if (!type_is_one_of(embd, weight_types::kMatrix) || embd->ne[2] != 1 || embd->ne[3] != 1) {
        return gguf_kv::fail("%s: dec.token_embd.weight has %s%s%s", who, type_before,
                             ggml_type_name(embd->type), type_after);
    }
    return TRANSCRIBE_OK;
}

transcribe_status lookup_pieces(const Tokenizer& vocab, std::initializer_list<PieceSlot> pieces,
                                const char* who, const char* what) {
    for (const auto& [piece, slot] : pieces) {
        *slot = vocab.token_id(piece);
        // The slot is written before the test, so a failure leaves earlier slots filled, this one
        // negative and later ones untouched.
        if (*slot < 0) return gguf_kv::fail("%s: %s \"%s\" not in tokenizer", who, what, piece);
    }
    return TRANSCRIBE_OK;
}

transcribe_status lookup_chat_pieces(const Tokenizer& vocab, const char* who, ChatPieces& chat) {
    // The newline's bytes C4 8A are UTF-8 for U+010A: byte-level vocabularies store the byte 0x0A
    // as the character 0x100 + 0x0A, so the piece is spelled that way here.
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
