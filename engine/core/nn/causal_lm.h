// The decoder-only language model shared by the audio-language-model
// families: its key/value cache (single or one region per sequence), the
// decoder block in five graph forms, the whole-decoder step and batched
// prefill graphs, chunked prefill helpers and the fused gate/up weights.
//
// Block builders only add nodes to the caller's context and graph (the cache
// writes are expanded into the graph); shapes are the caller's duty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// Keys and values of every layer (and sequence): element (layer il, sequence
// s, position p, head h, component i) at ((il * n_seq + s) * n_ctx + p) *
// kv_dim + h * head_dim + i, kv_dim = n_kv_heads * head_dim. F32 or F16.
struct KvCache {
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;     // positions per layer and sequence
    int32_t n_past = 0;    // kept by the caller
    int32_t n_filled = 0;  // kept by the caller
    int32_t n_seq = 0;
};

// One packed [hidden, 2 x intermediate] tensor per layer (gate rows first).
struct GateUpPack {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    // Releases buffer and context; safe to call twice.
    void reset();
};

struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** packed = nullptr;  // receives the packed tensor
};

// Packs each entry's gate and up weights into one tensor: where up's bytes
// follow gate's in one buffer (as a file's weights load, gate then up), the
// tensor is those bytes, so the weights are held once; otherwise a copy in
// a weights buffer on backend (pack.buffer stays null when nothing needed
// one). False after a level-3 message beginning with name; what was made
// stays in pack for the caller's reset.
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                  const std::vector<GateUpEntry>& entries, GateUpPack& pack, const char* name);

namespace causal_lm {

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;  // n_head is a multiple of it
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float attn_scale = 0.0f;      // the scores' scale; 0: 1 / sqrt(head_dim)
    float residual_scale = 1.0f;  // each branch's scale before its residual sum
};

struct LayerWeights {
    ggml_tensor* attn_norm = nullptr;    // [n_embd]
    ggml_tensor* ffn_norm = nullptr;     // [n_embd]
    ggml_tensor* wq = nullptr;           // [n_embd, n_head * head_dim]
    ggml_tensor* wk = nullptr;           // [n_embd, kv_dim]
    ggml_tensor* wv = nullptr;           // [n_embd, kv_dim]
    ggml_tensor* wo = nullptr;           // [n_head * head_dim, n_embd]
    ggml_tensor* q_norm = nullptr;       // [head_dim], optional
    ggml_tensor* k_norm = nullptr;       // [head_dim], optional
    ggml_tensor* ffn_gate_up = nullptr;  // [n_embd, 2 * n_ff], gate rows first
    ggml_tensor* ffn_down = nullptr;     // [n_ff, n_embd]
    ggml_tensor* ffn_scale = nullptr;    // [n_embd], optional, multiplied in after ffn_norm
};

// Block flags: fused flash attention, and (prefill) keep only the last position.
inline constexpr uint32_t kFlash = 1u;
inline constexpr uint32_t kLastRowOnly = 1u << 8;
// Whole-prompt prefill flag: the logits of every row, not of the last alone.
inline constexpr uint32_t kAllLogits = 1u << 9;
// The prefill flag word carries a sequence slot in its upper 32 bits.
inline constexpr uint64_t prefill_flags(uint32_t flags, uint32_t seq_slot) {
    return (static_cast<uint64_t>(seq_slot) << 32) | flags;
}

// A decoder layer's weights as the file holds them; gate and up are packed
// into gate_up at load. q_norm and k_norm stay null in decoders without them.
struct DecoderLayerTensors {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;
};

// The widths a decoder layer's weights are checked against.
struct DecoderLayerShape {
    int64_t hidden = 0;
    int64_t q_width = 0;   // n_head * head_dim
    int64_t kv_width = 0;  // n_head_kv * head_dim
    int64_t intermediate = 0;
    int64_t qk_norm = 0;  // head_dim of the q/k norms; 0 for a decoder without them
};

// Binds the layer whose tensors are prefix + ".norm_attn.weight" and so on, in
// the files' order: the two norms, q, k, v, o, the q/k norms when the shape
// has them, gate, up, down. Norms are F32, the rest any matrix type.
void bind_decoder_layer(TensorTable& binder, DecoderLayerTensors& layer, const std::string& prefix,
                        const DecoderLayerShape& shape);

