// Loading a MedASR model file (parameters, tokenizer, weights, the batch
// norms folded into per-channel affines, the mel front end with the file's
// window and filterbank) and opening sessions.
#include "engine/models/medasr/medasr_model.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/medasr/medasr_run.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::medasr {
namespace {

using gguf_kv::fail;

using weight_types::kConv;
using weight_types::kMatrix;
// Turns a model file into a ready model and supplies the frame arithmetic that the encoder and the
// runs share. Loading goes in a fixed order: parameters are read and checked, they give the shapes
// the weights are bound to, the bound batch norms are folded into host vectors, and the front end
// is built from the loaded tables. The first step that fails ends the load with its status. The
// family record at the end is how the rest of the engine reaches loading, sessions and runs.
constexpr const auto& kF32 = weight_types::kVector;

// The front end's settings, without the file's tables.
MelFrontendConfig frontend_config(const HParams& hp) {
    // Framing, band edges and the log floor come from the parameters; pre-emphasis, padding,
    // window kind and normalisation are constants of this family. read_hparams checks this same
    // configuration that build_frontend later uses, so a setting changed here affects both.
    MelFrontendConfig c = mel_framing_config(hp);
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    return c;
}

// Needs the weights already loaded, because the window and filterbank are read back from their
// tensors into host memory.
transcribe_status build_frontend(MedAsrModel& m) {
    const HParams& hp = m.hparams;
    MelFrontendConfig c = frontend_config(hp);
    std::vector<float> by_bin;
    if (!read_tensor_f32(m.weights.window, c.window_table) ||
        !read_tensor_f32(m.weights.mel_filterbank, by_bin))
        return fail("medasr: cannot read the front end's tables back");
    // The file holds one row of bands per frequency bin; the front end wants
    // one row of bins per band.
    const size_t bands = static_cast<size_t>(hp.num_mels);
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, for example 257 for 512.
    // bind_weights asks for the same count, so by_bin holds bands * bins values.
    const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    c.mel_filterbank.assign(bands * bins, 0.0f);
    for (size_t k = 0; k < bins; ++k) {
        // With 128 bands and 257 bins, band 3 of bin 2 moves from index 2 * 128 + 3 = 259 to 3 *
        // 257 + 2 = 773.
        for (size_t b = 0; b < bands; ++b) c.mel_filterbank[b * bins + k] = by_bin[k * bands + b];
    }
    return static_cast<transcribe_status>(build_mel_frontend(std::move(c), nullptr, {}, kWho, m.frontend));
}

// Fills m step by step and returns at the first failure, so m may be left partly filled.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            MedAsrModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.lang_detect = 0;
    m.caps.streaming = 0;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m.features = kFeature08;
    m.set_languages({});
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // Has to follow read_hparams, since the limit is derived from hop, sample rate, stride and
    // position range.
    m.caps.max_audio_ms = max_audio_ms(m.hparams);

    // The raw statistics are needed only between binding and folding, so they stay in this local
    // list and out of the model's weights.
    std::vector<BatchNormRaw> catalog;
    st = load_bound_weights(
        info, params, kWho, [&](TensorTable& t) { return bind_weights(t, m.hparams, m.weights, catalog); }, m,
        m.weight_ctx, m.backends, m.weight_buffer);
    if (st != TRANSCRIBE_OK) return st;
    // Folding reads the tensors' values, not just their shapes, so it has to wait until the
    // weights are loaded.
    st = fuse_batch_norm(m.backends.backends.back(), m.hparams, m.weights, catalog);
    if (st != TRANSCRIBE_OK) return st;
    return build_frontend(m);
}

}  // namespace

