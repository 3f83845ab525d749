// Token choice and attempt judgement for whisper decoding.
#include "engine/models/whisper/decode_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/cpu_kernels.h"

namespace transcribe::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Sets [a, b) to -inf, clipped to the row.
void suppress(std::span<float> logits, int64_t a, int64_t b) {
    const int64_t n = static_cast<int64_t>(logits.size());
    a = std::clamp<int64_t>(a, 0, n);
    b = std::clamp<int64_t>(b, 0, n);
    if (a < b) std::fill(logits.begin() + a, logits.begin() + b, kNegInf);
}

double max_finite_plain(std::span<const float> values, double scale) {
    double m = -std::numeric_limits<double>::infinity();
    for (float x : values) {
        const double v = scale * x;
        if (std::isfinite(v) && v > m) m = v;
    }
    return m;
}

double sum_exp_plain(std::span<const float> values, double scale, double m) {
    double sum = 0.0;
    for (float x : values) {
        const double v = scale * x;
        if (std::isfinite(v)) sum += std::exp(v - m);
    }
    return sum;
}

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight scale·x at a time from values[i], and which of them are finite (v - v
// is 0 for a finite v and NaN for an infinite one).
__attribute__((target("avx512f"), always_inline)) inline __m512d scaled_8(const float* x, __m512d factor,
                                                                          __mmask8* finite) {
    const __m512d v = _mm512_mul_pd(factor, _mm512_cvtps_pd(_mm256_loadu_ps(x)));
    *finite = _mm512_cmp_pd_mask(_mm512_sub_pd(v, v), _mm512_setzero_pd(), _CMP_EQ_OQ);
    return v;
}

__attribute__((target("avx512f"))) double max_finite_avx512(std::span<const float> values, double scale) {
    const __m512d factor = _mm512_set1_pd(scale);
    __m512d top = _mm512_set1_pd(-std::numeric_limits<double>::infinity());
    size_t i = 0;
    for (; i + 8 <= values.size(); i += 8) {
        __mmask8 finite;
        const __m512d v = scaled_8(values.data() + i, factor, &finite);
        top = _mm512_mask_max_pd(top, finite, top, v);
    }
    return std::max(_mm512_reduce_max_pd(top), max_finite_plain(values.subspan(i), scale));
}

// glibc's vector exp for eight doubles (libmvec), within a few units in the
// last place of exp.
extern "C" __attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d x);

// Eight values at a time in eight running sums, added up at the end: one exp
// at a time over a vocabulary was most of a decoder step's token choice.
__attribute__((target("avx512f"))) double sum_exp_avx512(std::span<const float> values, double scale,
                                                         double m) {
    const __m512d factor = _mm512_set1_pd(scale), top = _mm512_set1_pd(m);
    __m512d sums = _mm512_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= values.size(); i += 8) {
        __mmask8 finite;
        const __m512d v = scaled_8(values.data() + i, factor, &finite);
        const __m512d e = _ZGVeN8v_exp(_mm512_maskz_sub_pd(finite, v, top));
        sums = _mm512_mask_add_pd(sums, finite, sums, e);
    }
    return _mm512_reduce_add_pd(sums) + sum_exp_plain(values.subspan(i), scale, m);
}

#pragma GCC diagnostic pop

// The same four values at a time for CPUs without AVX-512: scale·x from
// values[i], and an all-ones lane where it is finite.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d scaled_4(const float* x, __m256d factor,
                                                                           __m256d* finite) {
    const __m256d v = _mm256_mul_pd(factor, _mm256_cvtps_pd(_mm_loadu_ps(x)));
    *finite = _mm256_cmp_pd(_mm256_sub_pd(v, v), _mm256_setzero_pd(), _CMP_EQ_OQ);
    return v;
}

__attribute__((target("avx2,fma"))) double max_finite_avx2(std::span<const float> values, double scale) {
    const __m256d factor = _mm256_set1_pd(scale);
    __m256d top = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
        __m256d finite;
        const __m256d v = scaled_4(values.data() + i, factor, &finite);
        top = _mm256_blendv_pd(top, _mm256_max_pd(top, v), finite);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, top);
    const double m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    return std::max(m, max_finite_plain(values.subspan(i), scale));
}

// glibc's vector exp for eight floats on AVX2 (libmvec), within a few units
// in the last place of expf.
extern "C" __attribute__((target("avx2,fma"))) __m256 _ZGVdN8v_expf(__m256 x);

