#include "engine/models/whisper/whisper_frontend.h"

#include <utility>

#include "engine/core/runtime/engine_log.h"

namespace transcribe::whisper {

transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float>&& filterbank,
                                 std::vector<float>&& window, std::optional<MelFrontend>& frontend) {
    MelFrontendConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.num_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = hp.fe_pre_emphasis;
    cfg.f_min = hp.fe_f_min;
    cfg.f_max = hp.fe_f_max;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = 0.0f;
    cfg.ceil_frame_count = false;
    if (hp.fe_normalize == "whisper_logmel" || hp.fe_normalize == "per_utterance") {
        cfg.normalize = "per_utterance";
    } else {
        log_printf(kLogError, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_table = std::move(window);
    frontend.reset();
    frontend.emplace(cfg);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
