// Multi-speaker runs: the embedded diariser's probabilities pick the
// speakers, each speaker is transcribed by the offline path steered towards
// them, and the per-speaker results are merged by start time.
#include "engine/models/parakeet/multitalker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/parakeet/diarizer.h"
#include "engine/models/parakeet/diarizer_stream.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/models/parakeet/run_internal.h"
#include "engine/models/parakeet/stream.h"
#include "ggml.h"

namespace transcribe::parakeet {
namespace {

// Transcribes a recording with several speakers by running the recogniser once per speaker and
// interleaving the results. run_multitalker first gets speaker probabilities, T rows of N, from
// the diariser; a value above this threshold counts as speech. The active speakers then go through
// either the offline encoder or the cache-aware streaming one, and both paths yield SpeakerResult
// values with times on the recording's axis. merge_speaker_results orders their segments by start
// and renumbers the indices, and apply_granularity removes detail last. The runs share one
// session, so each speaker's results or streaming state must be moved out before the next speaker
// starts.
constexpr float kActive = 0.5f;

// Rows are frames and columns speakers. There is no bounds check, so callers keep t below T and s
// below N.
float prob(const std::vector<float>& P, int32_t N, int32_t t, int32_t s) {
    return P[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(s)];
}

// An empty window gives -1, which is below any probability and so reads as silence. Only the lower
// bound is clamped; callers limit `to` to T.
float window_max(const std::vector<float>& P, int32_t N, int32_t s, int32_t from, int32_t to) {
    float best = -1.0f;
    for (int32_t t = std::max(from, 0); t < to; ++t) best = std::max(best, prob(P, N, t, s));
    return best;
}

// Ties the debug scope to a block, so that it is popped on every way out. Copying is disabled
// because a copy would pop the same scope a second time.
class Scope {
public:
    explicit Scope(const char* name) { debug::push_scope(name); }
    ~Scope() { debug::pop_scope(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Microseconds, summed over all speakers.
struct Totals {
    int64_t frontend = 0, encoder = 0, decoder = 0;
};

// Each active speaker through the offline path, one after the other.
transcribe_status transcribe_speakers(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n,
                                      const transcribe_run_params* params, const std::vector<float>& P,
                                      int32_t T, int32_t N, const std::vector<int32_t>& active, bool masked,
                                      double frame_ms, std::vector<SpeakerResult>& out, Totals& totals) {
    // The block length for dropping silence is the encoder's chunk: the current frame plus its
    // right context. A negative context, meaning unlimited, falls back to 1.
    const int32_t h = std::max(m.hparams.att_context_right + 1, 1);
    // Whole milliseconds per frame, at least 1 because remap_kept_times divides by it.
    const int64_t q = std::max<int64_t>(static_cast<int64_t>(frame_ms), 1);
    for (int32_t spk : active) {
        // The speaker's own track keeps the raw probabilities, while the background track is 1
        // where some other active speaker is above the threshold and 0 elsewhere. Both cover all T
        // frames, including those dropped below.
        SpeakerSupervision sup;
        sup.use_kernels = masked ? 0 : 1;
        sup.spk_probs.resize(static_cast<size_t>(T));
        sup.bg_probs.resize(static_cast<size_t>(T));
        for (int32_t t = 0; t < T; ++t) {
            sup.spk_probs[static_cast<size_t>(t)] = prob(P, N, t, spk);
            bool other = false;
            for (int32_t o : active) other = other || (o != spk && prob(P, N, t, o) > kActive);
            sup.bg_probs[static_cast<size_t>(t)] = other ? 1.0f : 0.0f;
        }
        // Without masking, frames far from the speaker's speech are left out of the encoder. In
        // masked mode keep_frames stays empty, which also skips the time mapping after the run.
        if (!masked) {
            sup.keep_frames = kept_frames(P, T, N, spk, h);
            if (sup.keep_frames.empty()) continue;
        }
        transcribe_run_params copy = params != nullptr ? *params : transcribe_run_params{};
        // Full detail is requested whatever the caller chose, because remapping and merging work
        // on tokens, words and segments. The caller's choice is applied to the merged result.
        copy.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
        s.reset_results();
        char scope[32];
        std::snprintf(scope, sizeof scope, "mt.spk%d", spk);
        transcribe_status st;
        {
            Scope sc(scope);
            st = run_offline(s, m, pcm, n, &copy, &sup);
        }
        if (st != TRANSCRIBE_OK) return st;
        SpeakerResult r;
        r.speaker = spk;
        // The results are moved out now because the next speaker's reset_results would discard
        // them.
        r.tokens = std::move(s.tokens);
        r.words = std::move(s.words);
        r.segments = std::move(s.segments);
        r.full_text = std::move(s.full_text);
        r.raw_text = std::move(s.raw_text);
        if (!sup.keep_frames.empty()) remap_kept_times(r, sup.keep_frames, q);
        out.push_back(std::move(r));
        totals.frontend += s.frontend_us;
        totals.encoder += s.encoder_us;
        totals.decoder += s.decoder_us;
    }
    return TRANSCRIBE_OK;
}

// One speaker's private copy of the session's streaming fields.
struct SpeakerStreamState {
    // These fields own the speaker's cache memory, but there is no destructor: release has to be
    // called once the fields are swapped back.
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor*> last_channel, last_time;
    int32_t cache_valid = 0;
    int64_t frames_consumed = 0;
    int32_t att_left = 0, att_right = 0;
    int32_t chunk_index = 0;
    bool caches_ready = false;
    bool first_chunk_pending = true;
    LstmState carry;
    int32_t last_token = -1;
    int64_t frames_decoded = 0;
    std::vector<DecodedToken> decoded;
    // Entry i is the diariser frame of the speaker's i-th decoded frame. The two differ as soon as
    // a chunk has been skipped.
    std::vector<int32_t> frame_map;
    // The probability tracks are not part of the swap, so pointers into them stay valid while the
    // session holds this speaker's state.
    std::vector<float> spk_probs, bg_probs;
    // Set at the first chunk the speaker takes part in, which is also when the caches are created.
    bool started = false;

    // Exchanges the streaming fields with the session's.
    void swap_with(ParakeetSession& s) {
        // Calls come in pairs. The first puts the speaker's state into the session and parks the
        // session's own here; the second reverses both. A streaming field missing from this list
        // would leak from one speaker into the next.
        std::swap(cache_ctx, s.cache_ctx);
        std::swap(cache_buffer, s.cache_buffer);
        std::swap(last_channel, s.last_channel);
        std::swap(last_time, s.last_time);
        std::swap(cache_valid, s.cache_valid);
        std::swap(frames_consumed, s.frames_consumed);
        std::swap(att_left, s.att_left);
        std::swap(att_right, s.att_right);
        std::swap(chunk_index, s.chunk_index);
        std::swap(caches_ready, s.caches_ready);
        std::swap(first_chunk_pending, s.first_chunk_pending);
        std::swap(carry, s.carry);
        std::swap(last_token, s.last_token);
        std::swap(frames_decoded, s.frames_decoded);
        std::swap(decoded, s.decoded);
    }
    void release() {
        if (cache_ctx != nullptr) ggml_free(cache_ctx);
        cache_ctx = nullptr;
        safe_buffer_free(cache_buffer);
        cache_buffer = nullptr;
    }
};

// Every speaker through the model's cache-aware streaming encoder, chunk by
// chunk; a speaker quiet around a chunk skips it.
transcribe_status transcribe_speakers_chunked(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                                              int32_t n, const transcribe_run_params* params,
                                              const std::vector<float>& P, int32_t T, int32_t N,
                                              const std::vector<int32_t>& active, bool masked,
                                              std::vector<SpeakerResult>& out, Totals& totals) {
    // A failure during the walk does not return at once: the loops stop on `st`, and control still
    // reaches the end, where the caches are freed and the session's fields restored.
    const ParakeetHParams& hp = m.hparams;
    const int64_t fe_start = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, M = 0;
    // The features are computed once and shared by all speakers. They lie as n_mels rows of M
    // values, so one frame is spread over all rows.
    const int32_t fst = m.frontend->compute(pcm, static_cast<size_t>(n), &mel, &n_mels, &M, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    totals.frontend += ggml_time_us() - fe_start;

    std::vector<SpeakerStreamState> states(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        states[i].spk_probs.resize(static_cast<size_t>(T));
        states[i].bg_probs.resize(static_cast<size_t>(T));
        for (int32_t t = 0; t < T; ++t) {
            states[i].spk_probs[static_cast<size_t>(t)] = prob(P, N, t, active[i]);
            bool other = false;
            for (int32_t o : active) other = other || (o != active[i] && prob(P, N, t, o) > kActive);
            states[i].bg_probs[static_cast<size_t>(t)] = other ? 1.0f : 0.0f;
        }
    }
    const bool ref_bg = std::getenv(env::kMultitalkerRefBgCompat) != nullptr;
    const int32_t S = hp.subsampling_factor, R = hp.att_context_right;
    // The first chunk has its own length and the later ones advance by `step`. With S = 8, R = 1
    // and sampling_frames_first = 1, the first chunk covers feature frames 0 to 8, the second 9 to
    // 24 and the third 25 to 40. Each stands for R + 1 = 2 encoder frames.
    const int64_t first = static_cast<int64_t>(hp.sampling_frames_first) + static_cast<int64_t>(S) * R;
    const int32_t pre = std::max(hp.pre_encode_cache_size, 0), dr = hp.drop_extra_pre_encoded;
    const int64_t step = static_cast<int64_t>(S) * (R + 1);
    // Replaced for the walk and restored at the end, so that the caller's parameters do not stay
    // in the session.
    const transcribe_run_params saved_params = s.run_params;
    if (params != nullptr) s.run_params = *params;

    const int64_t walk_start = ggml_time_us();
    transcribe_status st = TRANSCRIBE_OK;
    for (int32_t c = 0; st == TRANSCRIBE_OK; ++c) {
        const int64_t lo = c == 0 ? 0 : first + (c - 1) * step;
        const int64_t hi = std::min<int64_t>(c == 0 ? first : first + c * step, M);
        // Later chunks bring `pre` earlier feature frames as left context for the subsampling; the
        // first has none before it.
        const int64_t before = c == 0 ? 0 : pre;
        if (hi - lo < 1) break;
        const auto n_new = static_cast<int32_t>(hi - lo);
        const auto n_in = static_cast<int32_t>(before + n_new);
        const int32_t d0 = c * (R + 1);
        const int32_t n_d = std::min(R + 1, T - d0);
        // The test window covers the previous chunk and this one, so a speaker stays in for one
        // more chunk after falling silent. With R = 1, chunk 3 starts at frame 6 and tests frames
        // 4 to 7.
        const int32_t w_lo = std::max((c - 1) * (R + 1), 0), w_hi = std::min((c + 1) * (R + 1), T);
        if (w_hi > w_lo) {
            for (size_t i = 0; i < active.size() && st == TRANSCRIBE_OK; ++i) {
                const int32_t spk = active[i];
                // A skipped chunk leaves the speaker's caches and decoder untouched, so their next
                // chunk continues straight from the last one they took part in.
                if (window_max(P, N, spk, w_lo, w_hi) <= kActive) continue;
                // The chunk's features, earlier frames reading 0 before the start.
                std::vector<float> chunk(static_cast<size_t>(n_mels) * static_cast<size_t>(n_in), 0.0f);
                for (int32_t r = 0; r < n_mels; ++r) {
                    for (int32_t j = 0; j < n_in; ++j) {
                        const int64_t f = lo - before + j;
                        if (f < 0 || f >= M) continue;
                        chunk[static_cast<size_t>(r) * static_cast<size_t>(n_in) + static_cast<size_t>(j)] =
                            mel[static_cast<size_t>(r) * static_cast<size_t>(M) + static_cast<size_t>(f)];
                    }
                }
                if (masked) {
                    for (int32_t j = 0; j < n_in; ++j) {
                        // Converts a feature frame to the diariser frame that covers it. With S =
                        // 8, before = 9 and d0 = 2, column 17 gives 2 + 8 / 8 = 3. Context columns
                        // before the new frames count as inactive, whoever was speaking there.
                        const int64_t dj = d0 + (j - before) / S;
                        const bool inactive =
                            j < before || dj >= T || prob(P, N, static_cast<int32_t>(dj), spk) <= kActive;
                        for (int32_t r = 0; r < n_mels; ++r) {
                            float& v = chunk[static_cast<size_t>(r) * static_cast<size_t>(n_in) +
                                             static_cast<size_t>(j)];
                            // The test for an exact zero comes first, so zeros receive the
                            // constant in active and inactive frames alike, including those padded
                            // in before the start. Other values become 0 in inactive frames only.
                            // Testing `inactive` first would change which cells get the constant.
                            if (v == 0.0f) {
                                v = -16.6355f;
                            } else if (inactive) {
                                v = 0.0f;
                            }
                        }
                    }
                }
                const float* spk_mask = nullptr;
                const float* bg_mask = nullptr;
                std::vector<float> bg_rebuilt;
                // Past the last diariser frame n_d is below 1. Both masks then stay null and the
                // chunk is passed with a mask length of 0.
                if (!masked && n_d >= 1) {
                    spk_mask = states[i].spk_probs.data() + d0;
                    bg_mask = states[i].bg_probs.data() + d0;
                    // In this mode k counts the active speakers heard in the window, and the
                    // background mask is then built from columns 0 to k - 1 except the speaker's
                    // own. With k = 2 those are columns 0 and 1.
                    if (ref_bg) {
                        int32_t k = 0;
                        for (int32_t o : active) k += window_max(P, N, o, w_lo, w_hi) > kActive;
                        bg_rebuilt.assign(static_cast<size_t>(n_d), 0.0f);
                        for (int32_t t = 0; t < n_d; ++t)
                            for (int32_t j = 0; j < k && j < N; ++j)
                                if (j != spk && prob(P, N, d0 + t, j) > kActive)
                                    bg_rebuilt[static_cast<size_t>(t)] = 1.0f;
                        bg_mask = bg_rebuilt.data();
                    }
                }
                SpeakerStreamState& ss = states[i];
                // From here to the second swap `s` holds this speaker's stream, so nothing in
                // between may leave the loop body early.
                ss.swap_with(s);
                if (!ss.started) {
                    st = init_caches(s, m);
                    if (st == TRANSCRIBE_OK) {
                        // A new stream must start from blank history: zeroed caches, a reset
                        // decoder state and no last token. Its chunk_index starts at 0 even if the
                        // speaker first appears in a later chunk of the recording.
                        ggml_backend_buffer_clear(s.cache_buffer, 0);
                        s.carry.reset(m.decoder.pred_layers, m.decoder.pred_hidden);
                        s.last_token = -1;
                        s.frames_decoded = 0;
                        s.att_left = hp.att_context_left;
                        s.att_right = hp.att_context_right;
                        s.cache_valid = 0;
                        s.chunk_index = 0;
                    }
                }
                // Read after the swap, so it is the speaker's own count and not the session's.
                const int64_t decoded_before = s.frames_decoded;
                if (st == TRANSCRIBE_OK)
                    st = process_stream_chunk(s, m, chunk, n_in, c == 0 ? 0 : dr, n_new, spk_mask, bg_mask,
                                              spk_mask != nullptr ? n_d : 0);
                // Runs on failure too, which gives the session its own fields back and leaves the
                // speaker's caches where release can find them.
                ss.swap_with(s);
                ss.started = true;
                if (st == TRANSCRIBE_OK) {
                    // The new frames are mapped to this chunk's place in the recording. With R =
                    // 1, a speaker who took part in chunks 0 and 2 has the map 0, 1, 4, 5, so
                    // their third decoded frame lands at frame 4.
                    for (int64_t f = 0; f < ss.frames_decoded - decoded_before; ++f)
                        ss.frame_map.push_back(d0 + static_cast<int32_t>(f));
                }
            }
        }
        if (hi >= M) break;
    }
    // Decoding also happens inside process_stream_chunk, so this figure includes it; the decoder
    // total below covers only the writing of results.
    totals.encoder += ggml_time_us() - walk_start;

    const int64_t dec_start = ggml_time_us();
    std::vector<DecodedToken> session_decoded;
    // write_result takes its input from s.decoded, so the session's own tokens are set aside here
    // and put back after the loop.
    std::swap(session_decoded, s.decoded);
    for (size_t i = 0; i < active.size() && st == TRANSCRIBE_OK; ++i) {
        SpeakerStreamState& ss = states[i];
        if (ss.decoded.empty() || ss.frame_map.empty()) continue;
        const auto last = static_cast<int32_t>(ss.frame_map.size()) - 1;
        // Turns the speaker's own frame count into recording frames before write_result runs, so
        // this path needs no remap_kept_times. An index outside the map is clamped to its ends.
        for (DecodedToken& d : ss.decoded)
            d.frame = ss.frame_map[static_cast<size_t>(std::clamp(d.frame, 0, last))];
        transcribe_run_params copy = params != nullptr ? *params : transcribe_run_params{};
        copy.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
        s.reset_results();
        s.decoded = std::move(ss.decoded);
        write_result(s, m, &copy);
        SpeakerResult r;
        r.speaker = active[i];
        r.tokens = std::move(s.tokens);
        r.words = std::move(s.words);
        r.segments = std::move(s.segments);
        r.full_text = std::move(s.full_text);
        r.raw_text = std::move(s.raw_text);
        out.push_back(std::move(r));
    }
    // Frees the caches of all speakers, including those never started, whose pointers are still
    // null.
    for (SpeakerStreamState& ss : states) ss.release();
    s.decoded = std::move(session_decoded);
    s.run_params = saved_params;
    totals.decoder += ggml_time_us() - dec_start;
    return st;
}

}  // namespace

// One frame above the threshold is enough; exactly 0.5 is not. The list is in ascending order,
// which later decides ties between segments.
std::vector<int32_t> active_speakers(const std::vector<float>& P, int32_t T, int32_t N) {
    std::vector<int32_t> out;
    for (int32_t s = 0; s < N; ++s)
        if (window_max(P, N, s, 0, T) > kActive) out.push_back(s);
    return out;
}

// Keeps whole blocks of h frames if the speaker is active in the block or the one before it. With
// T = 10, h = 4 and speech at frame 5 only, block 0 tests frames 0 to 3 and is dropped, block 1
// tests 0 to 7 and block 2 tests 4 to 9. The result is 4 to 9 followed by 10, because a kept last
// block also adds its end index.
std::vector<int32_t> kept_frames(const std::vector<float>& P, int32_t T, int32_t N, int32_t spk, int32_t h) {
    std::vector<int32_t> keep;
    if (h < 1 || T < 1) return keep;
    const int32_t blocks = (T + h - 1) / h;
    for (int32_t i = 0; i < blocks; ++i) {
        const int32_t end = std::min((i + 1) * h, T);
        if (window_max(P, N, spk, std::max((i - 1) * h, 0), end) <= kActive) continue;
        for (int32_t t = i * h; t < end; ++t) keep.push_back(t);
        if (i == blocks - 1) keep.push_back(end);
    }
    return keep;
}

// Moves times measured on the shortened audio back to the recording. An end time belongs to the
// frame that finishes there, hence the t1 - 1 and the added q. With q = 80 and keep = {4, 5, 6,
// 7}, the span 80 to 240 ms starts in kept frame 1 and ends in kept frame 2, which gives 400 to
// 560 ms. Times past the last kept frame use that frame.
void remap_kept_times(SpeakerResult& r, const std::vector<int32_t>& keep, int64_t q) {
    if (keep.empty() || q < 1) return;
    const int64_t last = static_cast<int64_t>(keep.size()) - 1;
    const auto at = [&](int64_t i) {
        return static_cast<int64_t>(keep[static_cast<size_t>(std::min(i, last))]);
    };
    const auto map = [&](int64_t& t0, int64_t& t1) {
        t0 = q * at(std::max<int64_t>(t0, 0) / q);
        t1 = q + q * at(t1 < 2 ? 0 : (t1 - 1) / q);
    };
    for (Token& t : r.tokens) map(t.t0_ms, t.t1_ms);
    for (Word& w : r.words) map(w.t0_ms, w.t1_ms);
    for (Segment& g : r.segments) map(g.t0_ms, g.t1_ms);
}

// Replaces the session's results with the merged ones, so the speakers' results must already have
// been moved out of it.
void merge_speaker_results(transcribe_session& s, std::vector<SpeakerResult>& results) {
    s.reset_results();
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t r = 0; r < results.size(); ++r)
        for (size_t g = 0; g < results[r].segments.size(); ++g) order.emplace_back(r, g);
    // A stable sort keeps segments with equal start times in the order of `results`, and a
    // speaker's own segments in their original order.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return results[a.first].segments[a.second].t0_ms < results[b.first].segments[b.second].t0_ms;
    });
    std::vector<bool> raw_taken(results.size(), false);
    for (const auto& [ri, gi] : order) {
        const SpeakerResult& r = results[ri];
        const Segment& g = r.segments[gi];
        const auto seg_index = static_cast<int32_t>(s.segments.size());
        // The counts are taken before anything is appended, because they are the new positions of
        // this segment's first word and first token.
        const auto words_before = static_cast<int32_t>(s.words.size());
        const auto tokens_before = static_cast<int32_t>(s.tokens.size());
        for (int32_t i = g.first_token; i < g.first_token + g.n_tokens; ++i) {
            if (i < 0 || static_cast<size_t>(i) >= r.tokens.size()) continue;
            Token t = r.tokens[static_cast<size_t>(i)];
            t.segment = seg_index;
            // Indices are shifted by the distance the segment moved. If its first word was 5 and
            // 20 words are already merged, word 7 becomes 7 + 20 - 5 = 22. A negative index means
            // no word and is left alone.
            if (t.word >= 0) t.word += words_before - g.first_word;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t j = g.first_word; j < g.first_word + g.n_words; ++j) {
            if (j < 0 || static_cast<size_t>(j) >= r.words.size()) continue;
            Word w = r.words[static_cast<size_t>(j)];
            w.segment = seg_index;
            w.first_token += tokens_before - g.first_token;
            s.words.push_back(std::move(w));
        }
        Segment merged = g;
        merged.first_word = words_before;
        merged.first_token = tokens_before;
        // Speakers are numbered from 1 in the results, while diariser columns start at 0.
        merged.speaker = r.speaker + 1;
        s.segments.push_back(std::move(merged));
        if (!g.text.empty()) {
            if (!s.full_text.empty()) s.full_text += ' ';
            s.full_text += g.text;
        }
        // Raw text exists per speaker and not per segment, so it is added whole at the speaker's
        // first segment in time order.
        if (!raw_taken[ri]) {
            raw_taken[ri] = true;
            if (!s.raw_text.empty()) s.raw_text += ' ';
            s.raw_text += r.raw_text;
        }
    }
}

// Whenever a list is cleared, the ranges that pointed into it are zeroed as well, so that nobody
// indexes an empty vector. Segments keep their text and speaker at every level.
void apply_granularity(transcribe_session& s, int32_t g) {
    if (g == TRANSCRIBE_TIMESTAMPS_DEFAULT) g = TRANSCRIBE_TIMESTAMPS_TOKEN;
    switch (g) {
        case TRANSCRIBE_TIMESTAMPS_WORD:
            s.tokens.clear();
            for (Word& w : s.words) w.first_token = w.n_tokens = 0;
            for (Segment& seg : s.segments) seg.first_token = seg.n_tokens = 0;
            break;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT:
            s.tokens.clear();
            s.words.clear();
            for (Segment& seg : s.segments) seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
            break;
        case TRANSCRIBE_TIMESTAMPS_NONE:
            s.tokens.clear();
            s.words.clear();
            for (Segment& seg : s.segments) {
                // Clearing the times is possible only after merging, which sorts by them.
                seg.t0_ms = seg.t1_ms = 0;
                seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
            }
            break;
        default:
            break;
    }
    // Stores the resolved level, so a request for the default is reported as token.
    s.timestamp_kind = g;
}

// Needs a model with a diariser and both frontends. The diariser runs first over the whole
// recording; its probabilities then steer one recognition run per active speaker.
transcribe_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params) {
    if (m.diarizer == nullptr || !m.diar_frontend.has_value() || !m.frontend.has_value())
        return TRANSCRIBE_ERR_INVALID_ARG;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    const char* mode = std::getenv(env::kMultitalkerMode);
    const bool masked = mode != nullptr && std::strcmp(mode, "masked") == 0;
    const sortformer::Diarizer& d = *m.diarizer;
    const sortformer::SortformerHParams& dh = d.hparams;

    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst =
        m.diar_frontend->compute(pcm, static_cast<size_t>(n), &features, &n_mels, &n_frames, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);
    // Must succeed before the diariser runs, which is handed the session's scheduler and backends.
    if (!ensure_scheduler(s, m, "parakeet multitalker")) return TRANSCRIBE_ERR_GGUF_LOAD;

    // The diariser walks the audio in the chunks of the model's own streaming.
    const ParakeetHParams& hp = m.hparams;
    const int32_t R = hp.att_context_right;
    sortformer::StreamConfig cfg = sortformer::make_stream_config(dh, 0);
    // The chunk geometry copies the recogniser's, so diariser chunk c covers the same R + 1 frames
    // that transcribe_speakers_chunked expects from c * (R + 1) on. Changing one side alone would
    // shift the masks against the audio.
    cfg.chunk_len = R + 1;
    cfg.left_context = cfg.right_context = 0;
    cfg.fifo_len = cfg.spkcache_len = cfg.update_period = 188;
    cfg.first_chunk_mel_frames = hp.sampling_frames_first + hp.subsampling_factor * R;
    cfg.pre_encode_cache_frames = hp.pre_encode_cache_size;
    cfg.drop_pre_encoded_frames = hp.drop_extra_pre_encoded;
    // Created on first use and kept in the session, so later runs reuse it.
    if (s.diar_workspace == nullptr) s.diar_workspace = std::make_shared<sortformer::StreamWorkspace>();
    const int64_t diar_start = ggml_time_us();
    transcribe_status st;
    {
        Scope sc("mt.diar");
        st = sortformer::stream_forward(*s.diar_workspace, d, m.backend_name.c_str(), s.batch_sched,
                                        s.backends, cfg, features.data(), n_mels, n_frames, &s);
    }
    if (st != TRANSCRIBE_OK) return st;
    const int64_t diar_us = ggml_time_us() - diar_start;

    const int32_t U = dh.enc.subsampling_factor < 1 ? 8 : dh.enc.subsampling_factor;
    const int32_t N = dh.max_speakers;
    const sortformer::StreamingState& ds = s.diar_workspace->state;
    // The frame count is rounded up and then limited to what the diariser produced: 1001 feature
    // frames with U = 8 give at most 126.
    const int32_t T = std::min((n_frames + U - 1) / U, ds.n_output);
    const std::vector<float> P(ds.output.begin(), ds.output.begin() + static_cast<ptrdiff_t>(T) * N);
    if (debug::dump_active() && T > 0) {
        const int64_t shape[2] = {T, N};
        debug::dump_host_f32("mt.diar.probs", P.data(), static_cast<int64_t>(P.size()), shape, 2, "diarize");
    }
    const double frame_ms = static_cast<double>(dh.frame_hop) * 1000.0 / static_cast<double>(dh.sample_rate);
    const std::vector<int32_t> active = active_speakers(P, T, N);
    // No speech is a valid, successful result. The diariser's time is reported as encoder time,
    // and no recogniser run takes place.
    if (active.empty()) {
        s.frontend_us = 0;
        s.encoder_us = ggml_time_us() - diar_start;
        s.decoder_us = 0;
        s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        s.result_valid = true;
        return TRANSCRIBE_OK;
    }

    std::vector<SpeakerResult> results;
    Totals totals;
    if (env_flag(env::kMultitalkerOffline)) {
        st = transcribe_speakers(s, m, pcm, n, params, P, T, N, active, masked, frame_ms, results, totals);
    } else {
        st = transcribe_speakers_chunked(s, m, pcm, n, params, P, T, N, active, masked, results, totals);
    }
    if (st != TRANSCRIBE_OK) return st;

    // Merging begins with reset_results, so it has to come before the other steps that fill in the
    // session. The granularity is applied after it, because merging relies on the indices and
    // times that a coarser level removes.
    merge_speaker_results(s, results);
    sortformer::probs_to_segments(s, P.data(), T, N, frame_ms, 0.5f);
    apply_granularity(s, params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT);
    s.frontend_us = totals.frontend;
    s.encoder_us = totals.encoder + diar_us;
    s.decoder_us = totals.decoder;
    s.result_valid = true;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