// Eight at a time through the single-precision exp, the exponents formed and
// the terms summed in double: a term's rounding to a float changes the sum by
// about 1e-7 of itself, and the double exp took a decoder step's token
// choice a tenth of a millisecond.
__attribute__((target("avx2,fma"))) double sum_exp_avx2(std::span<const float> values, double scale,
                                                        double m) {
    const __m256d factor = _mm256_set1_pd(scale), top = _mm256_set1_pd(m);
    __m256d sums_lo = _mm256_setzero_pd(), sums_hi = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= values.size(); i += 8) {
        __m256d finite_lo, finite_hi;
        const __m256d v_lo = scaled_4(values.data() + i, factor, &finite_lo);
        const __m256d v_hi = scaled_4(values.data() + i + 4, factor, &finite_hi);
        // A lane that is not finite takes exp(0) and adds nothing.
        const __m128 d_lo = _mm256_cvtpd_ps(_mm256_and_pd(finite_lo, _mm256_sub_pd(v_lo, top)));
        const __m128 d_hi = _mm256_cvtpd_ps(_mm256_and_pd(finite_hi, _mm256_sub_pd(v_hi, top)));
        const __m256 e = _ZGVdN8v_expf(_mm256_set_m128(d_hi, d_lo));
        sums_lo =
            _mm256_add_pd(sums_lo, _mm256_and_pd(finite_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e))));
        sums_hi =
            _mm256_add_pd(sums_hi, _mm256_and_pd(finite_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1))));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(sums_lo, sums_hi));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sum_exp_plain(values.subspan(i), scale, m);
}

// exp(d) for eight d <= 0 in single precision, with d below -87 taken as 0:
// exp(-87) is about 1.6e-38, nothing against a sum of at least 1. d = n·ln 2 + r with |r| <= ln 2 / 2, r
// split off in two parts of ln 2, and exp(r) from a degree-6 polynomial,
// within two units in the last place, inline in the loop in place of a call
// into the library's vector exp.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 exp_nonpositive(__m256 d) {
    const __m256 low = _mm256_set1_ps(-87.0f);
    const __m256 keep = _mm256_cmp_ps(d, low, _CMP_GE_OQ);
    d = _mm256_max_ps(d, low);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(d, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), d);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i scale =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(keep, _mm256_mul_ps(p, _mm256_castsi256_ps(scale)));
}

// The same sum at scale 1 where m is the largest finite value, so that no
// finite x - m is above 0 (a smaller m would take exps past the floats): the
// differences in single precision and their exps inline. Each run of 64
// terms (none above 1) is summed in single precision, which moves the run's
// sum by a few parts in 1e7, and the runs are summed in double: each run
// widens its eight lane sums of eight terms, one term in eight.
__attribute__((target("avx2,fma"))) double sum_exp_unit_avx2(std::span<const float> values, float m) {
    const __m256 top = _mm256_set1_ps(m);
    const float* x = values.data();
    __m256d sums = _mm256_setzero_pd();
    size_t i = 0;
    // A lane that is not finite fails the comparison and adds nothing.
    const auto term = [&](size_t at) __attribute__((always_inline, target("avx2,fma"))) {
        const __m256 v = _mm256_loadu_ps(x + at);
        const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_EQ_OQ);
        return _mm256_and_ps(finite, exp_nonpositive(_mm256_sub_ps(v, top)));
    };
    for (; i + 64 <= values.size(); i += 64) {
        __m256 a = term(i), b = term(i + 8);
        for (size_t k = 16; k < 64; k += 16) {
            a = _mm256_add_ps(a, term(i + k));
            b = _mm256_add_ps(b, term(i + k + 8));
        }
        const __m256 run = _mm256_add_ps(a, b);
        sums = _mm256_add_pd(sums, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(run)),
                                                 _mm256_cvtps_pd(_mm256_extractf128_ps(run, 1))));
    }
    for (; i + 8 <= values.size(); i += 8) {
        const __m256 e = term(i);
        sums = _mm256_add_pd(sums, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(e)),
                                                 _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1))));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sums);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sum_exp_plain(values.subspan(i), 1.0, m);
}

#endif

// The value at the row's first argmax: its largest value that is not a NaN,
// or a NaN when the row opens with one (nothing displaces it).
float argmax_value(std::span<const float> values) {
    if (values.empty() || std::isnan(values[0])) return values.empty() ? 0.0f : values[0];
    return largest_value(values);
}

