// Parakeet's greedy loops: the TDT, RNN-T and streaming RNN-T searches over
// the step machinery of decoder_runtime.h, and the CTC head's greedy pass,
// frame by frame.
#include "engine/models/parakeet/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/parakeet/decoder_runtime.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::parakeet {

float token_confidence(const float* x, int32_t v, std::vector<float>& e) {
    if (v <= 0) return 1.0f;
    e.resize(static_cast<size_t>(v));
    float m = x[0];
    for (int32_t i = 1; i < v; ++i) m = std::max(m, x[i]);
    double sum = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        e[static_cast<size_t>(i)] = std::exp(x[i] - m);
        sum += e[static_cast<size_t>(i)];
    }
    // ln p_i is (x_i - m) - ln S: the entropy needs one logarithm, not one
    // per vocabulary entry (the sum dominated the decoding of a large
    // vocabulary).
    const float inv = static_cast<float>(1.0 / sum);
    const double log_sum = std::log(sum);
    double entropy = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        const double p = static_cast<double>(e[static_cast<size_t>(i)] * inv);
        entropy -= p * (static_cast<double>(x[i] - m) - log_sum);
    }
    const double lnv = std::log(static_cast<double>(v));
    if (lnv <= 0.0) return 1.0f;
    return static_cast<float>(1.0 - entropy / lnv);
}

