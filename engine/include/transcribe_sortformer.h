/*
 * libtranscribe: the sortformer family's run extension.
 *
 * A caller chains a transcribe_sortformer_stream_ext from
 * transcribe_run_params.ext to choose the diariser's preset. The record is
 * caller-owned, led by its size, and filled with defaults by its _init (null
 * is ignored).
 */
#ifndef TRANSCRIBE_SORTFORMER_H
#define TRANSCRIBE_SORTFORMER_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FourCC "SFST" as a little-endian uint32. */
#define TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG 0x54534653u

typedef struct transcribe_sortformer_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t tag;         /* TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG */
    uint32_t reserved0;
    int32_t preset; /* 0 to 3; the family refuses larger values */
    uint32_t reserved1;
} transcribe_sortformer_stream_ext;

TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext);

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_sortformer_stream_ext, 24);
TRANSCRIBE_PIN_AT(transcribe_sortformer_stream_ext, preset, 16);

#endif /* TRANSCRIBE_SORTFORMER_H */
