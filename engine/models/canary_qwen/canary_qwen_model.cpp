// Loading a Canary-Qwen model file (parameters, tokenizer, chat pieces and the
// prompt template, front end, weights with their load-time preparation) and
// opening sessions on it.
#include "engine/models/canary_qwen/canary_qwen_model.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::canary_qwen {
namespace {

// The two keys read this family's own way: the projector width (absent, of
// another type or 0: 0, without a message) and the audio locator id (INT32 or
// UINT32, required).
class KeyReader : public gguf_kv::KeyReader {
public:
    using gguf_kv::KeyReader::KeyReader;

    // Does nothing once an earlier key has failed, so the first error stands. The 0 it leaves for
    // an absent width is a marker that read_hparams replaces with the decoder's hidden size.
    void u32_or_zero(const char* key, int32_t& out) {
        if (!ok()) return;
        uint32_t v = 0;
        out = gguf_kv::try_u32(ctx(), key, v) == 1 ? static_cast<int32_t>(v) : 0;
    }
    // Checks only that the key is there and is an integer. The sign is checked by validate and the
    // upper bound by load_into, once the vocabulary has been taken in.
    void locator(const char* key, int32_t& out) {
        if (!ok()) return;
        if (gguf_kv::try_int(ctx(), key, out) != 1) {
            log_printf(kLogError, "%s: missing or invalid %s", who(), key);
            fail_with(TRANSCRIBE_ERR_GGUF_LOAD);
        }
    }
};

using gguf_kv::all_positive;
using gguf_kv::fail;

transcribe_status validate(const Hparams& hp) {
    // The test for less than 1 stands first so that the remainder is never taken by zero.
    if (hp.dec_n_kv_heads < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kWho, hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    // Multiplied in 64 bits so that large values from a damaged file cannot wrap round to a width
    // that happens to match. For example, 16 heads of 128 need a hidden size of 2048.
    const int64_t q_width = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
    if (q_width != hp.dec_hidden_size) {
        return fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kWho, hp.dec_n_heads,
                    hp.dec_head_dim, hp.dec_hidden_size);
    }
    // Audio embeddings take the place of token embeddings row by row, so both must have the same
    // width. A file that gives no width passes, as read_hparams has already filled in the hidden
    // size.
    if (hp.output_dim != q_width) {
        return fail(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
            "embedding stream",
            kWho, hp.output_dim, static_cast<int32_t>(q_width));
    }
    if (hp.audio_locator_id < 0) return fail("%s: audio_locator_id must be >= 0", kWho);
    // Three stride-2 steps give the factor of 8, and build_encoder_graph refuses other values too.
    // Checking here makes such a file fail at load and not at its first run.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kWho,
                    hp.subsampling_factor, hp.num_mels);
    }
    // Sizes the graphs divide by or index with: a file that breaks them would
    // reach ggml's own asserts.
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                       hp.subsampling_channels}) ||
        hp.enc_d_model % hp.enc_n_heads != 0 || hp.enc_conv_kernel % 2 == 0) {
        // The positive check comes before the remainders, so a head count of 0 cannot divide.
        // Heads must share d_model evenly because the position biases are bound as d_model /
        // n_heads by n_heads. An odd kernel has a centre, so equal padding on both sides can keep
        // the frame count: 9 pads 4 and 4.
        return fail(
            "%s: encoder hparams invalid (n_layers=%d d_model=%d n_heads=%d d_ff=%d conv_kernel=%d "
            "channels=%d)",
            kWho, hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
            hp.subsampling_channels);
    }
    // Still needed after the checks above: a file with zero heads and a zero hidden size passes
    // the width comparison as 0 == 0 and is stopped only here.
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_intermediate_size, hp.dec_n_heads,
                       hp.dec_head_dim, hp.dec_vocab_size, hp.dec_max_position_embeddings}) ||
        hp.dec_head_dim % 2 != 0) {
        return fail(
            "%s: decoder hparams invalid (n_layers=%d hidden=%d intermediate=%d head_dim=%d vocab=%d)", kWho,
            hp.dec_n_layers, hp.dec_hidden_size, hp.dec_intermediate_size, hp.dec_head_dim,
            hp.dec_vocab_size);
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// Builds the mel front end from parameters already read. The frontend is set only in the last
// step, so a failure leaves it empty.
transcribe_status build_frontend(const ModelFileInfo& info, CanaryQwenModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_framing_config(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.global_log_mel_max = 1.5f;
    // The bounds are checked before the tables are read, so that sizes from the file are known to
    // be in range by the time they are used.
    if (const std::string bad = mel_config_bounds_error(c); !bad.empty()) {
        return fail("%s: front end %s", kWho, bad.c_str());
    }
    if (read_mel_tables(info.gguf, info.path, kWho, c) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    m.frontend.emplace(c);
    return TRANSCRIBE_OK;
}

// The order matters: each step uses what earlier ones stored in m. Parameters come first, then the
// vocabulary, the chat ids, the prompt template built from them, and last the weights, whose
// expected shapes come from the parameters. The first failure ends the load with its status.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            CanaryQwenModel& m) {
    set_capabilities(m);
    m.set_languages({});
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    Hparams& hp = m.hparams;
    // Can be computed only once the parameters are read, as it depends on the position count and
    // the frame timing.
    m.caps.max_audio_ms = max_audio_ms(hp);
    st = causal_lm::take_vocab(m.vocab, hp, kWho);
    if (st != TRANSCRIBE_OK) return st;
    // Every prompt id reaches ggml_get_rows on the embedding table, the
    // audio placeholders included.
    if (hp.audio_locator_id >= hp.dec_vocab_size) {
        return fail("canary_qwen: audio_locator_id=%d is outside the vocabulary of %d tokens",
                    hp.audio_locator_id, hp.dec_vocab_size);
    }
    st = lookup_chat_tokens(m.vocab, m.chat);
    if (st != TRANSCRIBE_OK) return st;
    st = tokenize_prompt_template(m);
    if (st != TRANSCRIBE_OK) return st;
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    // The binding callback receives the tensor table and fills m.weights with pointers, checking
    // each tensor against the shape that hp implies.
    st = m.load_weights(info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); });
    if (st != TRANSCRIBE_OK) return st;

    // These need bound weights, since they read the tensors and redirect the slots. The loop stops
    // at the first step that fails.
    for (auto step : {&fold_batch_norm, &promote_conv_f16, &promote_linear_bf16}) {
        st = step(m);
        if (st != TRANSCRIBE_OK) return st;
    }
    // Comes after the promotions, so the decoder slots it finds already point at the F32 copies
    // where there are any.
    st = m.pack_decoder(kWho);
    if (st != TRANSCRIBE_OK) return st;
    return TRANSCRIBE_OK;
}

