// Loading a Parakeet model: parameters, tensors bound by name, weights read
// into one back-end buffer, batch norms folded, the decoder built.
#include "engine/models/parakeet/parakeet_model.h"

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/parakeet/diarizer.h"
#include "engine/models/parakeet/run.h"
#include "engine/models/parakeet/stream.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kWho = "parakeet";
// Binding and front-end failures come back as this one status; the log line, where there is one,
// tells them apart.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

using weight_types::kConv;
using weight_types::kMatrix;
// A reference to the shared type set, so one-dimensional weights, norms and biases here follow
// whatever types kVector admits.
constexpr const auto& kF32 = weight_types::kVector;

// "fmt" with index and suffix in place of its %d and %s.
std::string tensor_name(const char* fmt, int32_t index, const char* suffix) {
    // snprintf cuts anything longer than 159 characters and still terminates it. The suffixes used
    // here stay far below that, and bind_layer adds its caller's prefix outside this buffer, so a
    // long prefix from the file is not cut.
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, index, suffix);
    return buf;
}

// Declares one conformer layer's tensors with the shapes the parameters demand. Shapes are in ggml
// order, input width first: a linear map from D to F is {D, F}. Nothing is returned, so the caller
// has to look at b.failed() afterwards.
void bind_layer(TensorTable& b, const ParakeetHParams& hp, const std::string& prefix, int32_t i,
                LayerTensors& lt) {
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
    conformer::LayerWeights& w = lt.w;
    auto n = [&](const char* suffix) { return prefix + tensor_name("enc.blocks.%d.%s", i, suffix); };
    b.bind(w.ff1_norm_w, n("norm_ff1.weight"), kF32, {D});
    b.bind(w.ff1_norm_b, n("norm_ff1.bias"), kF32, {D});
    b.bind(w.ff1_linear1_w, n("ff1.linear1.weight"), kMatrix, {D, F});
    b.bind(w.ff1_linear2_w, n("ff1.linear2.weight"), kMatrix, {F, D});
    b.bind(w.attn_norm_w, n("norm_attn.weight"), kF32, {D});
    b.bind(w.attn_norm_b, n("norm_attn.bias"), kF32, {D});
    b.bind(w.q_w, n("attn.linear_q.weight"), kMatrix, {D, D});
    b.bind(w.k_w, n("attn.linear_k.weight"), kMatrix, {D, D});
    b.bind(w.v_w, n("attn.linear_v.weight"), kMatrix, {D, D});
    b.bind(w.out_w, n("attn.linear_out.weight"), kMatrix, {D, D});
    b.bind(w.pos_w, n("attn.linear_pos.weight"), kMatrix, {D, D});
    // One bias vector of head width per head: D = 1024 and H = 8 give {128, 8}. The division
    // happens while the arguments are built, so H must already be known to be non-zero.
    b.bind(w.pos_bias_u, n("attn.pos_bias_u"), kF32, {D / H, H});
    b.bind(w.pos_bias_v, n("attn.pos_bias_v"), kF32, {D / H, H});
    b.bind(w.conv_norm_w, n("norm_conv.weight"), kF32, {D});
    b.bind(w.conv_norm_b, n("norm_conv.bias"), kF32, {D});
    // Twice D outputs, because the conformer's gated linear unit halves the channels again before
    // the depthwise kernel, which takes D.
    b.bind(w.pw1_w, n("conv.pointwise1.weight"), kConv, {1, D, 2 * D});
    b.bind(w.dw_w, n("conv.depthwise.weight"), kConv, {K, 1, D});
    b.bind(w.pw2_w, n("conv.pointwise2.weight"), kConv, {1, D, D});
    // Both norm types store their scale and offset under the bn names, so this pair is bound in
    // either case and only its use differs below.
    b.bind(lt.bn_gamma, n("conv.bn.weight"), kF32, {D});
    b.bind(lt.bn_beta, n("conv.bn.bias"), kF32, {D});
    // Batch norm also needs its running statistics, which fuse_batch_norm later folds with gamma
    // and beta into one scale and shift.
    if (hp.conv_norm_type == kConvNormBatch) {
        b.bind(lt.bn_mean, n("conv.bn.running_mean"), kF32, {D});
        b.bind(lt.bn_var, n("conv.bn.running_var"), kF32, {D});
    } else {
        // Layer norm uses the same two tensors directly. These are pointer copies, so they have to
        // follow the binds that fill bn_gamma and bn_beta.
        w.conv_ln_w = lt.bn_gamma;
        w.conv_ln_b = lt.bn_beta;
    }
    b.bind(w.ff2_norm_w, n("norm_ff2.weight"), kF32, {D});
    b.bind(w.ff2_norm_b, n("norm_ff2.bias"), kF32, {D});
    b.bind(w.ff2_linear1_w, n("ff2.linear1.weight"), kMatrix, {D, F});
    b.bind(w.ff2_linear2_w, n("ff2.linear2.weight"), kMatrix, {F, D});
    b.bind(w.out_norm_w, n("norm_out.weight"), kF32, {D});
    b.bind(w.out_norm_b, n("norm_out.bias"), kF32, {D});
    // The flag governs only the linear and convolution biases; norm biases are bound above
    // regardless, and the position projection has none in either case. Without it q_b stays
    // unbound, which attention_input_groups takes as the sign that a layer has no attention
    // biases.
    if (!hp.use_bias) return;
    b.bind(w.ff1_linear1_b, n("ff1.linear1.bias"), kF32, {F});
    b.bind(w.ff1_linear2_b, n("ff1.linear2.bias"), kF32, {D});
    b.bind(w.q_b, n("attn.linear_q.bias"), kF32, {D});
    b.bind(w.k_b, n("attn.linear_k.bias"), kF32, {D});
    b.bind(w.v_b, n("attn.linear_v.bias"), kF32, {D});
    b.bind(w.out_b, n("attn.linear_out.bias"), kF32, {D});
    b.bind(w.pw1_b, n("conv.pointwise1.bias"), kF32, {2 * D});
    b.bind(w.dw_b, n("conv.depthwise.bias"), kF32, {D});
    b.bind(w.pw2_b, n("conv.pointwise2.bias"), kF32, {D});
    b.bind(w.ff2_linear1_b, n("ff2.linear1.bias"), kF32, {F});
    b.bind(w.ff2_linear2_b, n("ff2.linear2.bias"), kF32, {D});
}

