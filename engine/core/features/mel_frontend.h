// Log-mel features for the encoders of the model families: framing with padding,
// windowing, a power spectrum (real FFT for power-of-two sizes, a mixed-radix DFT
// otherwise), the mel projection, the logarithm and the normalisation. Also the reader of
// the model file's `stt.frontend.*` keys that every family starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe {

struct MelFrontendFft;

struct MelFrontendConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;         // at least 2
    int32_t win_length = 400;    // 1 .. n_fft
    int32_t hop_length = 160;    // at least 1
    float pre_emphasis = 0.97f;  // 0 turns it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "reflect", "constant" or "none"; others act as "reflect"
    std::string window = "hann_symmetric";  // "hann_periodic"; every other name is the symmetric Hann
    std::string normalize = "per_feature";  // "per_utterance", "global", "none"; others act as "per_feature"
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;  // num_mels x (n_fft/2 + 1), band-major; replaces the computed one
    float log_clamp_min = 0.0f;         // > 0: floor of ln; otherwise ln(E + 2^-24)
    std::vector<float> window_table;    // analysis window from the model (win_length values used)
    bool ceil_frame_count = false;      // padded modes: ceil(n / hop) frames instead of floor(n / hop) + 1
};

// Settings no real model goes beyond. A model file with larger values is
// damaged or crafted: buffers sized from them would take gigabytes, or one
// transform minutes. Loaders check them before they size anything.
inline constexpr int32_t kMelMaxSampleRate = 96000;
inline constexpr int32_t kMelMaxFft = 8192;
inline constexpr int32_t kMelMaxMels = 512;

// Empty when the sample rate, band count, transform, window and hop lengths of
// config lie within the bounds above (and the window within the transform, the
// hop within the window); else the first value outside, e.g. "n_fft 9000 is
// outside 2..8192".
std::string mel_config_bounds_error(const MelFrontendConfig& config);

// Reads a model's own tables into config: "frontend.mel_filterbank" (num_mels
// x (n_fft/2 + 1)) and "frontend.window" (win_length), each left empty when
// the file has none. 0, or 4 after read_f32_tensor's message for a table of
// another type or size, or one the file cannot give.
int32_t read_mel_tables(const gguf_context* gguf, const std::string& path, const char* who,
                        MelFrontendConfig& config);

// The framing and the normalisation's name as the families that keep their
// front end's parameters under these plain names read them.
struct MelFraming {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string normalize;
};

// A configuration with framing's five lengths and normalisation; the family
// sets the rest.
inline MelFrontendConfig mel_framing_config(const MelFraming& framing) {
    MelFrontendConfig c;
    c.sample_rate = framing.sample_rate;
    c.num_mels = framing.num_mels;
    c.n_fft = framing.n_fft;
    c.win_length = framing.win_length;
    c.hop_length = framing.hop_length;
    c.normalize = framing.normalize;
    return c;
}

// The configuration a family's front-end parameters give, for families that
// keep them as fe_sample_rate, fe_num_mels and so on; the family sets the rest.
template <class Hparams>
MelFrontendConfig mel_config_of(const Hparams& hp) {
    MelFrontendConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.num_mels = hp.fe_num_mels;
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    c.window = hp.fe_window;
    c.normalize = hp.fe_normalize;
    return c;
}

// Immutable after construction; `compute` may run on several threads at once.
class MelFrontend {
public:
    explicit MelFrontend(const MelFrontendConfig& config);

    // Features of one utterance, band-major (`num_mels` rows of `*n_frames` values).
    // 0 on success. 1 (invalid argument) when a pointer is null, the configuration's
    // dimensions are unusable, or the audio is too short for the padding and
    // normalisation chosen; the outputs are then left as they were. `n_threads` <= 0
    // means the machine's thread count, at most 8.
    int32_t compute(const float* samples, size_t n_samples, std::vector<float>* features, int32_t* n_mels,
                    int32_t* n_frames, int32_t n_threads) const;

    const MelFrontendConfig& config() const { return config_; }
    int32_t n_freq() const { return n_freq_; }
    const std::vector<double>& window() const { return window_; }
    const std::vector<float>& filterbank() const { return filterbank_; }

private:
    enum class Pad { kReflect, kConstant, kNone };
    enum class Norm { kPerFeature, kPerUtterance, kGlobal, kNone };
    struct Plan;
    struct Complex {
        double re;
        double im;
    };
    // Largest odd transform length served by the vectorised twiddle matrix.
    static constexpr int32_t kMaxLeafMatrix = 512;

