// The Voxtral graphs: the Whisper-style encoder with its frame-stacking
// projector over one window, the names the shared decoder's graphs give the
// decoder's taps, and the control-token prompts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/voxtral/voxtral_model.h"
#include "ggml.h"

namespace transcribe::voxtral {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_cgraph* graph = nullptr;
};

using causal_lm::BatchedPrefillGraph;
using causal_lm::ChunkGraph;
using causal_lm::PrefillGraph;
using causal_lm::StepGraph;

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool use_flash);
// n_chunks windows in one graph, fused attention only: "proj.out.batched"
// [hidden, tokens per window, n_chunks].
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int32_t n_mel_frames, int32_t n_chunks, bool use_flash);

// The prefill's taps and audio input as the dumps name them; a prompt always
// holds audio.
inline constexpr causal_lm::PrefillNames kPrefillNames = {.who = "voxtral",
                                                          .mid_tap = true,
                                                          .audio_in = "dec.enc_out",
                                                          .audio_count = "T_enc",
                                                          .needs_audio = true};
// The decoder the shared step and prefill graphs run.
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return causal_lm::decoder_of(w, hp, w.output);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);
// A transcript as the runs give it: the decoded text without surrounding
// white space.
std::string trimmed_text(const std::string& s);

// The language name of the translate instruction: the table's name for a
// code, "English" for none, any other text unchanged.
std::string language_name(const char* code);
transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix);
transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction,
                                         int32_t n_audio, std::vector<int32_t>& ids, int32_t& prefix,
                                         int32_t& suffix);

}  // namespace transcribe::voxtral