// Takes hp by mutable reference because a CTC head's vocabulary size is learned from the tensor
// itself and written back; the transducer heads get all their sizes from hp.
transcribe_status bind_head(TensorTable& b, ParakeetHParams& hp, ParakeetWeights& w) {
    const int64_t D = hp.d_model;
    if (hp.head_kind == kHeadCtc) {
        // The vocabulary (and the blank) is the head's own output count.
        const int64_t N = b.file_extent("head.ctc.weight", 2);
        // The count includes the blank, so 1 would leave no real token. A negative extent is not
        // reported here: it goes on to the binds, and ctc_vocab is set only if the table has not
        // failed.
        if (N >= 0 && N <= 1) {
            log_printf(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                       static_cast<long long>(N));
            return kBad;
        }
        // Keeps the narrowing cast to ctc_vocab below exact; 2147483648 would no longer fit.
        if (N > INT32_MAX) {
            log_printf(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) is too large",
                       static_cast<long long>(N));
            return kBad;
        }
        // The leading 1 is a kernel width: the head is a width-1 convolution, so each frame is
        // mapped from D to N values on its own.
        b.bind(w.ctc_w, "head.ctc.weight", kMatrix, {1, D, N});
        b.bind(w.ctc_b, "head.ctc.bias", kF32, {N});
        if (b.failed()) return kBad;
        hp.ctc_vocab = static_cast<int32_t>(N);
        return TRANSCRIBE_OK;
    }
    // The last size is the joint's output width, vocabulary plus extra outputs: 1025 and 5 give
    // 1030. Widening pred_vocab to 64 bits first keeps the sum from overflowing int32.
    transducer::bind_prediction_joint(b,
                                      {D, hp.pred_hidden, hp.pred_vocab, hp.pred_n_layers, hp.joint_hidden,
                                       int64_t{hp.pred_vocab} + hp.joint_num_extra_outputs},
                                      w);
    return b.failed() ? kBad : TRANSCRIBE_OK;
}

