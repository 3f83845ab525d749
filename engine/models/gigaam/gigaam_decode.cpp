// Greedy CTC and RNN-T decoding of GigaAM encoder output on the host.
#include "engine/models/gigaam/gigaam_decode.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/decode/frame_tokens.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml.h"

namespace transcribe::gigaam {
namespace {

// Turns encoder frames into token ids, each paired with its frame, using plain loops over host
// memory. decode_and_store picks the CTC or the transducer path from the model's head_kind and
// hands ids and frames to write_frame_tokens once decoding succeeds. The CTC path scores every
// frame independently. The transducer path projects all frames once, then walks them in time
// order, and its predictor state is committed only when a token is emitted. Both paths treat the
// last class as blank.
constexpr int32_t kJointChunk = 32;

// Kept per thread, so decodes running side by side do not mix their counts and need no lock.
thread_local int64_t t_lstm_steps = 0;

// out[r] += rows[r] . x for `count` rows of `width` values.
void gemv_add(const float* rows, const float* x, int32_t count, int32_t width, float* out) {
    for (int32_t r = 0; r < count; ++r) {
        const float* w = rows + static_cast<size_t>(r) * static_cast<size_t>(width);
        float acc = 0.0f;
        for (int32_t j = 0; j < width; ++j) acc += w[j] * x[j];
        // Adding instead of assigning lets callers put the bias in out first. lstm_step relies on
        // this to stack two products on the same gates.
        out[r] += acc;
    }
}

float sigmoid(float z) {
    return 1.0f / (1.0f + std::exp(-z));
}

// The predictor: every layer's state, each layer's h feeding the next.
struct Predictor {
    // Held by reference, so the head must outlive the predictor.
    const HostHead& head;
    int32_t hidden;
    std::vector<std::vector<float>> h, c;            // committed
    // step writes only here. The state behind the current predictor output can therefore wait
    // through any number of blank frames until commit makes it permanent.
    std::vector<std::vector<float>> cand_h, cand_c;  // after the last step
    std::vector<float> gates;

    Predictor(const HostHead& hh, int32_t hd) : head(hh), hidden(hd) {
        const size_t layers = hh.lstm_wx.size();
        h.assign(layers, std::vector<float>(static_cast<size_t>(hd), 0.0f));
        // The candidates need their full size now, because step writes through raw pointers and
        // never resizes them.
        c = cand_h = cand_c = h;
    }
    // Steps every layer from the committed state; returns the top layer's output.
    const std::vector<float>& step(const float* x) {
        const float* in = x;
        for (size_t l = 0; l < h.size(); ++l) {
            // Each layer reads an input of hidden values, so the embedding rows must have that
            // width as well.
            lstm_step(in, h[l].data(), c[l].data(), head.lstm_wx[l].data(), head.lstm_wh[l].data(),
                      head.lstm_bias[l].data(), hidden, cand_h[l].data(), cand_c[l].data(), gates);
            in = cand_h[l].data();
        }
        // Needs at least one layer, which decode_rnnt checks beforehand. The next step overwrites
        // the returned vector.
        return cand_h.back();
    }
    void commit() {
        h = cand_h;
        c = cand_c;
    }
};

}  // namespace

void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t hidden, float* h_out, float* c_out, std::vector<float>& gates) {
    // Counts layers, not tokens: one predictor step through two layers adds 2.
    ++t_lstm_steps;
    const int32_t n = 4 * hidden;
    gates.assign(bias, bias + n);
    gemv_add(wx, x, n, hidden, gates.data());
    gemv_add(wh, h, n, hidden, gates.data());
    for (int32_t u = 0; u < hidden; ++u) {
        // The four gates lie one after another: with hidden = 4, input is 0 to 3, forget 4 to 7,
        // cell 8 to 11 and output 12 to 15.
        const float i = sigmoid(gates[static_cast<size_t>(u)]);
        const float f = sigmoid(gates[static_cast<size_t>(hidden + u)]);
        const float g = std::tanh(gates[static_cast<size_t>(2 * hidden + u)]);
        const float o = sigmoid(gates[static_cast<size_t>(3 * hidden + u)]);
        // The new cell value must come first, since the line below reads it.
        c_out[u] = f * c[u] + i * g;
        h_out[u] = o * std::tanh(c_out[u]);
    }
}