namespace {

enum class Loop { kTdt, kRnnt, kStream };

const char* loop_label(Loop loop) {
    switch (loop) {
        case Loop::kTdt:
            return "parakeet decoder";
        case Loop::kRnnt:
            return "parakeet decoder (rnnt)";
        case Loop::kStream:
            return "parakeet decoder (rnnt-stream)";
    }
    return "parakeet decoder";
}

struct Timers {
    int64_t enc_proj = 0, pred = 0, joint = 0, conf = 0;
};

void dump_vector(const char* name, const float* data, int64_t n, const char* stage) {
    const int64_t shape[1] = {n};
    debug::dump_host_f32(name, data, n, shape, 1, stage);
}

// The first step's inputs and outputs; the joint's as log-probabilities over
// all its outputs (the decisions read the same on either form).
void dump_first_step(const Runtime& rt, const Decoder& d, const LstmState& state,
                     const std::vector<float>& logits) {
    dump_vector("dec.embed.0", rt.embedding(), d.pred_hidden, "decoder.embed");
    char name[48];
    for (size_t l = 0; l < state.h.size(); ++l) {
        std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
        dump_vector(name, state.h[l].data(), d.pred_hidden, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
        dump_vector(name, state.c[l].data(), d.pred_hidden, "decoder.lstm");
    }
    std::vector<float> logp(logits);
    const float m = *std::max_element(logp.begin(), logp.end());
    double sum = 0.0;
    for (float x : logp) sum += std::exp(static_cast<double>(x - m));
    const float shift = m + static_cast<float>(std::log(sum));
    for (float& x : logp) x -= shift;
    dump_vector("dec.joint.0", logp.data(), static_cast<int64_t>(logp.size()), "decoder.joint");
}

transcribe_status transducer(Loop loop, const Decoder& d, const float* enc, int32_t n_frames, int32_t d_enc,
                             LstmState* carry, int32_t* carry_token, int32_t frame_offset, int32_t n_threads,
                             ThreadGovernor* governor, std::vector<DecodedToken>& out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    const char* who = loop_label(loop);
    if (loop == Loop::kStream && d.head_kind != kHeadRnnt) {
        log_printf(kLogError, "%s: streaming decode requires an RNN-T head; this model's head is not RNN-T",
                   who);
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (loop != Loop::kStream && d.head_kind == kHeadCtc) return TRANSCRIBE_ERR_INVALID_ARG;
    if (d_enc != d.d_enc) {
        log_printf(kLogError, "%s: enc d_model mismatch (got %d, expected %d)", who, d_enc, d.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The decode's products run on ggml's threads, not the helper pool: the
    // caller computes them in its own slice.
    release_compute_slice();
    Runtime rt(d, n_threads, governor);
    if (!rt.build()) {
        log_printf(kLogError, "parakeet decoder: ggml decode graph build failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    LstmState current, candidate;
    candidate.reset(d.pred_layers, d.pred_hidden);
    int32_t last = -1;
    if (loop == Loop::kStream) {
        if (!carry->shaped(d.pred_layers, d.pred_hidden)) {
            carry->reset(d.pred_layers, d.pred_hidden);
            *carry_token = -1;
        }
        current = *carry;
        last = *carry_token;
    } else {
        current.reset(d.pred_layers, d.pred_hidden);
    }

    Timers tm;
    std::vector<float> proj;
    int64_t t0 = ggml_time_us();
    if (!rt.enc_proj(enc, n_frames, proj)) {
        log_printf(kLogError, "%s: enc_proj graph failed", loop == Loop::kStream ? who : "parakeet decoder");
        return TRANSCRIBE_ERR_BACKEND;
    }
    tm.enc_proj = ggml_time_us() - t0;

    const int64_t cap = 16 * static_cast<int64_t>(n_frames) + 1024;
    const int32_t V = d.vocab;
    const int32_t n_dur = static_cast<int32_t>(d.durations.size());
    const size_t J = static_cast<size_t>(d.joint_hidden);
    const size_t N = static_cast<size_t>(d.joint_outputs);
    std::vector<float> logits, scratch;
    // After a blank the predictor output stays until the next emission. A
    // blank that moved one frame (always so in RNN-T) is taken as the start
    // of a run of them, and the joint of the frames ahead is computed for
    // several at once: block holds the outputs of frames [block_t, block_t +
    // block_n) for g. After a longer move most of a block would go unread,
    // and its extra columns cost more than the single steps they would save.
    std::vector<float> block;
    int32_t block_t = 0, block_n = 0;
    bool blank_run = false;
    const std::vector<float>* g = nullptr;
    int32_t t = 0, symbols = 0;
    int64_t iters = 0;
    bool pred_due = true;
    const size_t first = out.size();

    while (t < n_frames && iters < cap) {
        t0 = ggml_time_us();
        if (pred_due)
            g = &rt.predictor_step(last, current, candidate);
        else
            g = &candidate.h.back();
        const int64_t t1 = ggml_time_us();
        const float* y = nullptr;
        if (pred_due) {
            // A new prediction is often followed by another emission on the
            // frame: one frame's joint.
            rt.joint_step(proj.data() + static_cast<size_t>(t) * J, *g, logits);
            y = logits.data();
            block_n = 0;
        } else if (t >= block_t && t < block_t + block_n) {
            y = block.data() + static_cast<size_t>(t - block_t) * N;
        } else if (blank_run) {
            block_t = t;
            block_n = std::min(Runtime::kMaxFrames, n_frames - t);
            rt.joint_frames(proj.data() + static_cast<size_t>(t) * J, block_n, *g, block);
            y = block.data();
        } else {
            rt.joint_step(proj.data() + static_cast<size_t>(t) * J, *g, logits);
            y = logits.data();
        }
        const int32_t t_step = t;
        blank_run = false;
        const int64_t t2 = ggml_time_us();
        tm.pred += t1 - t0;
        tm.joint += t2 - t1;
        if (iters == 0 && loop != Loop::kStream && debug::dump_active())
            dump_first_step(rt, d, candidate, logits);
        const int32_t k = first_argmax(y, V);
        const bool blank = k == d.blank_id;

        if (loop == Loop::kTdt) {
            const int32_t di = n_dur < 2 ? 0 : first_argmax(y + V, n_dur);
            const int32_t dur = d.durations[static_cast<size_t>(di)];
            if (blank && dur == 0) {
                // The next step would see the same inputs: jump to where the
                // per-frame limit moves on (or to the cap without one).
                if (d.max_symbols < 1) {
                    iters = cap;
                    break;
                }
                if (symbols + 1 < d.max_symbols && iters + (d.max_symbols - symbols) < cap) {
                    iters += d.max_symbols - symbols;
                    ++t;
                    symbols = 0;
                    pred_due = false;
                    blank_run = true;
                    continue;
                }
            }
            if (blank) {
                pred_due = false;
            } else {
                const int64_t c0 = ggml_time_us();
                const float conf = token_confidence(y, V, scratch);
                tm.conf += ggml_time_us() - c0;
                out.push_back({k, conf, t, dur});
                std::swap(current, candidate);
                last = k;
                pred_due = true;
            }
            ++iters;
            t += dur;
            if (dur > 0) {
                symbols = 0;
            } else if (++symbols, d.max_symbols >= 1 && symbols >= d.max_symbols) {
                ++t;
                symbols = 0;
            }
        } else {
            if (blank) {
                ++t;
                symbols = 0;
                pred_due = false;
            } else {
                const int64_t c0 = ggml_time_us();
                const float conf = token_confidence(y, V, scratch);
                tm.conf += ggml_time_us() - c0;
                out.push_back({k, conf, t + frame_offset, 1});
                std::swap(current, candidate);
                last = k;
                pred_due = true;
                if (++symbols, d.max_symbols >= 1 && symbols >= d.max_symbols) {
                    ++t;
                    symbols = 0;
                }
            }
            ++iters;
        }
        blank_run = blank && t == t_step + 1;
    }

    if (loop != Loop::kStream) {
        const double ms = 1e-3;
        const double total = (tm.enc_proj + tm.pred + tm.joint + tm.conf) * ms;
        const int32_t n_tokens = static_cast<int32_t>(out.size() - first);
        if (loop == Loop::kTdt) {
            log_printf(
                kLogDebug,
                "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms  per_iter=%.0f us",
                static_cast<int>(iters), n_tokens, n_frames, tm.enc_proj * ms, tm.pred * ms, tm.joint * ms,
                tm.conf * ms, total,
                static_cast<double>(tm.pred + tm.joint) / static_cast<double>(std::max<int64_t>(iters, 1)));
        } else {
            log_printf(
                kLogDebug,
                "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f "
                "ms  conf=%.1f ms  total=%.1f ms",
                static_cast<int>(iters), n_tokens, n_frames, tm.enc_proj * ms, tm.pred * ms, tm.joint * ms,
                tm.conf * ms, total);
        }
    }
    if (iters >= cap) {
        if (loop == Loop::kStream) {
            log_printf(kLogError, "%s: hit iteration cap (%d)", who, static_cast<int>(cap));
        } else {
            log_printf(kLogError, "%s: hit iteration cap (%d) — pathological logits or loop bug", who,
                       static_cast<int>(cap));
        }
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (loop == Loop::kStream) {
        *carry = current;
        *carry_token = last;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status decode_tdt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out, ThreadGovernor* governor) {
    return transducer(Loop::kTdt, dec, enc, n_frames, d_enc, nullptr, nullptr, 0, n_threads, governor, out);
}

transcribe_status decode_rnnt(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                              int32_t n_threads, std::vector<DecodedToken>& out, ThreadGovernor* governor) {
    return transducer(Loop::kRnnt, dec, enc, n_frames, d_enc, nullptr, nullptr, 0, n_threads, governor, out);
}

transcribe_status decode_rnnt_stream(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                                     LstmState& state, int32_t& last_token, int32_t frame_offset,
                                     int32_t n_threads, std::vector<DecodedToken>& out,
                                     ThreadGovernor* governor) {
    return transducer(Loop::kStream, dec, enc, n_frames, d_enc, &state, &last_token, frame_offset, n_threads,
                      governor, out);
}

transcribe_status decode_ctc(const Decoder& dec, const float* enc, int32_t n_frames, int32_t d_enc,
                             int32_t n_threads, std::vector<DecodedToken>& out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (d_enc != dec.d_enc || dec.ctc_w == nullptr) {
        log_printf(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                   dec.d_enc);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int32_t C = dec.ctc_classes;
    const int32_t threads = std::max(1, n_threads < 1 ? resolve_n_threads(8) : n_threads);
    ggml_threadpool_params p = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = new_cpu_threadpool(p);
    std::vector<uint8_t> work;
    std::vector<float> scores;
    const int64_t t0 = ggml_time_us();
    const bool ok = pool != nullptr &&
                    project_frames(dec.ctc_w, dec.ctc_b, enc, n_frames, d_enc, threads, pool, work, scores);
    if (pool != nullptr) ggml_threadpool_free(pool);
    const int64_t proj_us = ggml_time_us() - t0;
    if (!ok) {
        log_printf(kLogError, "parakeet decoder (ctc): projection failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    for (int32_t t = 0; t < n_frames; ++t) {
        float* row = scores.data() + static_cast<size_t>(t) * static_cast<size_t>(C);
        float m = row[0];
        for (int32_t i = 1; i < C; ++i) m = std::max(m, row[i]);
        double sum = 0.0;
        for (int32_t i = 0; i < C; ++i) sum += std::exp(static_cast<double>(row[i] - m));
        const float shift = m + static_cast<float>(std::log(sum));
        for (int32_t i = 0; i < C; ++i) row[i] -= shift;
    }
    ctc_greedy(scores.data(), n_frames, C, dec.blank_id, [&](int32_t k, int32_t t) {
        const float log_prob =
            scores[static_cast<size_t>(t) * static_cast<size_t>(C) + static_cast<size_t>(k)];
        out.push_back({k, std::exp(log_prob), t, 1});
    });
    if (debug::dump_active()) {
        dump_vector("dec.ctc.logprobs.0", scores.data(), C, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {n_frames, C};
        debug::dump_host_f32("dec.ctc.logprobs", scores.data(), int64_t{n_frames} * C, shape, 2,
                             "decoder.ctc.logprobs");
    }
    log_printf(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames,
               static_cast<double>(proj_us) * 1e-3, static_cast<int>(out.size()));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