void bind_speaker_kernels(TensorTable& b, const ParakeetHParams& hp, ParakeetWeights& w) {
    const int64_t D = hp.d_model;
    for (int32_t layer : hp.spk_kernel_layers) {
        // Built as a local and copied into the vector at the end, so the binds must have filled
        // its pointers by the time push_back runs.
        SpeakerKernelWeights k;
        k.layer = layer;
        k.background = hp.add_bg_spk_kernel;
        b.bind(k.w0, tensor_name("enc.spk_kernel.%d.%s", layer, "0.weight"), kMatrix, {D, D});
        b.bind(k.b0, tensor_name("enc.spk_kernel.%d.%s", layer, "0.bias"), kF32, {D});
        b.bind(k.w3, tensor_name("enc.spk_kernel.%d.%s", layer, "3.weight"), kMatrix, {D, D});
        b.bind(k.b3, tensor_name("enc.spk_kernel.%d.%s", layer, "3.bias"), kF32, {D});
        // Without the background flag the bg_ tensors are not looked up, and a file that lacks
        // them still loads.
        if (k.background) {
            b.bind(k.bg_w0, tensor_name("enc.bg_spk_kernel.%d.%s", layer, "0.weight"), kMatrix, {D, D});
            b.bind(k.bg_b0, tensor_name("enc.bg_spk_kernel.%d.%s", layer, "0.bias"), kF32, {D});
            b.bind(k.bg_w3, tensor_name("enc.bg_spk_kernel.%d.%s", layer, "3.weight"), kMatrix, {D, D});
            b.bind(k.bg_b3, tensor_name("enc.bg_spk_kernel.%d.%s", layer, "3.bias"), kF32, {D});
        }
        // Stops at the first kernel that fails, so a partly bound one is never added; bind_tensors
        // turns the failure into a status.
        if (b.failed()) return;
        w.speaker_kernels.push_back(k);
    }
}

// The diariser a file may carry under a prefix of its own: its parameters,
// then its tensors declared in the same table as the model's, before any
// buffer is made.
transcribe_status bind_embedded_diarizer(const gguf_context* gguf, TensorTable& table, ParakeetModel& m) {
    bool embedded = false;
    // Both keys are read before the flag is acted on, so an error reading the prefix fails the
    // load even when no diariser is embedded.
    if (gguf_kv::optional_bool(gguf, "stt.parakeet.diarizer.embedded", kWho, false, embedded) != 0)
        return kBad;
    std::string prefix;
    if (gguf_kv::optional_str(gguf, "stt.parakeet.diarizer.tensor_prefix", kWho, "sortformer.", prefix) != 0)
        return kBad;
    if (!embedded) return TRANSCRIBE_OK;
    if (prefix.empty()) {
        // Under no prefix the diariser's encoder would be this file's own
        // tensors, whose copied originals the load frees.
        log_printf(
            kLogError,
            "parakeet: stt.parakeet.diarizer.tensor_prefix is empty; the embedded diariser needs tensor "
            "names of its own");
        return kBad;
    }
    // From here on a non-null m.diarizer is what tells the later load steps to include the
    // diariser's layers, batch norms and front end.
    m.diarizer = std::make_shared<sortformer::Diarizer>();
    return sortformer::load_diarizer(gguf, table, prefix.c_str(), *m.diarizer);
}

