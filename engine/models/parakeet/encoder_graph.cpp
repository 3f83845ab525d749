// Wiring of the Parakeet encoder onto the core's conformer blocks.
#include "engine/models/parakeet/encoder_graph.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/parakeet/parakeet_model.h"

namespace transcribe::parakeet {
namespace {

// Declares the encoder's tensors and operations in a ggml context; nothing is computed until the
// caller fills the named inputs and runs `graph`. build_encoder_graph serves whole utterances,
// batches and buffered chunks, build_stream_encoder_graph one chunk with per-layer caches. Both
// lead the features through pre_encode, scaling, optional speaker kernels, the conformer blocks
// and an optional prompt projection, with layer settings from block_options. The frame count is
// read only after frames have been gathered or dropped, since the masks and the position table are
// sized by it. A failed build leaves `graph` null even if other fields are set, so that is the
// field to test.
int32_t flash_kv(int32_t kv_type) {
    if (kv_type == 0) return GGML_TYPE_F32;
    if (kv_type == 1) return GGML_TYPE_F16;
    return conformer::kFlashKvAuto;
}

// What the blocks of the whole-utterance and the streaming encoder share:
// widths, kernel, K/V type, flash attention unless the environment turns it
// off, convolution switches, padding and norm.
conformer::LayerOptions block_options(const ParakeetHParams& hp, int32_t kv_type,
                                      conformer::ConvFlags flags) {
    conformer::LayerOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.flash_kv_type = flash_kv(kv_type);
    // The environment hook takes two switches. The blocks use only the first, so the second is a
    // throwaway.
    bool flash = true, unused = true;
    apply_flash_attn_env(flash, unused);
    opt.use_flash = flash;
    opt.conv_flags = flags;
    opt.conv_pad_left = hp.conv_context_left;
    opt.conv_pad_right = hp.conv_context_right;
    opt.conv_norm = hp.conv_norm_type == kConvNormLayer ? 1 : 0;
    return opt;
}

// Returns the branch alone and leaves any addition to the caller. The speaker kernels add it to
// their input, so w3 must map back to that width; the prompt projection uses it as it is, and its
// input is wider than the encoder's own rows.
ggml_tensor* residual_ff(ggml_context* ctx, ggml_tensor* in, ggml_tensor* w0, ggml_tensor* b0,
                         ggml_tensor* w3, ggml_tensor* b3) {
    return linear(ctx, ggml_relu(ctx, linear(ctx, in, w0, b0)), w3, b3);
}

// The position table as the layers read it: a view of the input, not the
// input itself, so that every layer's position product takes its columns
// from the one layout the first made (an input is a leaf, whose layouts
// products never share) instead of laying the same table out again.
ggml_tensor* shared_table(ggml_context* ctx, ggml_tensor* table) {
    return ggml_view_2d(ctx, table, table->ne[0], table->ne[1], table->nb[1], 0);
}

// Receives the named tensors of block 0 while the block is being built. Each is renamed and kept
// for dumping, but only the five names tested here reach a field of the EncoderGraph; a stage
// reported under another name leaves its field null without an error.
struct BlockNamer {
    EncoderGraph* g;
    static void callback(void* user, const char* name, ggml_tensor* node) {
        auto* self = static_cast<BlockNamer*>(user);
        char buf[64];
        std::snprintf(buf, sizeof buf, "enc.block.0.%s", name);
        ggml_set_name(node, buf);
        debug::keep_for_dump(node);
        const std::string_view n(name);
        if (n == "after_ff1") self->g->block0_after_ff1 = node;
        if (n == "after_attn") self->g->block0_after_attn = node;
        if (n == "after_conv") self->g->block0_after_conv = node;
        if (n == "after_ff2") self->g->block0_after_ff2 = node;
        if (n == "out") self->g->block0_out = node;
    }
};

}  // namespace

// The kernels run in list order, each reading the x its predecessor left. The masks hold one value
// per frame, which ggml_mul spreads over all D channels. Masking needs both masks: if either is
// null, the speaker branch reads x as if its mask were all ones and the background branch as if
// its mask were all zeros.
ggml_tensor* apply_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w,
                                   ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
    for (const SpeakerKernelWeights& k : w.speaker_kernels) {
        if (k.layer != 0) continue;
        const bool masked = spk_mask != nullptr && bg_mask != nullptr;
        ggml_tensor* in = masked ? ggml_mul(ctx, x, spk_mask) : x;
        x = ggml_add(ctx, x, residual_ff(ctx, in, k.w0, k.b0, k.w3, k.b3));
        if (!k.background) continue;
        if (masked) {
            // The background branch reads x with the speaker residual already added, so swapping
            // the two additions would change the result.
            x = ggml_add(ctx, x,
                         residual_ff(ctx, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
        } else {
            // A background mask of zeros leaves only the biases' path.
            x = ggml_add(ctx, x, linear(ctx, ggml_relu(ctx, k.bg_b0), k.bg_w3, k.bg_b3));
        }
    }
    return x;
}

// A limited window needs one row per relative position: 4 frames left and 2 right give 4 + 2 + 1 =
// 7 rows whatever t_enc is. Otherwise two frames can lie up to t_enc - 1 apart in either
// direction, so 10 frames give 19 rows. A chunked run takes the second form even when both
// contexts are set.
int32_t positional_length(const ParakeetHParams& hp, int32_t t_enc, bool chunked) {
    if (!chunked && hp.att_context_left >= 0 && hp.att_context_right >= 0)
        return hp.att_context_left + hp.att_context_right + 1;
    return 2 * t_enc - 1;
}

// A negative context sets no limit on its side, so there is no window end to count from and the
// table is centred instead.
bool centred_positions(const ParakeetHParams& hp) {
    return hp.att_context_style == kStyleChunkedLimited || hp.att_context_left < 0 ||
           hp.att_context_right < 0;
}

// A centred table of 19 rows has position 0 at row 9. A window of 4 left and 2 right has it at row
// 4 of 7, after the four rows of left context.
int32_t positional_centre(const ParakeetHParams& hp, int32_t length) {
    return centred_positions(hp) ? (length - 1) / 2 : hp.att_context_left;
}

// An n_batch below 2 means one utterance, and n_mel_frames is the padded length all utterances of
// a batch share. speaker_masks counts only for a single utterance, and n_keep only together with
// it; an n_keep below 1 keeps every frame.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedChunkInfo* chunk_info, int32_t n_batch, bool batch_masks,
                                 bool speaker_masks, int32_t n_keep) {
    EncoderGraph g;
    const conformer::ConvFlags flags = conformer::conv_flags_for(backend_name, causal_subsampling(hp));
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_printf(kLogError, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_printf(kLogError, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return g;
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_printf(kLogError, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                   hp.num_mels, hp.subsampling_factor);
        return g;
    }
    const int64_t B = n_batch > 1 ? n_batch : 1;
    const int64_t D = hp.d_model;
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
    if (g.mel_in == nullptr) {
        log_printf(kLogError, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    graph_input(g.mel_in, "mel.in");
    debug::keep_for_dump(g.mel_in);

    // Padding is masked only on request. Without batch_masks a batch declares no validity inputs,
    // and its padded frames are treated like real ones.
    const bool batched = B >= 2 && batch_masks;
    ggml_tensor* x = conformer::pre_encode(ctx, w.pre_encode, g.mel_in, flags, "enc.pre_encode", "parakeet",
                                           batched ? &g.pre_encode_valid_masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = debug::keep_for_dump(x);
    // With a width of 1024 the factor is 32. It is applied before the speaker kernels, so their
    // residuals are added to rows already scaled.
    if (hp.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }

    const bool multi = speaker_masks && B == 1;
    if (multi && n_keep >= 1) {
        g.keep_idx_in = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_keep), "mt_keep.in");
        // From here on the encoder sees only the n_keep gathered frames, as if they were adjacent.
        // Times it yields therefore count kept frames, and the caller has to map them back to the
        // recording.
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), g.keep_idx_in);
        ggml_set_name(x, "enc.pre_encode.mt_gathered");
    }
    // A model with kernels always runs them. Outside a multi-speaker run the masks stay null and
    // apply_speaker_kernels takes its unmasked path.
    if (hp.has_spk_kernel) {
        if (multi) {
            g.spk_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "spk_mask.in");
            g.bg_mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "bg_mask.in");
        }
        x = apply_speaker_kernels(ctx, x, w, g.spk_mask_in, g.bg_mask_in);
        ggml_set_name(x, "enc.pre_encode.spk_injected");
    }

    const int64_t T = x->ne[1];
    // The style with right context is chunked only when a buffered chunk is described; for a whole
    // utterance it uses the plain limited window.
    const bool chunked = hp.att_context_style == kStyleChunkedLimited ||
                         (chunk_info != nullptr && hp.att_context_style == kStyleChunkedLimitedWithRc);
    const int32_t L = positional_length(hp, static_cast<int32_t>(T), chunked);
    g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, L), "pos_emb.in");
    if (chunked)
        g.chunked_mask_in =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1), "attn.chunked_mask.in");
    // The default of -1 and a value of T or more both mean that nothing is padded, so no input is
    // declared and the caller has none to fill. With T = 20 and valid_frames = 17, frames 17 to 19
    // are padding.
    if (chunk_info != nullptr && chunk_info->valid_frames >= 0 && chunk_info->valid_frames < T)
        g.conv_pad_mask_in =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1), "conv.pad_mask.in");
    // Both masks carry one row of T values per utterance, but the utterance index sits in
    // dimension 3 for attention and in dimension 2 for convolution. The batch mask takes the place
    // of a chunk's convolution mask if both were declared.
    if (batched) {
        g.attn_pad_mask_in =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B), "attn.pad_mask.in");
        g.conv_pad_mask_in =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1), "conv.pad_mask.batch.in");
    }

    // Mask inputs not declared above are still null here, which hands the blocks no mask of that
    // kind.
    conformer::LayerOptions opt = block_options(hp, kv_type, flags);
    opt.att_context_left = hp.att_context_left;
    opt.att_context_right = hp.att_context_right;
    opt.att_mask_mode = chunked ? 1 : 0;
    opt.att_mask = g.chunked_mask_in;
    opt.att_bias = g.attn_pad_mask_in;
    opt.conv_time_mask = g.conv_pad_mask_in;

    const int32_t n_layers = static_cast<int32_t>(w.layers.size());
    ggml_tensor* pos = shared_table(ctx, g.pos_emb_in);
    // Layers whose position weight the load split take the table's halves,
    // laid out once for all of them, where the table mirrors about its
    // middle row (none for a window wider on one side).
    if (n_layers > 0 && w.layers[0].w.pos_w_halves != nullptr)
        opt.pos_halves = conformer::position_halves(ctx, pos, positional_centre(hp, L));
    // With 24 layers these are blocks 12 and 23. In a model of one layer both are 0, and the i > 0
    // tests below leave the two outputs null because block 0 has its own fields.
    g.mid_block_index = n_layers / 2;
    g.last_block_index = n_layers - 1;
    // The observer holds a pointer to this local, so it must not be used after the function
    // returns. Only block 0 gets it, matching the fixed prefix in the names it writes.
    BlockNamer namer{&g};
    const conformer::Observer observer{&BlockNamer::callback, &namer};
    // The blocks take [D, T, B]. The reshape also covers a single frame, for which ggml_n_dims
    // reports one dimension.
    if (x->ne[2] != B || ggml_n_dims(x) < 2) x = ggml_reshape_3d(ctx, x, D, T, B);
    for (int32_t i = 0; i < n_layers; ++i) {
        x = conformer::block(ctx, x, pos, w.layers[static_cast<size_t>(i)].w, opt,
                             i == 0 ? &observer : nullptr);
        if (x == nullptr) return EncoderGraph{};
        if (i > 0 && i == g.mid_block_index) g.mid_block_out = debug::keep_for_dump(x);
        if (i > 0 && i == g.last_block_index) g.last_block_out = debug::keep_for_dump(x);
    }
    ggml_set_name(x, "enc.final");
    g.final = debug::keep_for_dump(x);
    ggml_tensor* out = x;
    if (hp.has_prompt) {
        // The prompt projection consumes this tensor. Without the output flag the allocator could
        // reuse its memory for later nodes, and the caller would read overwritten values.
        ggml_set_output(g.final);
        g.prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1);
        if (g.prompt_one_hot_in == nullptr) {
            log_printf(kLogError, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return EncoderGraph{};
        }
        graph_input(g.prompt_one_hot_in, "prompt.one_hot.in");
        // Joining along dimension 0 appends the one-hot row to each frame, so the projection's
        // first layer reads D + num_prompts values per frame.
        ggml_tensor* cat =
            ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, B), 0);
        out = residual_ff(ctx, cat, w.prompt_w0, w.prompt_b0, w.prompt_w2, w.prompt_b2);
        ggml_set_name(out, "enc.prompted");
        g.prompted = debug::keep_for_dump(out);
    }
    ggml_set_output(out);
    g.out = out;
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "parakeet encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.final);
    return g;
}