// The decoder's n layers, prefix + "<i>" each (bind_decoder_layer), which
// every family on this decoder declares the same way: the count is checked
// against the file before the layers are sized from it, and each layer's gate
// and up, fused into one product, must share a type (gate_up_message, the
// family's text given the layer and the two types, or the table's own).
template <class Layer>
void bind_decoder_stack(TensorTable& binder, std::vector<Layer>& layers, int32_t n, const std::string& prefix,
                        const DecoderLayerShape& shape, const char* gate_up_message = nullptr) {
    layers.clear();
    if (!binder.count_fits(n, "decoder n_layers")) return;
    layers.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n && !binder.failed(); ++i) {
        Layer& layer = layers[static_cast<size_t>(i)];
        bind_decoder_layer(binder, layer, prefix + std::to_string(i), shape);
        binder.same_type(layer.gate, layer.up, gate_up_message, i);
    }
}

// The blocks' view of a layer.
LayerWeights block_weights(const DecoderLayerTensors& layer);

// The block parameters of a family whose parameters carry the decoder names
// the audio-language families share.
template <class Hparams>
BlockParams decoder_block_params(const Hparams& hp) {
    BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.rope_n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_freq_base = hp.dec_rope_theta;
    return p;
}

// The decoder around its layers as the step and batched graphs read it: the
// token embeddings, the final norm, the head (the embeddings again when tied)
// and n_layers layers.
//
// Two hooks serve a decoder conditioned on more than its tokens. With
// audio_added every row's input is its token's embedding plus an audio row:
// the dense prefill, chunk and batched prefill graphs take no keep row or
// selector, and the step and verify graphs take an audio input. ffn_norms
// [hidden, n_layers], made in the caller's graph, gives layer il its
// feed-forward norm in column il in place of the layer's own.
struct Decoder {
    ggml_tensor* token_embd = nullptr;   // [hidden, vocab]
    ggml_tensor* output_norm = nullptr;  // [hidden]
    ggml_tensor* head = nullptr;         // [hidden, vocab]
    const DecoderLayerTensors* layers = nullptr;
    size_t layer_stride = sizeof(DecoderLayerTensors);  // bytes from one layer to the next
    int32_t n_layers = 0;
    int64_t hidden = 0;
    int64_t vocab = 0;
    BlockParams block;
    float embed_scale = 1.0f;   // the first block's input rows are scaled by it
    float logits_scale = 1.0f;  // the head's output is scaled by it
    bool audio_added = false;
    ggml_tensor* ffn_norms = nullptr;
};

// The decoder of a family whose weights and parameters carry the shared
// decoder names, with head as its output projection.
template <class Weights, class Hparams>
Decoder decoder_of(const Weights& w, const Hparams& hp, ggml_tensor* head) {
    using Layer = typename decltype(w.dec_layers)::value_type;
    static_assert(std::is_base_of_v<DecoderLayerTensors, Layer>);
    Decoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.head = head;
    d.layers = w.dec_layers.data();
    d.layer_stride = sizeof(Layer);
    d.n_layers = hp.dec_n_layers;
    d.hidden = hp.dec_hidden_size;
    d.vocab = hp.dec_vocab_size;
    d.block = decoder_block_params(hp);
    return d;
}

// One token of each sequence through every layer to its logits and greedy
// pick: input_id and position I32 [n], kv_idx I64 [1] (single) or [1, n],
// mask F16 [n_kv, 1] (single) or [n_kv, 1, 1, n].
struct StepGraph {
    ggml_tensor* input_id = nullptr;
    ggml_tensor* audio = nullptr;  // Decoder::audio_added: F32 [hidden, n]
    ggml_tensor* position = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// n prompts padded to T positions in one graph: row r of sequence s is its
// token's embedding times selector[s * T + r] plus audio row s * T + r, so a
// placeholder row (selector 0) takes the audio row. input_ids I32 [T, n];
// audio F32 [hidden, T * n]; selector F32 [1, T * n]; positions I32 [T];
// mask F16 [T, T]; kv_idx I64 [T, n]; last_idx I32 [1, n], the row each
// sequence's logits and argmax are taken from. With Decoder::audio_added there
// is no selector: every row adds its audio row to its token's embedding.
struct BatchedPrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* selector = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* last_idx = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};

// One prompt of t_prompt tokens, rows prefix .. prefix + t_audio - 1 of it
// audio rows in place of their tokens, through every layer into the cache at
// positions 0 .. t_prompt - 1, to the logits of its last row. Inputs:
// "dec.input_ids" I32 [t_prompt], the audio (PrefillNames::audio_in) F32
// [hidden, t_audio] (none without audio), "dec.positions" I32 [t_prompt],
// "dec.attn_mask" F16 [t_prompt, t_prompt]. The taps (embeddings, spliced
// rows, block outputs "dec.block.<i>.out", the normed rows
// "dec.out_before_head") are named and kept for dumps.
//
// The dense form (build_prefill_graph_dense) places audio anywhere in the
// prompt: its audio input is [hidden, t_prompt] and `keep`
// (PrefillNames::keep_in) F32 [1, t_prompt] is 1 at a token row and 0 at an
// audio row, each row being its token's embedding times keep plus its audio
// row; with Decoder::audio_added there is no keep and each row adds its audio
// row. With kAllLogits the logits are every row's, [vocab, t_prompt].
struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_in = nullptr;  // null without audio
    ggml_tensor* keep = nullptr;      // dense form only
    ggml_tensor* positions = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;   // null unless PrefillNames::token_emb
    ggml_tensor* with_audio = nullptr;  // the rows the first block reads
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;  // null unless PrefillNames::mid_tap
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t t_prompt = 0, t_audio = 0, prefix = 0, suffix = 0;
};

