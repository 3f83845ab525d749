// The batched Fun-ASR-Nano run: the shared batched run of audio prompts over
// this family's filter-bank front end, encoder and adaptor, and instruction
// prompt; one single run per utterance when the batch cannot be decoded
// together.
#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/decode/causal_generate.h"
#include "engine/models/funasr_nano/funasr_nano_graphs.h"
#include "engine/models/funasr_nano/funasr_nano_model.h"
#include "engine/models/funasr_nano/funasr_nano_run.h"

namespace transcribe::funasr_nano {

// Returns early when the shared pre-check already has an answer; otherwise describes this family
// through three callbacks and lets decode_audio_batch drive them. Data of utterance i flows
// through the slot features[i]: the first callback fills it, the second encodes it and copies out
// the audio embeddings, and the third builds a prompt with room for that many audio tokens. The
// callbacks capture locals by reference, so the family must not be used after this call.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (const auto answer = causal_lm::answer_before_batch<FunAsrNanoSession, FunAsrNanoModel>(
            session, pcm, n_samples, n, params, run, false)) {
        return *answer;
    }
    auto& s = *static_cast<FunAsrNanoSession*>(session);
    const FunAsrNanoModel& m = model_of(s);

    const Hparams& hp = m.hparams;
    const char* language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == TRANSCRIBE_SWITCH_ON;
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    causal_lm::AudioPromptFamily family = causal_lm::prompt_family(
        s, m, decoder(m.weights, hp), kMaxNewTokens, context_limit(s), hp.fe_sample_rate, kWho);
    family.features = [&](size_t i, const float* samples, int32_t count) {
        return m.frontend->compute(samples, static_cast<size_t>(count), &features[i]);
    };
    family.encode = [&](size_t i, int32_t t_lfr, std::vector<float>& audio, int32_t& n_audio,
                        int64_t& encoder_us) {
        if (encode_audio(s, m, features[i], t_lfr, true, &encoder_us) != TRANSCRIBE_OK) return false;
        n_audio = audio_token_count(t_lfr, hp.use_low_frame_rate);
        const size_t values = static_cast<size_t>(n_audio) * static_cast<size_t>(hp.dec_hidden_size);
        // The next utterance reuses adaptor_out, so the rows are copied out here. The adaptor
        // yields a row per stacked frame, but just the first n_audio are taken: 17 frames at the
        // low frame rate give 3 tokens, hence 3 x dec_hidden_size values.
        audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<ptrdiff_t>(values));
        return true;
    };
    family.prompt = [&](int32_t n_audio, std::vector<int32_t>& prompt, size_t& prefix) {
        int32_t first = 0;
        if (build_prompt(m.vocab, m.pieces, language, itn_on, n_audio, prompt, first) != TRANSCRIBE_OK)
            return false;
        // The index of the first audio token, which equals the number of ids before it.
        prefix = static_cast<size_t>(first);
        return true;
    };
    return causal_lm::decode_audio_batch(s, s.kv_batched, pcm, n_samples, n, family);
}

}  // namespace transcribe::funasr_nano
