/*
 * libtranscribe: Kelo's on-device speech engine, C interface.
 *
 * Ownership. The caller owns every model and session it creates and frees
 * them with transcribe_model_free / transcribe_session_free, sessions before
 * their model. Records (parameters, capabilities, results) are caller-owned;
 * every record starts with struct_size, which the caller sets (normally through
 * the record's *_init). The engine never reads or writes past struct_size and
 * refuses a record shorter than its minimum with TRANSCRIBE_ERR_BAD_STRUCT.
 * Strings and arrays handed out by the engine stay owned by it: a model's
 * capability strings live until transcribe_model_free, a session's result
 * texts until its next run or transcribe_session_free.
 *
 * Threading. No entry takes a lock. A model is only read after loading, so
 * several sessions of one model may run on different threads at once: each
 * session computes on back ends and worker threads of its own, made by its
 * first run and kept until it is freed, and only the weights are shared. One
 * session serves one thread at a time, and its accessors must not overlap a
 * run of the same session. The abort callback is called on the thread that
 * runs the session. On a busy machine a run may give its thread short
 * scheduling slices for its length (callbacks included, and threads they
 * start keep them); as the run returns it gives the thread back the slice it
 * had when the run began.
 *
 * Null pointers. Null handles and null output pointers give
 * TRANSCRIBE_ERR_INVALID_ARG where a status is returned, "" or 0 where a value
 * is returned; the free functions ignore null. Parameter records may be null
 * to take their defaults; language codes may be null to let the model choose.
 *
 * No function throws or aborts on bad input: every failure is a status.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define TRANSCRIBE_API
#else
#define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

/* ---- status codes ------------------------------------------------------- */

typedef int32_t transcribe_status;

enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARG = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_GGUF_LOAD = 4,
    TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
    TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_SAMPLE_RATE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_BAD_STRUCT = 14,
    TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15,
    TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16,
    /* Audio past what the model can hold at once (its context or positions);
     * the log line gives the limit, transcribe_capabilities.max_audio_ms. */
    TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* ---- enumerations carried in records (int32) ---------------------------- */

/* transcribe_model_load_params.backend; 7 and above are invalid. */
enum {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6
};

enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1 };

/* Timestamp granularity, requested by a run or stated by a model. */
enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_DEFAULT = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* Tri-state switches pnc, itn and diarize. */
enum { TRANSCRIBE_SWITCH_DEFAULT = 0, TRANSCRIBE_SWITCH_OFF = 1, TRANSCRIBE_SWITCH_ON = 2 };

/* Session key/value cache precision. */
enum { TRANSCRIBE_KV_DEFAULT = 0, TRANSCRIBE_KV_F32 = 1, TRANSCRIBE_KV_F16 = 2 };

/* Feature bits of a model. */
#define TRANSCRIBE_FEATURE_PNC 0x10u
#define TRANSCRIBE_FEATURE_ITN 0x20u
#define TRANSCRIBE_FEATURE_DIARIZATION 0x40u

/* Four ASCII letters of an extension tag, in memory order. */
#define TRANSCRIBE_TAG(a, b, c, d)                                                             \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

/* ---- handles ------------------------------------------------------------ */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* A compute device of ggml's device registry (ggml_backend_dev_t). */
struct ggml_backend_device;

typedef bool (*transcribe_abort_callback)(void* user_data);

/* ---- records ------------------------------------------------------------ */

typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    int32_t backend; /* TRANSCRIBE_BACKEND_* */
    uint32_t reserved0;
    struct ggml_backend_device* device; /* optional; null lets backend decide */
} transcribe_model_load_params;
#define TRANSCRIBE_MODEL_LOAD_PARAMS_MIN_SIZE 24

typedef struct transcribe_session_params {
    uint64_t struct_size;
    int32_t n_threads;    /* 0 automatic; negative is invalid */
    int32_t kv_precision; /* TRANSCRIBE_KV_* */
    int32_t n_ctx;        /* decoder context in tokens; 0 family default */
    uint32_t reserved0;
} transcribe_session_params;
#define TRANSCRIBE_SESSION_PARAMS_MIN_SIZE 16

