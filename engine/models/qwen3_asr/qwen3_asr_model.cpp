// Loading a Qwen3-ASR model file (parameters, tokenizer, front end, weights,
// packed gate/up projections) and opening sessions on it.
#include "engine/models/qwen3_asr/qwen3_asr_model.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/tensor_table.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/qwen3_asr/qwen3_asr_run.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::qwen3_asr {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Refuses settings that the graphs do not implement, so that a file fails to load instead of
// decoding wrongly. The positive check comes first because the next one divides by enc_n_heads.
transcribe_status validate(const Hparams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins,
                       hp.enc_downsample_hidden, hp.enc_output_dim})) {
        return fail("qwen3_asr: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (const transcribe_status st = causal_lm::check_decoder_hparams(hp, kWho); st != TRANSCRIBE_OK)
        return st;
    // encoder_block and head call gelu_erf directly; the setting selects nothing, so another value
    // can only be refused.
    if (hp.enc_activation != "gelu") {
        return fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                    hp.enc_activation.c_str());
    }
    if (hp.fe_type != "mel") return fail("qwen3_asr: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    // bind_tensors binds no separate output matrix: the token embedding table serves as the output
    // head.
    if (!hp.dec_tie_word_embeddings) {
        return fail(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    // Summed in 64 bits so that large values from a file cannot overflow. The rotary embedding has
    // head_dim / 2 pairs to share out: with head_dim 128, sections of 24, 20 and 20 pass.
    const int64_t sections = static_cast<int64_t>(hp.dec_rope_mrope_section_t) + hp.dec_rope_mrope_section_h +
                             hp.dec_rope_mrope_section_w;
    if (sections != hp.dec_head_dim / 2) {
        return fail(
            "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no "
            "longer valid",
            static_cast<long long>(sections), hp.dec_head_dim / 2);
    }
    if (!hp.dec_rope_mrope_interleaved) {
        return fail(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
            "interleaved MRoPE layout");
    }
    // Encoder output columns take the place of token embeddings at the prompt's audio
    // placeholders, so both must have the same width.
    if (hp.enc_output_dim != hp.dec_hidden_size) {
        return fail(
            "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
            hp.enc_output_dim, hp.dec_hidden_size);
    }
    return TRANSCRIBE_OK;
}

// Ids the graphs feed to ggml_get_rows must index the embedding table, the
// rotary embedding needs whole pairs, and the chunk width must keep the
// encoder's buffers of a sane size.
transcribe_status check_ranges(const Hparams& hp) {
    const std::pair<const char*, int32_t> ids[] = {
        {"audio_token_id", hp.audio_token_id},
        {"audio_start_token_id", hp.audio_start_token_id},
        {"audio_end_token_id", hp.audio_end_token_id},
    };
    for (const auto& [name, id] : ids) {
        // Valid ids run from 0 to dec_vocab_size - 1. build_prompt puts these three into every
        // prompt.
        if (id < 0 || id >= hp.dec_vocab_size) {
            return fail("qwen3_asr: %s=%d is outside the vocabulary of %d tokens", name, id,
                        hp.dec_vocab_size);
        }
    }
    // This needs a check of its own: the section check in validate divides by 2 and rounds down,
    // so a head_dim of 127 with sections adding up to 63 would pass there.
    if (hp.dec_head_dim % 2 != 0) {
        return fail("qwen3_asr: decoder head_dim=%d is odd; the rotary embedding turns pairs",
                    hp.dec_head_dim);
    }
    // At the upper bound a chunk is 8192 frames and 1024 tokens. The lower bound keeps
    // chunk_geometry from returning no chunks for audio that has frames.
    if (hp.enc_n_window < 1 || hp.enc_n_window > 4096) {
        return fail("qwen3_asr: encoder n_window=%d is outside 1..4096", hp.enc_n_window);
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// Builds the config in steps: values from the hyperparameters, then the bounds check, then the
// tables from the file. The front end is constructed last, from the finished config.
transcribe_status build_frontend(const ModelFileInfo& info, QwenAsrModel& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_config_of(hp);
    // Set here after mel_config_of, so this value holds whatever the file's keys say.
    c.global_log_mel_max = 1.5f;
    // Tables are sized from these values: bound them before reading.
    if (const std::string bad = mel_config_bounds_error(c); !bad.empty()) {
        return fail("qwen3_asr: front end %s", bad.c_str());
    }
    // The encoder's input height and the width of conv_out_w derive from enc_num_mel_bins, while
    // the front end produces fe_num_mels bands. encode_all_batched would drop every utterance if
    // they differed.
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return fail("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                    hp.enc_num_mel_bins);
    }
    if (read_mel_tables(info.gguf, info.path, kWho, c) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    m.frontend.emplace(c);
    return TRANSCRIBE_OK;
}

// The two C -> C convolution kernels in the order of the encoder's columns
// and the type its product reads, once, instead of on every encoder run.
transcribe_status arrange_conv_kernels(QwenAsrModel& m) {
    // Takes the addresses of the two weight slots, so it has to run after the weights are bound.
    // The kernel type is derived from kConvActivations, the same constant subsample passes to the
    // convolutions. conv0_w is left out, having a single input channel.
    if (arrange_conv_s2_kernels(m.backends.primary, conv_s2_kernel_type(m.backends.primary, kConvActivations),
                                {&m.weights.conv1_w, &m.weights.conv2_w}, m.conv_pack, kWho)) {
        return TRANSCRIBE_OK;
    }
    m.conv_pack.reset();
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The order matters: the vocabulary is read before the chat pieces are looked up in it, and the
// hyperparameters before anything sized from them. All checks on metadata precede the weights, so
// an unsuitable file is refused before the large tensors are loaded. Packing comes last, as it
// reads loaded weights.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            QwenAsrModel& m) {
    set_capabilities(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    (void)gguf_kv::optional_str(info.gguf, "tokenizer.chat_template", kWho, "", m.chat_template);
    st = causal_lm::lookup_chat_pieces(m.vocab, kWho, m.chat_ids);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    const Hparams& hp = m.hparams;
    // Cannot be part of set_capabilities, which runs before the hyperparameters are known.
    m.caps.max_audio_ms = max_audio_ms(hp);

    m.vocab_count = m.vocab.n_vocab();
    m.eos_id = m.vocab.eos_id;
    st = causal_lm::check_vocab(m.vocab, hp.dec_vocab_size, kWho);
    if (st != TRANSCRIBE_OK) return st;
    st = check_ranges(hp);
    if (st != TRANSCRIBE_OK) return st;

    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    // The slots are passed as a callback because they are addresses of bound weights: the encoder
    // layers have to be in place before encoder_matrix_slots can walk them.
    st = load_bound_weights_with_copies(
        info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); },
        [&] { return encoder_matrix_slots(m.weights); }, m, m.weight_ctx, m.backends, m.weight_buffer,
        m.requant_ctx, m.requant_buffer);
    if (st != TRANSCRIBE_OK) return st;

    st = m.pack_decoder(kWho);
    if (st != TRANSCRIBE_OK) return st;
    return arrange_conv_kernels(m);
}

}  // namespace

// Reads every key first and tests the reader's status once at the end; validate sees the values
// only if all reads succeeded, so it never judges a half-filled hp.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
    r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
    r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
    r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
    r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
    r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
    r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
    r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
    causal_lm::read_decoder_keys(r, "stt.qwen3_asr.decoder.", hp);
    r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h);
    r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w);
    // Both flags default to true, the one value validate accepts, so a file without these keys
    // loads and only an explicit false is refused.
    r.opt_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved);
    r.opt_bool("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
    r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
    r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
    r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
    read_mel_frontend_keys(r, hp, "slaney");
    read_mel_window_keys(r, hp);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

int64_t max_audio_ms(const Hparams& hp) {
    // The result is 0 when a value is unusable or when no position is left beyond
    // kReservedPositions. These tests also keep the subtraction below positive and the division
    // away from zero.
    if (hp.dec_max_position_embeddings < 1 || hp.fe_hop_length < 1 ||
        hp.dec_max_position_embeddings < kReservedPositions + 1 || hp.fe_sample_rate < 1) {
        return 0;
    }
    const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - kReservedPositions);
    // One token stands for 8 mel frames, from three halvings, and 8 x 1000 gives the 8000 for
    // milliseconds. With a hop of 160 samples at 16000 Hz a token is 80 ms, so 1000 tokens make
    // 80000 ms. Multiplying before dividing keeps the precision, and 64 bits hold the product.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.fe_hop_length) * tokens * 8000u /
                                static_cast<uint64_t>(hp.fe_sample_rate));
}

