// The run-extension records of the whisper and sortformer families, laid out
// byte for byte as the engine reads them (internal to the wrapper).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wordloom::detail {

struct WhisperRunExt {
    uint64_t struct_size;
    uint32_t tag;  // "WHRN"
    uint32_t reserved0;
    const char* initial_prompt;
    const int32_t* prompt_tokens;
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;
    uint8_t condition_on_prev_tokens;
    uint8_t reserved1[3];
    int32_t max_prompt_tokens;
    float temperature;
    float temperature_step;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp;  // seconds; zero, negative or non-finite: no limit
};
static_assert(sizeof(WhisperRunExt) == 80);
static_assert(offsetof(WhisperRunExt, initial_prompt) == 16);
static_assert(offsetof(WhisperRunExt, n_prompt_tokens) == 32);
static_assert(offsetof(WhisperRunExt, condition_on_prev_tokens) == 44);
static_assert(offsetof(WhisperRunExt, max_prompt_tokens) == 48);
static_assert(offsetof(WhisperRunExt, seed) == 72);
static_assert(offsetof(WhisperRunExt, max_initial_timestamp) == 76);

struct SortformerStreamExt {
    uint64_t struct_size;
    uint32_t tag;  // "SFST"
    uint32_t reserved0;
    int32_t preset;
    uint32_t reserved1;
};
static_assert(sizeof(SortformerStreamExt) == 24);
static_assert(offsetof(SortformerStreamExt, preset) == 16);

}  // namespace wordloom::detail
