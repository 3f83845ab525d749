// Parakeet's decoder weights: the predictor's, joint's and CTC head's tensors
// read back from the model's buffers, checked and kept as F32 host copies;
// and the predictor's LSTM state, shaped by them.
#include <cstddef>
#include <cstring>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "ggml.h"

namespace transcribe::parakeet {

// Converts the model's tensors into F32 copies laid out for the decoder's matrix products.
// build_decoder branches on the head kind, reads each tensor into a vector, checks its size
// against the hyperparameters, and then creates one context big enough for them all and copies the
// vectors in. The context is created after the checks, so a rejected model leaves a fresh Decoder
// with a null ctx, which Runtime::build refuses. LstmState's helpers size and check the per-layer
// h and c vectors that predictor_step reads and writes.
void LstmState::reset(int32_t n_layers, int32_t width) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(width), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(width), 0.0f));
}

// Both outer sizes are compared first, which lets the loop index c with h's range.
bool LstmState::shaped(int32_t n_layers, int32_t width) const {
    if (h.size() != static_cast<size_t>(n_layers) || c.size() != static_cast<size_t>(n_layers)) return false;
    for (size_t i = 0; i < h.size(); ++i) {
        if (h[i].size() != static_cast<size_t>(width) || c[i].size() != static_cast<size_t>(width))
            return false;
    }
    return true;
}