// Reads go through one KeyReader whose status is examined once, after the last check, rather than
// after each key. A null context is refused before the reader is made.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    gguf_kv::KeyReader r(ctx, kWho);
    const std::string e = "stt.medasr.encoder.";
    auto key = [&](const char* name) { return e + name; };
    r.u32(key("n_layers").c_str(), hp.n_layers);
    r.u32(key("hidden").c_str(), hp.hidden);
    r.u32(key("n_heads").c_str(), hp.n_heads);
    r.u32(key("n_kv_heads").c_str(), hp.n_kv_heads);
    r.u32(key("head_dim").c_str(), hp.head_dim);
    r.u32(key("intermediate").c_str(), hp.intermediate);
    r.str(key("hidden_act").c_str(), hp.hidden_act);
    r.u32(key("conv_kernel").c_str(), hp.conv_kernel);
    r.f32(key("conv_residual_w0").c_str(), hp.conv_residual_w0);
    r.f32(key("conv_residual_w1").c_str(), hp.conv_residual_w1);
    r.f32(key("ff_residual_w0").c_str(), hp.ff_residual_w0);
    r.f32(key("ff_residual_w1").c_str(), hp.ff_residual_w1);
    r.f32(key("layer_norm_eps").c_str(), hp.layer_norm_eps);
    r.u32(key("max_pos_emb").c_str(), hp.max_pos_emb);
    r.f32(key("batch_norm_momentum").c_str(), hp.batch_norm_momentum);
    r.f32(key("rope_theta").c_str(), hp.rope_theta);
    r.str(key("rope_type").c_str(), hp.rope_type);
    r.u32(key("num_mel_bins").c_str(), hp.num_mel_bins);
    r.u32(key("sub_kernel").c_str(), hp.sub_kernel);
    r.u32(key("sub_stride").c_str(), hp.sub_stride);
    r.u32(key("sub_channels").c_str(), hp.sub_channels);
    r.u32(key("sub_n_layers").c_str(), hp.sub_n_layers);
    r.check(hp.n_layers >= 1 && hp.hidden >= 1, [&] {
        log_printf(kLogError, "medasr: encoder n_layers (%d) and hidden (%d) must be positive", hp.n_layers,
                   hp.hidden);
    });
    // The test for at least one head comes first and short-circuits; without it a count of 0 in
    // the file would divide by zero here.
    r.check(hp.n_heads >= 1 && hp.hidden % hp.n_heads == 0, [&] {
        log_printf(kLogError, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                   hp.n_heads);
    });
    // build_encoder writes out exactly two convolutions and encoder_length applies the length
    // formula exactly twice, so another layer count would need both changed.
    r.check(hp.sub_n_layers == 2 && hp.sub_stride == 2, [&] {
        log_printf(kLogError,
                   "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
                   "implemented",
                   hp.sub_n_layers, hp.sub_stride);
    });
    // The attention sets up rotary embeddings without any scaling, so a file asking for another
    // kind would run with wrong positions.
    r.check(hp.rope_type == "default", [&] {
        log_printf(kLogError, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    });
    r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size);
    r.u32("stt.medasr.ctc.blank_id", hp.blank_id);
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.sample_rate", hp.sample_rate);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    r.str("stt.frontend.pad_mode", hp.pad_mode);
    r.str("stt.frontend.mel_norm", hp.mel_norm);
    r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    r.f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz);
    r.f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
    // The first dense layer multiplies the front end's bands: ggml aborts on
    // a product of unequal widths.
    r.check(hp.num_mel_bins == hp.num_mels, [&] {
        log_printf(kLogError, "medasr: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins,
                   hp.num_mels);
    });
    r.check(hp.vocab_size >= 1, [&] { log_printf(kLogError, "medasr: ctc vocab_size must be positive"); });
    // Leaving here means the rules below see only values that passed the checks above.
    if (r.status() != TRANSCRIBE_OK) return r.status();
    // Rotary embeddings turn pairs of a head's values.
    HParamRules rules(kWho);
    // Divisibility alone is not enough: 12 values over 4 heads pass the earlier check but give
    // heads of 3, which cannot be split into pairs.
    rules.rope_head_even(hp.hidden, hp.n_heads, "encoder");
    if (rules.failed()) return rules.status();
    // Checking the mel settings now refuses an unusable file before its weights are loaded.
    return static_cast<transcribe_status>(check_mel_bounds(frontend_config(hp), kWho));
}