    bool dimensions_ok() const;
    void build_window();
    void build_filterbank();
    void build_dft_tables();
    int32_t frame_count(size_t n_samples) const;
    void fill_frame(const Plan& plan, int32_t t, double* frame) const;
    void dft(const double* x, size_t stride, int32_t len, Complex* out, Complex* scratch) const;
    void dft_leaf_matrix(const double* x, size_t stride, Complex* out) const;
    void compute_frames_fft(const Plan& plan, int32_t first, int32_t end, float* log_mel) const;
    void compute_frames_dft(const Plan& plan, int32_t first, int32_t end, float* log_mel) const;
    double log_energy(double energy) const;
    void project_frame_f32(const float* power, int32_t t, int32_t n_frames, float* log_mel) const;
    void project_frame_f64(const float* power, int32_t t, int32_t n_frames, float* log_mel) const;
    bool normalise(std::vector<float>& log_mel, int32_t n_frames, size_t n_samples) const;

    MelFrontendConfig config_;
    Pad pad_ = Pad::kReflect;
    Norm norm_ = Norm::kPerFeature;
    int32_t n_freq_ = 0;  // 0 when the configuration's dimensions were refused
    bool power_of_two_ = false;
    std::vector<double> window_;
    std::vector<float> filterbank_;
    // Per band, the bins [first, end) that hold its non-zero weights.
    std::vector<int32_t> band_first_;
    std::vector<int32_t> band_end_;
    // Power-of-two sizes: the real FFT plan.
    std::shared_ptr<const MelFrontendFft> fft_;
    // Other sizes: twiddles of the recursive DFT, and those of the odd leaf transform
    // (outputs k <= len/2 in groups of four, each group all j).
    std::vector<double> dft_cos_;
    std::vector<double> dft_sin_;
    int32_t leaf_length_ = 0;
    int32_t leaf_groups_ = 0;
    std::vector<double> leaf_cos_;
    std::vector<double> leaf_sin_;
};

// 0 when config's sizes lie within the bounds kMelMax*; else 4 after
// "<who>: frontend <why>" (mel_config_bounds_error's why).
int32_t check_mel_bounds(const MelFrontendConfig& config, const char* who);

// The one way a family builds its front end at load: checks config's sizes
// (check_mel_bounds), then, when gguf is given, reads the file's own tables
// into it (read_mel_tables), and (re)builds out from it. 0, or 4 after one
// level-3 line beginning with who, with out left as it was.
int32_t build_mel_frontend(MelFrontendConfig config, const gguf_context* gguf, const std::string& path,
                           const char* who, std::optional<MelFrontend>& out);

// The `stt.frontend.*` keys as the model file holds them; absent keys stay empty.
struct FrontendKeys {
    std::optional<std::string> type;
    std::optional<uint32_t> sample_rate;
    std::optional<uint32_t> num_mels;
    std::optional<uint32_t> n_fft;
    std::optional<uint32_t> win_length;
    std::optional<uint32_t> hop_length;
    std::optional<std::string> window;
    std::optional<std::string> normalize;
    std::optional<float> dither;
    std::optional<float> pre_emphasis;
    std::optional<float> f_min;
    std::optional<float> f_max;
    std::optional<std::string> pad_mode;
    std::optional<std::string> mel_norm;
    std::optional<bool> center;
    std::optional<uint32_t> chunk_length;
    std::optional<uint32_t> n_samples;
    std::optional<uint32_t> nb_max_frames;
    std::optional<float> global_log_mel_max;
    std::optional<float> log_clamp_min;
    std::optional<float> log_clamp_max;
    std::optional<float> mel_lower_hz;
    std::optional<float> mel_upper_hz;
    std::optional<std::string> fbank_style;
    std::optional<bool> upscale_samples;
    std::optional<bool> snip_edges;
    std::optional<uint32_t> lfr_m;
    std::optional<uint32_t> lfr_n;
    std::optional<bool> apply_cmvn;
};

// Reads every `stt.frontend.*` key that is present. 0 on success; 1 for a null context;
// 4 (gguf load error) with the level-3 line "<who>: optional KV \"<key>\" has wrong type"
// for the first key stored with another type than its own.
int32_t read_frontend_keys(const gguf_context* ctx, const char* who, FrontendKeys& out);

// Copies the keys that map one to one onto the mel configuration (sample rate, band
// count, transform, window and hop lengths, pre-emphasis, band edges, padding, global
// maximum and log floor) over `config`; the family maps `window` and `normalize` itself.
void apply_frontend_keys(const FrontendKeys& keys, MelFrontendConfig& config);

}  // namespace transcribe