typedef struct transcribe_run_params {
    uint64_t struct_size;
    int32_t task;       /* TRANSCRIBE_TASK_* */
    int32_t timestamps; /* TRANSCRIBE_TIMESTAMPS_* */
    int32_t pnc;        /* TRANSCRIBE_SWITCH_* */
    int32_t itn;
    int32_t diarize;
    uint32_t reserved0;
    const char* language;        /* null: the model's choice or detection */
    const char* target_language; /* translation target, or null */
    uint8_t keep_special_tokens;
    uint8_t reserved1[7];
    const void* ext; /* extension record starting with transcribe_ext_header */
    int32_t spec_tokens;
    uint32_t reserved2;
} transcribe_run_params;
#define TRANSCRIBE_RUN_PARAMS_MIN_SIZE 68

typedef struct transcribe_capabilities {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char* const* languages;
    int32_t timestamps; /* finest granularity the model produces */
    uint8_t lang_detect;
    uint8_t translate;
    uint8_t streaming;
    uint8_t spec_control; /* not in the older 31-byte record */
    int64_t max_audio_ms; /* 0: no limit stated */
    int32_t n_target_languages;
    uint32_t reserved0;
    const char* const* target_languages;
} transcribe_capabilities;
#define TRANSCRIBE_CAPABILITIES_MIN_SIZE 31

typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encoder_ms;
    float decoder_ms;
} transcribe_timings;
#define TRANSCRIBE_TIMINGS_MIN_SIZE 24

typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    int32_t speaker; /* from 1; 0 none; not in the older 48-byte record */
    uint32_t reserved0;
} transcribe_segment;
#define TRANSCRIBE_SEGMENT_MIN_SIZE 48

typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved0;
    const char* text;
} transcribe_word;
#define TRANSCRIBE_WORD_MIN_SIZE 48

typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1 none */
    const char* text;
} transcribe_token;
#define TRANSCRIBE_TOKEN_MIN_SIZE 48

typedef struct transcribe_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker;  /* from 1 */
    float confidence; /* NaN when not computed */
} transcribe_speaker_segment;
#define TRANSCRIBE_SPEAKER_SEGMENT_MIN_SIZE 32

/* The 16-byte header every extension record starts with. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t tag; /* TRANSCRIBE_TAG(...) */
    uint32_t reserved0;
} transcribe_ext_header;

/* ---- layout pins (64-bit little-endian, natural alignment) -------------- */

