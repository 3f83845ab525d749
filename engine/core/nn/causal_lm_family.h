// What the audio-language-model families' models and sessions hold alike, and
// the load steps they share around the decoder: its parameter checks, the
// packing of its gate and up projections, and the lookup of the prompt's
// pieces in the tokenizer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/session.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/tensor_table.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::causal_lm {

// The decoder's parameters under the names the families share, as their
// parameters derive them (decoder_of, decoder_block_params and
// check_decoder_hparams read them).
struct DecoderParams {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    int32_t dec_vocab_size = 0;
};

// The decoder's weights under the names the families share (decoder_of reads
// them): the token embeddings (also the head of a tied decoder), the layers,
// each a Layer, and the final norm.
template <class Layer = DecoderLayerTensors>
struct DecoderWeights {
    ggml_tensor* token_embd = nullptr;
    std::vector<Layer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

// Reads prefix + "n_layers", "hidden_size", "intermediate_size", "n_heads",
// "n_kv_heads", "head_dim", "rms_norm_eps", "rope_theta",
// "max_position_embeddings" and "vocab_size", in that order, into hp; the
// family reads its activation, tie flag and keys of its own beside them.
void read_decoder_keys(gguf_kv::KeyReader& r, const std::string& prefix, DecoderParams& hp);

// Packs each layer's gate and up weights (pack_gate_up). 0, or 4 with the pack
// emptied again.
template <class Layers>
transcribe_status pack_decoder_gate_up(ggml_backend_t backend, Layers& layers, int32_t hidden,
                                       int32_t intermediate, GateUpPack& pack, const char* who) {
    std::vector<GateUpEntry> entries;
    for (auto& l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
    if (pack_gate_up(backend, hidden, intermediate, entries, pack, who)) return TRANSCRIBE_OK;
    pack.reset();
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A family model whose decoder's gate and up projections are packed at load.
template <class Hparams, class Weights>
class Model : public BoundModel<Hparams, Weights> {
public:
    ~Model() override { gate_up_pack.reset(); }

    // Packs the decoder layers' gate and up weights on the primary back end
    // (pack_decoder_gate_up) once the weights are loaded.
    transcribe_status pack_decoder(const char* who) {
        return pack_decoder_gate_up(this->backends.primary, this->weights.dec_layers,
                                    this->hparams.dec_hidden_size, this->hparams.dec_intermediate_size,
                                    gate_up_pack, who);
    }

    GateUpPack gate_up_pack;
};

// A family session: the single and the batched cache, the fused-attention
// switches open_session sets, and what the last run leaves for inspection.
class Session : public transcribe_session {
public:
    Session() = default;
    ~Session() override {
        kv_free(kv);
        kv_free(kv_batched);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    KvCache kv;
    KvCache kv_batched;
    bool use_flash_enc = false;
    bool use_flash_dec = true;
    // The last run's prefill logits and generated tokens.
    std::vector<float> first_logits;
    std::vector<int32_t> generated;
};

// Replaces the session's graph context by a fresh one of mib MiB: 0, or 4
// when ggml cannot make it.
inline transcribe_status renew_graph_ctx(transcribe_session& session, size_t mib) {
    return session.renew_batch_ctx(mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// The positions a run may fill: the session's n_ctx when it is set and below
// the decoder's cap, else the cap.
inline int32_t context_limit(const transcribe_session& session, int32_t cap) {
    return session.n_ctx >= 1 && session.n_ctx < cap ? session.n_ctx : cap;
}

// The decoder's counts under the shared names must be positive, its query
// heads a multiple of its key/value heads and its feed-forward SiLU-gated.
// 0, or 4 after one level-3 line beginning with who.
template <class Hparams>
transcribe_status check_decoder_hparams(const Hparams& hp, const char* who) {
    if (!gguf_kv::all_positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads,
                                hp.dec_head_dim, hp.dec_intermediate_size})) {
        return gguf_kv::fail("%s: decoder hparams must be positive", who);
    }
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return gguf_kv::fail("%s: n_heads (%d) not divisible by n_kv_heads (%d)", who, hp.dec_n_heads,
                             hp.dec_n_kv_heads);
    }
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return gguf_kv::fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", who,
                             hp.dec_hidden_act.c_str());
    }
    return TRANSCRIBE_OK;
}

// The tokenizer must hold the decoder's vocabulary, dec_vocab_size tokens,
// and name an end token. 0, or 4 after one level-3 line beginning with who.
transcribe_status check_vocab(const Tokenizer& vocab, int32_t dec_vocab_size, const char* who);

// The tokenizer's size and bos and eos ids, as parameters that keep them hold
// them (take_vocab copies them in).
struct VocabIds {
    int32_t n_vocab = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

// check_vocab for parameters that keep the tokenizer's ids (VocabIds), which
// it copies in first.
template <class Hparams>
transcribe_status take_vocab(const Tokenizer& vocab, Hparams& hp, const char* who) {
    hp.n_vocab = vocab.n_vocab();
    hp.bos_id = vocab.bos_id;
    hp.eos_id = vocab.eos_id;
    return check_vocab(vocab, hp.dec_vocab_size, who);
}

// The token table "dec.token_embd.weight" in table, which the decoder also
// reads as its output head, before it is bound: present, [hidden, vocab], and
// two-dimensional of a type a matrix product reads. 0, or 4 after "<who>:
// missing tensor ...", "<who>: dec.token_embd.weight ne[0]=<n>, expected
// <hidden>" (ne[1] against vocab likewise) or "<who>: dec.token_embd.weight
// has <type_before><its type's name><type_after>".
transcribe_status check_token_table(const TensorTable& table, int64_t hidden, int64_t vocab, const char* who,
                                    const char* type_before, const char* type_after);

// A piece of a prompt and where its token id goes.
using PieceSlot = std::pair<const char*, int32_t*>;

// Looks every piece up in vocab. 0, or 4 after "<who>: <what> "<piece>" not
// in tokenizer" for the first one it lacks.
transcribe_status lookup_pieces(const Tokenizer& vocab, std::initializer_list<PieceSlot> pieces,
                                const char* who, const char* what);

// The pieces of the chat template the Qwen-style prompts are made of.
struct ChatPieces {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // "Ċ", the byte-level piece of a line feed
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// lookup_pieces over the six chat-template pieces.
transcribe_status lookup_chat_pieces(const Tokenizer& vocab, const char* who, ChatPieces& chat);

}  // namespace transcribe::causal_lm
