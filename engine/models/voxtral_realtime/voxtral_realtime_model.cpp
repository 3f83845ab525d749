// Loading a Voxtral Realtime model file (parameters, tokenizer ids, front
// end, weights, packed gate/up projections), opening sessions on it, and the
// per-delay time conditioning of the decoder's feed-forward norms.
#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/api/registry.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe_voxtral_realtime.h"

namespace transcribe::voxtral_realtime {
namespace {

using gguf_kv::all_positive;
using gguf_kv::fail;

// Counts and sizes are int32 in every graph: a larger value is damage.
class KeyReader : public gguf_kv::KeyReader {
public:
    explicit KeyReader(const gguf_context* ctx) : gguf_kv::KeyReader(ctx, kWho, true) {}

    // The streaming pad token: absent reads 32.
    void pad(const char* key, int64_t& out) {
        // An earlier failure keeps its place as the reported status, and out is left untouched.
        if (!ok()) return;
        uint32_t v = 0;
        // A result of 1 means the value was read and 2 means the key has another type; anything
        // else is treated as absent.
        const int r = gguf_kv::try_u32(ctx(), key, v);
        if (r == 2) {
            fail_with(fail("voxtral_realtime: streaming_pad_token_id wrong type"));
            return;
        }
        out = r == 1 ? static_cast<int64_t>(v) : 32;
    }
};

// With both limits reached, the padding of delay + 43 tokens comes to (4096 + 43) x 4096 =
// 16,953,344, which still fits an int32.
constexpr int32_t kMaxHopsPerToken = 4096;
constexpr int32_t kMaxDelay = 4096;
// 131072, itself allowed, for both the encoder's and the decoder's window.
constexpr int32_t kMaxWindow = 1 << 17;

// Both spellings name the same activation. The match is exact, so "SiLU" is refused.
bool silu(const std::string& act) {
    return act == "silu" || act == "swish";
}

// Checks the parameters against each other once every key has been read, and returns at the first
// rule broken. The order matters where a later check divides by a value that an earlier one proved
// positive.
transcribe_status validate(const Hparams& hp) {
    // enc_n_kv_heads is not in this list because the equality test below ties it to enc_n_heads,
    // which is.
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim,
                       hp.enc_num_mel_bins, hp.enc_sliding_window})) {
        return fail("voxtral_realtime: encoder hparams must be positive");
    }
    // bind_tensors sizes the encoder's key and value projections from enc_n_heads alone, so a
    // smaller key/value head count would not match those shapes.
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // Multiplied in 64 bits so that a damaged file cannot wrap into a match: 65536 x 65536 would
    // be 0 in 32 bits. The clamp in the message only keeps the number printable as an int.
    const int64_t stacked = static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)",
                    hp.proj_input_dim, static_cast<int32_t>(std::min<int64_t>(stacked, INT32_MAX)));
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_n_kv_heads,
                       hp.dec_head_dim, hp.dec_intermediate_size, hp.dec_max_position_embeddings})) {
        return fail("voxtral_realtime: decoder hparams must be positive");
    }
    // The windows size the encoder's and the decoder's key/value rings, which
    // are allocated whole when a stream or run begins.
    if (hp.dec_sliding_window < 1 || hp.dec_sliding_window > kMaxWindow ||
        hp.enc_sliding_window > kMaxWindow) {
        return fail("voxtral_realtime: sliding windows (encoder %d, decoder %d) must lie in 1..%d",
                    hp.enc_sliding_window, hp.dec_sliding_window, kMaxWindow);
    }
    // Both counts are known to be positive here, so the remainder is defined. With 32 heads and 8
    // key/value heads, each key/value head serves 4 query heads.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    // bind_tensors binds no separate output matrix, so an untied model would have nothing to
    // compute its logits from.
    if (!hp.dec_tie_word_embeddings) return fail("voxtral_realtime: decoder expects tied lm_head");
    if (!silu(hp.dec_hidden_act)) {
        return fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    }
    if (!silu(hp.enc_hidden_act)) {
        return fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    }
    // compute_ada_scale writes time_embed_dim / 2 cosines and as many sines into a vector of
    // dec_hidden_size floats, then feeds it to matrices of that input width. Equal sizes keep the
    // writes in range and the product valid.
    if (hp.time_embed_dim != hp.dec_hidden_size) {
        return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                    hp.dec_hidden_size);
    }
    if (hp.fe_type != "mel")
        return fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    // A model whose audio token spans no samples, or whose encoder frames do
    // not stack into tokens, has nothing a run could decode.
    if (!all_positive({hp.proj_downsample_factor, hp.proj_audio_length_per_tok, hp.ada_hidden})) {
        return fail("voxtral_realtime: projector and time hparams must be positive");
    }
    // A run pads every clip with delay + 43 audio tokens of silence: sizes a
    // real model never has would ask for gigabytes before anything is read.
    if (hp.proj_audio_length_per_tok > kMaxHopsPerToken || hp.default_delay > kMaxDelay) {
        return fail("voxtral_realtime: audio_length_per_tok (%d) or default delay (%d) out of range",
                    hp.proj_audio_length_per_tok, hp.default_delay);
    }
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
using weight_types::kVector;