// Looks up each tensor by name and expected shape, in ggml order with the fastest-moving dimension
// first. Failure is kept in the table, so the calls need no test of their own and the final status
// covers them all. The raw batch norms go to catalog, the rest to w.
transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w,
                               std::vector<BatchNormRaw>& catalog) {
    if (b.failed()) return b.status();
    const int64_t d = hp.hidden, I = hp.intermediate, C = hp.conv_kernel, K = hp.sub_kernel,
                  S = hp.sub_channels;
    const int64_t V = hp.vocab_size;
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.num_mels, hp.n_fft / 2 + 1});
    b.bind(w.window, "frontend.window", kF32, {hp.win_length});
    b.bind(w.dense0_w, "enc.subsampling.dense_0.weight", kMatrix, {hp.num_mel_bins, d});
    b.bind(w.dense0_b, "enc.subsampling.dense_0.bias", kF32, {d});
    // Kernels are laid out as width, channels in, channels out. The first convolution keeps d
    // channels, and the second goes from d to S, which dense_1 brings back to d.
    b.bind(w.conv0_w, "enc.subsampling.conv_0.weight", kConv, {K, d, d});
    b.bind(w.conv0_b, "enc.subsampling.conv_0.bias", kF32, {d});
    b.bind(w.conv1_w, "enc.subsampling.conv_1.weight", kConv, {K, d, S});
    b.bind(w.conv1_b, "enc.subsampling.conv_1.bias", kF32, {S});
    b.bind(w.dense1_w, "enc.subsampling.dense_1.weight", kMatrix, {S, d});
    b.bind(w.dense1_b, "enc.subsampling.dense_1.bias", kF32, {d});
    // Both lists are refilled from empty and grow together, so entry i of each describes block i.
    w.blocks.clear();
    catalog.clear();
    // Blocks are added one by one so a damaged count stops at the first
    // missing block instead of reserving room for it.
    for (int32_t i = 0; i < hp.n_layers && !b.failed(); ++i) {
        BlockWeights l;
        BatchNormRaw bn;
        b.bind_layer(l.norm_ff1, "enc.blocks.%d.norm_ff1.weight", i, kF32, {d});
        b.bind_layer(l.ff1_up, "enc.blocks.%d.ff1_up.weight", i, kMatrix, {d, I});
        b.bind_layer(l.ff1_down, "enc.blocks.%d.ff1_down.weight", i, kMatrix, {I, d});
        b.bind_layer(l.norm_attn, "enc.blocks.%d.norm_attn.weight", i, kF32, {d});
        b.bind_layer(l.attn_q, "enc.blocks.%d.attn_q.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_k, "enc.blocks.%d.attn_k.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_v, "enc.blocks.%d.attn_v.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_o, "enc.blocks.%d.attn_o.weight", i, kMatrix, {d, d});
        b.bind_layer(l.norm_conv, "enc.blocks.%d.norm_conv.weight", i, kF32, {d});
        // Puts out 2 * d channels although conv_pointwise2 takes d: the gated linear unit of a
        // conformer's convolution module halves them in between.
        b.bind_layer(l.conv_pointwise1, "enc.blocks.%d.conv_pointwise1.weight", i, kConv, {1, d, 2 * d});
        // One input channel per filter makes this depthwise: each of the d channels has its own
        // kernel of C values.
        b.bind_layer(l.conv_depthwise, "enc.blocks.%d.conv_depthwise.weight", i, kConv, {C, 1, d});
        b.bind_layer(l.conv_pointwise2, "enc.blocks.%d.conv_pointwise2.weight", i, kConv, {1, d, d});
        b.bind_layer(bn.weight, "enc.blocks.%d.conv_bn.weight", i, kF32, {d});
        b.bind_layer(bn.bias, "enc.blocks.%d.conv_bn.bias", i, kF32, {d});
        b.bind_layer(bn.running_mean, "enc.blocks.%d.conv_bn.running_mean", i, kF32, {d});
        b.bind_layer(bn.running_var, "enc.blocks.%d.conv_bn.running_var", i, kF32, {d});
        b.bind_layer(l.norm_ff2, "enc.blocks.%d.norm_ff2.weight", i, kF32, {d});
        b.bind_layer(l.ff2_up, "enc.blocks.%d.ff2_up.weight", i, kMatrix, {d, I});
        b.bind_layer(l.ff2_down, "enc.blocks.%d.ff2_down.weight", i, kMatrix, {I, d});
        b.bind_layer(l.norm_post, "enc.blocks.%d.norm_post.weight", i, kF32, {d});
        // Stops before the push, so neither list receives a block with unbound tensors.
        if (b.failed()) break;
        w.blocks.push_back(l);
        catalog.push_back(bn);
    }
    b.bind(w.out_norm, "enc.out_norm.weight", kF32, {d});
    // Stored as a convolution of width 1; build_encoder reshapes it to a [d, V] matrix.
    b.bind(w.ctc_w, "ctc.proj.weight", kConv, {1, d, V});
    b.bind(w.ctc_b, "ctc.proj.bias", kF32, {V});
    return b.status();
}

