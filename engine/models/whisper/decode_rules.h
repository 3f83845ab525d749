// How whisper picks a token from one row of logits, and how it judges a
// finished decoding attempt: the timestamp rules, greedy and sampled choice,
// per-token log-probabilities, the temperature schedule and the fallback
// verdict. Shared by the single and the batched run; no state of their own.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace transcribe::whisper {

// Highest id that can be a text token, whatever the vocabulary's end-of-text.
inline constexpr uint32_t kLastTextToken = 50256;
// End-of-text when the tokenizer names none.
inline constexpr int32_t kDefaultEot = 50257;

inline bool is_timestamp(int32_t id, int32_t ts_begin, int32_t n_vocab) {
    return id >= ts_begin && id < n_vocab;
}
// Unsigned comparison: a negative id is never text.
inline bool is_text_token(int32_t id, int32_t ts_begin, int32_t n_vocab) {
    return static_cast<uint32_t>(id) <= kLastTextToken && !is_timestamp(id, ts_begin, n_vocab);
}

// Constrains a row of n_vocab logits (in place) so that timestamps come in
// pairs, never go backwards, open every window and win when their total mass
// beats every text token. Nothing happens when want_timestamps is off.
// max_initial_index < 0 puts no limit on the window's first timestamp.
void apply_timestamp_rules(std::span<float> logits, const std::vector<int32_t>& generated,
                           bool want_timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t n_vocab,
                           int32_t eot, int32_t max_initial_index);

// First index of the largest value; *logprob (may be null) gets its
// log-softmax over the finite values, -inf when none is finite.
int32_t greedy_token(std::span<const float> logits, float* logprob);

// Draws an id from softmax(logits / temperature) (temperature > 0). Consumes
// exactly two outputs of the generator when at least one value is finite.
// scratch (may be null) is grown to the row's length and reused.
int32_t sample_token(std::span<const float> logits, float temperature, std::mt19937& generator,
                     std::vector<double>* scratch);

// Log-softmax of temperature × logits at id (temperature ≤ 0 counts as 1):
// what the average log-probability of an attempt is made of.
float token_logprob(std::span<const float> logits, int32_t id, float temperature);

// Appends id to the generated tokens, and to the text tokens when it is text.
void push_token(std::vector<int32_t>& generated, std::vector<int32_t>& text, int32_t id, int32_t ts_begin,
                int32_t n_vocab);

// How well the ids compress in the zlib format: input bytes / compressed
// bytes, each id written in as many bytes as n_vocab needs. 0 for an empty
// list or when compression fails. A repetitive attempt scores high.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

// temperature, then temperature + k·increment while it stays ≤ 1.0001 and
// still rises (single precision throughout). A non-positive increment gives
// one entry.
std::vector<float> temperature_schedule(float temperature, float increment);

// The latest timestamp index a window may open with, from seconds: -1 (no
// limit) for a negative, infinite or NaN value.
int32_t max_initial_timestamp_index(float seconds);

struct FallbackThresholds {
    float compression_ratio = 2.4f;
    float logprob = -1.0f;
    float no_speech = 0.6f;
};

enum class AttemptVerdict {
    kAccept,
    kSilence,   // accepted, and the window's tokens are dropped
    kFallBack,  // try the next temperature
};

// A NaN in any compared value makes that comparison fail, so it falls back.
AttemptVerdict judge_attempt(float avg_logprob, float compression_ratio, float no_speech_prob,
                             const FallbackThresholds& thresholds);

// Softmax share of token at its row: 0 when the token is outside the row, no
// value is finite or the sum is not positive.
float softmax_probability(std::span<const float> logits, int32_t token);

}  // namespace transcribe::whisper