// Ties each weight to its tensor name, allowed types and shape, with the innermost dimension first
// as in ggml. Errors collect in the table, so a run of binds needs only one test of its status.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, C = hp.enc_downsample_hidden;
    // The bands left after three halvings that round up: 128 becomes 64, 32, 16, and 80 becomes
    // 40, 20, 10. It has to agree with what subsample produces, as C x M3 is the input width of
    // conv_out_w.
    const int64_t M3 = (((hp.enc_num_mel_bins + 1) / 2 + 1) / 2 + 1) / 2;
    const int64_t O = hp.enc_output_dim, H = hp.dec_hidden_size, I = hp.dec_intermediate_size;
    const int64_t D = hp.dec_head_dim, Nh = hp.dec_n_heads, Nkv = hp.dec_n_kv_heads;
    const int64_t V = hp.dec_vocab_size;

    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, 3, 1, C});
    b.bind(w.conv0_b, "enc.conv.0.bias", kVector, {C});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, 3, C, C});
    b.bind(w.conv1_b, "enc.conv.1.bias", kVector, {C});
    b.bind(w.conv2_w, "enc.conv.2.weight", kConv, {3, 3, C, C});
    b.bind(w.conv2_b, "enc.conv.2.bias", kVector, {C});
    b.bind(w.conv_out_w, "enc.conv_out.weight", kMatrix, {C * M3, E});
    bind_audio_encoder_stack(b, w.enc_layers, hp.enc_n_layers, E, F, true);
    b.bind(w.ln_post_w, "enc.ln_post.weight", kVector, {E});
    b.bind(w.ln_post_b, "enc.ln_post.bias", kVector, {E});
    b.bind(w.proj1_w, "enc.proj1.weight", kMatrix, {E, E});
    b.bind(w.proj1_b, "enc.proj1.bias", kVector, {E});
    b.bind(w.proj2_w, "enc.proj2.weight", kMatrix, {E, O});
    b.bind(w.proj2_b, "enc.proj2.bias", kVector, {O});
    // Stops here so that an encoder error is reported before the token table is looked at.
    if (b.failed()) return b.status();

    // The file format fixes these messages; the row below then binds it.
    if (transcribe_status st = causal_lm::check_token_table(b, H, V, kWho, "unsupported type ", " or rank");
        st != TRANSCRIBE_OK)
        return st;

    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
    // The attention widths are head_dim times the head counts, not H: head_dim is a parameter of
    // its own, and there may be fewer key/value heads than query heads.
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.blocks.", {H, D * Nh, D * Nkv, I, D},
                                  "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)");
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
    return b.status();
}

