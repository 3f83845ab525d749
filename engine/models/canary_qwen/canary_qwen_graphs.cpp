// Encoder, decoder graphs and prompt of the Canary-Qwen family.
#include "engine/models/canary_qwen/canary_qwen_graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::canary_qwen {
namespace {

// Returns the tensor it was given, now named and marked, so a tap can be recorded in the same
// expression that builds it.
ggml_tensor* kept(ggml_tensor* t, const char* name) {
    return debug::keep_for_dump(name_tensor(t, name));
}

}  // namespace

// With length 3 and d 4 there are five rows, for positions 2, 1, 0, -1, -2, and inv_freq is {1,
// 0.01}; the middle row is 0, 1, 0, 1. A length below 1 gives an empty table. With an odd d the
// last column stays zero.
void build_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t length) {
    const int32_t rows_n = length >= 1 ? 2 * length - 1 : 0;
    table.assign(static_cast<size_t>(rows_n) * static_cast<size_t>(d > 0 ? d : 0), 0.0f);
    inv_freq.assign(static_cast<size_t>(d > 1 ? d / 2 : 0), 0.0f);
    if (d < 2) return;
    // 9.2103405 is the natural log of 10000, so entry j of inv_freq comes to 10000 to the power
    // -2j/d.
    const float step = -9.2103405f / static_cast<float>(d);
    for (int32_t j = 0; j < d / 2; ++j)
        inv_freq[static_cast<size_t>(j)] = std::exp(step * static_cast<float>(2 * j));
    for (int32_t r = 0; r < rows_n; ++r) {
        const float p = static_cast<float>(length - 1 - r);
        float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
        for (int32_t j = 0; j < d / 2; ++j) {
            row[2 * j] = std::sin(p * inv_freq[static_cast<size_t>(j)]);
            row[2 * j + 1] = std::cos(p * inv_freq[static_cast<size_t>(j)]);
        }
    }
}

int32_t subsampled_length(int32_t n_frames) {
    int32_t t = n_frames;
    // For 1 or more frames each step halves and rounds up: 51 becomes 26, 13, then 7. An input of
    // 0 comes out as 1, so an empty input has to be caught by the caller.
    for (int i = 0; i < 3; ++i) t = (t - 1) / 2 + 1;
    return t;
}

// On failure every field of the result is null, including those already set, so a null graph is
// the one thing a caller has to test. The tensors belong to ctx and last as long as it does.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 int32_t kv_type, bool use_flash, const char* backend_name) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log_printf(kLogError, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return g;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_printf(kLogError, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.subsampling_factor, hp.num_mels);
        return g;
    }
    g.mel_in = debug::keep_for_dump(graph_input(ctx, GGML_TYPE_F32, {n_frames, hp.num_mels, 1, 1}, "mel.in"));
    conformer::ConvFlags flags = conformer::conv_flags_for(backend_name, false);
    flags[2] = 0;  // the subsampling keeps off the direct depthwise kernel
    ggml_tensor* x =
        conformer::pre_encode(ctx, w.pre_encode, g.mel_in, flags, "enc.pre_encode", kWho, nullptr);
    if (x == nullptr) return EncoderGraph{};
    // The frame count is read from the subsampled tensor and not computed again, so the reshape
    // and the position input always match what the convolutions produced.
    const int64_t d = hp.enc_d_model, T = x->ne[1];
    x = ggml_reshape_2d(ctx, x, d, T);
    g.pre_encode_out = kept(x, "enc.pre_encode.out");

    const int32_t n = static_cast<int32_t>(w.blocks.size());
    if (n > 0) {
        // The caller fills this input with build_rel_pos_table for length T, whose 2T - 1 rows of
        // d values match this shape. It stays null when there are no blocks.
        g.pos_emb_in = debug::keep_for_dump(graph_input(ctx, GGML_TYPE_F32, {d, 2 * T - 1}, "pos_emb.in"));
        conformer::LayerOptions opt;
        opt.d_model = hp.enc_d_model;
        opt.n_heads = hp.enc_n_heads;
        opt.conv_kernel = hp.enc_conv_kernel;
        opt.flash_kv_type = kv_type == 0   ? GGML_TYPE_F32
                            : kv_type == 1 ? GGML_TYPE_F16
                                           : conformer::kFlashKvAuto;
        opt.use_flash = use_flash;
        // The blocks get the same flags as the subsampling, entry 2 still cleared.
        opt.conv_flags = flags;
        for (int32_t i = 0; i < n; ++i) {
            x = conformer::block(ctx, x, g.pos_emb_in, w.blocks[static_cast<size_t>(i)].w, opt, nullptr);
            if (x == nullptr) return EncoderGraph{};
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            if (i == 0) g.block0_out = kept(x, name);
            // With 32 blocks the taps are 0, 16 and 31. With two, the middle and the last are the
            // same block, and with one only block0_out is set.
            if (n > 1 && i == n / 2) g.block_mid_out = kept(x, name);
            if (n > 1 && i == n - 1) g.block_last_out = kept(x, name);
        }
    }
    g.final = kept(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    g.proj_out = kept(linear(ctx, x, w.proj_w, w.proj_b), "perception.proj.out");
    // Marking the projection as an output keeps the graph allocator from reusing its memory before
    // the caller has read it.
    ggml_set_output(g.proj_out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "canary_qwen encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    // The transposed copy branches off the last block and the projection does not depend on it, so
    // it would not be computed unless added to the graph itself.
    ggml_build_forward_expand(g.graph, g.final);
    return g;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t t_audio) {
    std::vector<int32_t> ids = m.prompt_prefix;
    // The prefill puts one audio embedding in place of each placeholder, so t_audio has to equal
    // the number of rows the encoder gives. The audio starts at position prompt_prefix.size(); a
    // negative count adds none.
    ids.insert(ids.end(), static_cast<size_t>(t_audio > 0 ? t_audio : 0), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    return ids;
}

}  // namespace transcribe::canary_qwen
