// Encoder, adaptor and decoder graphs of the MOSS family, and its prompt.
#include "engine/models/moss/moss_graphs.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::moss {

// Builds the graph without computing it. The result's graph field stays null on failure, even
// where tensors such as out have already been set, so graph is the field to test.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 bool use_flash) {
    EncoderGraph r;
    // The stem halves the frame count, so an odd count would not fit the [T, d] reshape below:
    // 3000 mel frames give T = 1500.
    if (ctx == nullptr || n_frames < 1 || n_frames % 2 != 0) {
        log_printf(kLogError, "moss encoder: invalid n_mel_frames=%d", n_frames);
        return r;
    }
    const int64_t T = n_frames / 2, d = hp.enc_d_model;
    // The position table holds max_source_positions rows, and the view taken below would run past
    // its end for a larger T.
    if (T > hp.enc_max_source_positions) {
        log_printf(kLogError, "moss encoder: T_enc=%d exceeds max_source_positions=%d",
                   static_cast<int32_t>(T), hp.enc_max_source_positions);
        return r;
    }
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {n_frames, hp.enc_num_mel_bins}, "enc.mel.in");
    ggml_tensor* x = audio_conv_stem(ctx, w, r.mel_in);
    // The stem's output has time as its first dimension, while the blocks want one row of d values
    // per frame. ggml_transpose only swaps strides, so ggml_cont writes the rows out contiguously.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, T, d)));  // [d, T]
    // A window shorter than the table takes the first T positions.
    x = ggml_add(ctx, x, ggml_view_2d(ctx, w.pos_emb, d, T, w.pos_emb->nb[1], 0));
    r.pos_add = debug::keep_for_dump(name_tensor(x, "enc.pos_add.out"));
    const int32_t last = hp.enc_n_layers - 1;
    for (int32_t i = 0; i <= last; ++i) {
        x = audio_encoder_block(ctx, x, w.enc_layers[static_cast<size_t>(i)], hp.enc_n_heads, use_flash);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        // With a single layer both conditions hold and both taps point at the same block. validate
        // refuses a layer count below one, which would leave them null for the expand loop further
        // down.
        if (i == 0) r.block0 = debug::keep_for_dump(name_tensor(x, name));
        if (i == last) r.block_last = debug::keep_for_dump(name_tensor(x, name));
    }
    r.out = name_tensor(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "moss encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    for (ggml_tensor* t : {r.pos_add, r.block0, r.block_last}) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

// Lays merge neighbouring frames side by side as one row, projects that row through two linear
// layers with a SiLU between them, and normalises it. As with the encoder, a null graph marks
// failure.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_trim) {
    AdaptorGraph r;
    const int32_t m = hp.merge;
    // A remainder would leave a partly filled row in the reshape, so the caller trims first: with
    // merge 4, 376 frames become 94 audio tokens.
    if (ctx == nullptr || t_trim < 1 || m < 1 || t_trim % m != 0) {
        log_printf(kLogError, "moss adaptor: invalid T_trim=%d (merge=%d)", t_trim, m);
        return r;
    }
    const int64_t d = hp.enc_d_model;
    r.in = graph_input(ctx, GGML_TYPE_F32, {d, t_trim}, "enc.merge.in");
    ggml_tensor* x = ggml_cont(ctx, ggml_reshape_2d(ctx, r.in, m * d, t_trim / m));
    r.merged = debug::keep_for_dump(name_tensor(x, "enc.merge.out"));
    x = linear(ctx, ggml_silu(ctx, linear(ctx, x, w.fc1_w, w.fc1_b)), w.fc2_w, w.fc2_b);
    // ggml_norm removes the mean and scales to unit variance but has no learned part, so the
    // weight and the optional bias are applied separately.
    x = ggml_mul(ctx, ggml_norm(ctx, x, hp.dec_rms_norm_eps), w.norm_out_w);
    if (w.norm_out_b != nullptr) x = ggml_add(ctx, x, w.norm_out_b);
    r.out = name_tensor(x, "enc.adaptor.out");
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 2048, false);
    if (gf == nullptr) {
        log_printf(kLogError, "moss adaptor: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.merged);
    r.graph = gf;
    return r;
}

int32_t audio_token_count(const Hparams& hp, int64_t n) {
    const int64_t per = static_cast<int64_t>(hp.fe_hop_length) * hp.merge * 2;
    if (n <= 0 || per < 1) return 0;
    // Rounds up without adding to n first, so a huge n cannot overflow. With hop 160 and merge 4 a
    // token covers 1280 samples: 1280 samples give 1 token and 1281 give 2.
    const int64_t count = (n - 1) / per + 1;
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

int64_t window_samples(const Hparams& hp) {
    return hp.fe_n_samples > 0 ? hp.fe_n_samples : 30 * static_cast<int64_t>(hp.fe_sample_rate);
}

int64_t utterance_token_count(const Hparams& hp, int64_t n) {
    const int64_t w = window_samples(hp);
    if (n <= 0 || w < 1) return 0;
    const int64_t full = n / w, rest = n % w;
    // Each window is rounded up by itself, so the sum can exceed one count over the whole clip. At
    // 1280 samples a token and windows of 1300, 2600 samples give 2 + 2 = 4 tokens, not 3.
    return full * audio_token_count(hp, w) + (rest > 0 ? audio_token_count(hp, rest) : 0);
}

AudioRun append_audio_tokens(const Hparams& hp, int32_t n_audio) {
    AudioRun r;
    auto audio = [&](int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            r.positions.push_back(static_cast<int32_t>(r.ids.size()));
            r.ids.push_back(hp.audio_token_id);
        }
    };
    const int64_t e = hp.time_marker_every_seconds;
    const float tps = hp.audio_tokens_per_second;
    // A rate that is not a positive finite number has no markers.
    int64_t interval = 0, seconds = 0;
    if (std::isfinite(tps) && tps > 0.0f && e >= 1) {
        // Converting a float outside the integer's range is undefined, so both values are clamped
        // before the cast.
        const float fi = tps * static_cast<float>(e), fs = static_cast<float>(n_audio) / tps;
        interval = fi >= 2147483647.0f ? INT32_MAX : static_cast<int64_t>(fi);
        seconds = fs >= 2147483647.0f ? INT32_MAX : static_cast<int64_t>(fs);
    }
    // Audio that ends before the first marker is due gets plain placeholders.
    if (!hp.enable_time_marker || e < 1 || interval <= 0 || e > seconds) {
        audio(n_audio);
        return r;
    }
    int64_t emitted = 0;
    // At 12.5 tokens per second and a marker every 5 seconds, the interval is 62. For 150 tokens
    // (12 seconds) this emits 62 tokens, "5", 62 tokens, "1" "0", and the line after the loop adds
    // the last 26.
    for (int64_t c = e; c <= seconds; c += e) {
        // Both factors are at most INT32_MAX, so the product fits in 64 bits. The cap at n_audio
        // keeps the number of placeholders equal to the number of audio rows.
        const int64_t target = std::min<int64_t>((c / e) * interval, n_audio);
        if (target > emitted) audio(target - emitted);
        emitted = std::max(emitted, target);
        // One token per decimal digit, which relies on the ten entries read_hparams insists on.
        // Digits go into ids without a position, so no audio row lands on them.
        for (char ch : std::to_string(c)) r.ids.push_back(hp.digit_tokens[static_cast<size_t>(ch - '0')]);
    }
    if (n_audio > emitted) audio(n_audio - emitted);
    return r;
}

AudioRun build_prompt(const Hparams& hp, int32_t n_audio) {
    AudioRun run = append_audio_tokens(hp, n_audio);
    AudioRun r;
    r.ids = hp.prompt_prefix;
    const int32_t prefix = static_cast<int32_t>(r.ids.size());
    r.ids.insert(r.ids.end(), run.ids.begin(), run.ids.end());
    r.ids.insert(r.ids.end(), hp.prompt_suffix.begin(), hp.prompt_suffix.end());
    r.positions.reserve(run.positions.size());
    // Positions from the run count from its own start. With a prefix of 10 tokens, the first
    // placeholder moves from 0 to 10.
    for (int32_t p : run.positions) r.positions.push_back(p + prefix);
    return r;
}

// Spreads the packed audio rows over the whole prompt. Where a row is placed the mask is 0;
// elsewhere the dense row stays zero and the mask stays 1.
Injection inject_audio(int32_t hidden, int32_t t_prompt, const std::vector<float>& audio,
                       const std::vector<int32_t>& positions) {
    Injection r;
    const size_t H = static_cast<size_t>(hidden);
    r.audio_dense.assign(H * static_cast<size_t>(t_prompt), 0.0f);
    r.keep_mask.assign(static_cast<size_t>(t_prompt), 1.0f);
    // Stops at the first row that audio does not hold in full. With hidden 4 and 10 values, rows 0
    // and 1 are copied, and a third position, which needs 12, keeps its mask of 1.
    for (size_t i = 0; i < positions.size() && (i + 1) * H <= audio.size(); ++i) {
        const int32_t p = positions[i];
        // A position outside the prompt is skipped together with its row, so the rows after it
        // still match their positions.
        if (p < 0 || p >= t_prompt) continue;
        std::copy_n(audio.begin() + static_cast<ptrdiff_t>(i * H), H,
                    r.audio_dense.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(p) * H));
        r.keep_mask[static_cast<size_t>(p)] = 0.0f;
    }
    return r;
}

}  // namespace transcribe::moss
