/*
 * libtranscribe: the whisper family's run extension and chunk trace.
 *
 * A caller chains a transcribe_whisper_run_ext from transcribe_run_params.ext
 * to give whisper a prompt, the temperature schedule and the thresholds that
 * judge a decoding attempt. Both records are caller-owned, led by their size,
 * and filled with defaults by their *_init (null is ignored).
 */
#ifndef TRANSCRIBE_WHISPER_H
#define TRANSCRIBE_WHISPER_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FourCC "WHRN" as a little-endian uint32. */
#define TRANSCRIBE_WHISPER_RUN_EXT_TAG 0x4E524857u

enum {
    TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, /* the prompt conditions the first window */
    TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1,  /* the prompt is repeated before every window */
};

typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size; /* 80 */
    uint32_t tag;         /* TRANSCRIBE_WHISPER_RUN_EXT_TAG */
    uint32_t reserved;
    const char* initial_prompt;   /* null or empty: none */
    const int32_t* prompt_tokens; /* takes precedence over initial_prompt */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;         /* TRANSCRIBE_WHISPER_PROMPT_* */
    uint8_t condition_on_prev_tokens; /* 1: condition each window on the ones before */
    uint8_t padding[3];
    int32_t max_prompt_tokens; /* 0 or negative: n_text_ctx / 2 - 1 */
    float temperature;
    float temperature_inc; /* 0 or negative: no fallback */
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;               /* 0: drawn from the system's random device */
    float max_initial_timestamp; /* seconds; negative, infinite or NaN: no limit */
} transcribe_whisper_run_ext;

typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start_ms;     /* seek x 10: start of the window */
    int64_t end_ms;       /* (seek + frames of the window) x 10 */
    float temperature;    /* of the attempt whose tokens were kept */
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;      /* 0 when not computed */
    uint8_t no_speech_skipped; /* 1: judged silent, tokens dropped */
    uint8_t padding[3];
    int32_t temperature_index; /* of that attempt in the temperature schedule */
} transcribe_whisper_chunk_trace;

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_WHISPER_H */
