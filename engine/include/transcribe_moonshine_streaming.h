/*
 * libtranscribe: the moonshine_streaming family's stream extension.
 *
 * A caller chains a transcribe_moonshine_streaming_stream_ext from
 * transcribe_stream_params.ext to choose how much newly final audio a stream
 * collects before it decodes its transcript again. The record is caller-owned
 * and led by its size.
 */
#ifndef TRANSCRIBE_MOONSHINE_STREAMING_H
#define TRANSCRIBE_MOONSHINE_STREAMING_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FourCC "MSST" as a little-endian uint32. */
#define TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG 0x5453534Du

typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;       /* 24 */
    uint32_t tag;               /* TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG */
    uint32_t reserved0;         /* not read */
    int32_t decode_interval_ms; /* -1: 240 ms; 0 or more: final audio between decodes; -2 or less: invalid */
    int32_t reserved1;          /* not read */
} transcribe_moonshine_streaming_stream_ext;

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_moonshine_streaming_stream_ext, 24);
TRANSCRIBE_PIN_AT(transcribe_moonshine_streaming_stream_ext, struct_size, 0);
TRANSCRIBE_PIN_AT(transcribe_moonshine_streaming_stream_ext, tag, 8);
TRANSCRIBE_PIN_AT(transcribe_moonshine_streaming_stream_ext, reserved0, 12);
TRANSCRIBE_PIN_AT(transcribe_moonshine_streaming_stream_ext, decode_interval_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_moonshine_streaming_stream_ext, reserved1, 20);

#endif /* TRANSCRIBE_MOONSHINE_STREAMING_H */