// Derives the mel configuration from the parameters, fills in its tables from the model file and
// constructs the front end from the result. m.frontend is set only when both steps before it
// succeed.
transcribe_status build_frontend(const ModelFileInfo& info, Model& m) {
    const Hparams& hp = m.hparams;
    MelFrontendConfig c = mel_config_of(hp);
    c.global_log_mel_max = hp.fe_global_log_mel_max;
    // Bounds come before the tables, so read_mel_tables only ever works with a configuration whose
    // sizes were accepted. An empty string means no error.
    if (const std::string bad = mel_config_bounds_error(c); !bad.empty()) {
        return fail("voxtral_realtime: front end %s", bad.c_str());
    }
    if (read_mel_tables(info.gguf, info.path, kWho, c) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    m.frontend.emplace(c);
    return TRANSCRIBE_OK;
}

// Every id a graph looks up in the embedding table must lie inside it: the
// pad of the prompt, the guess fallback and the dump's padding.
transcribe_status check_ids(const Model& m) {
    const int32_t n = m.vocab.n_vocab();
    const std::pair<const char*, int64_t> ids[] = {
        {"streaming_pad", m.hparams.streaming_pad},
        {"guess fallback", kGuessFallback},
        {"dump padding", kDumpPadding},
    };
    for (const auto& [what, id] : ids) {
        // Valid ids run from 0 to n - 1: in a vocabulary of 1000 tokens, 999 passes and 1000 is
        // refused.
        if (id < 0 || id >= n) {
            return fail("voxtral_realtime: %s token id %lld is outside the vocabulary of %d tokens", what,
                        static_cast<long long>(id), n);
        }
    }
    return TRANSCRIBE_OK;
}

void set_capabilities(Model& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    m.caps.translate = 0;
    m.caps.streaming = 1;
    m.caps.spec_control = 1;
    m.set_languages({});
}

// Fills m in dependency order: metadata gives the vocabulary, the parameters are checked against
// it, and the tensor shapes are then computed from those parameters. The first failure returns at
// once and leaves m partly filled, so a caller must not use the model unless the status is
// TRANSCRIBE_OK.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params, Model& m) {
    set_capabilities(m);
    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    m.caps.max_audio_ms = 0;
    const Hparams& hp = m.hparams;
    // The embedding table is bound with dec_vocab_size rows. Equality here is what lets check_ids
    // test against the tokenizer's count and still prove that an id lies inside the table.
    if (m.vocab.n_vocab() != hp.dec_vocab_size) {
        return fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", m.vocab.n_vocab(),
                    hp.dec_vocab_size);
    }
    m.bos = m.vocab.bos_id;
    m.eos = m.vocab.eos_id;
    if (m.bos < 0 || m.eos < 0) return fail("voxtral_realtime: tokenizer missing bos/eos id");
    // The id is held in 64 bits because the key is an unsigned 32-bit value: 3,000,000,000 reads
    // correctly but would not survive the narrowing to m.pad below.
    if (hp.streaming_pad < 0 || hp.streaming_pad > INT32_MAX) {
        return fail("voxtral_realtime: invalid streaming_pad token id");
    }
    m.pad = static_cast<int32_t>(hp.streaming_pad);
    st = check_ids(m);
    if (st != TRANSCRIBE_OK) return st;
    st = build_frontend(info, m);
    if (st != TRANSCRIBE_OK) return st;

    // hp refers to m.hparams, already read and validated, so every shape bind_tensors asks for
    // comes from checked numbers.
    st = m.load_weights(info, params, kWho, [&](TensorTable& t) { return bind_tensors(t, hp, m.weights); });
    if (st != TRANSCRIBE_OK) return st;

    // Packing comes last because it needs the decoder's weights in place. Its status is the status
    // of the whole load.
    return m.pack_decoder(kWho);
}