// Frees a context of tensor descriptions together with the buffer holding their data. Both are
// passed by reference and set to null, so a pair that was never made, or was already freed, does
// no harm.
void free_pair(ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_buffer_free(buffer);
    buffer = nullptr;
}

// Points each slot holding a tensor of type at an F32 copy: 0 or 8.
transcribe_status promote(CanaryQwenModel& m, const std::vector<ggml_tensor**>& slots, ggml_type type,
                          ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    std::vector<ConvPwSlot> pairs;
    for (ggml_tensor** slot : slots) {
        // A pair holds the slot's address, to be redirected, and the tensor it points at now, to
        // be copied. Empty slots and tensors of other types are left alone, so a quantised matrix
        // stays quantised.
        if (*slot != nullptr && (*slot)->type == type) pairs.emplace_back(slot, *slot);
    }
    // With nothing to convert, ctx and buffer stay null, which free_pair accepts in the
    // destructor.
    if (pairs.empty()) return TRANSCRIBE_OK;
    const transcribe_status st = promote_conv_pw_to_f32(m.backends, pairs, kWho, ctx, buffer);
    return st == TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_BACKEND;
}

}  // namespace

// Reads the keys first and looks at the reader's status once at the end. Values are not to be
// relied on until validate has passed them, so callers must drop hp on any other status.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    KeyReader r(ctx, kWho);
    r.u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model);
    r.u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff);
    r.u32("stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel);
    r.u32("stt.canary_qwen.encoder.subsampling_factor", hp.subsampling_factor);
    r.u32("stt.canary_qwen.encoder.subsampling_channels", hp.subsampling_channels);
    r.u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    r.u32_or_zero("stt.canary_qwen.perception.output_dim", hp.output_dim);
    r.locator("stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id);
    causal_lm::read_decoder_keys(r, "stt.canary_qwen.decoder.", hp);
    r.opt_bool("stt.canary_qwen.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
    read_framing_keys(r, {&hp.num_mels, &hp.sample_rate, &hp.n_fft, &hp.win_length, &hp.hop_length});
    read_band_keys(r, hp.pre_emphasis, hp.f_min, hp.f_max);
    r.str("stt.frontend.pad_mode", hp.pad_mode);
    r.str("stt.frontend.normalize", hp.normalize);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    // Has to come before validate, which would refuse a width of 0 as different from the hidden
    // size.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden_size;
    return validate(hp);
}

// The longest audio whose encoder frames fit in the decoder's positions once kReservedPositions
// are set aside. Returns 0 when the parameters leave no room or would divide by zero.
int64_t max_audio_ms(const Hparams& hp) {
    if (hp.dec_max_position_embeddings <= kReservedPositions || hp.sample_rate <= 0 ||
        hp.subsampling_factor <= 0 || hp.hop_length <= 0) {
        return 0;
    }
    // The guard above makes this difference positive; a negative one would turn into a huge
    // unsigned number.
    const uint64_t positions = static_cast<uint64_t>(hp.dec_max_position_embeddings - kReservedPositions);
    // Each position stands for subsampling_factor * hop_length samples. With factor 8, hop 160 and
    // 16000 Hz that is 80 ms, so 1000 free positions give 80000 ms. Multiplying everything before
    // the one division avoids losing fractions on the way.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.subsampling_factor) * positions *
                                static_cast<uint64_t>(hp.hop_length) * 1000u /
                                static_cast<uint64_t>(hp.sample_rate));
}

// The two marker ids are needed by tokenize_prompt_template, which puts them around the encoded
// text, so this has to run before it.
transcribe_status lookup_chat_tokens(const Tokenizer& vocab, ChatTokens& chat) {
    return causal_lm::lookup_pieces(vocab,
                                    {{"<|im_start|>", &chat.im_start},
                                     {"<|im_end|>", &chat.im_end},
                                     {"user", &chat.user},
                                     {"assistant", &chat.assistant}},
                                    kWho, "chat-template piece");
}

// Works out the fixed ids around the audio once, at load, so that build_prompt only has to join
// them. The whole prompt reads: im_start, "user", a newline, "Transcribe the following: ", the
// audio, im_end, a newline, im_start, "assistant", a newline.
transcribe_status tokenize_prompt_template(CanaryQwenModel& m) {
    if (!m.vocab.can_encode()) {
        return fail("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    }
    // One buffer serves all three encodes, and the code counts on each call replacing its
    // contents; leftovers would repeat earlier text in the suffix.
    std::vector<int32_t> text;
    // The markers are put in as ids and not as text, so they do not depend on how the encoder
    // would split their characters. Plain assignment also clears whatever an earlier call left.
    m.prompt_prefix = {m.chat.im_start};
    if (const int32_t st = m.vocab.encode("user\nTranscribe the following: ", &text); st != 0) {
        log_printf(kLogError, "canary_qwen: prefix BPE encode failed");
        return static_cast<transcribe_status>(st);
    }
    m.prompt_prefix.insert(m.prompt_prefix.end(), text.begin(), text.end());
    m.prompt_suffix = {m.chat.im_end};
    if (const int32_t st = m.vocab.encode("\n", &text); st != 0) return static_cast<transcribe_status>(st);
    m.prompt_suffix.insert(m.prompt_suffix.end(), text.begin(), text.end());
    // Opens the assistant's turn, so that what the decoder writes next is the transcript.
    m.prompt_suffix.push_back(m.chat.im_start);
    if (const int32_t st = m.vocab.encode("assistant\n", &text); st != 0)
        return static_cast<transcribe_status>(st);
    m.prompt_suffix.insert(m.prompt_suffix.end(), text.begin(), text.end());
    return TRANSCRIBE_OK;
}

// Shapes are in ggml order, the fastest dimension first, so a matrix listed as {d, f} takes d
// values in and gives f out. A mismatch is kept in the table's status, which the loop tests and
// the final return reports.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    // F is the number of mel bands left after the subsampling, 128 / 8 = 16. kv is the total width
    // of the keys or values, smaller than the hidden size when several query heads share one key
    // and value head.
    const int64_t d = hp.enc_d_model, C = hp.subsampling_channels, F = hp.num_mels / hp.subsampling_factor,
                  H = hp.enc_n_heads, K = hp.enc_conv_kernel, f = hp.enc_d_ff, P = hp.output_dim,
                  h = hp.dec_hidden_size, i = hp.dec_intermediate_size,
                  kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, hd = hp.dec_head_dim,
                  V = hp.dec_vocab_size;
    conformer::PreEncodeWeights& pe = w.pre_encode;
    b.bind(pe.conv0_w, "enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
    b.bind(pe.conv0_b, "enc.pre_encode.conv.0.bias", kVector, {C});
    b.bind(pe.conv2_w, "enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, C});
    b.bind(pe.conv2_b, "enc.pre_encode.conv.2.bias", kVector, {C});
    b.bind(pe.conv3_w, "enc.pre_encode.conv.3.weight", kConv, {1, 1, C, C});
    b.bind(pe.conv3_b, "enc.pre_encode.conv.3.bias", kVector, {C});
    b.bind(pe.conv5_w, "enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, C});
    b.bind(pe.conv5_b, "enc.pre_encode.conv.5.bias", kVector, {C});
    b.bind(pe.conv6_w, "enc.pre_encode.conv.6.weight", kConv, {1, 1, C, C});
    b.bind(pe.conv6_b, "enc.pre_encode.conv.6.bias", kVector, {C});
    // The subsampled channels and bands are laid out in one row per frame, so the input width is C
    // * 16; 256 channels would make it 4096.
    b.bind(pe.out_w, "enc.pre_encode.out.weight", kMatrix, {C * F, d});
    b.bind(pe.out_b, "enc.pre_encode.out.bias", kVector, {d});
    // Tests the layer count against the file before the vector is sized, so a damaged count cannot
    // ask for a huge allocation.
    if (!b.count_fits(hp.enc_n_layers, "encoder n_layers")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Sized once and not grown afterwards. Later steps keep the addresses of slots inside these
    // blocks, and a reallocation would leave them dangling.
    w.blocks.assign(b.failed() ? 0 : static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
    for (int32_t n = 0; n < hp.enc_n_layers && !b.failed(); ++n) {
        EncoderBlock& blk = w.blocks[static_cast<size_t>(n)];
        conformer::LayerWeights& l = blk.w;
        b.bind_layer(l.ff1_norm_w, "enc.blocks.%d.norm_ff1.weight", n, kVector, {d});
        b.bind_layer(l.ff1_norm_b, "enc.blocks.%d.norm_ff1.bias", n, kVector, {d});
        b.bind_layer(l.ff1_linear1_w, "enc.blocks.%d.ff1.linear1.weight", n, kMatrix, {d, f});
        b.bind_layer(l.ff1_linear1_b, "enc.blocks.%d.ff1.linear1.bias", n, kVector, {f});
        b.bind_layer(l.ff1_linear2_w, "enc.blocks.%d.ff1.linear2.weight", n, kMatrix, {f, d});
        b.bind_layer(l.ff1_linear2_b, "enc.blocks.%d.ff1.linear2.bias", n, kVector, {d});
        b.bind_layer(l.attn_norm_w, "enc.blocks.%d.norm_attn.weight", n, kVector, {d});
        b.bind_layer(l.attn_norm_b, "enc.blocks.%d.norm_attn.bias", n, kVector, {d});
        b.bind_layer(l.q_w, "enc.blocks.%d.attn.linear_q.weight", n, kMatrix, {d, d});
        b.bind_layer(l.q_b, "enc.blocks.%d.attn.linear_q.bias", n, kVector, {d});
        b.bind_layer(l.k_w, "enc.blocks.%d.attn.linear_k.weight", n, kMatrix, {d, d});
        b.bind_layer(l.k_b, "enc.blocks.%d.attn.linear_k.bias", n, kVector, {d});
        b.bind_layer(l.v_w, "enc.blocks.%d.attn.linear_v.weight", n, kMatrix, {d, d});
        b.bind_layer(l.v_b, "enc.blocks.%d.attn.linear_v.bias", n, kVector, {d});
        b.bind_layer(l.out_w, "enc.blocks.%d.attn.linear_out.weight", n, kMatrix, {d, d});
        b.bind_layer(l.out_b, "enc.blocks.%d.attn.linear_out.bias", n, kVector, {d});
        b.bind_layer(l.pos_w, "enc.blocks.%d.attn.linear_pos.weight", n, kMatrix, {d, d});
        // One bias vector per head, which is why validate insists that d_model divides evenly by
        // the head count.
        b.bind_layer(l.pos_bias_u, "enc.blocks.%d.attn.pos_bias_u", n, kVector, {d / H, H});
        b.bind_layer(l.pos_bias_v, "enc.blocks.%d.attn.pos_bias_v", n, kVector, {d / H, H});
        b.bind_layer(l.conv_norm_w, "enc.blocks.%d.norm_conv.weight", n, kVector, {d});
        b.bind_layer(l.conv_norm_b, "enc.blocks.%d.norm_conv.bias", n, kVector, {d});
        // Gives twice the width because the gated unit that follows multiplies one half by the
        // sigmoid of the other, leaving d channels for the depthwise step.
        b.bind_layer(l.pw1_w, "enc.blocks.%d.conv.pointwise1.weight", n, kConv, {1, d, 2 * d});
        b.bind_layer(l.pw1_b, "enc.blocks.%d.conv.pointwise1.bias", n, kVector, {2 * d});
        b.bind_layer(l.dw_w, "enc.blocks.%d.conv.depthwise.weight", n, kConv, {K, 1, d});
        b.bind_layer(l.dw_b, "enc.blocks.%d.conv.depthwise.bias", n, kVector, {d});
        b.bind_layer(l.pw2_w, "enc.blocks.%d.conv.pointwise2.weight", n, kConv, {1, d, d});
        b.bind_layer(l.pw2_b, "enc.blocks.%d.conv.pointwise2.bias", n, kVector, {d});
        // The batch norm tensors are kept in the block and not in the layer weights: they are only
        // the source from which fold_batch_norm makes the scale and shift the graph uses.
        b.bind_layer(blk.bn_weight, "enc.blocks.%d.conv.bn.weight", n, kVector, {d});
        b.bind_layer(blk.bn_bias, "enc.blocks.%d.conv.bn.bias", n, kVector, {d});
        b.bind_layer(blk.bn_mean, "enc.blocks.%d.conv.bn.running_mean", n, kVector, {d});
        b.bind_layer(blk.bn_var, "enc.blocks.%d.conv.bn.running_var", n, kVector, {d});
        b.bind_layer(l.ff2_norm_w, "enc.blocks.%d.norm_ff2.weight", n, kVector, {d});
        b.bind_layer(l.ff2_norm_b, "enc.blocks.%d.norm_ff2.bias", n, kVector, {d});
        b.bind_layer(l.ff2_linear1_w, "enc.blocks.%d.ff2.linear1.weight", n, kMatrix, {d, f});
        b.bind_layer(l.ff2_linear1_b, "enc.blocks.%d.ff2.linear1.bias", n, kVector, {f});
        b.bind_layer(l.ff2_linear2_w, "enc.blocks.%d.ff2.linear2.weight", n, kMatrix, {f, d});
        b.bind_layer(l.ff2_linear2_b, "enc.blocks.%d.ff2.linear2.bias", n, kVector, {d});
        b.bind_layer(l.out_norm_w, "enc.blocks.%d.norm_out.weight", n, kVector, {d});
        b.bind_layer(l.out_norm_b, "enc.blocks.%d.norm_out.bias", n, kVector, {d});
    }
    b.bind(w.proj_w, "enc.proj.weight", kMatrix, {d, P});
    b.bind(w.proj_b, "enc.proj.bias", kVector, {P});
    // Serves both as the input embedding and as the output head, since decoder() passes it as the
    // head. No separate head tensor is bound.
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {h, V});
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {h});
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.blocks.", {h, h, kv, i, hd},
                                  "canary_qwen: ffn gate/up dtype mismatch at layer %d (%d vs %d)");
    return b.status();
}

// At inference batch norm is a fixed linear map, so its four tensors reduce to a scale and a shift
// per channel. With weight 2, bias 1, mean 3 and variance 4, leaving out the epsilon, the scale is
// 1 and the shift -2: an input of 5 gives 3 either way.
transcribe_status fold_batch_norm(CanaryQwenModel& m) {
    if (m.weights.blocks.empty()) return TRANSCRIBE_OK;
    std::vector<BatchNormFold> folds;
    for (EncoderBlock& b : m.weights.blocks) {
        // The last two entries are the addresses of the block's own slots, which receive the
        // folded tensors. Those live in bn_ctx and bn_buffer, which the model frees.
        folds.push_back({b.bn_weight, b.bn_bias, b.bn_mean, b.bn_var, &b.w.bn_scale, &b.w.bn_shift});
    }
    const transcribe_status st =
        fold_batch_norms(m.backends.backends.back(), folds, 1e-5f, kWho, &m.bn_ctx, &m.bn_buffer);
    // Any failure is reported as a backend error, whatever the helper returned.
    return st == TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_BACKEND;
}

// Covers the three convolution kernels of each encoder block. The subsampling kernels are not in
// the list and keep the type they have in the file.
transcribe_status promote_conv_f16(CanaryQwenModel& m) {
    std::vector<ggml_tensor**> slots;
    for (EncoderBlock& b : m.weights.blocks) {
        slots.push_back(&b.w.pw1_w);
        slots.push_back(&b.w.dw_w);
        slots.push_back(&b.w.pw2_w);
    }
    return promote(m, slots, GGML_TYPE_F16, &m.conv_ctx, &m.conv_buffer);
}

// Collects the two-dimensional weights of the encoder, the projector and the decoder; norms,
// biases and convolutions are left out. The list holds addresses of slots, so a graph built later
// picks up the F32 copy without knowing of the change.
transcribe_status promote_linear_bf16(CanaryQwenModel& m) {
    Weights& w = m.weights;
    std::vector<ggml_tensor**> slots = {&w.pre_encode.out_w};
    for (EncoderBlock& b : w.blocks) {
        conformer::LayerWeights& l = b.w;
        for (ggml_tensor** s : {&l.ff1_linear1_w, &l.ff1_linear2_w, &l.q_w, &l.k_w, &l.v_w, &l.out_w,
                                &l.pos_w, &l.ff2_linear1_w, &l.ff2_linear2_w}) {
            slots.push_back(s);
        }
    }
    slots.push_back(&w.proj_w);
    // Changing this one slot covers both the embedding lookup and the output head, since both read
    // token_embd.
    slots.push_back(&w.token_embd);
    for (DecoderLayer& l : w.dec_layers) {
        for (ggml_tensor** s : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) slots.push_back(s);
    }
    return promote(m, slots, GGML_TYPE_BF16, &m.linear_ctx, &m.linear_buffer);
}

// Slots in weights may point into these three pairs, so no graph may use the weights after this.
// The members are destroyed only after this body, so the backends still exist while the buffers
// are freed.
CanaryQwenModel::~CanaryQwenModel() {
    free_pair(bn_ctx, bn_buffer);
    free_pair(conv_ctx, conv_buffer);
    free_pair(linear_ctx, linear_buffer);
}

// The cast is unchecked and holds only for sessions opened on a model of this family, as
// init_context does.
const CanaryQwenModel& model_of(const CanaryQwenSession& session) {
    return *static_cast<const CanaryQwenModel*>(session.model);
}

void set_capabilities(CanaryQwenModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.caps.lang_detect = 0;
    model.caps.streaming = 0;
    // Clears just these three bits and leaves any other feature flags as they were.
    model.features &= ~(kFeaturePnc | kFeatureItn | kFeatureDiarization);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    // The callback holds info and params by reference, so it may be used only while this call is
    // running.
    return load_model_as<CanaryQwenModel>(info, families::canary_qwen, "canary-qwen-2.5b", out,
                                          [&](CanaryQwenModel& m) { return load_into(info, params, m); });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<CanaryQwenSession, CanaryQwenModel>(model, families::canary_qwen, params,
                                                                       false, 2048, kWho, out);
}

bool ensure_scheduler(CanaryQwenSession& session, const CanaryQwenModel& model) {
    return session.ensure_scheduler(model.backends, "canary_qwen run");
}

int32_t context_limit(const CanaryQwenSession& session) {
    return causal_lm::context_limit(session, model_of(session).hparams.dec_max_position_embeddings);
}

}  // namespace transcribe::canary_qwen

namespace transcribe::families {

// The table through which the engine reaches this family. Designated initialisers must follow the
// order in which ArchOps declares its members, so a new entry has to go in its declared place.
const ArchOps canary_qwen = {
    .name = "canary_qwen",
    .load = &::transcribe::canary_qwen::load,
    .session_init = &::transcribe::canary_qwen::init_context,
    .run = &::transcribe::canary_qwen::run,
    .run_batch = &::transcribe::canary_qwen::run_batch,
};

}  // namespace transcribe::families