// Lists the encoder's linear weight matrices; convolution kernels, norms and biases are left out.
// The result holds addresses inside w, so it is valid only while w and its layers stay where they
// are.
std::vector<ggml_tensor**> encoder_matrix_slots(Weights& w) {
    std::vector<ggml_tensor**> slots = {&w.conv_out_w, &w.proj1_w, &w.proj2_w};
    for (EncoderLayer& l : w.enc_layers) {
        for (ggml_tensor** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.fc1_w, &l.fc2_w})
            slots.push_back(slot);
    }
    return slots;
}

// The destructor body runs before members and bases are destroyed, so the packed kernels and the
// buffer are released while the backends member still exists. The requant members are tested or
// freed through a helper because a load may fail before they are set.
QwenAsrModel::~QwenAsrModel() {
    conv_pack.reset();
    if (requant_ctx != nullptr) ggml_free(requant_ctx);
    safe_buffer_free(requant_buffer);
}

// The cast is unchecked: the session must have been opened on a model of this family, as
// init_context does.
const QwenAsrModel& model_of(const QwenAsrSession& session) {
    return *static_cast<const QwenAsrModel*>(session.model);
}

// Holds what is the same for every model of the family; load_into adds max_audio_ms once the file
// has been read.
void set_capabilities(QwenAsrModel& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.set_languages({});
}

// Hands load_into to the shared loader as a callback. It captures info and params by reference, so
// it may run only during this call.
transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<QwenAsrModel>(info, families::qwen3_asr, "qwen3-asr", out,
                                       [&](QwenAsrModel& m) { return load_into(info, params, m); });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<QwenAsrSession, QwenAsrModel>(model, families::qwen3_asr, params, true,
                                                                 2048, kWho, out);
}

// Both encoder passes call this before building, as their graph tensors are created in
// session.batch_ctx. mib is the size asked for that context.
transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib) {
    return session.reuse_batch_ctx(mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model, const char* who) {
    return session.ensure_scheduler(model.backends, who);
}

}  // namespace transcribe::qwen3_asr

namespace transcribe::families {

// The family's entry points for the shared API. load and init_context also pass this record to the
// shared helpers as the family they act for.
const ArchOps qwen3_asr = {
    .name = "qwen3_asr",
    .load = &::transcribe::qwen3_asr::load,
    .session_init = &::transcribe::qwen3_asr::init_context,
    .run = &::transcribe::qwen3_asr::run,
    .run_batch = &::transcribe::qwen3_asr::run_batch,
};

}  // namespace transcribe::families