// Drops the cached scale table. ada_scale belongs to ada_ctx, so it is only cleared, and the
// buffer goes before the context whose tensor it backs. With the pointers null and the delay at
// -1, the next compute_ada_scale rebuilds, and a repeated call finds nothing left to free.
void free_ada(Session& s) {
    safe_buffer_free(s.ada_buffer);
    s.ada_buffer = nullptr;
    if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
    s.ada_ctx = nullptr;
    s.ada_scale = nullptr;
    s.ada_delay = -1;
}

}  // namespace

// Reads the keys in one run without testing in between. The reader's status is examined once at
// the end, so validate never sees a set of parameters with a failed read in it.
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    KeyReader r(ctx);
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() is valid during the reader call and not after it.
    auto k = [](const std::string& a, const char* b) { return a + b; };
    r.u32(k(e, "n_layers").c_str(), hp.enc_n_layers);
    r.u32(k(e, "d_model").c_str(), hp.enc_d_model);
    r.u32(k(e, "n_heads").c_str(), hp.enc_n_heads);
    r.u32(k(e, "n_kv_heads").c_str(), hp.enc_n_kv_heads);
    r.u32(k(e, "head_dim").c_str(), hp.enc_head_dim);
    r.u32(k(e, "ffn_dim").c_str(), hp.enc_ffn_dim);
    r.u32(k(e, "num_mel_bins").c_str(), hp.enc_num_mel_bins);
    r.u32(k(e, "max_position_embeddings").c_str(), hp.enc_max_position_embeddings);
    r.u32(k(e, "sliding_window").c_str(), hp.enc_sliding_window);
    r.f32(k(e, "rope_theta").c_str(), hp.enc_rope_theta);
    r.f32(k(e, "rms_norm_eps").c_str(), hp.enc_rms_norm_eps);
    r.str(k(e, "hidden_act").c_str(), hp.enc_hidden_act);
    r.u32(k(p, "downsample_factor").c_str(), hp.proj_downsample_factor);
    r.u32(k(p, "input_dim").c_str(), hp.proj_input_dim);
    r.str(k(p, "hidden_act").c_str(), hp.proj_hidden_act);
    r.u32(k(p, "audio_length_per_tok").c_str(), hp.proj_audio_length_per_tok);
    causal_lm::read_decoder_keys(r, d, hp);
    r.str(k(d, "hidden_act").c_str(), hp.dec_hidden_act);
    r.u32(k(d, "sliding_window").c_str(), hp.dec_sliding_window);
    r.opt_bool(k(d, "tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings);
    r.u32(k(t, "default_num_delay_tokens").c_str(), hp.default_delay);
    r.f32(k(t, "embed_theta").c_str(), hp.time_embed_theta);
    r.u32(k(t, "embed_dim").c_str(), hp.time_embed_dim);
    r.u32(k(t, "ada_hidden").c_str(), hp.ada_hidden);
    r.pad("stt.voxtral_realtime.streaming_pad_token_id", hp.streaming_pad);
    read_mel_frontend_keys(r, hp, "slaney");
    r.f32("stt.frontend.global_log_mel_max", hp.fe_global_log_mel_max);
    if (r.status() != TRANSCRIBE_OK) return r.status();
    return validate(hp);
}

// Asks the table for each tensor by name, type class and shape, storing the result in w. Shapes
// are in ggml order with the input width first, so {d, A} turns d values into A. Failures collect
// in b, the layer loops stop on them, and the final status reports them.
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w) {
    if (b.failed()) return b.status();
    // A is the total width of the attention heads and need not equal d: 32 heads of 64 give 2048
    // even where d is 1280. That is why the output projection maps A back to d.
    const int64_t d = hp.enc_d_model, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim,
                  F = hp.enc_ffn_dim, M = hp.enc_num_mel_bins, P = hp.proj_input_dim;
    // K is narrower than Q when key/value heads are shared: with a head size of 128, 32 heads give
    // Q = 4096 and 8 key/value heads give K = 1024.
    const int64_t H = hp.dec_hidden_size, Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim,
                  K = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, I = hp.dec_intermediate_size,
                  V = hp.dec_vocab_size, R = hp.ada_hidden, E = hp.time_embed_dim;
    // Kernel width 3, M mel bins in, d channels out; the second convolution keeps d channels.
    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, M, d});
    b.bind(w.conv0_b, "enc.conv.0.bias", kVector, {d});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, d, d});
    b.bind(w.conv1_b, "enc.conv.1.bias", kVector, {d});
    b.bind(w.final_norm, "enc.final_norm.weight", kVector, {d});
    // Tested before the count sizes the layer vector, so a damaged n_layers ends the load and not
    // a huge allocation.
    if (!b.count_fits(hp.enc_n_layers, "encoder n_layers")) return TRANSCRIBE_ERR_GGUF_LOAD;
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
    for (int32_t i = 0; i < hp.enc_n_layers && !b.failed(); ++i) {
        EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        b.bind_layer(l.norm_attn, "enc.blocks.%d.norm_attn.weight", i, kVector, {d});
        b.bind_layer(l.q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {d, A});
        b.bind_layer(l.q_b, "enc.blocks.%d.attn.q.bias", i, kVector, {A});
        // The key projection has no bias, unlike the query, value and output projections.
        b.bind_layer(l.k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {d, A});
        b.bind_layer(l.v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {d, A});
        b.bind_layer(l.v_b, "enc.blocks.%d.attn.v.bias", i, kVector, {A});
        b.bind_layer(l.out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {A, d});
        b.bind_layer(l.out_b, "enc.blocks.%d.attn.out.bias", i, kVector, {d});
        b.bind_layer(l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", i, kVector, {d});
        b.bind_layer(l.gate, "enc.blocks.%d.ffn.gate.weight", i, kMatrix, {d, F});
        b.bind_layer(l.up, "enc.blocks.%d.ffn.up.weight", i, kMatrix, {d, F});
        b.bind_layer(l.down, "enc.blocks.%d.ffn.down.weight", i, kMatrix, {F, d});
        b.bind_layer(l.down_b, "enc.blocks.%d.ffn.down.bias", i, kVector, {d});
        b.same_type(l.gate, l.up, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    }
    // The input is several encoder frames laid end to end: with d = 1280 and a downsample factor
    // of 4, P is 5120. The output has the decoder's width H.
    b.bind(w.proj1, "proj.linear_1.weight", kMatrix, {P, H});
    b.bind(w.proj2, "proj.linear_2.weight", kMatrix, {H, H});
    // Serves as the lookup table for token ids and, because validate insists on tied embeddings,
    // as the output matrix too.
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
    causal_lm::bind_decoder_stack(b, w.dec_layers, hp.dec_n_layers, "dec.blocks.", {H, Q, K, I, 0},
                                  "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d");
    // Bounded by the vector's own size and not by dec_n_layers, so the indexing holds even if
    // binding the stack stopped early.
    for (int32_t i = 0; i < static_cast<int32_t>(w.dec_layers.size()) && !b.failed(); ++i) {
        DecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
        // The pair narrows H to R and widens it back to H, without biases. compute_ada_scale runs
        // it once per layer.
        b.bind_layer(l.ada1, "dec.blocks.%d.ada.linear_1.weight", i, kMatrix, {H, R});
        b.bind_layer(l.ada2, "dec.blocks.%d.ada.linear_2.weight", i, kMatrix, {R, H});
    }
    b.bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
    // One frequency for each cosine and sine pair, hence half the embedding width.
    b.bind(w.inv_freq, "dec.time_embed.inv_freq", kVector, {E / 2});
    return b.status();
}

// The key/value cache and the scale table are released explicitly here; free_ada copes with a
// session that never computed a table.
Session::~Session() {
    causal_lm::kv_free(stream.enc.kv);
    free_ada(*this);
}

// The cast is unchecked: the session must have been opened on this family's Model, as init_context
// does.
const Model& model_of(const Session& session) {
    return *static_cast<const Model*>(session.model);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<Model>(info, families::voxtral_realtime, "voxtral-mini-4b-realtime-2602", out,
                                [&](Model& m) { return load_into(info, params, m); });
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return causal_lm::open_session<Session, Model>(model, families::voxtral_realtime, params, true, 2048,
                                                   kWho, out);
}

// The stream extension is accepted in stream mode alone, and the answer is the same for every
// model.
bool accepts_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t tag) {
    return mode == kExtModeStream && tag == TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG;
}