#ifdef __cplusplus
#define TRANSCRIBE_PIN(cond, what) static_assert(cond, what)
#else
#define TRANSCRIBE_PIN(cond, what) _Static_assert(cond, what)
#endif
#define TRANSCRIBE_PIN_AT(rec, field, off) \
    TRANSCRIBE_PIN(offsetof(rec, field) == (off), #rec "." #field " at " #off)
#define TRANSCRIBE_PIN_SIZE(rec, size) TRANSCRIBE_PIN(sizeof(rec) == (size), #rec " is " #size " bytes")

TRANSCRIBE_PIN(sizeof(void*) == 8, "libtranscribe's records assume 8-byte pointers");

TRANSCRIBE_PIN_SIZE(transcribe_model_load_params, 24);
TRANSCRIBE_PIN_AT(transcribe_model_load_params, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_model_load_params, backend, 8);
TRANSCRIBE_PIN_AT(transcribe_model_load_params, reserved0, 12);
TRANSCRIBE_PIN_AT(transcribe_model_load_params, device, 16);

TRANSCRIBE_PIN_SIZE(transcribe_session_params, 24);
TRANSCRIBE_PIN_AT(transcribe_session_params, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_session_params, n_threads, 8);
TRANSCRIBE_PIN_AT(transcribe_session_params, kv_precision, 12);
TRANSCRIBE_PIN_AT(transcribe_session_params, n_ctx, 16);
TRANSCRIBE_PIN_AT(transcribe_session_params, reserved0, 20);

TRANSCRIBE_PIN_SIZE(transcribe_run_params, 72);
TRANSCRIBE_PIN_AT(transcribe_run_params, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_run_params, task, 8);
TRANSCRIBE_PIN_AT(transcribe_run_params, timestamps, 12);
TRANSCRIBE_PIN_AT(transcribe_run_params, pnc, 16);
TRANSCRIBE_PIN_AT(transcribe_run_params, itn, 20);
TRANSCRIBE_PIN_AT(transcribe_run_params, diarize, 24);
TRANSCRIBE_PIN_AT(transcribe_run_params, reserved0, 28);
TRANSCRIBE_PIN_AT(transcribe_run_params, language, 32);
TRANSCRIBE_PIN_AT(transcribe_run_params, target_language, 40);
TRANSCRIBE_PIN_AT(transcribe_run_params, keep_special_tokens, 48);
TRANSCRIBE_PIN_AT(transcribe_run_params, reserved1, 49);
TRANSCRIBE_PIN_AT(transcribe_run_params, ext, 56);
TRANSCRIBE_PIN_AT(transcribe_run_params, spec_tokens, 64);
TRANSCRIBE_PIN_AT(transcribe_run_params, reserved2, 68);

TRANSCRIBE_PIN_SIZE(transcribe_capabilities, 56);
TRANSCRIBE_PIN_AT(transcribe_capabilities, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_capabilities, sample_rate, 8);
TRANSCRIBE_PIN_AT(transcribe_capabilities, n_languages, 12);
TRANSCRIBE_PIN_AT(transcribe_capabilities, languages, 16);
TRANSCRIBE_PIN_AT(transcribe_capabilities, timestamps, 24);
TRANSCRIBE_PIN_AT(transcribe_capabilities, lang_detect, 28);
TRANSCRIBE_PIN_AT(transcribe_capabilities, translate, 29);
TRANSCRIBE_PIN_AT(transcribe_capabilities, streaming, 30);
TRANSCRIBE_PIN_AT(transcribe_capabilities, spec_control, 31);
TRANSCRIBE_PIN_AT(transcribe_capabilities, max_audio_ms, 32);
TRANSCRIBE_PIN_AT(transcribe_capabilities, n_target_languages, 40);
TRANSCRIBE_PIN_AT(transcribe_capabilities, reserved0, 44);
TRANSCRIBE_PIN_AT(transcribe_capabilities, target_languages, 48);

TRANSCRIBE_PIN_SIZE(transcribe_timings, 24);
TRANSCRIBE_PIN_AT(transcribe_timings, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_timings, load_ms, 8);
TRANSCRIBE_PIN_AT(transcribe_timings, frontend_ms, 12);
TRANSCRIBE_PIN_AT(transcribe_timings, encoder_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_timings, decoder_ms, 20);

TRANSCRIBE_PIN_SIZE(transcribe_segment, 56);
TRANSCRIBE_PIN_AT(transcribe_segment, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_segment, t0_ms, 8);
TRANSCRIBE_PIN_AT(transcribe_segment, t1_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_segment, first_word, 24);
TRANSCRIBE_PIN_AT(transcribe_segment, n_words, 28);
TRANSCRIBE_PIN_AT(transcribe_segment, first_token, 32);
TRANSCRIBE_PIN_AT(transcribe_segment, n_tokens, 36);
TRANSCRIBE_PIN_AT(transcribe_segment, text, 40);
TRANSCRIBE_PIN_AT(transcribe_segment, speaker, 48);
TRANSCRIBE_PIN_AT(transcribe_segment, reserved0, 52);

TRANSCRIBE_PIN_SIZE(transcribe_word, 48);
TRANSCRIBE_PIN_AT(transcribe_word, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_word, t0_ms, 8);
TRANSCRIBE_PIN_AT(transcribe_word, t1_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_word, segment, 24);
TRANSCRIBE_PIN_AT(transcribe_word, first_token, 28);
TRANSCRIBE_PIN_AT(transcribe_word, n_tokens, 32);
TRANSCRIBE_PIN_AT(transcribe_word, reserved0, 36);
TRANSCRIBE_PIN_AT(transcribe_word, text, 40);

TRANSCRIBE_PIN_SIZE(transcribe_token, 48);
TRANSCRIBE_PIN_AT(transcribe_token, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_token, id, 8);
TRANSCRIBE_PIN_AT(transcribe_token, p, 12);
TRANSCRIBE_PIN_AT(transcribe_token, t0_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_token, t1_ms, 24);
TRANSCRIBE_PIN_AT(transcribe_token, segment, 32);
TRANSCRIBE_PIN_AT(transcribe_token, word, 36);
TRANSCRIBE_PIN_AT(transcribe_token, text, 40);

TRANSCRIBE_PIN_SIZE(transcribe_speaker_segment, 32);
TRANSCRIBE_PIN_AT(transcribe_speaker_segment, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_speaker_segment, t0_ms, 8);
TRANSCRIBE_PIN_AT(transcribe_speaker_segment, t1_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_speaker_segment, speaker, 24);
TRANSCRIBE_PIN_AT(transcribe_speaker_segment, confidence, 28);

TRANSCRIBE_PIN_SIZE(transcribe_ext_header, 16);
TRANSCRIBE_PIN_AT(transcribe_ext_header, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_ext_header, tag, 8);
TRANSCRIBE_PIN_AT(transcribe_ext_header, reserved0, 12);

/* ---- version and status ------------------------------------------------- */

TRANSCRIBE_API const char* transcribe_version(void);
/* Fixed text of a status; "unknown status" outside 0..18. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status code);

/* ---- log ----------------------------------------------------------------- */

/*
 * Where the engine's messages go: level 1 information, 2 warning, 3 error,
 * 4 timing and detail; `text` has no line feed and lives only for the call,
 * which may come from any thread. Without a callback (or after NULL) every
 * message goes to standard error. The callback must not call into the engine.
 */
typedef void (*transcribe_log_callback)(int32_t level, const char* text, void* user_data);
TRANSCRIBE_API void transcribe_log_set_callback(transcribe_log_callback callback, void* user_data);

/* ---- record initialisers: full size, defaults, everything else zero ----- */

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p);
/* timestamps 1 (model default), spec_tokens -1. */
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p);

