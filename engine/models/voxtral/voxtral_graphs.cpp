// Encoder, decoder graphs and prompts of the Voxtral family.
#include "engine/models/voxtral/voxtral_graphs.h"

#include <cstdio>
#include <cstring>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::voxtral {
namespace {

// Convolutions, activations and positions: mel [M, F, B] -> [E, F / 2, B].
ggml_tensor* embed_windows(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* mel) {
    // Two mel frames become one encoder position, so T is half the frame count. A mel without a
    // window dimension has ne[2] equal to 1, which lets the single and the batched graph share
    // this function.
    const int64_t E = hp.enc_d_model, T = mel->ne[1] / 2, B = mel->ne[2];
    // The convolutions run along the first dimension, so time has to come first. ggml_transpose
    // gives just a view with swapped strides, and ggml_cont lays the data out in that order.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [F, M, B]
    x = audio_conv_stem(ctx, w, x);
    // The reshape names the stem's output as [T, E, B], which must hold exactly that many values,
    // and the permute then puts the features first, as the encoder blocks expect.
    x = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, T, E, B), 1, 0, 2, 3));  // [E, T, B]
    // One table of positions is broadcast over all windows. Its length must match T, which is why
    // both builders check the frame count before they get here.
    return ggml_add(ctx, x, w.pos_emb);
}

// Codes without a row are not an error: language_name hands them back as they came.
const struct {
    const char* code;
    const char* name;
} kLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

}  // namespace

// Builds the encoder and projector for one window. The graph member is assigned as the last step,
// so an early return leaves it unset even if some tensors are already filled in; callers must
// check it before they compute.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_printf(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                   n_mel_frames);
        return r;
    }
    // The frame count must fill the position table exactly. A table of 8 positions takes 16
    // frames; 14 would give 7 and are refused, not padded.
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_printf(kLogError,
                   "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return r;
    }
    const int64_t T = n_mel_frames / 2;
    // With 16 frames and a downsample factor of 4 this is 8 / 4 = 2 tokens.
    const int64_t tokens = T / hp.proj_downsample_factor;
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames}, "enc.mel.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, embed_windows(ctx, w, hp, r.mel_in), hp.enc_d_model, T);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = audio_encoder_block(ctx, x, w.enc_layers[static_cast<size_t>(i)], hp.enc_n_heads, use_flash);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        // The output of each block is named and kept so that a debug dump can compare layers one
        // at a time.
        r.blocks.push_back(debug::keep_for_dump(name_tensor(x, name)));
    }
    x = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    r.enc_out = debug::keep_for_dump(name_tensor(x, "enc.out"));
    // Downsampling happens here without any arithmetic: neighbouring positions are joined into one
    // longer vector. With a width of 32 and a factor of 4, [32, 8] becomes [128, 2]. It relies on
    // proj_input_dim being the encoder width times the factor, and the reshape needs the
    // contiguous copy.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens);
    x = mul_mat_w(ctx, w.proj2_w, ggml_gelu_erf(ctx, mul_mat_w(ctx, w.proj1_w, x)));
    r.proj_out = debug::keep_for_dump(name_tensor(x, "proj.out"));
    // Marking the tensor as an output keeps the allocator from reusing its memory before the
    // caller has read it.
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral encoder: ggml_new_graph_custom failed");
        return r;
    }
    // Expanding a tensor adds everything it depends on. The encoder output and the blocks are also
    // named as targets, so they are part of the graph in their own right.
    ggml_build_forward_expand(gf, r.proj_out);
    ggml_build_forward_expand(gf, r.enc_out);
    for (ggml_tensor* b : r.blocks) ggml_build_forward_expand(gf, b);
    r.graph = gf;
    return r;
}

// Encodes n_chunks windows in one pass, with the window as third dimension of the mel and of the
// result. It keeps no tensors for dumps and refuses to build without flash attention, so the
// blocks below can pass true for it.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int32_t n_mel_frames, int32_t n_chunks, bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || !use_flash || n_chunks < 1) {
        log_printf(kLogError,
                   "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                   n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return r;
    }
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_printf(kLogError, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                   n_mel_frames / 2, hp.enc_max_source_positions);
        return r;
    }
    const int64_t tokens = n_mel_frames / 2 / hp.proj_downsample_factor;
    r.mel_in =
        graph_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames, n_chunks}, "enc.mel.in.batched");
    ggml_tensor* x = embed_windows(ctx, w, hp, r.mel_in);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i)
        x = audio_encoder_block(ctx, x, w.enc_layers[static_cast<size_t>(i)], hp.enc_n_heads, true);
    x = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    // Positions are joined inside each window and never across two: four windows of [32, 8] give
    // [128, 2, 4].
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens, n_chunks);
    x = mul_mat_w(ctx, w.proj2_w, ggml_gelu_erf(ctx, mul_mat_w(ctx, w.proj1_w, x)));
    r.proj_out = name_tensor(x, "proj.out.batched");
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, x);
    r.graph = gf;
    return r;
}

std::string language_name(const char* code) {
    if (code == nullptr || *code == '\0') return "English";
    for (const auto& row : kLanguageNames) {
        if (std::strcmp(code, row.code) == 0) return row.name;
    }
    return code;
}

// Lays out start, instruction and audio markers, the audio ids, the closing token, an optional
// language text and the transcribe token. The audio ids occupy the range from prefix to prefix +
// n_audio. If encoding fails, ids holds an unfinished prompt and prefix and suffix keep their old
// values.
transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    const ControlTokens& c = m.control;
    ids = {c.bos, c.inst, c.begin_audio};
    // n_audio must not be negative, since the cast would turn it into a huge count.
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
    ids.push_back(c.inst_end);
    if (language != nullptr && *language != '\0') {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> lang;
        if (const int32_t st = m.vocab.encode(text, &lang); st != 0) {
            log_printf(kLogError, "voxtral: failed to encode \"%s\"", text.c_str());
            return static_cast<transcribe_status>(st);
        }
        ids.insert(ids.end(), lang.begin(), lang.end());
    }
    ids.push_back(c.transcribe);
    prefix = 3;
    // What is left after 3 leading tokens and the audio: with 2 audio tokens and 11 ids in all,
    // the suffix is 6.
    suffix = static_cast<int32_t>(ids.size()) - n_audio - 3;
    return TRANSCRIBE_OK;
}

// Differs from the transcribe prompt in its tail: the instruction stands before the closing token,
// inside the user's turn, and no transcribe token follows.
transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction,
                                         int32_t n_audio, std::vector<int32_t>& ids, int32_t& prefix,
                                         int32_t& suffix) {
    const ControlTokens& c = m.control;
    ids = {c.bos, c.inst, c.begin_audio};
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
    std::vector<int32_t> text;
    if (const int32_t st = m.vocab.encode(instruction, &text); st != 0) {
        log_printf(kLogError, "voxtral: failed to encode instruction text");
        return static_cast<transcribe_status>(st);
    }
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(c.inst_end);
    prefix = 3;
    // An instruction of k tokens gives a suffix of k + 1, the extra one being the closing token.
    suffix = static_cast<int32_t>(ids.size()) - n_audio - 3;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