// The tensors' data sits inside ctx, so this one call releases every weight except the embedding
// table, which is a plain vector.
Decoder::~Decoder() {
    if (ctx != nullptr) ggml_free(ctx);
}

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// name serves the log line alone. The null test has to come first, as the second message reads
// t->type.
bool read_f32(const ggml_tensor* t, const char* name, std::vector<float>& out) {
    if (t == nullptr) {
        log_printf(kLogError, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    if (!read_tensor_f32(t, out)) {
        log_printf(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", name,
                   ggml_type_name(t->type));
        return false;
    }
    return true;
}

// A host tensor in the decoder's context holding values.
ggml_tensor* host_tensor(ggml_context* ctx, const std::vector<float>& values, int64_t ne0, int64_t ne1) {
    // values must hold exactly ne0 * ne1 floats, because the copy length comes from the vector and
    // not from the tensor. Callers check sizes beforehand.
    ggml_tensor* t = ne1 > 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1)
                             : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
    std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

bool make_context(Decoder& d, size_t n_floats, size_t n_tensors) {
    ggml_init_params p{};
    // The data is stored in the context too, and the context cannot grow, so n_floats must cover
    // every tensor created later; the extra 64 bytes per tensor leave room for alignment.
    p.mem_size = n_floats * sizeof(float) + n_tensors * (ggml_tensor_overhead() + 64) + 1024;
    p.no_alloc = false;
    d.ctx = ggml_init(p);
    return d.ctx != nullptr;
}

transcribe_status build_ctc(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
    d.ctc_classes = hp.ctc_vocab;
    // Blank is the last class: 1025 classes give blank id 1024.
    d.blank_id = hp.ctc_vocab - 1;
    d.d_enc = hp.d_model;
    std::vector<float> weight, bias;
    if (!read_f32(w.ctc_w, "head.ctc.weight", weight) || !read_f32(w.ctc_b, "head.ctc.bias", bias))
        return kBad;
    // Both sizes are checked before anything is allocated, since host_tensor copies without a
    // bounds check.
    const size_t want = static_cast<size_t>(d.ctc_classes) * static_cast<size_t>(d.d_enc);
    if (weight.size() != want) {
        log_printf(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                   weight.size(), want);
        return kBad;
    }
    if (bias.size() != static_cast<size_t>(d.ctc_classes)) {
        log_printf(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", bias.size(),
                   d.ctc_classes);
        return kBad;
    }
    if (!make_context(d, want + bias.size(), 2)) return TRANSCRIBE_ERR_BACKEND;
    // ggml's first dimension is the one a product sums over, so d_enc goes first and each encoder
    // frame yields one value per class.
    d.ctc_w = host_tensor(d.ctx, weight, d.d_enc, d.ctc_classes);
    d.ctc_b = host_tensor(d.ctx, bias, d.ctc_classes, 1);
    d.durations.clear();
    d.max_symbols = 0;
    return TRANSCRIBE_OK;
}

}  // namespace

// Expects a fresh d: the per-layer tensors are appended to w_gates and bias, and ctx is
// overwritten without freeing an earlier one. On failure the plain fields may already be filled
// in.
transcribe_status build_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
    d.head_kind = hp.head_kind;
    if (hp.head_kind == kHeadCtc) return build_ctc(hp, w, d);

    const int32_t H = hp.pred_hidden;
    d.pred_hidden = H;
    d.vocab = hp.pred_vocab;
    d.pred_layers = hp.pred_n_layers;
    if (!read_f32(w.pred_embed, "pred.embed.weight", d.embed)) return kBad;
    // One row of H floats per token. The table stays a vector because predictor_step just copies a
    // row out of it and never multiplies by it.
    const size_t embed_want = static_cast<size_t>(d.vocab) * static_cast<size_t>(H);
    if (d.embed.size() != embed_want) {
        log_printf(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   d.embed.size(), embed_want);
        return kBad;
    }
    // Each layer has four gates of H rows, so for H = 640 there are 2560 rows, and Wx and Wh must
    // each hold 2560 * 640 = 1638400 floats.
    const size_t gate = 4 * static_cast<size_t>(H);
    std::vector<std::vector<float>> wx(static_cast<size_t>(d.pred_layers)), wh(wx.size()), bias(wx.size());
    for (int32_t i = 0; i < d.pred_layers; ++i) {
        const auto& l = w.pred_layers[static_cast<size_t>(i)];
        if (!read_f32(l.wx, "pred.lstm.Wx", wx[static_cast<size_t>(i)]) ||
            !read_f32(l.wh, "pred.lstm.Wh", wh[static_cast<size_t>(i)]) ||
            !read_f32(l.bias, "pred.lstm.bias", bias[static_cast<size_t>(i)]))
            return kBad;
        if (wx[static_cast<size_t>(i)].size() != gate * static_cast<size_t>(H) ||
            wh[static_cast<size_t>(i)].size() != gate * static_cast<size_t>(H)) {
            log_printf(kLogError, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", i);
            return kBad;
        }
        if (bias[static_cast<size_t>(i)].size() != gate) {
            log_printf(kLogError, "parakeet decoder: pred.lstm.%d bias wrong size", i);
            return kBad;
        }
    }

    d.d_enc = hp.d_model;
    d.joint_hidden = hp.joint_hidden;
    // The extra outputs follow the vocabulary's scores in the same row: a vocabulary of 1025 with
    // 5 extras gives 1030 outputs per frame.
    d.joint_outputs = hp.pred_vocab + hp.joint_num_extra_outputs;
    d.activation = hp.joint_activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    if (!read_f32(w.joint_enc_w, "joint.enc.weight", enc_w) ||
        !read_f32(w.joint_enc_b, "joint.enc.bias", enc_b) ||
        !read_f32(w.joint_pred_w, "joint.pred.weight", pred_w) ||
        !read_f32(w.joint_pred_b, "joint.pred.bias", pred_b) ||
        !read_f32(w.joint_out_b, "joint.out.bias", out_b))
        return kBad;
    if (w.joint_out_w == nullptr) {
        log_printf(kLogError, "parakeet decoder: joint out_w missing");
        return kBad;
    }
    // Checks the dimensions themselves, because a transposed matrix has the same element count and
    // would pass a size test.
    if (w.joint_out_w->ne[0] != d.joint_hidden || w.joint_out_w->ne[1] != d.joint_outputs) {
        log_printf(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
                   d.joint_hidden, d.joint_outputs);
        return kBad;
    }
    if (!read_f32(w.joint_out_w, "joint.out.weight", out_w)) return kBad;
    const size_t J = static_cast<size_t>(d.joint_hidden);
    // These are compared by element count, with J rows of d_enc or H floats expected for the two
    // input projections.
    if (enc_w.size() != J * static_cast<size_t>(d.d_enc) || enc_b.size() != J ||
        pred_w.size() != J * static_cast<size_t>(H) || pred_b.size() != J ||
        out_b.size() != static_cast<size_t>(d.joint_outputs)) {
        log_printf(kLogError, "parakeet decoder: joint ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    // Sums every float that goes into the context. Packing Wx and Wh into one matrix does not
    // change their total, so the plain sizes suffice.
    size_t floats = enc_w.size() + enc_b.size() + pred_w.size() + pred_b.size() + out_w.size() + out_b.size();
    for (size_t i = 0; i < wx.size(); ++i) floats += wx[i].size() + wh[i].size() + bias[i].size();
    if (!make_context(d, floats, 3 * wx.size() + 8)) {
        log_printf(kLogError, "parakeet decoder: predictor ggml weight build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (size_t i = 0; i < wx.size(); ++i) {
        // Joins both weight matrices so that one product over [x; h] gives all the gate sums of a
        // layer. With H = 2 there are 8 rows of 4 floats: row 3 fills floats 12 and 13 from Wx at
        // 6 and 7, then 14 and 15 from Wh at 6 and 7.
        ggml_tensor* t = ggml_new_tensor_2d(d.ctx, GGML_TYPE_F32, 2 * H, 4 * H);
        auto* rows = static_cast<float*>(t->data);
        const size_t h = static_cast<size_t>(H);
        for (size_t r = 0; r < gate; ++r) {
            std::memcpy(rows + r * 2 * h, wx[i].data() + r * h, h * sizeof(float));
            std::memcpy(rows + r * 2 * h + h, wh[i].data() + r * h, h * sizeof(float));
        }
        // Appended in layer order, which Runtime relies on when it takes w_gates[l] and bias[l]
        // for layer l.
        d.w_gates.push_back(t);
        d.bias.push_back(host_tensor(d.ctx, bias[i], 4 * H, 1));
    }
    d.enc_w = host_tensor(d.ctx, enc_w, d.d_enc, d.joint_hidden);
    d.enc_b = host_tensor(d.ctx, enc_b, d.joint_hidden, 1);
    d.pred_w = host_tensor(d.ctx, pred_w, H, d.joint_hidden);
    d.pred_b = host_tensor(d.ctx, pred_b, d.joint_hidden, 1);
    d.out_w = host_tensor(d.ctx, out_w, d.joint_hidden, d.joint_outputs);
    d.out_b = host_tensor(d.ctx, out_b, d.joint_outputs, 1);

    // Heads other than TDT get an empty duration list and a fixed symbol limit of 10 in place of
    // the model's own values.
    d.durations = hp.head_kind == kHeadTdt ? hp.tdt_durations : std::vector<int32_t>{};
    d.max_symbols = hp.head_kind == kHeadTdt ? hp.max_symbols : 10;
    // Blank is the last vocabulary entry, so it comes before the extra outputs in a joint row and
    // has its own embedding row.
    d.blank_id = d.vocab - 1;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
