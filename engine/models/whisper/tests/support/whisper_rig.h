// "Rigged" whisper models for run tests: a small random-weight model whose
// decoder's final layer norm has weight 0 and bias e0, and whose token
// embedding holds the wanted logit of each token in its first component, so
// every decoder pass yields the same logits row. With a steering gain the
// final norm passes its input's component 1 on as well, and token i's
// embedding holds steer[i] there, so its logit moves by gain × steer[i] ×
// that (normalised) component: what the decoder reads (tokens, position,
// audio) then shifts the row. The vocabulary keeps the
// fixture's text and special ids and carries the full 0.00 … 30.00 s
// timestamp range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"

namespace engine_test {

struct WhisperRig {
    static constexpr int32_t kTsBegin = WhisperFixtureTokens::kTimestampBegin;
    static constexpr int32_t kVocab = kTsBegin + 1501;

    // Constant logits, kVocab entries (default: every token at -10).
    std::vector<float> logits = std::vector<float>(kVocab, -10.0f);
    WhisperFixtureConfig config = default_config();
    std::vector<int32_t> suppress_tokens = {1, 2};
    std::vector<std::string> merges = {"h e"};
    float steer_gain = 0.0f;
    std::vector<float> steer = std::vector<float>(kVocab, 0.0f);

    static WhisperFixtureConfig default_config();
    // A rig whose greedy decode with timestamps (the engine's default) is
    // <|0.00|> token <|0.10|> end-of-text, one segment of the token's text,
    // every step likely enough that no temperature fallback samples another.
    static WhisperRig timed_word(int32_t token);
    static int32_t ts(double seconds) { return kTsBegin + static_cast<int32_t>(seconds / 0.02 + 0.5); }
    float& at(int32_t id) { return logits[static_cast<size_t>(id)]; }

    // Writes the model into dir and returns its path.
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
    // Fills f with the whole model (before writing).
    void fill(transcribe_test::GgufFixture& f) const;
};

// The vocabulary text of token id (the rig's tokenizer pieces).
std::string rig_piece(int32_t id);

}  // namespace engine_test
