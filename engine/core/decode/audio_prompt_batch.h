// The batched run of an audio-language model whose utterances are encoded one
// after another: front ends in parallel, then per utterance the family's
// encoder and prompt, then one padded prefill of every prompt and the shared
// batched greedy loop over a cache of one sequence per utterance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

// What the family brings to the batch.
struct AudioPromptFamily {
    const char* who = "";                  // the family name, first word of every message
    const BackendSet* backends = nullptr;  // the model's
    Decoder decoder;                       // its weights; n_kv_heads and head_dim from decoder.block
    const Tokenizer* vocab = nullptr;
    int32_t eos_id = -1;
    int32_t max_new_tokens = 256;
    int32_t context_limit = 0;  // positions a sequence may fill
    int32_t sample_rate = 0;
    bool use_flash = true;  // the session's decoder switch; the batched graphs need it
    // Utterance i's features from its samples into the family's own slot i:
    // the frame count, or 0 when there are none. Called on several threads
    // at once, each for another i.
    std::function<int32_t(size_t i, const float* pcm, int32_t n_samples)> features;
    // Utterance i's frames through the encoder into audio (hidden values a
    // row) and their row count, compute time added to encoder_us. False leaves
    // the utterance out with status 1 (and no message of the batch's own).
    std::function<bool(size_t i, int32_t frames, std::vector<float>& audio, int32_t& n_audio,
                       int64_t& encoder_us)>
        encode;
    // The prompt around n_audio placeholders and the index of the first
    // (the same for every utterance of a call). False leaves the utterance out
    // with status 1.
    std::function<bool(int32_t n_audio, std::vector<int32_t>& prompt, size_t& prefix)> prompt;
};

// The record of a family on decoder d whose model holds its back ends and
// vocabulary and whose parameters keep the vocabulary's eos id (VocabIds),
// with the session's decoder switch and the limits given; the family adds its
// features, encode and prompt.
template <class Session, class Model>
AudioPromptFamily prompt_family(const Session& s, const Model& m, const Decoder& d, int32_t max_new_tokens,
                                int32_t context_limit, int32_t sample_rate, const char* who) {
    AudioPromptFamily family;
    family.who = who;
    family.backends = &m.backends;
    family.decoder = d;
    family.vocab = &m.vocab;
    family.eos_id = m.hparams.eos_id;
    family.max_new_tokens = max_new_tokens;
    family.context_limit = context_limit;
    family.sample_rate = sample_rate;
    family.use_flash = s.use_flash_dec;
    return family;
}

// Transcribes n utterances and appends one batch result each, in input order.
// An utterance without audio or frames, or whose encoder or prompt fails, gets
// an empty result of status 1; one whose prompt leaves fewer than
// max_new_tokens positions within context_limit gets status 17 after "<who>
// run_batch: utterance %d input too long — ..." (no cache is made when no
// utterance is left). The rest are decoded together on cache (kept when it
// has their shape already); a truncated output keeps its text with status 18.
// Whole-batch failures append nothing: 7 when the cache cannot be made, 4 for
// a graph that cannot be built, placed or computed, 13 when the abort
// callback stops the run. The session's batch_ctx and batch_sched serve
// every graph.
transcribe_status decode_audio_batch(transcribe_session& session, KvCache& cache, const float* const* pcm,
                                     const int32_t* n_samples, int32_t n, const AudioPromptFamily& family);

// The smallest power of two from 1024 that holds need positions.
int32_t pow2_window(int64_t need);

}  // namespace transcribe::causal_lm
