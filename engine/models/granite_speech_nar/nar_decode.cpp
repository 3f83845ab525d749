// The BPE CTC hypothesis, the text slots and the final collapse of the
// granite_speech_nar family.
#include "engine/models/granite_speech_nar/nar_decode.h"

#include <algorithm>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::granite_nar {

// Turns frame scores into token ids in three separate steps. The CTC step averages the frames of
// each window by importance, takes the best class and drops blanks and repeats. The slot step
// spreads a hypothesis out with end tokens around each id, and the collapse step reduces per-slot
// scores to a final token list in the same CTC manner, with the end token as the blank. Each
// function overwrites its output, and the two decoders leave it empty when the sizes do not fit.
void bpe_ctc_decode(const std::vector<float>& importance, const std::vector<float>& logits, int32_t v_b,
                    int32_t t, int32_t pool, int32_t blank, std::vector<int32_t>& out) {
    out.clear();
    if (v_b < 1 || t < 1 || pool < 1) return;
    if (importance.size() < static_cast<size_t>(t)) {
        log_printf(kLogError, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                   importance.size(), t);
        return;
    }
    if (logits.size() < static_cast<size_t>(t) * static_cast<size_t>(v_b) || v_b < 2) return;
    const size_t v = static_cast<size_t>(v_b);
    std::vector<double> pooled(v);
    int32_t prev = -1;
    for (int32_t first = 0; first < t; first += pool) {
        // The last window may be short: t = 10 with pool = 4 gives frames 0-3, 4-7 and 8-9.
        const int32_t end = std::min(t, first + pool);
        double total = 0.0;
        for (int32_t f = first; f < end; ++f) total += importance[static_cast<size_t>(f)];
        // A window without importance counts as blank, which avoids dividing by a zero total and
        // lets the same token be emitted again after it.
        if (total <= 1e-9) {
            prev = blank;
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int32_t f = first; f < end; ++f) {
            // Weights sum to 1 within the window: importances 1 and 3 become 0.25 and 0.75.
            const double weight = importance[static_cast<size_t>(f)] / total;
            const float* row = logits.data() + static_cast<size_t>(f) * v;
            for (size_t j = 0; j < v; ++j) pooled[j] += weight * row[j];
        }
        int32_t c = blank;
        double best = pooled[0];
        for (size_t j = 1; j < v; ++j) {
            if (pooled[j] > best) {
                best = pooled[j];
                c = static_cast<int32_t>(j);
            }
        }
        // With blank 0 the classes sit one above the token ids, so classes 5 5 0 5 give tokens 4
        // 4. The repeat check uses the unshifted class.
        if (c != blank && c != prev) out.push_back(blank == 0 ? c - 1 : c);
        prev = c;
    }
}

void interleave_slots(const std::vector<int32_t>& hypothesis, int32_t eos, std::vector<int32_t>& out) {
    const size_t n = hypothesis.size();
    // Three tokens need 7 slots but get the minimum of 8, with ids at 1, 3 and 5; four tokens get
    // 9.
    out.assign(std::max<size_t>(8, 2 * n + 1), eos);
    for (size_t k = 0; k < n; ++k) out[2 * k + 1] = hypothesis[k];
}

void collapse_argmax(const std::vector<float>& logits, int32_t v, int32_t n_text, int32_t eos,
                     std::vector<int32_t>& out) {
    out.clear();
    if (v < 1 || n_text < 1 || logits.size() < static_cast<size_t>(v) * static_cast<size_t>(n_text)) return;
    int32_t prev = -1;
    for (int32_t i = 0; i < n_text; ++i) {
        const float* row = logits.data() + static_cast<size_t>(i) * static_cast<size_t>(v);
        const int32_t c = first_argmax(row, v);
        if (c == eos) {
            // Remembering the end token separates equal neighbours: a a eos a collapses to a a.
            prev = eos;
        } else if (c != prev) {
            out.push_back(c);
            prev = c;
        }
    }
}

}  // namespace transcribe::granite_nar
