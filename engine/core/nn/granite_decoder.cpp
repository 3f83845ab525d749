// The Granite Speech decoder's parameters, keys, checks and weight binding.
#include "engine/core/nn/granite_decoder.h"

namespace granite_decoder {

// Turns a model file's decoder keys and tensors into the description the shared causal_lm code
// runs from. The keys fill DecoderParams, check_params rejects sizes that cannot work together,
// bind_decoder derives each weight's expected shape from the same parameters, and causal_decoder
// joins parameters and weights. Binding has to come before causal_decoder, which takes the address
// of the bound layer array.
void read_decoder_keys(transcribe::gguf_kv::KeyReader& r, const std::string& prefix, const DecoderKeys& keys,
                       DecoderParams& hp) {
    r.u32(prefix + "n_layers", hp.dec_n_layers);
    r.u32(prefix + keys.hidden, hp.dec_hidden);
    r.u32(prefix + keys.intermediate, hp.dec_intermediate);
    r.u32(prefix + "n_heads", hp.dec_n_heads);
    r.u32(prefix + "n_kv_heads", hp.dec_n_kv_heads);
    r.u32(prefix + "head_dim", hp.dec_head_dim);
    r.str(prefix + "hidden_act", hp.dec_hidden_act);
    r.f32(prefix + "rms_norm_eps", hp.dec_rms_norm_eps);
    r.f32(prefix + "rope_theta", hp.dec_rope_theta);
    r.u32(prefix + "max_position_embeddings", hp.dec_max_positions);
    r.opt_bool(prefix + "tie_word_embeddings", keys.tied_by_default, hp.dec_tie_embeddings);
    r.u32(prefix + "vocab_size", hp.dec_vocab);
    r.f32(prefix + "embedding_multiplier", hp.embedding_multiplier);
    r.f32(prefix + "logits_scaling", hp.logits_scaling);
    r.f32(prefix + "attention_multiplier", hp.attention_multiplier);
    r.f32(prefix + "residual_multiplier", hp.residual_multiplier);
}

transcribe_status check_params(const DecoderParams& hp, const char* who) {
    using transcribe::gguf_kv::fail;
    // Has to come first: the remainder below divides by n_kv_heads, which a file could give as
    // zero.
    if (!transcribe::gguf_kv::all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads,
                                            hp.dec_head_dim, hp.dec_intermediate})) {
        return fail("%s: decoder hparams must be positive", who);
    }
    // 16 query heads over 4 key/value heads pass as groups of 4; 16 over 5 leave a remainder of 1
    // and are refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("%s: dec n_heads (%d) not divisible by n_kv_heads (%d)", who, hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    if (hp.dec_head_dim % 2 != 0) return fail("%s: decoder head_dim (%d) must be even", who, hp.dec_head_dim);
    return TRANSCRIBE_OK;
}

// The caller picks head: dec_tie_embeddings is not consulted here.
transcribe::causal_lm::Decoder causal_decoder(const DecoderParams& hp, const DecoderWeights& w,
                                              ggml_tensor* head) {
    transcribe::causal_lm::Decoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.head = head;
    // Points into w.dec, so w must outlive the decoder and its layer vector must not be resized;
    // the count comes from hp, not from the vector.
    d.layers = w.dec.data();
    d.n_layers = hp.dec_n_layers;
    d.hidden = hp.dec_hidden;
    d.vocab = hp.dec_vocab;
    d.block.n_head = hp.dec_n_heads;
    d.block.n_head_kv = hp.dec_n_kv_heads;
    d.block.head_dim = hp.dec_head_dim;
    d.block.rope_n_ctx_orig = hp.dec_max_positions;
    d.block.rms_eps = hp.dec_rms_norm_eps;
    d.block.rope_freq_base = hp.dec_rope_theta;
    d.block.attn_scale = hp.attention_multiplier;
    d.block.residual_scale = hp.residual_multiplier;
    d.embed_scale = hp.embedding_multiplier;
    // The file stores a divisor and the decoder takes a factor: 8 becomes 0.125. Zero or a
    // negative value gives 1, which leaves the logits as they are.
    d.logits_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
    return d;
}

void bind_decoder(transcribe::TensorTable& binder, const DecoderParams& hp, DecoderWeights& w,
                  const char* gate_up_message) {
    using transcribe::weight_types::kMatrix;
    using transcribe::weight_types::kVector;
    const int64_t D = hp.dec_hidden;
    // The projection widths follow from the heads, not from D: 32 heads of 64 give q = 2048, and 8
    // key/value heads give kv = 512. The cast makes the product 64-bit.
    const int64_t q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
    const int64_t kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    binder.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {D, hp.dec_vocab});
    transcribe::causal_lm::bind_decoder_stack(binder, w.dec, hp.dec_n_layers, "dec.blocks.",
                                              {D, q, kv, hp.dec_intermediate, 0}, gate_up_message);
    binder.bind(w.output_norm, "dec.output_norm.weight", kVector, {D});
}

}  // namespace granite_decoder
