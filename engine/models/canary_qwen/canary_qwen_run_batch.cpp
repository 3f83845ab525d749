// The batched Canary-Qwen run: the shared batched run of audio prompts over
// this family's mel front end, encoder and projector, and fixed prompt; one
// single run per utterance when the batch cannot be decoded together.
#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/decode/causal_generate.h"
#include "engine/models/canary_qwen/canary_qwen_graphs.h"
#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "engine/models/canary_qwen/canary_qwen_run.h"

namespace transcribe::canary_qwen {

// Decodes n clips together by giving decode_audio_batch callbacks for features, encoding and
// prompt. answer_before_batch comes first, and any status it returns is final. For each clip,
// features must run before encode, which reads the slot it filled.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (const auto answer = causal_lm::answer_before_batch<CanaryQwenSession, CanaryQwenModel>(
            session, pcm, n_samples, n, params, run, false)) {
        return *answer;
    }
    auto& s = *static_cast<CanaryQwenSession*>(session);
    const CanaryQwenModel& m = model_of(s);

    const Hparams& hp = m.hparams;
    // Sized up front so that each callback can index its own slot; the callbacks hold it by
    // reference until decoding returns.
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    causal_lm::AudioPromptFamily family = causal_lm::prompt_family(
        s, m, decoder(m.weights, hp), kMaxNewTokens, context_limit(s), hp.sample_rate, kWho);
    family.features = [&](size_t i, const float* samples, int32_t count) {
        int32_t mels = 0, frames = 0;
        // A failed front end is reported as 0 frames.
        return m.frontend->compute(samples, static_cast<size_t>(count), &features[i], &mels, &frames, 1) == 0
                   ? frames
                   : 0;
    };
    family.encode = [&](size_t i, int32_t frames, std::vector<float>& audio, int32_t& n_audio,
                        int64_t& encoder_us) {
        // encode works in the session's shared graph context, scheduler and position table, so two
        // calls must not overlap.
        return encode(s, m, features[i].data(), frames, true, audio, &n_audio, &encoder_us) == TRANSCRIBE_OK;
    };
    family.prompt = [&](int32_t n_audio, std::vector<int32_t>& prompt, size_t& prefix) {
        prompt = build_prompt(m, n_audio);
        prefix = m.prompt_prefix.size();
        return true;
    };
    // Uses kv_batched, not the kv that the single run's prefill fills.
    return causal_lm::decode_audio_batch(s, s.kv_batched, pcm, n_samples, n, family);
}

}  // namespace transcribe::canary_qwen
