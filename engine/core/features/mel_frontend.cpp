// Log-mel features. Both transform paths work frame by frame, in blocks of consecutive
// frames that the workers take in turn, each block with its own scratch. The mel
// projection runs per frame over each band's non-zero bins only: on triangular
// filterbanks a small fraction of a dense product, and measured faster than one BLAS
// product over all frames.
#include "engine/core/features/mel_frontend.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/threads.h"
#include "engine/core/runtime/weights.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {
namespace {

// Added to a band's energy before the natural logarithm, so a silent band gives log(2^-24), about
// -16.64, instead of minus infinity.
constexpr double kLogGuard = 5.9604644775390625e-8;  // 2^-24
// Lower limit of the energy under the base-10 rule: a silent band comes out as log10(1e-10) = -10.
constexpr double kLog10Floor = 1e-10;
// The single-precision 1e-5 widened to double, so its value carries the float rounding. It is
// added to the deviation in per-feature scaling, where a band of constant value would otherwise
// divide zero by zero.
constexpr double kFeatureEpsilon = static_cast<double>(1e-5f);
// Handed to resolve_n_threads when the caller of compute() passes a thread count of zero or less.
constexpr int32_t kDefaultThreads = 8;
constexpr int32_t kBlocksPerWorker = 4;

// The FFTW planner is not re-entrant; executing a finished plan is.
std::mutex& fftw_planner_mutex() {
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together. Plan creation and plan destruction must both take this one mutex.
    static std::mutex mutex;
    return mutex;
}

bool is_power_of_two(int32_t n) {
    // n & (n - 1) clears the lowest set bit, so only a power of two leaves zero: 512 & 511 is 0,
    // while 400 & 399 is 384. The n > 0 test keeps zero and negative values out.
    return n > 0 && (n & (n - 1)) == 0;
}

// Slaney mel scale: linear at 200/3 Hz per mel up to 1000 Hz, which is mel 15, then logarithmic
// with 27 mels for each factor of 6.4. So 500 Hz is mel 7.5 and 6400 Hz is mel 42. Both branches
// give 15 at 1000 Hz, which keeps the scale continuous.
double hz_to_mel(double f) {
    constexpr double kLinearStep = 200.0 / 3.0;
    const double log_step = std::log(6.4) / 27.0;
    return f < 1000.0 ? f / kLinearStep : 15.0 + std::log(f / 1000.0) / log_step;
}

// Inverse of hz_to_mel. The branch point 15 and both step constants must stay equal to the ones
// there, or the band edges shift: mel 42 has to return 6400 Hz.
double mel_to_hz(double m) {
    constexpr double kLinearStep = 200.0 / 3.0;
    const double log_step = std::log(6.4) / 27.0;
    return m < 15.0 ? kLinearStep * m : 1000.0 * std::exp((m - 15.0) * log_step);
}

// Memory from fftw_alloc_real and fftw_alloc_complex has to go back through fftw_free, not through
// delete or free, because FFTW may use its own aligned allocation.
template <typename T>
struct FftwFree {
    void operator()(T* p) const { fftw_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T, FftwFree<T>>;

// Outputs summed together by the leaf transform (two SSE2 registers of doubles).
constexpr int kLanes = 4;

}  // namespace

// Per-call state shared read-only by the workers.
struct MelFrontend::Plan {
    // Borrowed from the caller of compute(), which has to keep the samples alive and unchanged
    // until that call returns.
    const float* samples = nullptr;
    size_t n_samples = 0;
    // Frame count before normalise() drops any frame. It is also the row length of the band-major
    // output while the workers write to it.
    int32_t n_frames = 0;
};

// FFTW plan of a real forward transform of n_fft points, shared by copies of a front end.
struct MelFrontendFft {
    // Run with fftw_execute_dft_r2c on other arrays than those it was planned with. FFTW then
    // requires the same alignment, so the frame and spectrum buffers must come from its allocators
    // too.
    fftw_plan plan = nullptr;
    explicit MelFrontendFft(int32_t n_fft) {
        // These two buffers serve planning only and are freed when the constructor ends; each
        // block of frames later brings its own pair.
        FftwBuffer<double> in(fftw_alloc_real(static_cast<size_t>(n_fft)));
        FftwBuffer<fftw_complex> out(fftw_alloc_complex(static_cast<size_t>(n_fft / 2 + 1)));
        if (!in || !out) throw std::bad_alloc();
        std::lock_guard lock(fftw_planner_mutex());
        // FFTW_ESTIMATE chooses the algorithm without timing trial transforms, so construction
        // stays quick and the unfilled buffers are not used as data.
        plan = fftw_plan_dft_r2c_1d(n_fft, in.get(), out.get(), FFTW_ESTIMATE);
        // Throwing from the constructor means the destructor does not run, so fftw_destroy_plan is
        // not handed this null plan. The lock and both buffers are released on the way out.
        if (plan == nullptr) throw std::bad_alloc();
    }
    // Destroying a plan touches planner state as well, hence the same lock as for creating one.
    // With shared ownership this runs when the last copy of the front end goes away.
    ~MelFrontendFft() {
        std::lock_guard lock(fftw_planner_mutex());
        fftw_destroy_plan(plan);
    }
    // The object owns its plan, and a copy would destroy it twice. Front ends share it through a
    // shared_ptr instead.
    MelFrontendFft(const MelFrontendFft&) = delete;
    MelFrontendFft& operator=(const MelFrontendFft&) = delete;
};

// Turns the textual options into enums and prepares the tables that compute() only reads. An
// unrecognised pad_mode falls back to reflect and an unrecognised normalize to per-feature,
// without an error. The order matters: build_window needs pad_, and build_filterbank needs
// n_freq_.
MelFrontend::MelFrontend(const MelFrontendConfig& config) : config_(config) {
    pad_ = config_.pad_mode == "constant" ? Pad::kConstant
           : config_.pad_mode == "none"   ? Pad::kNone
                                          : Pad::kReflect;
    norm_ = config_.normalize == "per_utterance" ? Norm::kPerUtterance
            : config_.normalize == "global"      ? Norm::kGlobal
            : config_.normalize == "none"        ? Norm::kNone
                                                 : Norm::kPerFeature;
    if (!dimensions_ok()) return;  // compute() refuses every call

    // A real input of n_fft points has this many distinct bins, the rest being conjugates: 512
    // gives 257 and 400 gives 201. A value of zero is how compute() recognises a refused
    // configuration, so it is set only after the dimension check.
    n_freq_ = config_.n_fft / 2 + 1;
    power_of_two_ = is_power_of_two(config_.n_fft);
    build_window();
    build_filterbank();
    if (power_of_two_) {
        fft_ = std::make_shared<MelFrontendFft>(config_.n_fft);
    } else {
        build_dft_tables();
    }
}

// Guards what the table builders and frame_count rely on: a window longer than n_fft would be
// written past the end of window_, and a hop below 1 would break the division in frame_count.
bool MelFrontend::dimensions_ok() const {
    const MelFrontendConfig& c = config_;
    if (c.n_fft < 2 || c.win_length < 1 || c.win_length > c.n_fft || c.hop_length < 1 || c.num_mels < 1 ||
        c.sample_rate < 1) {
        return false;
    }
    const size_t n_freq = static_cast<size_t>(c.n_fft / 2 + 1);
    // A supplied filterbank must have exactly num_mels rows of n_fft/2 + 1 weights, for example 80
    // x 201 = 16080. The frequency limits are then not checked, because nothing is computed from
    // them.
    if (!c.mel_filterbank.empty()) return c.mel_filterbank.size() == static_cast<size_t>(c.num_mels) * n_freq;
    return std::isfinite(c.f_min) && std::isfinite(c.f_max) && c.f_min < c.f_max;
}

// Fills n_fft weights, with zeros wherever the window of win_length does not reach. Frames can
// then be multiplied over their whole length without a special case.
void MelFrontend::build_window() {
    const int32_t n_fft = config_.n_fft;
    const int32_t win = config_.win_length;
    window_.assign(static_cast<size_t>(n_fft), 0.0);
    const int32_t centred = (n_fft - win) / 2;
    if (!config_.window_table.empty()) {
        // Without padding a supplied table starts at index 0, so the weighted samples are the
        // first win_length of the frame, the span frame_count requires to exist. With padding it
        // is centred: n_fft 512 and win_length 400 leave 56 zeros on each side.
        const int32_t offset = pad_ == Pad::kNone ? 0 : centred;
        // A table longer than win_length is cut and a shorter one leaves zeros behind it, so the
        // copy stays inside window_.
        const size_t count = std::min(static_cast<size_t>(win), config_.window_table.size());
        for (size_t i = 0; i < count; ++i) window_[offset + i] = config_.window_table[i];
        return;
    }
    if (win == 1) {
        // A one-sample Hann window has no defined shape (the symmetric formula divides
        // by zero, the periodic one is all zero); pass the sample through.
        window_[centred] = 1.0;
        return;
    }
    // The periodic form divides by win, the symmetric one by win - 1. For win = 4 the first gives
    // 0, 0.5, 1, 0.5 and the second 0, 0.75, 0.75, 0. Any name other than "hann_periodic" gets the
    // symmetric form.
    const double period = config_.window == "hann_periodic" ? win : win - 1;
    for (int32_t i = 0; i < win; ++i) {
        window_[centred + i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / period);
    }
}

// Takes the supplied weights or computes triangles, then records for each band the range of bins
// worth summing. The range is found from the weights themselves, so it holds for both sources.
void MelFrontend::build_filterbank() {
    const int32_t n_mels = config_.num_mels;
    if (!config_.mel_filterbank.empty()) {
        filterbank_ = config_.mel_filterbank;
    } else {
        filterbank_.assign(static_cast<size_t>(n_mels) * n_freq_, 0.0f);
        const double mel_lo = hz_to_mel(config_.f_min);
        const double mel_hi = hz_to_mel(config_.f_max);
        // Each triangle needs three neighbouring edges, so n_mels bands need n_mels + 2. Band b
        // rises from edge b to b + 1 and falls to b + 2, overlapping the next band by half.
        std::vector<double> edges(static_cast<size_t>(n_mels) + 2);
        for (size_t i = 0; i < edges.size(); ++i) {
            edges[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / (n_mels + 1));
        }
        for (int32_t b = 0; b < n_mels; ++b) {
            const double lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
            // Scales each triangle to unit area in Hz, so wide high bands do not gain energy from
            // their width: edges at 100 and 300 Hz give a peak of 0.01.
            const double norm = 2.0 / (hi - lo);
            for (int32_t k = 0; k < n_freq_; ++k) {
                const double f = static_cast<double>(config_.sample_rate) * k / config_.n_fft;
                // The lower of the rising and the falling line, cut at zero. With edges 100, 200
                // and 300 Hz, 150 Hz gives min(0.5, 1.5) = 0.5, and 350 Hz gives min(2.5, -0.5),
                // which becomes 0.
                const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
                filterbank_[static_cast<size_t>(b) * n_freq_ + k] = static_cast<float>(norm * w);
            }
        }
    }
    band_first_.assign(static_cast<size_t>(n_mels), 0);
    band_end_.assign(static_cast<size_t>(n_mels), 0);
    for (int32_t b = 0; b < n_mels; ++b) {
        const float* row = filterbank_.data() + static_cast<size_t>(b) * n_freq_;
        // For a row of zeros, first runs up to n_freq_ and end stays there. The range is then
        // empty and the band's energy is 0. Zeros between two non-zero weights remain inside the
        // range.
        int32_t first = 0;
        while (first < n_freq_ && row[first] == 0.0f) ++first;
        int32_t end = n_freq_;
        while (end > first && row[end - 1] == 0.0f) --end;
        band_first_[b] = first;
        band_end_[b] = end;
    }
}

// Prepares the path for an n_fft that is not a power of two: one full circle of cosines and sines,
// from which every twiddle is looked up, and a rearranged copy for the odd leaf transforms.
void MelFrontend::build_dft_tables() {
    const int32_t n = config_.n_fft;
    dft_cos_.resize(static_cast<size_t>(n));
    dft_sin_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * i / n;
        dft_cos_[i] = std::cos(angle);
        dft_sin_[i] = std::sin(angle);
    }
    // The recursion halves the length down to its odd part; those leaf transforms are
    // direct sums over real samples, so only outputs k <= len/2 are summed (the others are
    // their conjugates). Their twiddles are laid out group by group, four outputs wide,
    // so one group's sums stay in registers while j runs.
    leaf_length_ = n;
    while (leaf_length_ % 2 == 0) leaf_length_ /= 2;
    // Leaves leaf_cos_ empty, which is the sign dft() uses to choose the direct sum over the
    // full-circle tables for longer odd lengths.
    if (leaf_length_ == 1 || leaf_length_ > kMaxLeafMatrix) return;
    // Step in the full-circle table that matches one step of the leaf's circle. With n_fft 400 the
    // leaf length is 25 and the stride 16.
    const int32_t stride = n / leaf_length_;
    // Rounds the leaf_length_/2 + 1 outputs up to whole groups of kLanes. A leaf of 25 has outputs
    // 0 to 12, which is 13, so (12 + 4) / 4 = 4 groups, the last with three spare lanes.
    leaf_groups_ = (leaf_length_ / 2 + kLanes) / kLanes;
    const size_t table_size = static_cast<size_t>(leaf_groups_) * leaf_length_ * kLanes;
    leaf_cos_.assign(table_size, 0.0);
    leaf_sin_.assign(table_size, 0.0);
    for (int32_t g = 0; g < leaf_groups_; ++g) {
        for (int32_t j = 0; j < leaf_length_; ++j) {
            for (int32_t lane = 0; lane < kLanes; ++lane) {
                const int32_t k = g * kLanes + lane;
                // Spare lanes of the last group keep the zeros from assign(). dft_leaf_matrix sums
                // them as well but stops before storing them.
                if (k > leaf_length_ / 2) break;
                // The angle repeats after n entries, so the product is reduced modulo n. For a
                // leaf of 25 in n = 400, j = 3 and k = 10 give 480, reduced to 80. Widening j
                // first keeps the product from overflowing 32 bits.
                const size_t idx = static_cast<size_t>(j) * k * stride % static_cast<size_t>(n);
                const size_t at = (static_cast<size_t>(g) * leaf_length_ + j) * kLanes + lane;
                leaf_cos_[at] = dft_cos_[idx];
                leaf_sin_[at] = dft_sin_[idx];
            }
        }
    }
}

// DFT of the real sequence x[0], x[stride], ... of length `len` (table stride n_fft/len)
// into out[0..len). `scratch` holds at least 2*len values.
void MelFrontend::dft(const double* x, size_t stride, int32_t len, Complex* out, Complex* scratch) const {
    const int32_t n = config_.n_fft;
    if (len == 1) {
        out[0] = {x[0], 0.0};
        return;
    }
    // Halving n_fft stops at its odd part, so an odd len above 1 equals leaf_length_.
    // dft_leaf_matrix depends on this, as it takes the length from the member and not from an
    // argument.
    if (len % 2 == 1) {
        if (!leaf_cos_.empty()) {
            dft_leaf_matrix(x, stride, out);
            return;
        }
        const size_t table_stride = static_cast<size_t>(n / len);
        for (int32_t k = 0; k < len; ++k) {
            double re = 0.0, im = 0.0;
            for (int32_t j = 0; j < len; ++j) {
                const size_t idx = static_cast<size_t>(j) * k * table_stride % static_cast<size_t>(n);
                re += x[j * stride] * dft_cos_[idx];
                // Subtracted because the forward transform uses exp(-i angle); the butterflies
                // below and the leaf matrix follow the same sign.
                im -= x[j * stride] * dft_sin_[idx];
            }
            out[k] = {re, im};
        }
        return;
    }
    // Radix-2 step: the even and odd samples are transformed separately by doubling the stride,
    // then combined. No samples are moved.
    const int32_t half = len / 2;
    // The two half results fill the first len entries of scratch, and both recursive calls share
    // what follows. That works because they run one after the other and each needs at most 2 *
    // half = len entries, which adds up to 2 * len.
    Complex* even = scratch;
    Complex* odd = scratch + half;
    dft(x, stride * 2, half, even, scratch + len);
    dft(x + stride, stride * 2, half, odd, scratch + len);
    const size_t table_stride = static_cast<size_t>(n / len);
    // One twiddle serves two outputs, as the factor for k + half is the negative of the one for k.
    // The table index stays below n/2, so no modulo is needed.
    for (int32_t k = 0; k < half; ++k) {
        const double c = dft_cos_[k * table_stride];
        const double s = dft_sin_[k * table_stride];
        // (c - i s) * odd[k]
        const double t_re = c * odd[k].re + s * odd[k].im;
        const double t_im = c * odd[k].im - s * odd[k].re;
        out[k] = {even[k].re + t_re, even[k].im + t_im};
        out[k + half] = {even[k].re - t_re, even[k].im - t_im};
    }
}

// Multiplies the real samples by the prepared twiddles, four outputs at a time. It is valid only
// when the tables were built, which dft() checks before calling.
void MelFrontend::dft_leaf_matrix(const double* x, size_t stride, Complex* out) const {
    const int32_t len = leaf_length_;
    const int32_t half = len / 2;
    for (int32_t g = 0; g < leaf_groups_; ++g) {
        const double* cos_group = leaf_cos_.data() + static_cast<size_t>(g) * len * kLanes;
        const double* sin_group = leaf_sin_.data() + static_cast<size_t>(g) * len * kLanes;
        double re[kLanes] = {}, im[kLanes] = {};
        for (int32_t j = 0; j < len; ++j) {
            const double xj = x[j * stride];
            const double* c = cos_group + j * kLanes;
            const double* s = sin_group + j * kLanes;
            for (int32_t lane = 0; lane < kLanes; ++lane) {
                re[lane] += xj * c[lane];
                im[lane] -= xj * s[lane];
            }
        }
        for (int32_t lane = 0; lane < kLanes; ++lane) {
            const int32_t k = g * kLanes + lane;
            if (k > half) break;
            out[k] = {re[lane], im[lane]};
            // Real input makes output len - k the conjugate of output k, so half the sums are
            // enough: for 25, outputs 1 to 12 also supply 24 down to 13. Output 0 has no partner.
            if (k > 0) out[len - k] = {re[lane], -im[lane]};
        }
    }
}

// Handles frames first to end - 1 with buffers of its own, so blocks can run at the same time.
// They share the finished plan and write to different columns of log_mel.
void MelFrontend::compute_frames_fft(const Plan& plan, int32_t first, int32_t end, float* log_mel) const {
    const int32_t n_fft = config_.n_fft;
    FftwBuffer<double> frame(fftw_alloc_real(static_cast<size_t>(n_fft)));
    FftwBuffer<fftw_complex> spectrum(fftw_alloc_complex(static_cast<size_t>(n_freq_)));
    if (!frame || !spectrum) throw std::bad_alloc();
    std::vector<float> power(static_cast<size_t>(n_freq_));
    for (int32_t t = first; t < end; ++t) {
        fill_frame(plan, t, frame.get());
        fftw_execute_dft_r2c(fft_->plan, frame.get(), spectrum.get());
        for (int32_t k = 0; k < n_freq_; ++k) {
            const double re = spectrum.get()[k][0];
            const double im = spectrum.get()[k][1];
            power[k] = static_cast<float>(re * re + im * im);
        }
        project_frame_f32(power.data(), t, plan.n_frames, log_mel);
    }
}

void MelFrontend::compute_frames_dft(const Plan& plan, int32_t first, int32_t end, float* log_mel) const {
    const int32_t n_fft = config_.n_fft;
    std::vector<double> frame(static_cast<size_t>(n_fft));
    std::vector<Complex> spectrum(static_cast<size_t>(n_fft));
    // dft() needs 2 * n_fft entries at the top level, including its recursion, so this size leaves
    // room to spare.
    std::vector<Complex> scratch(4 * static_cast<size_t>(n_fft));
    std::vector<float> power(static_cast<size_t>(n_freq_));
    for (int32_t t = first; t < end; ++t) {
        fill_frame(plan, t, frame.data());
        dft(frame.data(), 1, n_fft, spectrum.data(), scratch.data());
        // The transform fills all n_fft outputs, but the upper ones mirror the lower for real
        // input and are not read. The power is rounded to float here as on the FFT path.
        for (int32_t k = 0; k < n_freq_; ++k)
            power[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
        project_frame_f64(power.data(), t, plan.n_frames, log_mel);
    }
}

// The normalisation mode decides the logarithm: base 10 for per-utterance and global scaling,
// whose constants in normalise() assume decades, and natural otherwise. A positive log_clamp_min
// replaces small energies, whereas the guard is added to every energy.
double MelFrontend::log_energy(double energy) const {
    if (norm_ == Norm::kPerUtterance || norm_ == Norm::kGlobal)
        return std::log10(std::max(energy, kLog10Floor));
    if (config_.log_clamp_min > 0.0f)
        return std::log(std::max(energy, static_cast<double>(config_.log_clamp_min)));
    return std::log(energy + kLogGuard);
}

// Power-of-two path: single-precision band sums, natural logarithms in single precision.
void MelFrontend::project_frame_f32(const float* power, int32_t t, int32_t n_frames, float* log_mel) const {
    const bool log10_rule = norm_ == Norm::kPerUtterance || norm_ == Norm::kGlobal;
    for (int32_t m = 0; m < config_.num_mels; ++m) {
        const float* row = filterbank_.data() + static_cast<size_t>(m) * n_freq_;
        float energy = 0.0f;
        for (int32_t k = band_first_[m]; k < band_end_[m]; ++k) energy += row[k] * power[k];
        float value;
        if (log10_rule) {
            // The base-10 rule goes through the double-precision helper on this path too; only the
            // band sum before it is in float.
            value = static_cast<float>(log_energy(energy));
        } else if (config_.log_clamp_min > 0.0f) {
            value = std::log(std::max(energy, config_.log_clamp_min));
        } else {
            value = std::log(energy + static_cast<float>(kLogGuard));
        }
        // Band-major layout: with 100 frames, band 2 of frame 5 lands at 205. Each frame writes
        // one value in every band's row, so no two frames touch the same element.
        log_mel[static_cast<size_t>(m) * n_frames + t] = value;
    }
}

// Other path: band sums and logarithms in double.
void MelFrontend::project_frame_f64(const float* power, int32_t t, int32_t n_frames, float* log_mel) const {
    for (int32_t m = 0; m < config_.num_mels; ++m) {
        const float* row = filterbank_.data() + static_cast<size_t>(m) * n_freq_;
        double energy = 0.0;
        for (int32_t k = band_first_[m]; k < band_end_[m]; ++k)
            energy += static_cast<double>(row[k]) * power[k];
        log_mel[static_cast<size_t>(m) * n_frames + t] = static_cast<float>(log_energy(energy));
    }
}

// Returns -1 when the input cannot give usable frames, which compute() turns into an
// invalid-argument status.
int32_t MelFrontend::frame_count(size_t n_samples) const {
    const size_t hop = static_cast<size_t>(config_.hop_length);
    const size_t win = static_cast<size_t>(config_.win_length);
    size_t frames = 0;
    if (pad_ == Pad::kNone) {
        // Has to come before the subtraction, which would wrap around in unsigned arithmetic. With
        // win 400 and hop 160, 16000 samples give 15600 / 160 + 1 = 98 frames.
        if (n_samples < win) return -1;
        frames = (n_samples - win) / hop + 1;
    } else {
        // With padding, frames sit at multiples of the hop. For hop 160, 16000 samples give 101
        // frames, or 100 with ceil_frame_count; 16001 samples give 101 either way.
        frames = config_.ceil_frame_count ? n_samples / hop + (n_samples % hop != 0) : n_samples / hop + 1;
        if (frames < 2) return -1;
        // Mirroring reaches n_fft/2 samples past each edge without repeating the edge sample, so
        // one more than that must exist: 201 for n_fft 400. With fewer, fill_frame would read
        // outside the input.
        if (pad_ == Pad::kReflect && n_samples < static_cast<size_t>(config_.n_fft / 2) + 1) return -1;
    }
    if (frames > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
    return static_cast<int32_t>(frames);
}

// Frame t of the pre-emphasised, padded signal, windowed. The padded signal is never
// built: each sample is read where it falls, mirrored or zero outside the input (with an
// odd n_fft the last padded frame reaches one sample past the padding: zero).
void MelFrontend::fill_frame(const Plan& plan, int32_t t, double* frame) const {
    const int32_t n_fft = config_.n_fft;
    const auto n = static_cast<int64_t>(plan.n_samples);
    const int64_t half = config_.n_fft / 2;
    // With padding, frame t is centred on sample t * hop, so frame 0 starts at -n_fft/2. Signed
    // 64-bit positions are needed for these negative starts and for long inputs.
    const int64_t start = static_cast<int64_t>(t) * config_.hop_length - (pad_ == Pad::kNone ? 0 : half);
    const float* x = plan.samples;
    const double pe = config_.pre_emphasis;
    // Pre-emphasised sample i; the first one has no predecessor and is passed through. Since
    // mirrored positions are looked up through this function, the reflection applies to the
    // filtered signal, not to the raw one.
    auto y = [&](int64_t i) {
        return pe == 0.0 || i == 0 ? static_cast<double>(x[i])
                                   : static_cast<double>(x[i]) - pe * static_cast<double>(x[i - 1]);
    };
    // Fast path for frames wholly inside the input. The test is start > 0, not >= 0, because
    // pre-emphasis reads the sample before the frame.
    if (start > 0 && start + n_fft <= n) {
        const float* s = x + start;
        if (pe == 0.0) {
            for (int32_t j = 0; j < n_fft; ++j) frame[j] = static_cast<double>(s[j]) * window_[j];
        } else {
            for (int32_t j = 0; j < n_fft; ++j) {
                frame[j] = (static_cast<double>(s[j]) - pe * static_cast<double>(s[j - 1])) * window_[j];
            }
        }
        return;
    }
    for (int32_t j = 0; j < n_fft; ++j) {
        const int64_t i = start + j;
        double v = 0.0;
        if (i >= 0 && i < n) {
            v = y(i);
        } else if (pad_ == Pad::kReflect && i < 0) {
            // Mirrors around sample 0 without repeating it: position -3 reads sample 3.
            v = y(-i);
        } else if (pad_ == Pad::kReflect && i < n + half) {
            // Mirrors around the last sample: with n = 1000, position 1000 reads 998 and 1001
            // reads 997.
            v = y(2 * n - 2 - i);
        }
        frame[j] = v * window_[j];
    }
}

// Applies the scaling chosen by norm_ in place and may shorten the rows. compute() has already
// made sure there are enough frames for the divisions and maxima below.
bool MelFrontend::normalise(std::vector<float>& log_mel, int32_t n_frames, size_t n_samples) const {
    const int32_t n_mels = config_.num_mels;
    const size_t frames = static_cast<size_t>(n_frames);
    switch (norm_) {
        case Norm::kNone: {
            if (pad_ == Pad::kNone) return true;
            // Frames from this index on are blanked in padded modes. With hop 160 and 16000
            // samples it is 100, so the last of 101 frames becomes zero; with ceil_frame_count
            // there are only 100 frames and none is touched.
            const size_t first_zero = n_samples / static_cast<size_t>(config_.hop_length);
            for (int32_t m = 0; m < n_mels; ++m) {
                for (size_t t = first_zero; t < frames; ++t) log_mel[m * frames + t] = 0.0f;
            }
            return true;
        }
        case Norm::kPerUtterance:
        case Norm::kGlobal: {
            // The last frame is left out of the maximum as well as the output, so it cannot raise
            // the floor for the others.
            const size_t kept = frames - 1;
            double top = config_.global_log_mel_max;
            if (norm_ == Norm::kPerUtterance) {
                top = -std::numeric_limits<double>::infinity();
                for (int32_t m = 0; m < n_mels; ++m) {
                    for (size_t t = 0; t < kept; ++t)
                        top = std::max(top, static_cast<double>(log_mel[m * frames + t]));
                }
            }
            // Limits the range to eight decades below the maximum. The scaling that follows maps a
            // maximum of 0 to 1 and its floor of -8 to -1.
            const double floor = top - 8.0;
            // Rows shrink by one frame: write in place, front to back.
            for (int32_t m = 0; m < n_mels; ++m) {
                for (size_t t = 0; t < kept; ++t) {
                    const double v = log_mel[m * frames + t];
                    // The write position m * kept + t is at or before the read position m * frames
                    // + t, so no unread value is overwritten. With 101 frames, band 1 is read from
                    // 101 and written from 100.
                    log_mel[m * kept + t] = static_cast<float>((std::max(v, floor) + 4.0) / 4.0);
                }
            }
            log_mel.resize(static_cast<size_t>(n_mels) * kept);
            return true;
        }
        case Norm::kPerFeature: {
            // With constant padding the last frame stays out of the mean and deviation and is set
            // to zero afterwards, while the row length stays the same.
            const size_t used = pad_ == Pad::kConstant ? frames - 1 : frames;
            for (int32_t m = 0; m < n_mels; ++m) {
                float* row = log_mel.data() + m * frames;
                double sum = 0.0;
                for (size_t t = 0; t < used; ++t) sum += row[t];
                const double mean = sum / static_cast<double>(used);
                double squares = 0.0;
                for (size_t t = 0; t < used; ++t) squares += (row[t] - mean) * (row[t] - mean);
                // Sample deviation with used - 1 in the divisor, which is why compute() refuses
                // fewer than two usable frames.
                const double deviation = std::sqrt(squares / static_cast<double>(used - 1));
                for (size_t t = 0; t < used; ++t) {
                    row[t] = static_cast<float>((row[t] - mean) / (deviation + kFeatureEpsilon));
                }
                for (size_t t = used; t < frames; ++t) row[t] = 0.0f;
            }
            return true;
        }
    }
    return false;
}

int32_t MelFrontend::compute(const float* samples, size_t n_samples, std::vector<float>* features,
                             int32_t* n_mels, int32_t* n_frames, int32_t n_threads) const {
    // The three outputs are assigned only after everything has succeeded, so an error status or an
    // exception leaves them as they were.
    if (samples == nullptr || features == nullptr || n_mels == nullptr || n_frames == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (n_freq_ == 0) return TRANSCRIBE_ERR_INVALID_ARG;  // dimensions refused at construction
    const int32_t frames = frame_count(n_samples);
    if (frames < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The statistics need two frames: a maximum over all but the last one, or a
    // deviation over N - 1 degrees of freedom.
    const int32_t stats_frames = norm_ == Norm::kPerFeature && pad_ == Pad::kConstant ? frames - 1 : frames;
    // A single frame gets this far only without padding, as frame_count already refuses fewer than
    // two in the padded modes.
    if ((norm_ == Norm::kPerUtterance || norm_ == Norm::kGlobal) && frames < 2)
        return TRANSCRIBE_ERR_INVALID_ARG;
    if (norm_ == Norm::kPerFeature && stats_frames < 2) return TRANSCRIBE_ERR_INVALID_ARG;

    Plan plan;
    plan.samples = samples;
    plan.n_samples = n_samples;
    plan.n_frames = frames;

    std::vector<float> log_mel(static_cast<size_t>(config_.num_mels) * static_cast<size_t>(frames));
    const int32_t requested = n_threads > 0 ? n_threads : resolve_n_threads(kDefaultThreads);
    // Never more workers than frames, and at least one.
    const int32_t workers = std::max(1, std::min(requested, frames));
    // Block b holds the frames [block_start(b), block_start(b + 1)). Contiguous blocks keep
    // the workers' writes to the band-major output on separate cache lines; a few blocks
    // per worker let the others take over from one that the system holds back.
    const int32_t blocks = std::min(frames, workers * kBlocksPerWorker);
    auto block_start = [&](int32_t b) {
        // Spreads the frames so that block sizes differ by at most one: 101 frames in 32 blocks
        // start at 0, 3, 6 and so on, and the last ends at 101. As blocks does not exceed frames,
        // no block is empty. The 64-bit product avoids overflow.
        return static_cast<int32_t>(static_cast<int64_t>(frames) * b / blocks);
    };
    std::exception_ptr failure;
    std::mutex failure_mutex;
    parallel_for(blocks, workers, [&](int32_t w) {
        try {
            if (power_of_two_) {
                compute_frames_fft(plan, block_start(w), block_start(w + 1), log_mel.data());
            } else {
                compute_frames_dft(plan, block_start(w), block_start(w + 1), log_mel.data());
            }
        } catch (...) {
            // Exceptions are held here instead of leaving the worker function. The first is kept
            // and rethrown on the calling thread after the parallel loop; later ones are dropped.
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
        return true;
    });
    if (failure) std::rethrow_exception(failure);

    if (!normalise(log_mel, frames, n_samples)) return TRANSCRIBE_ERR_INVALID_ARG;
    // Must name the same modes for which normalise() removes a frame, or the reported count would
    // not match the size of the features.
    const bool drops_last = norm_ == Norm::kPerUtterance || norm_ == Norm::kGlobal;
    *features = std::move(log_mel);
    *n_mels = config_.num_mels;
    *n_frames = drops_last ? frames - 1 : frames;
    return TRANSCRIBE_OK;
}

// Reads the optional filterbank and window into config. The expected sizes come from config, so
// its dimensions have to be checked first. An absent tensor is accepted; the constructor computes
// whatever table is empty.
int32_t read_mel_tables(const gguf_context* gguf, const std::string& path, const char* who,
                        MelFrontendConfig& config) {
    const size_t n_freq = static_cast<size_t>(config.n_fft / 2 + 1);
    if (read_f32_tensor(gguf, path, "frontend.mel_filterbank", static_cast<size_t>(config.num_mels) * n_freq,
                        who, config.mel_filterbank) > kTensorAbsent ||
        read_f32_tensor(gguf, path, "frontend.window", static_cast<size_t>(config.win_length), who,
                        config.window_table) > kTensorAbsent) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

int32_t check_mel_bounds(const MelFrontendConfig& config, const char* who) {
    const std::string why = mel_config_bounds_error(config);
    if (why.empty()) return TRANSCRIBE_OK;
    log_printf(kLogError, "%s: frontend %s", who, why.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Bounds are checked before the tables are read, because the table sizes are computed from those
// dimensions. A null gguf skips the tables. On an error status, out keeps its previous content.
int32_t build_mel_frontend(MelFrontendConfig config, const gguf_context* gguf, const std::string& path,
                           const char* who, std::optional<MelFrontend>& out) {
    int32_t st = check_mel_bounds(config, who);
    if (st == TRANSCRIBE_OK && gguf != nullptr) st = read_mel_tables(gguf, path, who, config);
    if (st != TRANSCRIBE_OK) return st;
    out.reset();
    out.emplace(std::move(config));
    return TRANSCRIBE_OK;
}

// Describes the first field out of range, or returns an empty string when all fit. The order
// counts: win_length is limited by n_fft and hop_length by win_length. With n_fft 400, a
// win_length of 512 gives "win_length 512 is outside 1..400".
std::string mel_config_bounds_error(const MelFrontendConfig& config) {
    const struct {
        const char* name;
        int32_t value, lo, hi;
    } fields[] = {
        {"sample_rate", config.sample_rate, 1, kMelMaxSampleRate},
        {"num_mels", config.num_mels, 1, kMelMaxMels},
        {"n_fft", config.n_fft, 2, kMelMaxFft},
        {"win_length", config.win_length, 1, std::max(config.n_fft, 1)},
        {"hop_length", config.hop_length, 1, std::max(config.win_length, 1)},
    };
    for (const auto& f : fields) {
        if (f.value >= f.lo && f.value <= f.hi) continue;
        return std::string(f.name) + " " + std::to_string(f.value) + " is outside " + std::to_string(f.lo) +
               ".." + std::to_string(f.hi);
    }
    return {};
}

int32_t read_frontend_keys(const gguf_context* ctx, const char* who, FrontendKeys& out) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto wrong_type = [&](const std::string& key) {
        log_printf(kLogError, "%s: optional KV \"%s\" has wrong type", who, key.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    };
    // Reads one optional key, choosing the reader by the field's value type. An absent key leaves
    // the field untouched and counts as success; only a wrong type returns false.
    auto read = [&](const char* name, auto& field) -> bool {
        const std::string key = std::string("stt.frontend.") + name;
        using T = typename std::remove_reference_t<decltype(field)>::value_type;
        T value{};
        int found = 0;
        if constexpr (std::is_same_v<T, std::string>) {
            found = gguf_kv::try_str(ctx, key.c_str(), value);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            found = gguf_kv::try_u32(ctx, key.c_str(), value);
        } else if constexpr (std::is_same_v<T, float>) {
            found = gguf_kv::try_f32(ctx, key.c_str(), value);
        } else {
            const int64_t id = gguf_find_key(ctx, key.c_str());
            // Follows the codes used for the other types: 0 absent, 1 read, 2 wrong type. The type
            // is tested before the value is fetched.
            found = id < 0 ? 0 : gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL ? 2 : 1;
            if (found == 1) value = gguf_get_val_bool(ctx, id);
        }
        if (found == 2) {
            wrong_type(key);
            return false;
        }
        if (found == 1) field = std::move(value);
        return true;
    };
    // The chain stops at the first key of the wrong type, so on failure out may hold the fields
    // read before it.
    const bool ok =
        read("type", out.type) && read("sample_rate", out.sample_rate) && read("num_mels", out.num_mels) &&
        read("n_fft", out.n_fft) && read("win_length", out.win_length) &&
        read("hop_length", out.hop_length) && read("window", out.window) &&
        read("normalize", out.normalize) && read("dither", out.dither) &&
        read("pre_emphasis", out.pre_emphasis) && read("f_min", out.f_min) && read("f_max", out.f_max) &&
        read("pad_mode", out.pad_mode) && read("mel_norm", out.mel_norm) && read("center", out.center) &&
        read("chunk_length", out.chunk_length) && read("n_samples", out.n_samples) &&
        read("nb_max_frames", out.nb_max_frames) && read("global_log_mel_max", out.global_log_mel_max) &&
        read("log_clamp_min", out.log_clamp_min) && read("log_clamp_max", out.log_clamp_max) &&
        read("mel_lower_hz", out.mel_lower_hz) && read("mel_upper_hz", out.mel_upper_hz) &&
        read("fbank_style", out.fbank_style) && read("upscale_samples", out.upscale_samples) &&
        read("snip_edges", out.snip_edges) && read("lfr_m", out.lfr_m) && read("lfr_n", out.lfr_n) &&
        read("apply_cmvn", out.apply_cmvn);
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Only keys that are present override config, so the caller's defaults survive for the rest.
// Fields not listed here, such as window, normalize and dither, are left for the caller to apply.
void apply_frontend_keys(const FrontendKeys& keys, MelFrontendConfig& config) {
    // Saturates instead of wrapping: 4294967295 becomes 2147483647, not -1.
    auto as_i32 = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
    if (keys.sample_rate) config.sample_rate = as_i32(*keys.sample_rate);
    if (keys.num_mels) config.num_mels = as_i32(*keys.num_mels);
    if (keys.n_fft) config.n_fft = as_i32(*keys.n_fft);
    if (keys.win_length) config.win_length = as_i32(*keys.win_length);
    if (keys.hop_length) config.hop_length = as_i32(*keys.hop_length);
    if (keys.pre_emphasis) config.pre_emphasis = *keys.pre_emphasis;
    if (keys.f_min) config.f_min = *keys.f_min;
    if (keys.f_max) config.f_max = *keys.f_max;
    if (keys.pad_mode) config.pad_mode = *keys.pad_mode;
    if (keys.global_log_mel_max) config.global_log_mel_max = *keys.global_log_mel_max;
    if (keys.log_clamp_min) config.log_clamp_min = *keys.log_clamp_min;
}

}  // namespace transcribe
