// The causal decoder's layer weights: bound from a file, seen as the blocks
// read them, and gate and up packed into one tensor for one product.
#include <algorithm>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-alloc.h"

namespace transcribe {

// The buffer goes before the context whose tensors point into it, and both pointers are cleared so
// a second call does nothing. Tensors placed on the loaded weights own no bytes here, so those
// weights stay untouched, but every packed pointer handed out dies with the context.
void GateUpPack::reset() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

namespace {

// up's bytes begin where gate's end, in one buffer: the packed tensor can be
// the two where they lie, with no copy of either.
bool lie_together(const ggml_tensor* gate, const ggml_tensor* up) {
    // Adjacency must be exact: with a gate of 4096 bytes, up has to start at byte 4096, and any
    // alignment padding between them makes this false. Equal null buffers would pass the first
    // test, so callers rule those out beforehand.
    return gate->buffer == up->buffer && gate->view_src == nullptr && up->view_src == nullptr &&
           ggml_is_contiguous(gate) && ggml_is_contiguous(up) &&
           static_cast<const char*>(gate->data) + ggml_nbytes(gate) == static_cast<const char*>(up->data);
}

}  // namespace

// Works in passes: create the tensors, check sizes, place what can share the loaded bytes, then
// allocate and copy the rest. The pack should come in empty, because its context pointer is
// overwritten. On failure, what was made so far stays in it for reset(), and some packed slots may
// already be set.
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                  const std::vector<GateUpEntry>& entries, GateUpPack& pack, const char* name) {
    if (backend == nullptr || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_printf(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                   intermediate, entries.size());
        return false;
    }
    ggml_init_params params{};
    // Room for one tensor header per entry plus some slack; with no_alloc the weight bytes never
    // live in this context.
    params.mem_size = entries.size() * ggml_tensor_overhead() + 1024;
    params.no_alloc = true;
    pack.ctx = ggml_init(params);
    if (pack.ctx == nullptr) {
        log_printf(kLogError, "%s: pack_gate_up ggml_init failed", name);
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu has null member", name, i);
            return false;
        }
        if (e.gate->buffer == nullptr || e.up->buffer == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu has no back-end data", name, i);
            return false;
        }
        if (e.gate->type != e.up->type) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                       static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        // Rows stay hidden wide and the row count doubles: hidden 4 and intermediate 8 give 4 x
        // 16, gate in rows 0 to 7 and up in rows 8 to 15.
        ggml_tensor* t =
            ggml_new_tensor_2d(pack.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (t == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return false;
        }
        *e.packed = t;
    }
    // The sizes are checked before anything is placed or written.
    size_t together = 0;
    for (const GateUpEntry& e : entries) {
        const ggml_tensor* t = *e.packed;
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        if (ggml_nbytes(t) != gate_bytes + up_bytes) {
            log_printf(kLogError, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, ggml_nbytes(t),
                       gate_bytes, up_bytes);
            return false;
        }
        together += lie_together(e.gate, e.up) ? 1 : 0;
    }
    // Weights loaded in the files' order lie gate, then up: those packed
    // tensors are the loaded bytes themselves, so the weights are held once.
    for (const GateUpEntry& e : entries) {
        if (!lie_together(e.gate, e.up)) continue;
        // Placement sets the tensor's data pointer, which makes the allocation further down pass
        // over it. The weights' buffer must then outlive the pack.
        if (ggml_backend_tensor_alloc(e.gate->buffer, *e.packed, e.gate->data) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "%s: pack_gate_up could not place a tensor on its weights", name);
            return false;
        }
    }
    // With nothing left to allocate, ggml returns a null buffer, which the check below would take
    // for a failure.
    if (together == entries.size()) return true;
    pack.buffer = ggml_backend_alloc_ctx_tensors(pack.ctx, backend);
    if (pack.buffer == nullptr) {
        log_printf(kLogError, "%s: pack_gate_up backend buffer alloc failed", name);
        return false;
    }
    ggml_backend_buffer_set_usage(pack.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<unsigned char> staging;
    for (const GateUpEntry& e : entries) {
        ggml_tensor* t = *e.packed;
        // A tensor placed on its weights has their buffer instead of this one and already holds
        // its bytes.
        if (t->buffer != pack.buffer) continue;
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        // The staging memory only grows, so it settles at the largest half instead of being
        // reallocated per entry.
        staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
        ggml_backend_tensor_get(e.gate, staging.data(), 0, gate_bytes);
        ggml_backend_tensor_set(t, staging.data(), 0, gate_bytes);
        ggml_backend_tensor_get(e.up, staging.data(), 0, up_bytes);
        // Starting at gate_bytes puts up's first row right behind gate's last, the same layout as
        // the in-place case.
        ggml_backend_tensor_set(t, staging.data(), gate_bytes, up_bytes);
    }
    return true;
}

namespace causal_lm {

// Shapes give the row length first, so {h, q} takes h values in and yields q. The packed gate_up
// is not bound here.
void bind_decoder_layer(TensorTable& binder, DecoderLayerTensors& layer, const std::string& prefix,
                        const DecoderLayerShape& shape) {
    using weight_types::kMatrix;
    using weight_types::kVector;
    const int64_t h = shape.hidden, q = shape.q_width, kv = shape.kv_width, ff = shape.intermediate;
    binder.bind(layer.norm_attn, prefix + ".norm_attn.weight", kVector, {h});
    binder.bind(layer.norm_ffn, prefix + ".norm_ffn.weight", kVector, {h});
    binder.bind(layer.q, prefix + ".attn.q.weight", kMatrix, {h, q});
    binder.bind(layer.k, prefix + ".attn.k.weight", kMatrix, {h, kv});
    binder.bind(layer.v, prefix + ".attn.v.weight", kMatrix, {h, kv});
    binder.bind(layer.o, prefix + ".attn.o.weight", kMatrix, {q, h});
    // qk_norm is both the switch and the vectors' length; at zero or below the two norm slots are
    // left as they were.
    if (shape.qk_norm > 0) {
        binder.bind(layer.q_norm, prefix + ".attn.q_norm.weight", kVector, {shape.qk_norm});
        binder.bind(layer.k_norm, prefix + ".attn.k_norm.weight", kVector, {shape.qk_norm});
    }
    binder.bind(layer.gate, prefix + ".ffn.gate.weight", kMatrix, {h, ff});
    binder.bind(layer.up, prefix + ".ffn.up.weight", kMatrix, {h, ff});
    binder.bind(layer.down, prefix + ".ffn.down.weight", kMatrix, {ff, h});
}

// Copies the pointers as they stand at the call, so gate_up has to be set beforehand; the separate
// gate and up are not passed on.
LayerWeights block_weights(const DecoderLayerTensors& layer) {
    LayerWeights w;
    w.attn_norm = layer.norm_attn;
    w.ffn_norm = layer.norm_ffn;
    w.wq = layer.q;
    w.wk = layer.k;
    w.wv = layer.v;
    w.wo = layer.o;
    w.q_norm = layer.q_norm;
    w.k_norm = layer.k_norm;
    w.ffn_gate_up = layer.gate_up;
    w.ffn_down = layer.down;
    return w;
}

}  // namespace causal_lm
}  // namespace transcribe
