/*
 * Turns a model's hyperparameters into mel front-end settings, then joins them with the caller's
 * filterbank and window tables to construct the front end.
 */
#include "engine/models/whisper/whisper_frontend.h"

#include <utility>

#include "engine/core/runtime/engine_log.h"

namespace transcribe::whisper {

transcribe_status frontend_config(const WhisperHParams& hp, MelFrontendConfig& out) {
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
        log_printf(kLogError, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out = mel_config_of(hp);
    // Both accepted spellings end up as this one value, so the builder sees a single normalisation
    // name.
    out.normalize = "per_utterance";
    return TRANSCRIBE_OK;
}

transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float>&& filterbank,
                                 std::vector<float>&& window, std::optional<MelFrontend>& frontend) {
    MelFrontendConfig cfg;
    const transcribe_status st = frontend_config(hp, cfg);
    if (st != TRANSCRIBE_OK) return st;
    // The tables are taken only once the settings have passed, so a rejected model leaves the
    // caller's vectors intact.
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_table = std::move(window);
    return static_cast<transcribe_status>(
        build_mel_frontend(std::move(cfg), nullptr, {}, "whisper", frontend));
}

}  // namespace transcribe::whisper