int64_t lstm_steps_on_this_thread() {
    return t_lstm_steps;
}

transcribe_status decode_ctc(const HostHead& head, const HParams& hp, const float* enc, int32_t frames,
                             std::vector<int32_t>& ids, std::vector<int32_t>& at_frames) {
    ids.clear();
    at_frames.clear();
    const int32_t d = hp.d_model, n = hp.head_num_classes;
    if (enc == nullptr || frames <= 0 || d <= 0 || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The products below index the weights without bounds checks, so a wrong size has to be
    // refused here.
    const size_t want_w = static_cast<size_t>(d) * static_cast<size_t>(n);
    if (head.ctc_w.size() != want_w || head.ctc_b.size() != static_cast<size_t>(n)) {
        log_printf(
            kLogError,
            "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
            head.ctc_w.size(), static_cast<int32_t>(want_w), head.ctc_b.size(), n);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    std::vector<float> logits(static_cast<size_t>(frames) * static_cast<size_t>(n));
    for (int32_t t = 0; t < frames; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * n;
        std::copy(head.ctc_b.begin(), head.ctc_b.end(), row);
        gemv_add(head.ctc_w.data(), enc + static_cast<size_t>(t) * d, n, d, row);
    }
    const int64_t shape[2] = {frames, n};
    if (debug::dump_active())
        debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.logits_raw");
    for (int32_t t = 0; t < frames; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * n;
        // Log-softmax. Taking the maximum out first keeps every exponent at or below zero, so exp
        // cannot overflow. For the row {1, 3}, m is 3, s is about 1.135 and shift about 3.127,
        // which gives about {-2.127, -0.127}.
        const float m = *std::max_element(row, row + n);
        double s = 0.0;
        for (int32_t k = 0; k < n; ++k) s += std::exp(static_cast<double>(row[k] - m));
        const float shift = m + static_cast<float>(std::log(s));
        for (int32_t k = 0; k < n; ++k) row[k] -= shift;
    }
    if (debug::dump_active())
        debug::dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.log_probs");
    // With a single class, that class is the blank, so the result is empty but still successful.
    if (n > 1) {
        ctc_greedy(logits.data(), frames, n, n - 1, [&](int32_t token, int32_t frame) {
            ids.push_back(token);
            at_frames.push_back(frame);
        });
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt(const HostHead& head, const HParams& hp, const float* enc, int32_t frames,
                              int32_t max_symbols, std::vector<int32_t>& ids,
                              std::vector<int32_t>& at_frames) {
    ids.clear();
    at_frames.clear();
    // Reset before the early return, so empty input reports zero steps.
    t_lstm_steps = 0;
    const int32_t d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes;
    if (enc == nullptr || frames <= 0 || head.lstm_wx.empty()) return TRANSCRIBE_OK;
    const int32_t blank = V - 1;

    // Encoder projection for every frame.
    std::vector<float> proj(static_cast<size_t>(frames) * J);
    // Projected once up front, because one frame may be scored several times when it emits several
    // tokens. Without a bias of size J the row simply starts from zero.
    for (int32_t t = 0; t < frames; ++t) {
        float* row = proj.data() + static_cast<size_t>(t) * J;
        if (head.joint_enc_b.size() == static_cast<size_t>(J))
            std::copy(head.joint_enc_b.begin(), head.joint_enc_b.end(), row);
        gemv_add(head.joint_enc_w.data(), enc + static_cast<size_t>(t) * d, J, d, row);
    }
    auto predictor_out = [&](const std::vector<float>& h, std::vector<float>& p) {
        if (head.joint_pred_b.size() == static_cast<size_t>(J)) {
            p.assign(head.joint_pred_b.begin(), head.joint_pred_b.end());
        } else {
            p.assign(static_cast<size_t>(J), 0.0f);
        }
        gemv_add(head.joint_pred_w.data(), h.data(), J, H, p.data());
    };
    auto joint = [&](int32_t t, const std::vector<float>& p, std::vector<float>& hidden, float* logits) {
        const float* e = proj.data() + static_cast<size_t>(t) * J;
        hidden.resize(static_cast<size_t>(J));
        for (int32_t j = 0; j < J; ++j)
            hidden[static_cast<size_t>(j)] = std::max(e[j] + p[static_cast<size_t>(j)], 0.0f);
        if (head.joint_out_b.size() == static_cast<size_t>(V)) {
            std::copy(head.joint_out_b.begin(), head.joint_out_b.end(), logits);
        } else {
            std::fill(logits, logits + V, 0.0f);
        }
        gemv_add(head.joint_out_w.data(), hidden.data(), V, J, logits);
        // The scores stay unnormalised, since softmax would not change which class is largest.
        return first_argmax(logits, V);
    };

    Predictor pred(head, H);
    const std::vector<float> zeros(static_cast<size_t>(H), 0.0f);
    std::vector<float> p, hidden, logits(static_cast<size_t>(V));
    // True when p does not yet reflect the last emitted token: at the start, and after a frame
    // stopped at its symbol limit.
    bool stale = true;
    int32_t t = 0;
    while (t < frames) {
        if (stale) {
            // Before the first token there is no embedding to feed, so a zero vector stands in.
            // This works because ids was cleared on entry.
            const float* x =
                ids.empty() ? zeros.data()
                            : head.embed.data() + static_cast<size_t>(ids.back()) * static_cast<size_t>(H);
            predictor_out(pred.step(x), p);
            stale = false;
        }
        // Runs of blanks: the predictor output holds, so frames go by in chunks.
        const int32_t n = std::min(frames - t, kJointChunk);
        int32_t hit = -1, k = blank;
        for (int32_t j = 0; j < n && hit < 0; ++j) {
            k = joint(t + j, p, hidden, logits.data());
            if (k != blank) hit = j;
        }
        if (hit < 0) {
            t += n;
            continue;
        }
        // Moves to the frame that fired: a chunk starting at 32 with hit 5 gives frame 37.
        t += hit;
        ids.push_back(k);
        at_frames.push_back(t);
        // Makes permanent the state that produced p. The emitted token itself is fed in by the
        // next step, which must start from this state.
        pred.commit();
        int32_t symbols = 1;
        // With one symbol per frame, the step for this token waits for the next pass, and is never
        // made if no frame is left.
        if (max_symbols == 1) {
            stale = true;
            ++t;
            continue;
        }
        // Stays on the same frame, feeding back each new token until blank wins. On blank, p and
        // the uncommitted state already include the last token, so stale stays false and the next
        // frame reuses them.
        for (;;) {
            const float* x = head.embed.data() + static_cast<size_t>(ids.back()) * static_cast<size_t>(H);
            predictor_out(pred.step(x), p);
            const int32_t next = joint(t, p, hidden, logits.data());
            if (next == blank) break;
            ids.push_back(next);
            at_frames.push_back(t);
            pred.commit();
            ++symbols;
            // The token found by the scan counts as the first, so a limit of 3 allows two more
            // here. Below 1, only a blank ends the loop.
            if (max_symbols >= 1 && symbols >= max_symbols) {
                stale = true;
                break;
            }
        }
        ++t;
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_and_store(transcribe_session& s, const GigaamModel& m, const float* enc,
                                   int32_t frames, int32_t d, int32_t batch_index) {
    // Taken before the dump, so decoder_us includes dump time when dumping is on.
    const int64_t t0 = ggml_time_us();
    if (debug::dump_active()) {
        const std::string name =
            batch_index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(batch_index);
        const int64_t shape[2] = {frames, d};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(frames) * d, shape, 2,
                             "decoder.enc_out");
    }
    std::vector<int32_t> ids, at;
    // Any head_kind other than kHeadCtc takes the transducer path. On failure the function returns
    // before touching the session's timing or tokens.
    const transcribe_status st =
        m.hparams.head_kind == kHeadCtc
            ? decode_ctc(m.head, m.hparams, enc, frames, ids, at)
            : decode_rnnt(m.head, m.hparams, enc, frames, kMaxSymbolsPerFrame, ids, at);
    if (st != TRANSCRIBE_OK) return st;
    s.decoder_us = ggml_time_us() - t0;
    write_frame_tokens(s, m.vocab, ids, at, kFrameMs);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
