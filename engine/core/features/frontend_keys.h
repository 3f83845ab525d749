// The "stt.frontend.*" keys a log-mel front end is described by, read into
// the fe_* fields a family's parameters carry under the shared names.
#pragma once

#include "engine/core/runtime/gguf_kv.h"

namespace transcribe {

// type, num_mels, sample_rate, n_fft, win_length, hop_length, window,
// normalize, dither, pre_emphasis, f_min and f_max are required; pad_mode
// ("reflect"), mel_norm (mel_norm_default) and center (true) are optional.
template <class Hparams>
void read_mel_frontend_keys(gguf_kv::KeyReader& r, Hparams& hp, const char* mel_norm_default) {
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.num_mels", hp.fe_num_mels);
    r.u32("stt.frontend.sample_rate", hp.fe_sample_rate);
    r.u32("stt.frontend.n_fft", hp.fe_n_fft);
    r.u32("stt.frontend.win_length", hp.fe_win_length);
    r.u32("stt.frontend.hop_length", hp.fe_hop_length);
    r.str("stt.frontend.window", hp.fe_window);
    r.str("stt.frontend.normalize", hp.fe_normalize);
    r.f32("stt.frontend.dither", hp.fe_dither);
    r.f32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis);
    r.f32("stt.frontend.f_min", hp.fe_f_min);
    r.f32("stt.frontend.f_max", hp.fe_f_max);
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
