/*
 * libtranscribe: the parakeet family's stream extension.
 *
 * A caller chains a transcribe_parakeet_stream_ext from
 * transcribe_stream_params.ext to pick the attention context a cache-aware
 * model streams with, from the contexts the model was trained with. The
 * record is caller-owned and led by its size.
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

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_parakeet_stream_ext, 24);
TRANSCRIBE_PIN_AT(transcribe_parakeet_stream_ext, att_context_right, 16);

#endif /* TRANSCRIBE_PARAKEET_H */