// What a family calls its prefill's taps and inputs, and what it asks of a
// prompt.
struct PrefillNames {
    const char* who;                                // messages begin "<who> decoder: "
    const char* token_emb = "dec.token_emb";        // null: the embeddings are no tap
    const char* with_audio = "dec.audio_injected";  // the spliced rows
    const char* logits = "dec.logits_raw";
    bool mid_tap = false;         // the middle block's output is a tap
    bool last_tap_of_one = true;  // with one layer, its output is the last tap too
    const char* audio_in = "dec.audio_in";
    const char* audio_count = "T_audio";  // the messages' name for t_audio
    bool needs_audio = false;             // a prompt without audio rows is refused
    const char* keep_in = "dec.keep_mask";
};

// Flags: kFlash, kLastRowOnly, kAllLogits. Empty (null graph) after a level-3
// message.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_prompt,
                                 int32_t t_audio, int32_t prefix, int32_t suffix, uint32_t flags,
                                 const PrefillNames& names);
// The dense form of t_prompt rows; the same flags and messages.
PrefillGraph build_prefill_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                       int32_t t_prompt, uint32_t flags, const PrefillNames& names);

// Rows first .. first + t_chunk - 1 of a prompt prefilled in chunks: stored
// at the cache slots kv_idx (I64 [t_chunk]) and attending over the first n_kv
// cached positions under mask F16 [n_kv, t_chunk], positions I32 [t_chunk].
// The inputs take the prefill's names with "chunk." after their first dot
// ("dec.chunk.input_ids", ...). In the spans form the chunk holds prefix
// token rows, audio rows and suffix token rows (input_ids [t_chunk] only with
// token rows, the audio [hidden, audio] only with audio rows); in the dense
// form audio [hidden, t_chunk] and keep [1, t_chunk] as the dense prefill.
// The last chunk's graph gives the logits of its last row (with_logits).
// The verify graph gives every row's logits [vocab, t_chunk] and argmax.
struct ChunkGraph {
    ggml_tensor* input_ids = nullptr;  // null without token rows
    ggml_tensor* audio_in = nullptr;   // null without audio rows
    ggml_tensor* keep = nullptr;       // dense form only
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;  // with_logits or verify
    ggml_tensor* argmax = nullptr;  // verify only
    ggml_cgraph* graph = nullptr;
};

// Empty (null graph) after a level-3 message beginning "<who> decoder: ".
ChunkGraph build_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                             int32_t n_kv, int32_t prefix, int32_t audio, int32_t suffix, bool use_flash,
                             bool with_logits, const PrefillNames& names);
ChunkGraph build_chunk_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                                   int32_t n_kv, bool use_flash, bool with_logits, const PrefillNames& names);
// The t_verify rows of a speculative pass (the last accepted token and the
// drafts after it) through every layer into the cache at kv_idx, attending
// over n_kv cached positions, to each row's logits and greedy pick; inputs as
// the dense chunk's, named "verify.*" (audio "verify.audio" with
// Decoder::audio_added). Empty after "<who> decoder: ...".
ChunkGraph build_verify_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_verify,
                              int32_t n_kv, bool use_flash, const char* who);
// The positions, cache slots and causal mask of the chunk whose first row is
// prompt row `first`: positions and slots first .. first + t_chunk - 1, each
// row opening the cache up to its own position. False (the graph's inputs
// untouched) after a level-3 message when t_chunk is not the graph's chunk
// size or the chunk does not fit the graph's attention width.
[[nodiscard]] bool set_chunk_inputs(const ChunkGraph& g, int32_t first, int32_t t_chunk);

// The single-sequence step over n_kv cached positions (inputs named
// "step.*", logits "step.logits"). Empty (null graph) after a level-3 message
// beginning "<who> step:".
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                           bool use_flash, const char* who);
// The step of n sequences of a batched cache; flash attention only. Empty
// after "<who> step(batched): ...".
StepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                                   int32_t n, bool use_flash, const char* who);
// The padded prefill of n sequences of at most t_max tokens; flash attention
// only. Empty after "<who> prefill(batched): ...".
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                                int32_t t_max, int32_t a_max, int32_t n, bool use_flash,
                                                const char* who);

