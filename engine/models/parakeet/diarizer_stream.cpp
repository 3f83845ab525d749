// The diariser's chunk walk, its state update and the speaker-cache
// compression.
#include "engine/models/parakeet/diarizer_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/core/api/session.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/parakeet/diarizer.h"
#include "ggml-alloc.h"
#include "ggml.h"

namespace transcribe::sortformer {
namespace {

// Scores in the cache compression are natural logarithms, so adding ln 2 doubles the odds-like
// quantity behind a score.
constexpr float kLn2 = 0.6931472f;
// Marks a score as out of the running: boosts pass over it, and a place that still ends up with it
// becomes a disabled place.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// A base-10 integer with an optional sign and trailing text; false without a
// digit or outside int32.
bool parse_int(const char* text, int32_t& out) {
    // out is written only on success, so a caller's value survives a failed parse. Trailing text
    // is ignored: "12abc" gives 12.
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // The limit is one above INT32_MAX so that the digits of -2147483648 get through; a
        // positive 2147483648 is turned away by the range check after the sign is applied.
        // Checking at every digit also stops a long digit string before it can overflow int64.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// An environment length: unparsable values and values below min are ignored.
void override_from_env(const char* name, int32_t min, int32_t& field) {
    // field keeps its earlier value on every early return, so the order of calls in
    // make_stream_config decides which setting is the fallback.
    const char* text = getenv_nonempty(name);
    if (text == nullptr) return;
    int32_t v = 0;
    if (!parse_int(text, v)) {
        log_printf(kLogWarn, "sortformer: %s is not a number; ignored", name);
        return;
    }
    if (v < min) {
        log_printf(kLogWarn, "sortformer: %s=%d is below %d; ignored", name, v, min);
        return;
    }
    field = v;
}

// left_context is not part of a preset and keeps whatever the configuration already holds.
void apply_preset(StreamConfig& c, const StreamPreset& p) {
    c.chunk_len = p.chunk_len;
    c.right_context = p.right_context;
    c.fifo_len = p.fifo_len;
    c.spkcache_len = p.spkcache_len;
    c.update_period = p.update_period;
}

// Element count of n rows of width values, used both as a size and as the offset of row n.
// Negative arguments count as zero, and the product is formed in size_t, so large frame counts do
// not overflow int32.
size_t rows(int64_t n, int64_t width) {
    return static_cast<size_t>(std::max<int64_t>(n, 0)) * static_cast<size_t>(std::max<int64_t>(width, 0));
}

// Closes the dump scope on every way out of a chunk.
class ScopeGuard {
public:
    explicit ScopeGuard(const char* name) { debug::push_scope(name); }
    ~ScopeGuard() { debug::pop_scope(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// An internal result that stream_forward treats as "carry on with the next chunk"; it must not be
// passed on to callers.
constexpr transcribe_status kSkipped = static_cast<transcribe_status>(-1);

// One chunk: subsampling of mel frames [start, stop), the first `drop`
// subsampled frames removed, the network over cache, FIFO and chunk, and the
// state update. kSkipped when nothing is left after the drop.
transcribe_status run_chunk(StreamWorkspace& ws, const Diarizer& d, const char* backend_name,
                            ggml_backend_sched_t sched, BackendSet& backends, const StreamConfig& cfg,
                            const float* features, int32_t n_mels, int32_t n_frames, int32_t start,
                            int32_t stop, int32_t drop, int32_t lc_e, int32_t rc_e) {
    const int32_t D = d.hparams.enc.d_model, S = d.hparams.max_speakers;
    // start is clamped first and stop against it, so width cannot be negative and the copy below
    // stays inside features. n_frames must not be negative here; stream_forward returns early for
    // anything below 1.
    start = std::clamp(start, 0, n_frames);
    stop = std::clamp(stop, start, n_frames);
    const int32_t width = stop - start;
    if (width < 1) return kSkipped;

    // The previous chunk's context is released here rather than at the end of its own run, so one
    // context is alive at a time and the destructor frees the last. If ggml_init then fails,
    // chunk_ctx is null and nothing is freed twice.
    if (ws.chunk_ctx != nullptr) ggml_free(ws.chunk_ctx);
    ggml_init_params p{};
    // With no_alloc this memory holds only tensor and graph descriptions for both graphs of the
    // chunk; the tensor data lives in buffers assigned through the scheduler.
    p.mem_size = size_t{32} << 20;
    p.no_alloc = true;
    ws.chunk_ctx = ggml_init(p);
    if (ws.chunk_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_context* ctx = ws.chunk_ctx;
    ScopeGuard scope("stream.chunk");

    ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, n_mels);
    ggml_set_name(mel, "chunk.mel.in");
    ggml_set_input(mel);
    ggml_tensor* pre = conformer::pre_encode(ctx, d.conformer.pre_encode, mel,
                                             conformer::conv_flags_for(backend_name, false),
                                             "chunk.pre_encode", "sortformer", nullptr);
    if (pre == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Marking the result as an output keeps the graph allocator from reusing its memory before it
    // is read back.
    ggml_set_output(pre);
    ggml_cgraph* g1 = ggml_new_graph_custom(ctx, 8192, false);
    if (g1 == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_build_forward_expand(g1, pre);
    if (!sched_alloc_fresh(sched, g1)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ws.mel_chunk.assign(rows(n_mels, width), 0.0f);
    // features holds one mel band after another, n_frames values each, so a time slice is not
    // contiguous and is gathered band by band. With n_frames = 1000 and start = 80, band 2 is
    // copied from offset 2080.
    for (int32_t m = 0; m < n_mels; ++m) {
        std::memcpy(
            ws.mel_chunk.data() + static_cast<size_t>(m) * static_cast<size_t>(width),
            features + static_cast<size_t>(m) * static_cast<size_t>(n_frames) + static_cast<size_t>(start),
            static_cast<size_t>(width) * sizeof(float));
    }
    ggml_backend_tensor_set(mel, ws.mel_chunk.data(), 0, ws.mel_chunk.size() * sizeof(float));
    if (backends.compute(sched, g1) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "sortformer streaming: pre_encode compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The frame count is taken from the tensor, since the subsampling decides how many encoder
    // frames width mel frames give.
    int32_t T = static_cast<int32_t>(pre->ne[1]);
    ws.pre_encoded.resize(rows(T, D));
    ggml_backend_tensor_get(pre, ws.pre_encoded.data(), 0, ws.pre_encoded.size() * sizeof(float));
    if (drop >= 1) {
        // This return comes before the state is touched, so a skipped chunk adds neither FIFO
        // frames nor output.
        if (drop >= T) return kSkipped;
        ws.pre_encoded.erase(ws.pre_encoded.begin(),
                             ws.pre_encoded.begin() + static_cast<ptrdiff_t>(rows(drop, D)));
        T -= drop;
    }

    StreamingState& st = ws.state;
    // The rows are joined as cache, FIFO, chunk, and streaming_update finds its predictions by
    // that order: FIFO rows start at c, chunk rows at c + q. Changing the order here means
    // changing the indexing there.
    const int32_t c = st.spkcache_len, q = st.fifo_len;
    const int32_t f = c + q + T;
    ws.concat.clear();
    ws.concat.insert(ws.concat.end(), st.spkcache.begin(),
                     st.spkcache.begin() + static_cast<ptrdiff_t>(rows(c, D)));
    ws.concat.insert(ws.concat.end(), st.fifo.begin(), st.fifo.begin() + static_cast<ptrdiff_t>(rows(q, D)));
    ws.concat.insert(ws.concat.end(), ws.pre_encoded.begin(), ws.pre_encoded.end());

    // The second graph shares the context but not data with the first: the subsampled frames were
    // copied to the host, which also lets frames be dropped and joined with the stored ones.
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, f);
    ggml_set_name(x, "stream.concat.in");
    ggml_set_input(x);
    // Two of f frames can be f - 1 apart in either direction, hence 2f - 1 rows: f = 3 needs the
    // offsets 2, 1, 0, -1, -2.
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * f - 1);
    ggml_set_name(pos, "stream.pos_emb.in");
    ggml_set_input(pos);
    ggml_tensor* probs = build_network(ctx, d, x, pos, backend_name);
    if (probs == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_output(probs);
    ggml_cgraph* g2 = ggml_new_graph_custom(ctx, 8192, false);
    if (g2 == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_build_forward_expand(g2, probs);
    if (!sched_alloc_fresh(sched, g2)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(x, ws.concat.data(), 0, ws.concat.size() * sizeof(float));
    fill_relative_positions(D, f, ws.pos, ws.inv_freq);
    ggml_backend_tensor_set(pos, ws.pos.data(), 0, ws.pos.size() * sizeof(float));
    if (backends.compute(sched, g2) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "sortformer streaming: infer compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ws.probs.resize(rows(f, S));
    ggml_backend_tensor_get(probs, ws.probs.data(), 0, ws.probs.size() * sizeof(float));
    // The state changes only after both graphs have succeeded, so an error return leaves it as the
    // previous chunk left it. T is the count after the drop and matches the rows in pre_encoded.
    streaming_update(st, cfg, S, D, ws.pre_encoded.data(), T, ws.probs.data(), f, lc_e, rc_e);
    return TRANSCRIBE_OK;
}

// A null session means there is nobody to ask, and the walk runs to its end.
bool aborted(transcribe_session* session) {
    return session != nullptr && session->poll_abort();
}

}  // namespace

const std::vector<StreamPreset>& stream_presets() {
    // The order matters: make_stream_config maps the preset numbers 1 to 3 onto the first three
    // entries. The fourth can be chosen there only by name through the environment.
    static const std::vector<StreamPreset> presets = {
        {"very_high_latency", 340, 40, 40, 188, 300},
        {"high_latency", 124, 1, 124, 188, 124},
        {"low_latency", 6, 7, 188, 188, 144},
        {"small", 20, 1, 10, 24, 20},
    };
    return presets;
}

void StreamingState::reset(int32_t d_model) {
    spkcache.clear();
    spkcache_preds.clear();
    spkcache_len = 0;
    spkcache_preds_valid = false;
    fifo.clear();
    fifo_preds.clear();
    fifo_len = 0;
    // The silence profile starts as d_model zeros. Until a silent frame has been popped from the
    // FIFO, silence places in a compressed cache therefore hold zero embeddings.
    mean_silence.assign(static_cast<size_t>(std::max(d_model, 0)), 0.0f);
    n_silence = 0;
    output.clear();
    n_output = 0;
    compressions = 0;
}

StreamWorkspace::~StreamWorkspace() {
    if (chunk_ctx != nullptr) ggml_free(chunk_ctx);
}

// Settings are layered and the later one wins: values from the model file, the numbered preset,
// the preset named in the environment, then single lengths from the environment. A preset number
// outside 1 to 3 leaves the file's values in place.
StreamConfig make_stream_config(const SortformerHParams& hp, int32_t preset) {
    StreamConfig c;
    c.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
    // Taken as it is, without the fallback the neighbouring lengths have, because 0 is a
    // meaningful FIFO length.
    c.fifo_len = hp.stream_fifo_len;
    c.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
    c.update_period = hp.stream_spkcache_update_period > 0 ? hp.stream_spkcache_update_period : 188;
    const auto& presets = stream_presets();
    if (preset >= 1 && preset <= 3) apply_preset(c, presets[static_cast<size_t>(preset - 1)]);
    if (const char* name = getenv_nonempty(env::kSortformerStreamPreset); name != nullptr) {
        const auto it = std::find_if(presets.begin(), presets.end(),
                                     [&](const StreamPreset& p) { return std::strcmp(p.name, name) == 0; });
        if (it != presets.end()) {
            apply_preset(c, *it);
        } else {
            log_printf(kLogWarn, "sortformer: %s names no preset; ignored", env::kSortformerStreamPreset);
        }
    }
    // A chunk, cache or update period must hold a frame; a FIFO or context may be empty.
    override_from_env(env::kSortformerStreamChunkLen, 1, c.chunk_len);
    override_from_env(env::kSortformerStreamFifoLen, 0, c.fifo_len);
    override_from_env(env::kSortformerStreamSpkcacheLen, 1, c.spkcache_len);
    override_from_env(env::kSortformerStreamUpdatePeriod, 1, c.update_period);
    override_from_env(env::kSortformerStreamRc, 0, c.right_context);
    override_from_env(env::kSortformerStreamLc, 0, c.left_context);
    return c;
}

transcribe_status stream_forward(StreamWorkspace& ws, const Diarizer& d, const char* backend_name,
                                 ggml_backend_sched_t sched, BackendSet& backends, const StreamConfig& cfg,
                                 const float* features, int32_t n_mels, int32_t n_frames,
                                 transcribe_session* session) {
    // U is the number of mel frames per encoder frame. Chunk and context lengths in the
    // configuration count encoder frames and are multiplied by U to walk over the mel input.
    const int32_t U = d.hparams.enc.subsampling_factor;
    if (U < 1 || features == nullptr || sched == nullptr || cfg.chunk_len < 1 || n_mels != d.hparams.num_mels)
        return TRANSCRIBE_ERR_INVALID_ARG;
    // Every call handles a complete recording from its start, so nothing carries over from an
    // earlier call. The result is left in ws.state.output; for an input without frames it is empty
    // and the call still succeeds.
    ws.state.reset(d.hparams.enc.d_model);
    if (n_frames < 1) return TRANSCRIBE_OK;
    // Computed in 64 bits because chunk_len may come from the environment and be close to the
    // int32 limit. With chunk_len = 188 and U = 8 a chunk covers 1504 mel frames.
    const int64_t chunk_mel = static_cast<int64_t>(cfg.chunk_len) * U;

    if (cfg.first_chunk_mel_frames >= 1) {
        // This mode gets its history by re-reading mel frames and dropping the subsampled frames
        // they give, so it passes no contexts to trim and refuses a configuration that sets them.
        if (cfg.left_context != 0 || cfg.right_context != 0) return TRANSCRIBE_ERR_INVALID_ARG;
        int64_t pos = 0;
        bool first = true;
        while (pos < n_frames) {
            if (aborted(session)) return TRANSCRIBE_ERR_ABORTED;
            const int64_t end = first ? std::min<int64_t>(n_frames, cfg.first_chunk_mel_frames)
                                      : std::min<int64_t>(n_frames, pos + chunk_mel);
            // Later chunks reach back by pre_encode_cache_frames, while pos still advances by
            // whole chunks. With a first chunk of 9, a chunk of 16 and a cache of 4 mel frames,
            // the inputs are [0, 9), [5, 25) and [21, 41).
            const int64_t in_start = first ? 0 : std::max<int64_t>(pos - cfg.pre_encode_cache_frames, 0);
            const transcribe_status st =
                run_chunk(ws, d, backend_name, sched, backends, cfg, features, n_mels, n_frames,
                          static_cast<int32_t>(in_start), static_cast<int32_t>(end),
                          first ? 0 : cfg.drop_pre_encoded_frames, 0, 0);
            // A skipped chunk is not an error; pos moves on past it as usual.
            if (st != TRANSCRIBE_OK && st != kSkipped) return st;
            first = false;
            pos = end;
        }
        return TRANSCRIBE_OK;
    }

    int64_t pos = 0;
    while (pos < n_frames) {
        if (aborted(session)) return TRANSCRIBE_ERR_ABORTED;
        // Context is cut short at both ends of the recording: the first chunk has no left context,
        // and the right context shrinks to what remains after end.
        const int64_t left = std::min<int64_t>(pos, static_cast<int64_t>(cfg.left_context) * U);
        const int64_t start = pos - left;
        const int64_t end = std::min<int64_t>(n_frames, pos + chunk_mel);
        const int64_t right = std::min<int64_t>(n_frames - end, static_cast<int64_t>(cfg.right_context) * U);
        const int64_t stop = end + right;
        // pos is a multiple of U inside this loop, so left divides evenly and the rounding changes
        // nothing.
        const int32_t lc_e = static_cast<int32_t>((left + U / 2) / U);
        // Rounding up counts a partly filled last frame as context. With U = 8 and 20 mel frames
        // left on the right, 3 encoder frames are trimmed; the next chunk covers those mel frames
        // as its own.
        const int32_t rc_e = static_cast<int32_t>((right + U - 1) / U);
        const transcribe_status st =
            run_chunk(ws, d, backend_name, sched, backends, cfg, features, n_mels, n_frames,
                      static_cast<int32_t>(start), static_cast<int32_t>(stop), 0, lc_e, rc_e);
        if (st != TRANSCRIBE_OK && st != kSkipped) return st;
        // The walk advances to end, not stop, so the right context is read again as part of the
        // next chunk and gets its output there.
        pos = end;
    }
    return TRANSCRIBE_OK;
}

void streaming_update(StreamingState& st, const StreamConfig& cfg, int32_t S, int32_t D, const float* chunk,
                      int32_t t_chunk, const float* p, int32_t n_probs, int32_t lc, int32_t rc) {
    // The lengths from before this update are kept, because p is laid out by them; st.spkcache_len
    // and st.fifo_len change further down.
    const int32_t c = st.spkcache_len, q = st.fifo_len;
    const auto row = [&](int32_t i) { return p + static_cast<size_t>(i) * static_cast<size_t>(S); };
    // The FIFO's predictions are always the latest ones.
    if (c + q <= n_probs) st.fifo_preds.assign(row(c), row(c + q));

    lc = std::clamp(lc, 0, std::max(t_chunk, 0));
    // L counts the chunk's own frames, without the contexts and limited to the rows p has left. 14
    // frames with lc = 1 and rc = 7 leave L = 6. When the contexts cover the whole chunk, L is 0
    // and nothing is appended.
    const int32_t L = std::clamp(t_chunk - lc - std::max(rc, 0), 0, std::max(n_probs - c - q - lc, 0));
    const float* own_emb = chunk + static_cast<size_t>(lc) * static_cast<size_t>(D);
    // This points into p rather than into the state, so it is still valid for the output step
    // after the FIFO has been erased from.
    const float* own_preds = row(c + q + lc);
    st.fifo.insert(st.fifo.end(), own_emb, own_emb + rows(L, D));
    st.fifo_preds.insert(st.fifo_preds.end(), own_preds, own_preds + rows(L, S));
    int32_t q2 = q + L;

    if (q2 > cfg.fifo_len) {
        // At least update_period frames leave at once, so the cache is updated in batches and not
        // at every chunk. With fifo_len = 188 and update_period = 144, a FIFO of 192 pops 144 and
        // keeps 48. The pop covers the excess, so one pass brings the FIFO back within its limit.
        int32_t pop = std::max(cfg.update_period, q2 - cfg.fifo_len);
        pop = std::min(pop, q2);
        // Silence profile: a running mean of the popped frames nobody speaks in.
        std::vector<double> sum(static_cast<size_t>(D), 0.0);
        int64_t k = 0;
        for (int32_t t = 0; t < pop; ++t) {
            const float* pr = st.fifo_preds.data() + rows(t, S);
            float total = 0.0f;
            for (int32_t s = 0; s < S; ++s) total += pr[s];
            // The sum over all speakers is tested, so several weak probabilities together can keep
            // a frame out of the silence profile.
            if (total < cfg.silence_threshold) {
                const float* e = st.fifo.data() + rows(t, D);
                for (int32_t j = 0; j < D; ++j) sum[static_cast<size_t>(j)] += e[j];
                ++k;
            }
        }
        if (k > 0) {
            // The old mean is weighted by the frames behind it. A mean of 0.2 over 10 frames
            // joined by 5 frames summing to 2.5 gives (2.5 + 2.0) / 15 = 0.3.
            const double denom = static_cast<double>(std::max<int64_t>(1, st.n_silence + k));
            for (int32_t j = 0; j < D; ++j) {
                const double mean = st.mean_silence[static_cast<size_t>(j)];
                st.mean_silence[static_cast<size_t>(j)] = static_cast<float>(
                    (sum[static_cast<size_t>(j)] + mean * static_cast<double>(st.n_silence)) / denom);
            }
            st.n_silence += k;
        }
        // Copied out before the erase, since the popped rows go on to the cache and, in one of two
        // places below, to its predictions.
        const std::vector<float> popped_emb(st.fifo.begin(),
                                            st.fifo.begin() + static_cast<ptrdiff_t>(rows(pop, D)));
        const std::vector<float> popped_preds(st.fifo_preds.begin(),
                                              st.fifo_preds.begin() + static_cast<ptrdiff_t>(rows(pop, S)));
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + static_cast<ptrdiff_t>(rows(pop, D)));
        st.fifo_preds.erase(st.fifo_preds.begin(),
                            st.fifo_preds.begin() + static_cast<ptrdiff_t>(rows(pop, S)));
        q2 -= pop;
        st.spkcache.insert(st.spkcache.end(), popped_emb.begin(), popped_emb.end());
        // Until the cache first overflows its predictions are not stored, since each run
        // recomputes them in the first c rows of p. From then on they are stored and must grow in
        // step with the embeddings.
        if (st.spkcache_preds_valid)
            st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
        st.spkcache_len = c + pop;
        if (st.spkcache_len > cfg.spkcache_len) {
            if (!st.spkcache_preds_valid) {
                // First overflow: the old cache rows take their predictions from this run, and the
                // popped rows follow in the order the embeddings were appended. compress_spkcache
                // relies on both arrays having spkcache_len rows.
                st.spkcache_preds.assign(p, p + rows(std::min(c, n_probs), S));
                st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, cfg, S, D);
        }
    }
    st.fifo_len = q2;
    // Output is final once appended: later runs may refresh the FIFO's predictions for these
    // frames, but the values here are not revised.
    st.output.insert(st.output.end(), own_preds, own_preds + rows(L, S));
    st.n_output += L;
}

void boost_topk_scores(std::vector<float>& scores, int32_t n, int32_t S, int32_t k, float scale) {
    if (k <= 0 || n <= 0) return;
    // Fewer than k frames may exist, and the partial sort must not be asked for more than n.
    const int32_t take = std::min(k, n);
    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int32_t s = 0; s < S; ++s) {
        std::iota(order.begin(), order.end(), 0);
        const auto score = [&](int32_t t) { return scores[rows(t, S) + static_cast<size_t>(s)]; };
        std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int32_t a, int32_t b) {
            // Equal scores go to the earlier frame, which makes the choice repeatable. The
            // comparison reads scores directly, so boosting has to wait until the sort is done.
            return score(a) > score(b) || (score(a) == score(b) && a < b);
        });
        for (int32_t i = 0; i < take; ++i) {
            float& v = scores[rows(order[static_cast<size_t>(i)], S) + static_cast<size_t>(s)];
            // A speaker with few usable frames can have barred ones among its top k; those stay
            // barred. A scale of 2 adds about 1.386 to the others.
            if (v != kNegInf) v += scale * kLn2;
        }
    }
}

// Shrinks the cache from n rows to exactly K by scoring every frame for every speaker, lifting
// each speaker's best frames, reserving silence places and taking the K highest scores overall. A
// frame may be picked once for each speaker it scores for, so rows can repeat.
void compress_spkcache(StreamingState& st, const StreamConfig& cfg, int32_t S, int32_t D) {
    const int32_t n = st.spkcache_len, K = cfg.spkcache_len, Z = std::max(cfg.silence_frames_per_speaker, 0);
    if (n <= K || K < 1 || S < 1) return;
    // Integer division gives each speaker an equal share of the cache, less its silence places: K
    // = 188, S = 4 and Z = 3 leave 44. If Z exceeds the share the budget is negative, and with
    // positive rates both boosts do nothing.
    const float budget = static_cast<float>(K / S - Z);
    const auto strong = static_cast<int32_t>(std::floor(cfg.strong_boost_rate * budget));
    const auto weak = static_cast<int32_t>(std::floor(cfg.weak_boost_rate * budget));
    const auto min_pos = static_cast<int32_t>(std::floor(cfg.min_pos_scores_rate * budget));
    const float th = cfg.pred_score_threshold;
    const float* P = st.spkcache_preds.data();
    const auto pr = [&](int32_t t, int32_t s) { return P[rows(t, S) + static_cast<size_t>(s)]; };

    std::vector<float> score(rows(n, S));
    for (int32_t t = 0; t < n; ++t) {
        float others = 0.0f;
        // The sum includes speaker s as well; subtracting log(1 - v) below takes that term out
        // again. The floor th keeps the logarithms finite at probabilities of 0 and 1.
        for (int32_t j = 0; j < S; ++j) others += std::log(std::max(1.0f - pr(t, j), th));
        for (int32_t s = 0; s < S; ++s) {
            const float v = pr(t, s);
            // The score is high when s speaks alone and falls when others overlap. With two
            // speakers at 0.9 and 0.1 the first gets ln 0.9 + ln 0.9 + ln 2 = 0.48; at 0.9 and 0.8
            // it gets ln 0.9 + ln 0.2 + ln 2 = -1.02. Adding ln 2 puts zero at a probability of
            // 0.5 with everyone else silent.
            float sc = std::log(std::max(v, th)) - std::log(std::max(1.0f - v, th)) + others + kLn2;
            if (v <= 0.5f) sc = kNegInf;
            score[rows(t, S) + static_cast<size_t>(s)] = sc;
        }
    }
    for (int32_t s = 0; s < S; ++s) {
        int32_t positives = 0;
        for (int32_t t = 0; t < n; ++t) positives += score[rows(t, S) + static_cast<size_t>(s)] > 0.0f;
        // A speaker with enough positive scores gives up its overlapped frames. One with too few
        // keeps them, since they may be all the cache has of that speaker.
        if (positives < min_pos) continue;
        for (int32_t t = 0; t < n; ++t) {
            float& sc = score[rows(t, S) + static_cast<size_t>(s)];
            if (pr(t, s) > 0.5f && sc <= 0.0f) sc = kNegInf;
        }
    }
    if (cfg.latest_frames_boost > 0.0f && K < n) {
        // The cache held at most K rows before the append, so the rows from K on come from the
        // frames just popped; the boost favours them over older ones.
        for (size_t i = rows(K, S); i < score.size(); ++i)
            if (score[i] != kNegInf) score[i] += cfg.latest_frames_boost;
    }
    boost_topk_scores(score, n, S, strong, 2.0f);
    // This ranks the already boosted scores, so when weak is at least strong, the strongest frames
    // receive both boosts, 3 ln 2 or about 2.08 in total.
    boost_topk_scores(score, n, S, weak, 1.0f);
    // Adds Z rows after the real frames, scored above everything else, so silence places are taken
    // first for the speakers. Scores are stored frame by frame, which is why a plain resize
    // appends whole rows.
    score.resize(rows(n + Z, S), kPosInf);

    // Speaker-major flat indices: i = s * (n + Z) + t.
    const int64_t span = static_cast<int64_t>(n) + Z;
    const int64_t total = span * S;
    // Turns a speaker-major index back into the frame-major score. With n = 200 and Z = 3, span is
    // 203 and i = 410 means speaker 2, frame 4.
    const auto flat = [&](int64_t i) { return score[rows(i % span, S) + static_cast<size_t>(i / span)]; };
    std::vector<int64_t> order(static_cast<size_t>(total));
    std::iota(order.begin(), order.end(), int64_t{0});
    const int64_t take = std::min<int64_t>(K, total);
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int64_t a, int64_t b) {
        return flat(a) > flat(b) || (flat(a) == flat(b) && a < b);
    });
    // A place is (disabled, index); disabled places sort after every kept one.
    std::vector<std::pair<bool, int64_t>> places;
    places.reserve(static_cast<size_t>(K));
    for (int64_t i = 0; i < take; ++i) {
        const int64_t idx = order[static_cast<size_t>(i)];
        if (flat(idx) == kNegInf) {
            places.emplace_back(true, cfg.disabled_index);
        } else {
            places.emplace_back(false, idx);
        }
    }
    while (static_cast<int32_t>(places.size()) < K) places.emplace_back(true, cfg.disabled_index);
    // Sorting by index undoes the score order: the new cache runs speaker by speaker, in time
    // order within each, with a speaker's silence places after its frames.
    std::sort(places.begin(), places.end());

    std::vector<float> emb(rows(K, D)), preds(rows(K, S), 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(K), 0.0f), is_disabled(static_cast<size_t>(K), 0.0f);
    for (int32_t k = 0; k < K; ++k) {
        const auto& [disabled, idx] = places[static_cast<size_t>(k)];
        const int64_t frame = disabled ? -1 : idx % span;
        float* e = emb.data() + rows(k, D);
        // Silence and disabled places both receive the mean silence embedding and keep all-zero
        // predictions. At the next compression those zeros bar them for every speaker, so old
        // filler rows are not carried on as speech.
        if (disabled || frame >= n) {
            std::copy(st.mean_silence.begin(), st.mean_silence.end(), e);
            is_disabled[static_cast<size_t>(k)] = 1.0f;
            continue;
        }
        // Needed only for the dump. A silence place also reads 0 here, so is_disabled is what
        // tells it from a real frame 0.
        frame_idx[static_cast<size_t>(k)] = static_cast<float>(frame);
        std::copy_n(st.spkcache.data() + rows(frame, D), D, e);
        std::copy_n(st.spkcache_preds.data() + rows(frame, S), S, preds.data() + rows(k, S));
    }
    if (debug::dump_active() && getenv_nonempty(env::kSortformerCompressDump) != nullptr) {
        ScopeGuard scope("compress");
        char name[64];
        const int64_t in_shape[2] = {n, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
        // The number is the count of compressions before this one, so the first dump is 000. The
        // old predictions must be written before they are replaced below.
        std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compressions);
        debug::dump_host_f32(name, st.spkcache_preds.data(), static_cast<int64_t>(rows(n, S)), in_shape, 2,
                             "compress");
        std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compressions);
        debug::dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
        std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compressions);
        debug::dump_host_f32(name, is_disabled.data(), K, k_shape, 1, "compress");
        std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compressions);
        debug::dump_host_f32(name, preds.data(), static_cast<int64_t>(rows(K, S)), out_shape, 2, "compress");
    }
    // Replaced only now because the copies and the dump above still read the old rows; P and pr
    // must not be used after this point.
    st.spkcache = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.spkcache_len = K;
    ++st.compressions;
}

}  // namespace transcribe::sortformer