// At inference a batch norm is (x - mean) / sqrt(var + eps) * weight + bias, which equals scale *
// x + shift with scale = weight / sqrt(var + eps) and shift = bias - mean * scale. For weight 2,
// bias 0.5, mean 1 and variance 4, that is a scale of about 1 and a shift of about -0.5.
transcribe_status fuse_batch_norm(ggml_backend_t backend, const HParams& hp, Weights& w,
                                  std::vector<BatchNormRaw>& catalog) {
    if (hp.n_layers <= 0 || hp.hidden <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The encoder indexes the folded vectors by block, so there must be exactly one entry per
    // layer.
    if (catalog.size() != static_cast<size_t>(hp.n_layers)) {
        return fail("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", catalog.size(),
                    hp.n_layers);
    }
    const size_t d = static_cast<size_t>(hp.hidden);
    w.bn_scale.assign(catalog.size(), std::vector<float>(d, 0.0f));
    w.bn_shift.assign(catalog.size(), std::vector<float>(d, 0.0f));
    // Sized in full before the loop, because folds keeps the addresses of these elements; growing
    // either vector later would leave those pointers dangling.
    std::vector<ggml_tensor*> scale(catalog.size()), shift(catalog.size());
    std::vector<BatchNormFold> folds;
    for (size_t i = 0; i < catalog.size(); ++i) {
        const BatchNormRaw& r = catalog[i];
        if (r.weight == nullptr || r.bias == nullptr || r.running_mean == nullptr || r.running_var == nullptr)
            return fail("medasr fuse_batch_norm: missing raw BN tensor at layer %d", static_cast<int>(i));
        folds.push_back({r.weight, r.bias, r.running_mean, r.running_var, &scale[i], &shift[i]});
    }
    ggml_context* fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buf = nullptr;
    transcribe_status st = fold_batch_norms(backend, folds, 1e-5f, kWho, &fold_ctx, &fold_buf);
    if (st != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The folded values stay on the host: every run uploads them.
    for (size_t i = 0; i < catalog.size() && st == TRANSCRIBE_OK; ++i) {
        if (!read_tensor_f32(scale[i], w.bn_scale[i]) || !read_tensor_f32(shift[i], w.bn_shift[i]))
            st = fail("medasr fuse_batch_norm: cannot read the folded values of layer %d",
                      static_cast<int>(i));
    }
    // The tensors in scale and shift live in this buffer and context, so both are released only
    // after the values have been copied out. A failed read ends the loop and still comes through
    // here.
    safe_buffer_free(fold_buf);
    ggml_free(fold_ctx);
    // The entries are dropped even when reading back failed, so a second call with the same
    // catalog stops at the size check.
    catalog.clear();
    return st;
}

// Hop times total stride, converted to milliseconds: a hop of 160 at 16000 Hz with two stride-2
// layers gives 160 * 4 * 1000 / 16000 = 40. The division truncates, so a hop of 256 at 22050 Hz
// gives 46, not 46.4. A missing hop or rate gives 0, which max_audio_ms passes on.
int64_t ms_per_encoder_frame(const HParams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    int64_t factor = 1;
    if (hp.sub_stride <= 0 || hp.sub_n_layers <= 0) {
        // Without usable subsampling parameters the factor is that of two stride-2 convolutions. A
        // loaded model takes the other branch, since read_hparams insists on that shape.
        factor = 4;
    } else {
        for (int32_t i = 0; i < hp.sub_n_layers && factor < (int64_t{1} << 40); ++i) factor *= hp.sub_stride;
    }
    return static_cast<int64_t>(hp.hop_length) * factor * 1000 / hp.sample_rate;
}

// The time covered by the position range, for example 40 ms * 1024 frames = 40960 ms. The result
// is 0 when either value is not positive; a run past the limit only warns.
int64_t max_audio_ms(const HParams& hp) {
    const int64_t per = ms_per_encoder_frame(hp);
    return per > 0 && hp.max_pos_emb > 0 ? per * hp.max_pos_emb : 0;
}

// Counts the places where a whole kernel fits. With kernel 5 and stride 2, 100 frames give 95 / 2
// + 1 = 48, 5 give 1, and 4 give 0. Without the early return, too short an input could still come
// out as one frame, since the division rounds towards zero.
int32_t subsampled_length(const HParams& hp, int32_t frames) {
    if (hp.sub_stride < 1 || frames < hp.sub_kernel) return 0;
    return (frames - hp.sub_kernel) / hp.sub_stride + 1;
}

// With kernel 5 and stride 2, 100 mel frames become 48 and then 22. The shortest input that leaves
// a frame is 13, which becomes 5 and then 1; 12 becomes 4 and then 0.
int32_t encoder_length(const HParams& hp, int32_t mel_frames) {
    return subsampled_length(hp, subsampled_length(hp, mel_frames));
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<MedAsrModel>(info, families::medasr, "medasr", out,
                                      [&](MedAsrModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<MedAsrSession>(model, families::medasr, params, out,
                                          [](MedAsrSession& s, const transcribe_model&) {
                                              // apply_flash_attn_env takes two flags, but this
                                              // family has a single attention switch, so the
                                              // second lands in a throwaway.
                                              bool unused = true;
                                              apply_flash_attn_env(s.use_flash, unused);
                                          });
}

}  // namespace transcribe::medasr

namespace transcribe::families {

// load and session_init above also hand this record to the shared loader and session opener, so it
// identifies the family as well as listing its entry points.
const ArchOps medasr = {
    .name = "medasr",
    .load = &::transcribe::medasr::load,
    .session_init = &::transcribe::medasr::session_init,
    .run = &::transcribe::medasr::run,
    .run_batch = &::transcribe::medasr::run_batch,
};

}  // namespace transcribe::families