// Sets the inputs of a batched prefill of ready.size() sequences padded to
// t_max rows. A ready sequence i holds prompts[i], its n_audio[i] audio rows
// (hidden values each, from audio[i]) in place of rows prefix onward, and
// reads its logits at its last prompt row; one not ready holds token 0 and
// reads row 0. Positions run 0 .. t_max - 1 and each sequence's rows go to
// cache slots 0 .. t_max - 1 under the causal mask.
void set_prefill_inputs(const BatchedPrefillGraph& g, int32_t t_max, int64_t hidden,
                        const std::vector<uint8_t>& ready, const std::vector<std::vector<int32_t>>& prompts,
                        const std::vector<std::vector<float>>& audio, const std::vector<int32_t>& n_audio,
                        size_t prefix);

// kv_type 0 (F32) or 1 (F16). False after a level-3 message.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, int32_t kv_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                     int32_t head_dim, int32_t n_layers, int32_t n_seq, int32_t kv_type);
// Releases and clears; n_ctx and n_seq keep their values.
void kv_free(KvCache& cache);
// The cache a session opens with: one sequence of n_ctx positions. 0, or 7
// (out of memory) after "<who> init_context: KV cache allocation failed
// (n_ctx=..., ... kv-heads x ... head-dim x ... layers) — out of memory."
transcribe_status kv_init_session(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                                  int32_t head_dim, int32_t n_layers, int32_t kv_type, const char* who);
// Opens a session of type Session over model, a Model of the family arch:
// the parameters taken, fused attention in the encoder as flash_enc says and
// in the decoder (either as the environment may override), and the session
// cache of n_ctx positions (kv_init_session). 1 for a model of another
// family; the cache's status otherwise.
template <class Session, class Model>
transcribe_status open_session(transcribe_model* model, const ArchOps& arch,
                               const transcribe_session_params* params, bool flash_enc, int32_t n_ctx,
                               const char* who, transcribe_session** out) {
    return open_session_as<Session>(model, arch, params, out, [&](Session& s, const transcribe_model& base) {
        const auto& m = static_cast<const Model&>(base);
        s.use_flash_enc = flash_enc;
        s.use_flash_dec = true;
        apply_flash_attn_env(s.use_flash_enc, s.use_flash_dec);
        const auto& hp = m.hparams;
        return kv_init_session(s.kv, m.backends.primary, n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                               hp.dec_n_layers, kv_type_for_precision(s.kv_precision), who);
    });
}

// A batched cache of n_seq sequences of n_ctx positions: cleared when it is
// made and has that shape already, else made anew. False when it cannot be
// made (the cache left empty; the caller says why).
bool kv_keep_or_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                             int32_t head_dim, int32_t n_layers, int32_t n_seq, int32_t kv_type);

// The attention width for a graph that must see `needed` positions: 1024,
// 2048 or 4096, above that a multiple of 4096; never above capacity.
int32_t pick_n_kv(int32_t needed, int32_t capacity);

// T_chunk rows of max_n_kv F16 values: row i opens columns 0 .. n_past + i.
// False (buffer untouched) after a level-3 message on a bad geometry.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past);

// TRANSCRIBE_PREFILL_CHUNK, read on every call: 1 .. 32768, else 2048.
int32_t prefill_chunk_size();

// T tokens written to positions 0 .. T-1 of region seq_slot + stride * il;
// mask F16 [T, T]; positions I32 [T]. Output [n_embd, T] or [n_embd, 1].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                           ggml_tensor* mask, ggml_tensor* positions, uint64_t flags, int32_t stride);
// One token stored at kv_idx (I64 [1]); attention over positions 0 .. n_kv-1
// with mask F16 [n_kv, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                        const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags);
// T tokens stored at kv_idx (I64 [T]); mask F16 [n_kv, T].
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const BlockParams& p, const KvCache& cache, int32_t il, int32_t t, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags);
// x [n_embd, n_seq]; positions I32 [n_seq]; kv_idx I64 [1, n_seq]; mask F16
// [n_kv, 1, 1, n_seq]. Flash only: null without it.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx,
                                uint32_t flags);
// x [n_embd, T, n_seq]; positions I32 [T] shared; kv_idx I64 [T, n_seq]; mask
// F16 [T, T] shared or [T, T, 1, n_seq]. Flash only: null without it.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                                   int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* kv_idx, uint32_t flags);

}  // namespace causal_lm
}  // namespace transcribe
