// The host steps that make granite_speech_nar non-autoregressive: a first
// hypothesis from the pooled BPE CTC head, text slots around its tokens for
// the one bidirectional decoder pass, and the collapse of that pass's argmax
// with the end token as the blank.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

// Pools the raw BPE logits (t rows of v_b) over windows of `pool` frames,
// each frame weighted by its share of the window's importance, and collapses
// the windows' argmax CTC-style; with blank 0 the classes shift down by one
// onto the decoder vocabulary. `out` is cleared first.
void bpe_ctc_decode(const std::vector<float>& importance, const std::vector<float>& logits, int32_t v_b,
                    int32_t t, int32_t pool, int32_t blank, std::vector<int32_t>& out);

// eos, t0, eos, t1, ..., eos: the hypothesis with a free slot around every
// token, padded with eos to at least 8 positions.
void interleave_slots(const std::vector<int32_t>& hypothesis, int32_t eos, std::vector<int32_t>& out);

// The argmax of each of n_text rows of v logits (the first index on ties),
// with eos emitting nothing and repeats merged. `out` is cleared first.
void collapse_argmax(const std::vector<float>& logits, int32_t v, int32_t n_text, int32_t eos,
                     std::vector<int32_t>& out);

}  // namespace transcribe::granite_nar