// Largest finite value of values[i] · scale, or -inf when none is finite.
double max_finite(std::span<const float> values, double scale) {
#if defined(__x86_64__)
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return max_finite_avx512(values, scale);
        case CpuKernels::avx2:
            return max_finite_avx2(values, scale);
        case CpuKernels::portable:
            break;
    }
#endif
    return max_finite_plain(values, scale);
}

// Σ exp(scale·x - m) over the finite scale·x, for any m, in double.
double sum_exp(std::span<const float> values, double scale, double m) {
#if defined(__x86_64__)
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return sum_exp_avx512(values, scale, m);
        case CpuKernels::avx2:
            return sum_exp_avx2(values, scale, m);
        case CpuKernels::portable:
            break;
    }
#endif
    return sum_exp_plain(values, scale, m);
}

// Σ exp(x - top) over the finite x, where top is the largest finite value:
// the one sum whose terms all lie in (0, 1], which lets them be taken in
// single precision.
double sum_exp_below_top(std::span<const float> values, float top) {
#if defined(__x86_64__)
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return sum_exp_avx512(values, 1.0, top);
        case CpuKernels::avx2:
            return sum_exp_unit_avx2(values, top);
        case CpuKernels::portable:
            break;
    }
#endif
    return sum_exp_plain(values, 1.0, top);
}

// log Σ exp(scale·x) over the finite scale·x, -inf when there is none or the
// sum is not positive. Summed in double.
double log_sum_exp(std::span<const float> values, double scale) {
    const double m = max_finite(values, scale);
    if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
    // At scale 1 the largest finite value is itself a float.
    const double sum =
        scale == 1.0 ? sum_exp_below_top(values, static_cast<float>(m)) : sum_exp(values, scale, m);
    if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
    return m + std::log(sum);
}

}  // namespace

void apply_timestamp_rules(std::span<float> logits, const std::vector<int32_t>& generated,
                           bool want_timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t n_vocab,
                           int32_t eot, int32_t max_initial_index) {
    if (!want_timestamps) return;
    n_vocab = std::min<int32_t>(n_vocab, static_cast<int32_t>(logits.size()));
    if (n_vocab <= 0) return;
    logits = logits.first(static_cast<size_t>(n_vocab));
    auto is_ts = [&](int32_t id) { return is_timestamp(id, ts_begin, n_vocab); };

    if (no_timestamps_id >= 0 && no_timestamps_id < n_vocab) logits[no_timestamps_id] = kNegInf;

    const size_t n = generated.size();
    const bool last_ts = n > 0 && is_ts(generated[n - 1]);
    const bool penultimate_ts = n < 2 || is_ts(generated[n - 2]);

    // A lone timestamp must be closed by another; a closed pair must be
    // followed by text.
    if (last_ts) {
        if (penultimate_ts) {
            suppress(logits, ts_begin, n_vocab);
        } else {
            suppress(logits, 0, std::min(eot, n_vocab));
        }
    }

    // Time never runs backwards; a closing timestamp may repeat the opening one.
    for (size_t i = n; i-- > 0;) {
        if (!is_ts(generated[i])) continue;
        int64_t limit = (last_ts && !penultimate_ts) ? generated[i] : int64_t{generated[i]} + 1;
        limit = std::min<int64_t>(limit, n_vocab);
        suppress(logits, ts_begin, limit);
        break;
    }

    if (n == 0) {
        suppress(logits, 0, ts_begin);
        if (max_initial_index >= 0 && int64_t{ts_begin} + max_initial_index + 1 < n_vocab) {
            suppress(logits, int64_t{ts_begin} + max_initial_index + 1, n_vocab);
        }
    }

    double mass = -std::numeric_limits<double>::infinity();
    if (ts_begin >= 0 && ts_begin < n_vocab)
        mass = log_sum_exp(logits.subspan(static_cast<size_t>(ts_begin)), 1.0);
    if (ts_begin <= 0) return;
    const auto text_part = logits.first(static_cast<size_t>(std::min(ts_begin, n_vocab)));
    const float h = argmax_value(text_part);
    if (mass > h) suppress(logits, 0, ts_begin);
}

int32_t greedy_token(std::span<const float> logits, float* logprob) {
    const int32_t id = first_argmax(logits);
    if (logprob) {
        if (logits.empty()) {
            *logprob = kNegInf;
        } else {
            // A finite value at the argmax is the largest finite value: the
            // sum needs no pass of its own to find it.
            const float top = logits[static_cast<size_t>(id)];
            double lse = -std::numeric_limits<double>::infinity();
            if (std::isfinite(top)) {
                const double sum = sum_exp_below_top(logits, top);
                if (sum > 0.0) lse = top + std::log(sum);
            } else {
                lse = log_sum_exp(logits, 1.0);
            }
            *logprob = std::isfinite(lse) ? static_cast<float>(top - lse) : kNegInf;
        }
    }
    return id;
}