/* Checks an extension record: null is 0; a header under 16 bytes or under
 * min_size is TRANSCRIBE_ERR_BAD_STRUCT; another tag is TRANSCRIBE_ERR_INVALID_ARG. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void* ext, uint32_t tag, uint64_t min_size);

/* ---- models ------------------------------------------------------------- */

/* Opens a GGUF (or legacy whisper) model file; params may be null. On any
 * failure *out is null. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                            const transcribe_model_load_params* params,
                                                            transcribe_model** out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
/* The model's architecture name ("whisper", ...); "" when unknown. */
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
/* Copies min(out->struct_size, 56) bytes of the capability block. */
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* out);

/* ---- sessions and runs -------------------------------------------------- */

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out);
/* pcm: mono 32-bit floats at the model's sample_rate; params may be null. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm,
                                                int32_t n_samples, const transcribe_run_params* params);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
/* A callback returning true stops the running session with TRANSCRIBE_ERR_ABORTED;
 * a null callback switches polling off. */
TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session* session,
                                                  transcribe_abort_callback callback, void* user_data);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                        transcribe_timings* out);

/* ---- results of the last completed run ---------------------------------- */

TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* session);
/* Each zeroes *out past struct_size first; an index out of range gives 0 and
 * the zeroed record. */
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index,
                                                        transcribe_segment* out);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index,
                                                     transcribe_word* out);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index,
                                                      transcribe_token* out);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* session,
                                                                int32_t index,
                                                                transcribe_speaker_segment* out);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
