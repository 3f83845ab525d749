// The Qwen3-ASR prompt and decoder: language hints, the chat prompt with
// its audio placeholders, the names its prefill on the shared causal decoder
// gives its taps, and the parse of the decoded text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

struct PublisherName {
    const char* code;
    const char* name;
};
// The 30 languages the model names, in lookup order.
extern const PublisherName kPublisherNames[30];
// The language name of an ISO code, or null.
const char* publisher_name(std::string_view code);

// The tokens of "language <name>" and "<asr_text>" for a code. 0; 10 for a
// code outside the table; 4 when the tokenizer cannot encode or lacks
// "<asr_text>"; the encoder's status otherwise.
transcribe_status language_hint_tokens(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);

// The chat prompt with t_enc audio placeholders; placeholders receives their
// prompt indices.
void build_prompt(const Hparams& hp, const ChatTokens& chat, int32_t t_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& ids, std::vector<int64_t>& placeholders);

// The split of a decoded text: the transcript after "<asr_text>" (the whole
// text without it) and, when parse_language, the code of the language named
// before it (empty when none of the table's names matches exactly).
struct ParsedOutput {
    std::string text;
    std::string language;
};
ParsedOutput parse_output(const std::string& raw, bool parse_language);

// The prefill's taps and audio input as the dumps name them; a prompt always
// holds audio.
inline constexpr causal_lm::PrefillNames kPrefillNames = {
    .who = "qwen3_asr", .audio_in = "dec.enc_out", .audio_count = "T_enc", .needs_audio = true};
// The decoder the shared step, prefill and batched graphs run (tied head).
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return causal_lm::decoder_of(w, hp, w.token_embd);
}

// The smallest power of two of at least 1024 and needed, at most cap.
int32_t kv_length(int32_t needed, int32_t cap);
// The decoder's position budget: the session's n_ctx when it is set and
// below the model's, else the model's.
int32_t context_limit(const QwenAsrSession& session);

}  // namespace transcribe::qwen3_asr
