/*
 * libtranscribe: the voxtral_realtime family's stream extension.
 *
 * A caller chains a transcribe_voxtral_realtime_stream_ext from
 * transcribe_stream_params.ext to choose how far the transcript trails the
 * audio and how much new audio a feed collects before it is processed. The
 * record is caller-owned and led by its size.
 */
#ifndef TRANSCRIBE_VOXTRAL_REALTIME_H
#define TRANSCRIBE_VOXTRAL_REALTIME_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FourCC "VRST" as a little-endian uint32. */
#define TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG 0x54535256u

typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t tag;         /* TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG */
    uint32_t reserved0;
    int32_t delay_tokens;        /* -1: the model's default; else 1 .. 15 or 30 audio tokens */
    int32_t process_interval_ms; /* -1: 1000 ms; 0 or more: new audio a feed collects before a pass */
} transcribe_voxtral_realtime_stream_ext;

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_voxtral_realtime_stream_ext, 24);
TRANSCRIBE_PIN_AT(transcribe_voxtral_realtime_stream_ext, delay_tokens, 16);
TRANSCRIBE_PIN_AT(transcribe_voxtral_realtime_stream_ext, process_interval_ms, 20);

#endif /* TRANSCRIBE_VOXTRAL_REALTIME_H */