// Runs the load in a fixed order: metadata and parameters, tensor declarations, back ends, weight
// data, then the steps that derive new tensors from that data. Any failure returns at once and
// leaves m half built, for its destructor to release.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            ParakeetModel& m) {
    // Must precede the capability flags: it assigns fields of m.caps outright and would otherwise
    // overwrite what the file states.
    fill_model_defaults(m);
    m.set_languages({});
    transcribe_status st = read_capability_flags(info.gguf, m.caps);
    if (st == TRANSCRIBE_OK) st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;
    if (const int32_t tst = m.vocab.load(info.gguf); tst != 0) return static_cast<transcribe_status>(tst);
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // Streaming is offered only when the encoder can carry its caches between chunks, which is
    // known only once the parameters are read.
    if (cache_aware(m.hparams)) m.caps.streaming = 1;

    // Done before any tensor is touched, so an unusable front-end setting fails without the cost
    // of reading weights.
    if (build_mel_frontend(frontend_config(m.hparams), nullptr, {}, kWho, m.frontend) != TRANSCRIBE_OK)
        return kBad;

    gguf_init_params gp{};
    // Only tensor descriptions are created in weight_ctx; the data is read later, once the shapes
    // are checked and a back end is chosen.
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    gguf_context* tensors = gguf_init_from_file(info.path.c_str(), gp);
    if (tensors == nullptr) return kBad;
    // Frees the gguf reader on every return path. The ggml context made along with it is separate
    // and stays with m.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> reader(tensors, gguf_free);

    // One table serves the model and the embedded diariser, so both sets of tensors are declared
    // before the single data load.
    TensorTable table(m.weight_ctx, kWho);
    st = bind_tensors(table, m.hparams, m.weights);
    if (st != TRANSCRIBE_OK) return st;
    st = bind_embedded_diarizer(reader.get(), table, m);
    if (st != TRANSCRIBE_OK) return st;

    // Null params mean request 0 and no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    st = init_backends(request, device, kWho, m.backends);
    if (st != TRANSCRIBE_OK) return st;
    m.backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);

    // The encoder's matrices that multiply faster through copies (a type
    // without a batched CPU product, or Q8_0 where the copies are BF16) are
    // read into a buffer of their own and replaced by the copies, which frees
    // them: the model holds each of them once. Each layer's q, k and v, and
    // their biases, are placed side by side, to be joined below.
    st = load_with_batched_copies(
        m.backends, m.weight_ctx, batched_product_slots(m.weights),
        [&] { return load_tensor_data(info.path, reader.get(), m.weight_ctx, kWho); }, kWho, &m.weight_buffer,
        &m.requant_ctx, &m.requant_buffer, attention_input_groups(m));
    if (st != TRANSCRIBE_OK) return st;

    // The loading callback reads through this, so it can go only now that the data is in place.
    reader.reset();
    // Has to follow the load, which may replace the q, k and v pointers by copies; tensors joined
    // earlier would refer to the freed originals.
    st = join_attention_inputs(m);
    if (st != TRANSCRIBE_OK) return st;

    // Layer-norm models have no running statistics bound, so there is nothing to fold.
    if (m.hparams.conv_norm_type == kConvNormBatch) {
        st = fuse_batch_norm(m);
        if (st != TRANSCRIBE_OK) return st;
    }
    st = promote_conv_pointwise(m);
    if (st != TRANSCRIBE_OK) return st;
    st = build_decoder(m.hparams, m.weights, m.decoder);
    // Returns a decoder failure, and also the success of a model without a diariser; the rest
    // concerns the diariser alone.
    if (st != TRANSCRIBE_OK || m.diarizer == nullptr) return st;
    st = sortformer::fuse_diarizer_batch_norm(*m.diarizer, m.backends.backends.back(), &m.diar_bn_ctx,
                                              &m.diar_bn_buffer);
    if (st != TRANSCRIBE_OK) return st;
    const MelFrontendConfig diar_fe = sortformer::frontend_config(m.diarizer->hparams);
    // The bounds are tested before the front end is constructed from this configuration, so a bad
    // value ends in a logged load error.
    if (const std::string bounds = mel_config_bounds_error(diar_fe); !bounds.empty()) {
        log_printf(kLogError, "parakeet: diarizer frontend %s", bounds.c_str());
        return kBad;
    }
    m.diar_frontend.emplace(diar_fe);
    // Set last, so the feature is announced only when every part of the diariser is ready.
    m.features |= kFeatureDiarization;
    return TRANSCRIBE_OK;
}

}  // namespace

