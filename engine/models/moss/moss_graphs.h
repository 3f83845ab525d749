// The MOSS graphs and the prompt: the Whisper-style encoder over one window,
// the adaptor that merges frames into audio tokens, the names the shared
// decoder's graphs give the decoder's taps, and the prompt with its time
// markers.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/models/moss/moss_model.h"
#include "ggml.h"

namespace transcribe::moss {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;  // "enc.ln_post.out" [d, T]
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* in = nullptr;
    ggml_tensor* merged = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

using causal_lm::BatchedPrefillGraph;
using causal_lm::ChunkGraph;
using causal_lm::PrefillGraph;
using causal_lm::StepGraph;

// The prefill's taps and inputs as the dumps name them: audio rows stand
// between time markers, so the prompt takes them densely (audio and keep
// rows over the whole prompt).
inline constexpr causal_lm::PrefillNames kPrefillNames = {.who = "moss", .audio_in = "dec.audio_dense"};
// The decoder the shared prefill and step graphs run (tied head).
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return causal_lm::decoder_of(w, hp, w.token_embd);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 bool use_flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_trim);

// Audio tokens of n samples: ceil(n / (hop x merge x 2)), 0 when that cannot be said.
int32_t audio_token_count(const Hparams& hp, int64_t n);
// Samples per encoder window.
int64_t window_samples(const Hparams& hp);
// Audio tokens an utterance of n samples encodes to, window by window.
int64_t utterance_token_count(const Hparams& hp, int64_t n);

struct AudioRun {
    std::vector<int32_t> ids;
    std::vector<int32_t> positions;  // of the audio tokens inside ids
};
// n_audio placeholders with a spelled-out second count after every interval.
AudioRun append_audio_tokens(const Hparams& hp, int32_t n_audio);
// Prefix, audio run, suffix; positions are prompt indices.
AudioRun build_prompt(const Hparams& hp, int32_t n_audio);

struct Injection {
    std::vector<float> audio_dense;  // t_prompt rows of hidden values
    std::vector<float> keep_mask;    // t_prompt values
};
Injection inject_audio(int32_t hidden, int32_t t_prompt, const std::vector<float>& audio,
                       const std::vector<int32_t>& positions);

}  // namespace transcribe::moss
