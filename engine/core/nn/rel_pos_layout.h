// The layout steps of relative-position attention as single CPU nodes: ggml
// would take a transpose, a pad, two copies, a scale and a cast for them, each
// a pass over a head-by-position table, and its pad alone cost a conformer
// encoder more than all its normalisations.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// The queries with each of the two position biases added, heads first:
// q [n_heads·d_head, T, B] (F32, contiguous rows of any stride: a third of the
// joined projection), bias_u and bias_v [d_head, n_heads] (F32, contiguous).
// Both come from one node [d_head, T, n_heads, 2·B] that reads q once, its
// first B entries q + bias_u and the rest q + bias_v, each sum as ggml's
// addition gives it; ggml would take an addition and a copy for each, all four
// passes over the queries. Null when the layouts do not allow it.
struct BiasedQueries {
    ggml_tensor* u = nullptr;  // [d_head, T, n_heads, B] views of the node
    ggml_tensor* v = nullptr;
};
BiasedQueries biased_query_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                                 int64_t d_head, int64_t n_heads);

// The first n rows of a sine table pos [d, L] (F32, contiguous rows; d
// even) with their sines and cosines apart: [d/2, n, 2], row j of plane 0
// holding pos[2k, j] at k and of plane 1 pos[2k + 1, j]; the node made
// before for the same computed pos and n where there is one (made_since).
// Null when the layout does not allow it.
ggml_tensor* sine_planes(ggml_context* ctx, ggml_tensor* pos, int64_t n);

// The projection W·pos [d, 2c + 1] of a sine table whose row i encodes the
// relative position c - i (sin(q·f_k) at 2k, cos(q·f_k) at 2k + 1), from the
// products of its two halves over the distances c down to 0: sines [d, c + 1]
// (W's even columns times the sines) and cosines [d, c + 1] (its odd columns
// times the cosines), F32 with contiguous rows. A sine changes sign with the
// position and a cosine does not, so row i is sines + cosines at column i up
// to the centre and cosines - sines at column 2c - i beyond it: the products
// run over half the table's rows, with half the inner dimension each. Null
// when the shapes do not fit.
ggml_tensor* positions_from_halves(ggml_context* ctx, ggml_tensor* sines, ggml_tensor* cosines);

// p [n_heads·d_head, L] (contiguous rows) as [d_head, L + 1, n_heads] with a
// zero row in front of each head's L position rows: what a permute to heads
// and a one-row pad give. Null when p's layout does not allow it.
ggml_tensor* heads_zero_led(ggml_context* ctx, ggml_tensor* p, int64_t d_head, int64_t n_heads);

// The shifted position scores as an F16 attention mask [t_kv, T_q, H, B]:
// from scores [L + 1, T_q, H, B] whose first column is zero, read row-major
// as T_q-wide rows with the first T_q values skipped (the relative shift),
// cut to t_kv columns and times `scale`, rounded to F16 as ggml's cast
// rounds. Null when the layout does not allow it.
ggml_tensor* shifted_scores_mask(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv, float scale);

// The same mask from scores [L, T_q, H, B] without the zero column (the
// position heads read in place, with no row added): row r of a head is its
// scores' row r from column T_q - 1 - r on, which is where the shift puts it
// when L >= T_q + t_kv - 1 (shifted_scores_fit); null otherwise, or when the
// layout does not allow it.
bool shifted_scores_fit(int64_t l, int64_t t_q, int64_t t_kv);
ggml_tensor* shifted_scores_mask_unled(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv, float scale);

// The mask of shifted_scores_mask_unled over the scores of positions
// [d_head, L, H] (F32, contiguous rows: the position heads read in place)
// and queries [d_head, T_q, H] (F32, contiguous rows), each score with the
// blocked product's bits, but from one product for each band of band_rows
// query rows (the last band the rest) over only the positions its rows
// reach, t_kv + band_rows - 1 of them: one product over all L positions
// computes about twice the scores the shift keeps. Null where the shapes do
// not fit (shifted_scores_fit), the blocked product does not take them, or
// the bands would number more than kMaxScoreBands: the attention that reads
// them takes its queries, keys and values besides, and a ggml custom node
// takes fewer than GGML_MAX_SRC sources.
constexpr int kMaxScoreBands = GGML_MAX_SRC - 4;
ggml_tensor* banded_shifted_scores_mask(ggml_context* ctx, ggml_tensor* positions, ggml_tensor* queries,
                                        int64_t t_kv, float scale, int64_t band_rows);

// The same where queries is the v half of a biased_query_heads node of one
// batch entry: the bands' products then read their columns from one node
// that makes the queries with both biases again and writes the v half laid
// out as each band's columns as it goes, and *queries_u becomes that node's u
// half, with the bits of the first node's; neither the first node nor the
// products' layout of the bands then runs unless something else reads them.
// Otherwise as above, *queries_u left as it was.
ggml_tensor* banded_shifted_scores_mask(ggml_context* ctx, ggml_tensor* positions, ggml_tensor* queries,
                                        int64_t t_kv, float scale, int64_t band_rows,
                                        ggml_tensor** queries_u);

// Where mask is a node of one of those three, what it reads, for an
// attention that takes the mask from the scores as it goes instead of from
// the mask's own pass over them: row r of the mask lies in band r /
// band_rows, at local row i = r % band_rows; with R that band's rows and W
// its scores' width (ne[0]), entry (c, r, h, b) of the mask is
// fp16(row[R - lead + i·(W - 1) + c]·scale), row the start of the band's
// head h of batch entry b, rounded as the mask node rounds it. bands 0 for
// any other tensor.
struct ShiftedScores {
    ggml_tensor* band[kMaxScoreBands] = {};
    int bands = 0;
    int64_t band_rows = 0;
    int64_t lead = 0;  // 1 for scores without the zero column, 0 with it
    float scale = 0.0f;
};
ShiftedScores shifted_scores_of(const ggml_tensor* mask);

// Where local row i of a band's head h of batch entry b starts in its
// scores: R - lead + i·(W - 1) floats into the head (ShiftedScores).
const float* shifted_score_row(const ggml_tensor* band, int64_t lead, int64_t i, int64_t h, int64_t b);

// n entries of row·scale rounded to F16 as the mask node rounds them (to
// nearest, ties to even): eight at a time with the CPU's conversion where
// `vector` (the CPU's kernels are not the portable ones), ggml's own
// conversion for the rest.
void scaled_halves(const float* row, float scale, ggml_fp16_t* out, int64_t n, bool vector);

}  // namespace transcribe