// Unlike the whole-utterance builder, this one takes one stream at a time and only the
// chunked-limited style. The caller supplies one input cache of each kind per layer; the matching
// outputs are declared here and stored in io, to be carried into the next chunk.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                        const ParakeetHParams& hp, int32_t n_mel_chunk_frames,
                                        int32_t drop_extra, StreamCacheIO& io, int32_t kv_type,
                                        const char* backend_name, bool speaker_masks) {
    EncoderGraph g;
    const conformer::ConvFlags flags = conformer::conv_flags_for(backend_name, causal_subsampling(hp));
    if (ctx == nullptr || n_mel_chunk_frames <= 0) {
        log_printf(kLogError, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), n_mel_chunk_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_printf(kLogError,
                   "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return g;
    }
    if (hp.att_context_style != kStyleChunkedLimited) {
        log_printf(kLogError, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return g;
    }
    const size_t n_layers = w.layers.size();
    if (io.in_channel.size() != n_layers || io.in_time.size() != n_layers) {
        log_printf(
            kLogError,
            "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
            "time=%zu)",
            static_cast<int>(n_layers), io.in_channel.size(), io.in_time.size());
        return g;
    }
    const int64_t D = hp.d_model;
    g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_chunk_frames, hp.num_mels, 1, 1),
                           "stream.mel.in");
    ggml_tensor* x = conformer::pre_encode(ctx, w.pre_encode, g.mel_in, flags, "stream.enc.pre_encode",
                                           "parakeet stream", nullptr);
    if (x == nullptr) return g;
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
    // At least one frame must remain, hence the refusal when drop_extra reaches the frame count.
    // With 5 frames and drop_extra = 2 the view starts at row 2 and holds 3 rows. The drop comes
    // before the speaker kernels, so the masks cover the remaining frames only.
    if (drop_extra > 0) {
        if (drop_extra >= x->ne[1]) {
            log_printf(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                       static_cast<long long>(x->ne[1]));
            return g;
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, D, x->ne[1] - drop_extra, 1, x->nb[1], x->nb[2],
                                        static_cast<size_t>(drop_extra) * x->nb[1]));
    }
    if (hp.has_spk_kernel) {
        if (speaker_masks) {
            g.spk_mask_in =
                graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "stream.spk_mask.in");
            g.bg_mask_in =
                graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, x->ne[1]), "stream.bg_mask.in");
        }
        x = apply_speaker_kernels(ctx, x, w, g.spk_mask_in, g.bg_mask_in);
    }

    const int64_t T = x->ne[1];
    // C is read from layer 0 and used for every layer's mask, positions and output, so all channel
    // caches must have the same length.
    const int64_t C = io.in_channel[0]->ne[1];
    // The chunk's last frame looks back C + T - 1 positions to the oldest cached one, and its
    // first frame looks ahead T - 1. Together with position 0 that is 2T + C - 1 rows: 73 for T =
    // 2 and C = 70.
    g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * T + C - 1), "stream.pos_emb.in");
    g.chunked_mask_in =
        graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C + T, T, 1, 1), "stream.attn.chunked_mask.in");
    // The graph is created before the blocks here because opt.graph passes it to each of them.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return EncoderGraph{};

    conformer::LayerOptions opt = block_options(hp, kv_type, flags);
    // Negative contexts switch off the fixed window; what a frame may attend to is decided by the
    // mask over C cached and T new frames.
    opt.att_context_left = -1;
    opt.att_context_right = -1;
    opt.att_mask_mode = 1;
    opt.att_mask = g.chunked_mask_in;
    opt.graph = g.graph;
    io.out_channel.assign(n_layers, nullptr);
    io.out_time.assign(n_layers, nullptr);
    x = ggml_reshape_3d(ctx, x, D, T, 1);
    ggml_tensor* pos = shared_table(ctx, g.pos_emb_in);
    for (size_t i = 0; i < n_layers; ++i) {
        char name[64];
        const int64_t k1 = io.in_time[i]->ne[0];
        std::snprintf(name, sizeof name, "stream.cache_tm_out.%zu", i);
        io.out_time[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k1, D);
        ggml_set_name(io.out_time[i], name);
        // Marked as outputs so that their contents survive the run until the caller has carried
        // them over.
        ggml_set_output(io.out_time[i]);
        std::snprintf(name, sizeof name, "stream.cache_ch_out.%zu", i);
        io.out_channel[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, C);
        ggml_set_name(io.out_channel[i], name);
        ggml_set_output(io.out_channel[i]);
        // The same options object serves all layers, so these four pointers must be replaced
        // before each block; a stale one would mix two layers' histories.
        opt.x_cache = io.in_channel[i];
        opt.x_cache_dst = io.out_channel[i];
        opt.conv_cache = io.in_time[i];
        opt.conv_cache_dst = io.out_time[i];
        x = conformer::block(ctx, x, pos, w.layers[i].w, opt, nullptr);
        if (x == nullptr) return EncoderGraph{};
    }
    ggml_set_name(x, "enc.final");
    g.final = x;
    ggml_tensor* out = x;
    if (hp.has_prompt) {
        // As in the other builder, the flag keeps the unprompted result readable after the
        // projection has consumed it.
        ggml_set_output(g.final);
        g.prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1);
        if (g.prompt_one_hot_in == nullptr) {
            log_printf(kLogError, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return EncoderGraph{};
        }
        graph_input(g.prompt_one_hot_in, "prompt.one_hot.in");
        ggml_tensor* cat =
            ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, 1), 0);
        out = residual_ff(ctx, cat, w.prompt_w0, w.prompt_b0, w.prompt_w2, w.prompt_b2);
        ggml_set_name(out, "enc.prompted");
        g.prompted = out;
    }
    ggml_set_output(out);
    g.out = out;
    ggml_build_forward_expand(g.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.final);
    return g;
}

}  // namespace transcribe::parakeet
