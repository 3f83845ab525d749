// The "stt.frontend.*" keys a front end is described by: read into the
// fe_* fields a family's parameters carry under the shared names, or, for a
// family with names of its own, into the fields it points at.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/runtime/gguf_kv.h"

namespace transcribe {

// The log-mel front end's description under the shared names, as the
// parameters of the families that read it derive it.
struct MelFrontendFields {
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode;
    std::string fe_mel_norm;
    bool fe_center = true;
};

// The optional fixed window (read_mel_window_keys), 0 when absent.
struct MelWindowFields {
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
};

// Where a family keeps the framing every front end has.
struct FramingSlots {
    int32_t* num_mels;
    int32_t* sample_rate;
    int32_t* n_fft;
    int32_t* win_length;
    int32_t* hop_length;
};

// num_mels, sample_rate, n_fft, win_length and hop_length, required.
inline void read_framing_keys(gguf_kv::KeyReader& r, const FramingSlots& s) {
    r.u32("stt.frontend.num_mels", *s.num_mels);
    r.u32("stt.frontend.sample_rate", *s.sample_rate);
    r.u32("stt.frontend.n_fft", *s.n_fft);
    r.u32("stt.frontend.win_length", *s.win_length);
    r.u32("stt.frontend.hop_length", *s.hop_length);
}

// The mel bands' pre_emphasis, f_min and f_max, required.
inline void read_band_keys(gguf_kv::KeyReader& r, float& pre_emphasis, float& f_min, float& f_max) {
    r.f32("stt.frontend.pre_emphasis", pre_emphasis);
    r.f32("stt.frontend.f_min", f_min);
    r.f32("stt.frontend.f_max", f_max);
}

// type, the framing, window and normalize, required, into the fe_* fields.
template <class Hparams>
void read_frontend_head_keys(gguf_kv::KeyReader& r, Hparams& hp) {
    r.str("stt.frontend.type", hp.fe_type);
    read_framing_keys(
        r, {&hp.fe_num_mels, &hp.fe_sample_rate, &hp.fe_n_fft, &hp.fe_win_length, &hp.fe_hop_length});
    r.str("stt.frontend.window", hp.fe_window);
    r.str("stt.frontend.normalize", hp.fe_normalize);
}

// The head keys, dither, pre_emphasis, f_min and f_max are required;
// pad_mode ("reflect"), mel_norm (mel_norm_default) and center (true) are
// optional.
template <class Hparams>
void read_mel_frontend_keys(gguf_kv::KeyReader& r, Hparams& hp, const char* mel_norm_default) {
    read_frontend_head_keys(r, hp);
    r.f32("stt.frontend.dither", hp.fe_dither);
    read_band_keys(r, hp.fe_pre_emphasis, hp.fe_f_min, hp.fe_f_max);
    r.opt_str("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode);
    r.opt_str("stt.frontend.mel_norm", mel_norm_default, hp.fe_mel_norm);
    r.opt_bool("stt.frontend.center", true, hp.fe_center);
}

// The optional fixed window of a front end that pads or cuts its input:
// chunk_length (seconds), n_samples and nb_max_frames, 0 when absent.
template <class Hparams>
void read_mel_window_keys(gguf_kv::KeyReader& r, Hparams& hp) {
    r.opt_u32("stt.frontend.chunk_length", hp.fe_chunk_length);
    r.opt_u32("stt.frontend.n_samples", hp.fe_n_samples);
    r.opt_u32("stt.frontend.nb_max_frames", hp.fe_nb_max_frames);
}

}  // namespace transcribe