int32_t sample_token(std::span<const float> logits, float temperature, std::mt19937& generator,
                     std::vector<double>* scratch) {
    const double m = max_finite(logits, 1.0);
    if (!std::isfinite(m)) return 0;
    if (!(temperature > 0.0f)) return first_argmax(logits);

    std::vector<double> local;
    std::vector<double>& w = scratch ? *scratch : local;
    if (w.size() < logits.size()) w.resize(logits.size());
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (std::isfinite(logits[i])) {
            w[i] = std::exp((static_cast<double>(logits[i]) - m) / temperature);
            sum += w[i];
        }
    }
    if (!(sum > 0.0)) return first_argmax(logits);

    // Two 32-bit draws make one 64-bit fraction in [0, 1): the same value the
    // standard library's uniform real distribution takes from a 32-bit engine.
    const double a = static_cast<double>(generator());
    const double b = static_cast<double>(generator());
    double fraction = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (fraction >= 1.0) fraction = std::nextafter(1.0, 0.0);
    const double u = sum * fraction;

    double running = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        running += w[i];
        if (running > u) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(logits.size()) - 1;
}

float token_logprob(std::span<const float> logits, int32_t id, float temperature) {
    if (id < 0 || static_cast<size_t>(id) >= logits.size()) return kNegInf;
    const double s = temperature > 0.0f ? temperature : 1.0;
    const double lse = log_sum_exp(logits, s);
    if (!std::isfinite(lse)) return kNegInf;
    return static_cast<float>(s * logits[static_cast<size_t>(id)] - lse);
}

void push_token(std::vector<int32_t>& generated, std::vector<int32_t>& text, int32_t id, int32_t ts_begin,
                int32_t n_vocab) {
    generated.push_back(id);
    if (is_text_token(id, ts_begin, n_vocab)) text.push_back(id);
}

float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    const size_t k =
        n_vocab >= 2 ? static_cast<size_t>(std::floor(std::log2(double(n_vocab)) * 0.125)) + 1 : 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * k);
    for (int32_t id : tokens) {
        const auto v = static_cast<uint32_t>(id);
        for (size_t j = 0; j < k; ++j) bytes.push_back(static_cast<unsigned char>(j < 4 ? v >> (8 * j) : 0));
    }
    uLongf out_size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> out(out_size);
    if (compress2(out.data(), &out_size, bytes.data(), static_cast<uLong>(bytes.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_size == 0) {
        return 0.0f;
    }
    return static_cast<float>(bytes.size()) / static_cast<float>(out_size);
}

std::vector<float> temperature_schedule(float temperature, float increment) {
    std::vector<float> schedule{temperature};
    if (increment > 0.0f) {
        // An increment too small to change t in single precision would
        // repeat it forever; the schedule ends where t stops rising.
        for (float t = temperature + increment; t <= 1.0001f && t > schedule.back(); t += increment) {
            schedule.push_back(t);
        }
    }
    return schedule;
}

int32_t max_initial_timestamp_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    const double index = std::floor(static_cast<double>(seconds) / 0.02);
    return index >= double(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                : static_cast<int32_t>(index);
}

AttemptVerdict judge_attempt(float avg_logprob, float compression_ratio, float no_speech_prob,
                             const FallbackThresholds& thresholds) {
    if (avg_logprob < thresholds.logprob && no_speech_prob > thresholds.no_speech)
        return AttemptVerdict::kSilence;
    if (avg_logprob >= thresholds.logprob && compression_ratio <= thresholds.compression_ratio) {
        return AttemptVerdict::kAccept;
    }
    return AttemptVerdict::kFallBack;
}

float softmax_probability(std::span<const float> logits, int32_t token) {
    if (token < 0 || static_cast<size_t>(token) >= logits.size()) return 0.0f;
    const double m = max_finite(logits, 1.0);
    if (!std::isfinite(m)) return 0.0f;
    const double sum = sum_exp_below_top(logits, static_cast<float>(m));
    if (!(sum > 0.0)) return 0.0f;
    const float x = logits[static_cast<size_t>(token)];
    return std::isfinite(x) ? static_cast<float>(std::exp(double(x) - m) / sum) : 0.0f;
}

}  // namespace transcribe::whisper
