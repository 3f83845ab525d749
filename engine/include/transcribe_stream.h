/*
 * libtranscribe: the records of the stream operations.
 *
 * Families that transcribe audio as it arrives (moonshine_streaming, parakeet,
 * voxtral_realtime) exchange these records with their stream operations: the
 * parameters of a stream, with the family's own extension record, and the
 * status that feeding and flushing report. Both are caller-owned and led by
 * their size; the byte offsets below are part of the interface.
 */
#ifndef TRANSCRIBE_STREAM_H
#define TRANSCRIBE_STREAM_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transcribe_stream_params {
    uint64_t struct_size; /* 16 */
    const void* ext;      /* the family's stream extension record, or null */
} transcribe_stream_params;

typedef struct transcribe_stream_status {
    uint64_t struct_size; /* 40; left as the caller set it */
    uint8_t text_changed; /* feed: the text differs from the one before; flush: the result is valid */
    uint8_t padding[3];   /* not written */
    int32_t revision;     /* the session's revision counter after the call */
    int64_t received_ms;  /* audio received since the result was last reset */
    int64_t committed_ms; /* audio finalised */
    int64_t pending_ms;   /* received - committed; 0 after a successful flush */
} transcribe_stream_status;

/* The same record under the names the stream operations' callers use. */
typedef transcribe_stream_status transcribe_stream_progress;
typedef transcribe_stream_status transcribe_stream_result;

#ifdef __cplusplus
}
#endif

TRANSCRIBE_PIN_SIZE(transcribe_stream_params, 16);
TRANSCRIBE_PIN_AT(transcribe_stream_params, ext, 8);
TRANSCRIBE_PIN_SIZE(transcribe_stream_status, 40);
TRANSCRIBE_PIN_AT(transcribe_stream_status, text_changed, 8);
TRANSCRIBE_PIN_AT(transcribe_stream_status, revision, 12);
TRANSCRIBE_PIN_AT(transcribe_stream_status, received_ms, 16);
TRANSCRIBE_PIN_AT(transcribe_stream_status, committed_ms, 24);
TRANSCRIBE_PIN_AT(transcribe_stream_status, pending_ms, 32);

#endif /* TRANSCRIBE_STREAM_H */