// Maps the request to 0 or a count from 1 to 8: 0 stays 0, negative values and 1 give 1, 2 to 8
// pass through, and 20 becomes 8. Missing parameters also give 1.
int32_t spec_tokens_of(const transcribe_run_params* params) {
    // A caller that states a smaller struct may not have the spec_tokens field at all, so it is
    // not read below that size.
    if (params == nullptr || params->struct_size < 68) return 1;
    const int32_t n = params->spec_tokens;
    if (n == 0) return 0;
    if (n < 2) return 1;
    return n > 8 ? 8 : n;
}

transcribe_status new_compute_ctx(Session& session, size_t mib) {
    if (session.reuse_batch_ctx(mib)) return TRANSCRIBE_OK;
    log_printf(kLogError, "voxtral_realtime: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status ensure_scheduler(Session& session, const Model& model) {
    return session.ensure_scheduler(model.backends, kWho) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Builds one column of H values per decoder layer: the delay's sinusoidal embedding goes through
// the layer's ada1, GELU and ada2, then one is added and the result is multiplied by the layer's
// norm_ffn weight. The table stays in the session until another delay is asked for.
transcribe_status compute_ada_scale(Session& s, const Model& m, int32_t delay) {
    // A table for the same delay is reused, so repeated calls cost nothing.
    if (s.ada_scale != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
    const Hparams& hp = m.hparams;
    const int64_t H = hp.dec_hidden_size, L = hp.dec_n_layers, half = hp.time_embed_dim / 2;
    // The embedding starts at zero, so with an odd H the last element, which the halves do not
    // reach, stays defined.
    std::vector<float> inv(static_cast<size_t>(half)), embed(static_cast<size_t>(H), 0.0f);
    if (half > 0) ggml_backend_tensor_get(m.weights.inv_freq, inv.data(), 0, inv.size() * sizeof(float));
    // Cosines fill the first half and sines the second. With H = 8, i = 1 writes slots 1 and 5;
    // for a delay of 6 and a frequency of 0.5 the angle is 3, giving about -0.990 and 0.141.
    for (int64_t i = 0; i < half; ++i) {
        const double a = static_cast<double>(delay) * static_cast<double>(inv[static_cast<size_t>(i)]);
        embed[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        embed[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(a));
    }
    // From here on the old table is gone. Each failure below also frees the new one, so the
    // session holds either a complete table or none.
    free_ada(s);
    ggml_init_params tp{};
    // Room for tensor descriptions only; the data goes into ada_buffer. This context is separate
    // from the graph's because the table must outlive it.
    tp.mem_size = 4 * ggml_tensor_overhead();
    tp.no_alloc = true;
    s.ada_ctx = ggml_init(tp);
    if (s.ada_ctx == nullptr) {
        log_printf(kLogError, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Column j starts at element j * H, the same layout as the host-side table below.
    s.ada_scale = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L);
    ggml_set_name(s.ada_scale, "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
    if (s.ada_buffer == nullptr) {
        free_ada(s);
        log_printf(kLogError, "voxtral_realtime: ada-scale buffer allocation failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_init_params cp{};
    // Holds the descriptions of the tensors and the graph, not their data, since no_alloc is set.
    cp.mem_size = 16u << 20;
    cp.no_alloc = true;
    ggml_context* ctx = ggml_init(cp);
    if (ctx == nullptr) {
        free_ada(s);
        log_printf(kLogError,
                   "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Frees the graph's context on every return below, success included, so the result must be
    // copied out before then.
    std::unique_ptr<ggml_context, void (*)(ggml_context*)> owner(ctx, ggml_free);
    ggml_tensor* in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(in);
    ggml_tensor* all = nullptr;
    for (const DecoderLayer& l : m.weights.dec_layers) {
        // Reshaped to H x 1 so that joining along dimension 1 appends a column, in layer order.
        // Each layer adds five nodes and the first only four, so 26 layers use 129 of the graph's
        // 2048.
        ggml_tensor* col = ggml_reshape_2d(
            ctx, ggml_mul_mat(ctx, l.ada2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, l.ada1, in))), H, 1);
        all = all == nullptr ? col : ggml_concat(ctx, all, col, 1);
    }
    // Marked as an output so that the allocator keeps its memory intact until it is read back.
    ggml_set_output(all);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 2048, false);
    ggml_build_forward_expand(gf, all);
    if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) {
        free_ada(s);
        return st;
    }
    // The input has no memory until the graph is allocated, so the embedding can only be written
    // after this. It uses the session's own scheduler, so it must not come between another graph's
    // allocation and its compute there.
    if (!sched_alloc_fresh(s.batch_sched, gf)) {
        free_ada(s);
        log_printf(kLogError, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(in, embed.data(), 0, embed.size() * sizeof(float));
    if (s.backends.compute(s.batch_sched, gf) != GGML_STATUS_SUCCESS) {
        free_ada(s);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> table(static_cast<size_t>(H * L)), norm(static_cast<size_t>(H));
    ggml_backend_tensor_get(all, table.data(), 0, table.size() * sizeof(float));
    for (int64_t j = 0; j < L; ++j) {
        // Read as H floats, so this relies on the norm weights being stored as F32.
        ggml_backend_tensor_get(m.weights.dec_layers[static_cast<size_t>(j)].norm_ffn, norm.data(), 0,
                                norm.size() * sizeof(float));
        for (int64_t i = 0; i < H; ++i) {
            float& v = table[static_cast<size_t>(j * H + i)];
            // A network output of 0 leaves the norm weight unchanged; 0.25 with a weight of 0.8
            // gives 1.25 x 0.8 = 1.0.
            v = (v + 1.0f) * norm[static_cast<size_t>(i)];
        }
    }
    ggml_backend_tensor_set(s.ada_scale, table.data(), 0, table.size() * sizeof(float));
    // Recorded only after the upload, so a failed attempt can't pass for a cached table. The
    // counter below goes up for real computations and not for cache hits.
    s.ada_delay = delay;
    ++s.ada_computations;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime

namespace transcribe::families {

// The functions through which the engine reaches this family; load and init_context pass this same
// object on to the shared helpers. Designated initializers must follow the order in which ArchOps
// declares its fields.
const ArchOps voxtral_realtime = {
    .name = "voxtral_realtime",
    .load = &::transcribe::voxtral_realtime::load,
    .session_init = &::transcribe::voxtral_realtime::init_context,
    .run = &::transcribe::voxtral_realtime::run,
    .run_batch = &::transcribe::voxtral_realtime::run_batch,
    .stream_validate = &::transcribe::voxtral_realtime::stream_validate,
    .stream_begin = &::transcribe::voxtral_realtime::stream_begin,
    .stream_feed = &::transcribe::voxtral_realtime::stream_feed,
    .stream_flush = &::transcribe::voxtral_realtime::stream_flush,
    .stream_reset = &::transcribe::voxtral_realtime::stream_reset,
    .accepts_ext = &::transcribe::voxtral_realtime::accepts_ext,
};

}  // namespace transcribe::families