// Binds the subsampling and all encoder layers under a name prefix, so one routine can serve
// encoders that share a file. A table that has already failed gives its own status back and
// nothing more is bound.
transcribe_status bind_encoder_tensors(TensorTable& b, const ParakeetHParams& hp, const std::string& prefix,
                                       ParakeetWeights& w) {
    if (b.failed()) return b.status();
    const int64_t C = hp.subsampling_channels, D = hp.d_model;
    // Mel bins left after three halvings. For 128 bins: 64, 32, 16 without causal padding, but 65,
    // 33, 17 with it.
    const int64_t m3 = subsample3(hp.num_mels, causal_subsampling(hp));
    conformer::PreEncodeWeights& p = w.pre_encode;
    // A single input channel, since the mel spectrogram enters as a one-channel image. The 3x3
    // kernels conv0, conv2 and conv5 correspond to the three stages that subsample3 counts; conv3
    // and conv6 are 1x1 and mix channels.
    b.bind(p.conv0_w, prefix + "enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
    b.bind(p.conv0_b, prefix + "enc.pre_encode.conv.0.bias", kF32, {C});
    b.bind(p.conv2_w, prefix + "enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, C});
    b.bind(p.conv2_b, prefix + "enc.pre_encode.conv.2.bias", kF32, {C});
    b.bind(p.conv3_w, prefix + "enc.pre_encode.conv.3.weight", kConv, {1, 1, C, C});
    b.bind(p.conv3_b, prefix + "enc.pre_encode.conv.3.bias", kF32, {C});
    b.bind(p.conv5_w, prefix + "enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, C});
    b.bind(p.conv5_b, prefix + "enc.pre_encode.conv.5.bias", kF32, {C});
    b.bind(p.conv6_w, prefix + "enc.pre_encode.conv.6.weight", kConv, {1, 1, C, C});
    b.bind(p.conv6_b, prefix + "enc.pre_encode.conv.6.bias", kF32, {C});
    // Channels and remaining bins are flattened into one vector per frame: C = 256 with 16 bins
    // gives an input width of 4096, with 17 bins 4352. A wrong causal setting therefore shows up
    // here as a shape mismatch.
    b.bind(p.out_w, prefix + "enc.pre_encode.out.weight", kMatrix, {C * m3, D});
    b.bind(p.out_b, prefix + "enc.pre_encode.out.bias", kF32, {D});
    if (b.failed()) return kBad;

    // Layer by layer: a crafted layer count fails at its first missing layer
    // instead of sizing a vector from it.
    w.layers.clear();
    for (int32_t i = 0; i < hp.n_layers && !b.failed(); ++i) {
        // Growing the vector can move earlier layers, so addresses of their slots may be taken
        // only after this loop has ended, as batched_product_slots and fuse_batch_norm do.
        w.layers.emplace_back();
        bind_layer(b, hp, prefix, i, w.layers.back());
    }
    return b.failed() ? kBad : TRANSCRIBE_OK;
}

transcribe_status bind_tensors(TensorTable& b, ParakeetHParams& hp, ParakeetWeights& w) {
    if (const transcribe_status st = bind_encoder_tensors(b, hp, "", w); st != TRANSCRIBE_OK) return st;
    const int64_t D = hp.d_model;
    if (bind_head(b, hp, w) != TRANSCRIBE_OK) return kBad;

    if (hp.has_prompt) {
        const int64_t P = hp.num_prompts, Q = hp.prompt_hidden;
        // The input is an encoder frame of width D joined with P prompt values, for example 1024 +
        // 128 = 1152; the second matrix returns to D, so the head sees the same width with or
        // without a prompt.
        b.bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrix, {D + P, Q});
        b.bind(w.prompt_b0, "prompt.mlp.0.bias", kF32, {Q});
        b.bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrix, {Q, D});
        b.bind(w.prompt_b2, "prompt.mlp.2.bias", kF32, {D});
        if (b.failed()) return kBad;
    }
    if (hp.has_spk_kernel) bind_speaker_kernels(b, hp, w);
    return b.failed() ? kBad : TRANSCRIBE_OK;
}

void fill_model_defaults(ParakeetModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = 0;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // Or-ed in, so feature bits already set survive, whereas the caps fields above are
    // overwritten.
    m.features |= kFeature08;
}

// Framing sizes come from the shared MelFraming part of hp and the filter settings from hp itself.
// Padding mode and window are fixed here, so changing hp.window does not alter the result.
MelFrontendConfig frontend_config(const ParakeetHParams& hp) {
    MelFrontendConfig c = mel_framing_config(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    return c;
}

// At inference batch norm is a plain scale and shift: scale = gamma / sqrt(var + eps), shift =
// beta - mean * scale. With gamma 2, var 4, mean 3 and beta 1 that is about 1 and -2. It needs the
// loaded weight values, so it runs after the data load.
transcribe_status fuse_batch_norm(ParakeetModel& m) {
    if (m.weights.layers.empty()) return TRANSCRIBE_OK;
    std::vector<BatchNormFold> folds;
    for (LayerTensors& l : m.weights.layers) {
        // The last two entries are addresses inside the layer vector, where the results are
        // stored; the vector must not be resized before the fold is done.
        folds.push_back({l.bn_gamma, l.bn_beta, l.bn_mean, l.bn_var, &l.w.bn_scale, &l.w.bn_shift});
    }
    const transcribe_status st =
        fold_batch_norms(m.backends.backends.back(), folds, 1e-5f, kWho, &m.bn_ctx, &m.bn_buffer);
    // Whatever the cause, a failed fold is reported as a back-end error.
    return st == TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_BACKEND;
}

// Gives the model's own F16 pointwise kernels F32 versions in a separate buffer. Kernels of other
// types, and the diariser's layers, are left as they are.
transcribe_status promote_conv_pointwise(ParakeetModel& m) {
    std::vector<ConvPwSlot> pairs;
    for (LayerTensors& l : m.weights.layers) {
        // Each pair holds the slot to redirect and the tensor to convert.
        if (l.w.pw1_w != nullptr && l.w.pw1_w->type == GGML_TYPE_F16)
            pairs.emplace_back(&l.w.pw1_w, l.w.pw1_w);
        if (l.w.pw2_w != nullptr && l.w.pw2_w->type == GGML_TYPE_F16)
            pairs.emplace_back(&l.w.pw2_w, l.w.pw2_w);
    }
    // With no F16 kernel, no context or buffer is created and the destructor finds both still
    // null.
    if (pairs.empty()) return TRANSCRIBE_OK;
    return promote_conv_pw_to_f32(m.backends, pairs, kWho, &m.promoted_ctx, &m.promoted_buffer);
}

namespace {

// The encoder layers of the model and of its embedded diariser.
std::vector<LayerTensors*> encoder_layers(ParakeetModel& m) {
    // Holds pointers into the two layer vectors, the model's first; they last only as long as
    // neither vector is resized.
    std::vector<LayerTensors*> layers;
    for (LayerTensors& l : m.weights.layers) layers.push_back(&l);
    if (m.diarizer != nullptr)
        for (LayerTensors& l : m.diarizer->conformer.layers) layers.push_back(&l);
    return layers;
}

}  // namespace

// Tells the loader which tensors must lie next to each other in memory, so that
// join_attention_inputs can later treat q, k and v as one. It works on the bound pointers and must
// be called before the data is placed.
std::vector<std::vector<ggml_tensor*>> attention_input_groups(ParakeetModel& m) {
    std::vector<std::vector<ggml_tensor*>> groups;
    for (const LayerTensors* l : encoder_layers(m)) {
        groups.push_back({l->w.q_w, l->w.k_w, l->w.v_w});
        // Biases form a group of their own, since their shape differs from the matrices'. Testing
        // q_b is enough because bind_layer binds the three together.
        if (l->w.q_b != nullptr) groups.push_back({l->w.q_b, l->w.k_b, l->w.v_b});
    }
    return groups;
}

transcribe_status join_attention_inputs(ParakeetModel& m) {
    const std::vector<LayerTensors*> layers = encoder_layers(m);
    if (layers.empty()) return TRANSCRIBE_OK;
    // The context is sized for four tensor headers per layer, so 24 layers get 96 plus 256 spare
    // bytes. Adding another joined tensor per layer means raising that factor.
    ggml_init_params params{};
    // weight, bias, integer layout; the position weight's halves
    params.mem_size = 4 * layers.size() * ggml_tensor_overhead() + 256;
    // The context holds headers only; the joined tensors refer to weight data that already sits in
    // the back-end buffers.
    params.no_alloc = true;
    // A repeated call replaces the earlier context instead of leaking it.
    if (m.joined_ctx != nullptr) ggml_free(m.joined_ctx);
    m.joined_ctx = ggml_init(params);
    if (m.joined_ctx == nullptr) {
        log_printf(kLogError, "parakeet: joining attention weights: ggml_init failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The load placed them side by side (attention_input_groups), or their
    // copies for batched products, made in the slots' order.
    for (LayerTensors* l : layers) conformer::join_attention_inputs(m.joined_ctx, l->w);
    // The encoder's F32 position projections run over half the table's rows
    // (the diariser's layers keep theirs whole).
    for (LayerTensors& l : m.weights.layers) conformer::split_position_weight(m.joined_ctx, l.w);
    return TRANSCRIBE_OK;
}

// Returns the addresses of the pointers, not the tensors, so the loader can swap in a copy and
// every later user of the weights sees it. Slot order matters: copies are made in this order, and
// the joining of q, k and v depends on their being adjacent.
std::vector<ggml_tensor**> batched_product_slots(ParakeetWeights& w) {
    // The prompt slots are listed even for a model without a prompt, as are the background slots
    // below, so whoever walks the list meets slots that were never bound.
    std::vector<ggml_tensor**> slots = {&w.pre_encode.out_w, &w.prompt_w0, &w.prompt_w2};
    for (LayerTensors& l : w.layers) conformer::add_product_slots(l.w, slots);
    for (SpeakerKernelWeights& k : w.speaker_kernels) {
        for (ggml_tensor** slot : {&k.w0, &k.w3, &k.bg_w0, &k.bg_w3}) slots.push_back(slot);
    }
    return slots;
}

// Also runs for a load that stopped halfway, hence the null tests. The body executes before
// members and bases are destroyed, so the back ends still exist while their buffers are released.
ParakeetModel::~ParakeetModel() {
    if (joined_ctx != nullptr) ggml_free(joined_ctx);
    if (requant_ctx != nullptr) ggml_free(requant_ctx);
    safe_buffer_free(requant_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
    safe_buffer_free(promoted_buffer);
    if (diar_bn_ctx != nullptr) ggml_free(diar_bn_ctx);
    safe_buffer_free(diar_bn_buffer);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    // The one check made before any work; *out is written only on full success, so after an error
    // the caller's pointer is unchanged.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<ParakeetModel>();
    m->arch = &families::parakeet;
    // A file that names no variant is given this one.
    m->variant = info.variant.empty() ? "tdt-0.6b-v2" : info.variant;
    const transcribe_status st = load_into(info, params, *m);
    // Leaving here destroys the unique_ptr, and with it everything the partial load had allocated.
    if (st != TRANSCRIBE_OK) return st;
    m->load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<ParakeetSession>(model, families::parakeet, params, out);
}

}  // namespace transcribe::parakeet

namespace transcribe::families {

// The parakeet family record.
const ArchOps parakeet = {
    .name = "parakeet",
    .load = &::transcribe::parakeet::load,
    .session_init = &::transcribe::parakeet::session_init,
    .run = &::transcribe::parakeet::run,
    .run_batch = &::transcribe::parakeet::run_batch,
    .stream_validate = &::transcribe::parakeet::stream_validate,
    .stream_begin = &::transcribe::parakeet::stream_begin,
    .stream_feed = &::transcribe::parakeet::stream_feed,
    .stream_flush = &::transcribe::parakeet::stream_flush,
    .stream_reset = &::transcribe::parakeet::stream_reset,
    .accepts_ext = &::transcribe::parakeet::accepts_ext,
};

}  // namespace transcribe::families
