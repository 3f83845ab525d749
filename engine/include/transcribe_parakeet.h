/*
 * libtranscribe: the parakeet family's stream extensions.
 *
 * A caller chains one record from transcribe_stream_params.ext: a
 * transcribe_parakeet_stream_ext picks the attention context a cache-aware
 * model streams with, a transcribe_parakeet_buffered_ext the left context,
 * chunk and right context of the windows a buffered model streams in, each
 * from what the model was trained with. Records are caller-owned and led by
 * their size.
 */
#ifndef TRANSCRIBE_PARAKEET_H
#define TRANSCRIBE_PARAKEET_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FourCC "PKST" as a little-endian uint32. */
#define TRANSCRIBE_PARAKEET_STREAM_EXT_TAG 0x54534B50u

typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t tag;         /* TRANSCRIBE_PARAKEET_STREAM_EXT_TAG */
    uint32_t reserved0;
    int32_t att_context_right; /* -1: the model's default; >= 0: the trained context with this right width */
    int32_t reserved1;
} transcribe_parakeet_stream_ext;

/* FourCC "PKBS" as a little-endian uint32. */
#define TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG 0x53424B50u

/* Each field is -1 for the model's default, otherwise 0 or a positive
 * multiple of the encoder frame (80 ms for 8x subsampling of 10 ms hops)
 * that the model's own menu for that field lists. */
typedef struct transcribe_parakeet_buffered_ext {
    uint64_t struct_size; /* 32 */
    uint32_t tag;         /* TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG */
    uint32_t reserved0;
    int32_t left_ms;  /* audio before each chunk the encoder sees */
    int32_t chunk_ms; /* new audio decoded per window */
    int32_t right_ms; /* audio after each chunk the encoder sees (the latency beyond the chunk) */
    int32_t reserved1;
} transcribe_parakeet_buffered_ext;

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_parakeet_stream_ext, 24);
TRANSCRIBE_PIN_AT(transcribe_parakeet_stream_ext, att_context_right, 16);
TRANSCRIBE_PIN_SIZE(transcribe_parakeet_buffered_ext, 32);
TRANSCRIBE_PIN_AT(transcribe_parakeet_buffered_ext, left_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_parakeet_buffered_ext, chunk_ms, 20);
TRANSCRIBE_PIN_AT(transcribe_parakeet_buffered_ext, right_ms, 24);

#endif /* TRANSCRIBE_PARAKEET_H */
