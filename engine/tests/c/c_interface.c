/* The engine's C interface as a C11 program sees it: compiled with nothing
 * but transcribe.h and linked to the shared libtranscribe. Writes its own
 * small model files, so it needs no other header. */
#include <dirent.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "transcribe.h"
#include "transcribe_moonshine_streaming.h"
#include "transcribe_sortformer.h"
#include "transcribe_stream.h"
#include "transcribe_voxtral_realtime.h"
#include "transcribe_whisper.h"

/* Runs the C interface from a plain C11 program: the status texts, the byte layout and defaults of
   the caller-owned records, calls on null handles, and loads that must fail. main makes a
   temporary directory for the small model files and calls the three check functions in turn. A
   failed CHECK prints its place and adds to this counter instead of stopping, so one run can
   report several failures. main turns the counter into the exit code: 0 when it is zero, 1
   otherwise, while 2 means that the set-up itself failed. */
static int failures = 0;

/* The run goes on after a failure, so a check does not protect later lines that depend on its
   condition. The do-while wrapper makes the macro a single statement, which keeps it usable in an
   unbraced if. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

/* The range is half-open, so neighbouring calls can step over a field: 8 to 12 and 16 to 64 leave
   out bytes 12 to 15. An empty range counts as zero. */
static int all_zero(const void* record, size_t from, size_t to) {
    const unsigned char* bytes = (const unsigned char*)record;
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != 0) return 0;
    }
    return 1;
}

/* Numbers go out in the host's byte order, which gives GGUF's little-endian layout only on a
   little-endian machine. */
static void put_u32(FILE* f, uint32_t v) {
    fwrite(&v, sizeof v, 1, f);
}
static void put_u64(FILE* f, uint64_t v) {
    fwrite(&v, sizeof v, 1, f);
}
/* A GGUF string is a 64-bit length and then the bytes, without a terminating null: "sortformer"
   becomes the number 10 and ten bytes. */
static void put_str(FILE* f, const char* s) {
    put_u64(f, (uint64_t)strlen(s));
    fwrite(s, 1, strlen(s), f);
}

/* A GGUF v3 file with one string key, general.architecture. */
static void write_gguf(const char* path, const char* arch) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        perror(path);
        exit(2);
    }
    /* The format fixes this order: magic, version, tensor count, key count, then name, value type
       and value of each key. The key count has to agree with the keys that follow. */
    fwrite("GGUF", 1, 4, f);
    put_u32(f, 3);
    put_u64(f, 0); /* tensors */
    put_u64(f, 1); /* keys */
    put_str(f, "general.architecture");
    put_u32(f, 8); /* STRING */
    put_str(f, arch);
    fclose(f);
}

/* Fit only for files that must be refused: a load that succeeded would set the handle, trip the
   check and leave the model unfreed. The handle starts as a non-null address that is no model, so
   a loader that leaves it alone on failure is caught. */
static transcribe_status load(const char* path) {
    transcribe_model* model = (transcribe_model*)&failures; /* must be reset to null */
    transcribe_status st = transcribe_model_load_file(path, NULL, &model);
    CHECK(model == NULL);
    return st;
}

/* The position in the table is the status code, so code 3 must read "file not found". An entry put
   in the middle would shift all the codes after it. */
static void check_status_texts(void) {
    static const char* const texts[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
    };
    /* 18 is the last index of the 19 texts and has to move with the table. */
    for (int code = 0; code <= 18; ++code) {
        const char* got = transcribe_status_string(code);
        if (got == NULL || strcmp(got, texts[code]) != 0) {
            fprintf(stderr, "status %d: got \"%s\"\n", code, got ? got : "(null)");
            ++failures;
        }
    }
    /* One past the last code and one below the first. Both must give a real string, since strcmp
       reads the result without a null test. */
    CHECK(strcmp(transcribe_status_string(19), "unknown status") == 0);
    CHECK(strcmp(transcribe_status_string(-1), "unknown status") == 0);
    CHECK(strcmp(transcribe_version(), "0.2.3") == 0);
}

/* A record of its size that, filled with 0xab and handed to its initialiser,
 * holds its size and zeros after it. */
#define CHECK_RECORD(type, size)                                                       \
    do {                                                                               \
        type record_;                                                                  \
        CHECK(sizeof record_ == (size));                                               \
        memset(&record_, 0xab, sizeof record_);                                        \
        type##_init(&record_);                                                         \
        CHECK(record_.struct_size == (size) && all_zero(&record_, 8, sizeof record_)); \
    } while (0)

/* The expected sizes are literal numbers, so a field that makes a record grow shows up here as a
   failure. */
static void check_records(void) {
    CHECK_RECORD(transcribe_model_load_params, 24);
    CHECK_RECORD(transcribe_session_params, 24);
    CHECK_RECORD(transcribe_capabilities, 56);
    CHECK_RECORD(transcribe_timings, 24);
    CHECK_RECORD(transcribe_segment, 56);
    CHECK_RECORD(transcribe_word, 48);
    CHECK_RECORD(transcribe_token, 48);
    CHECK_RECORD(transcribe_speaker_segment, 32);

    /* The run parameters start with timestamps on and the speculative depth
     * left to the family. */
    transcribe_run_params rp;
    CHECK(sizeof rp == 72);
    /* The garbage fill makes any byte that the initialiser leaves unwritten visible to the zero
       test below. */
    memset(&rp, 0xab, sizeof rp);
    transcribe_run_params_init(&rp);
    CHECK(rp.struct_size == 72);
    CHECK(rp.timestamps == 1);
    CHECK(rp.spec_tokens == -1);
    /* The bytes left out, 12 to 15 and 64 to 67, hold the two non-zero defaults checked above.
       Everything else after the size must be zero. */
    CHECK(all_zero(&rp, 8, 12) && all_zero(&rp, 16, 64) && all_zero(&rp, 68, 72));

    /* The family extension headers build as C and their records start with the common header. */
    transcribe_sortformer_stream_ext sf;
    memset(&sf, 0xab, sizeof sf);
    transcribe_sortformer_stream_ext_init(&sf);
    /* The size takes 8 bytes and the tag 4, so the zero test starts at byte 12 here. */
    CHECK(sf.struct_size == 24 && sf.tag == TRANSCRIBE_TAG('S', 'F', 'S', 'T') &&
          all_zero(&sf, 12, sizeof sf));
    CHECK(transcribe_ext_check(&sf, TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG, 24) == TRANSCRIBE_OK);
    transcribe_sortformer_stream_ext_init(NULL);
    transcribe_stream_status stream_status;
    memset(&stream_status, 0, sizeof stream_status);
    CHECK(sizeof stream_status == 40);
    /* The stream records' layout as a C11 caller sees it, under all three names. */
    CHECK(sizeof(transcribe_stream_params) == 16 && offsetof(transcribe_stream_params, ext) == 8);
    CHECK(offsetof(transcribe_stream_status, text_changed) == 8 &&
          offsetof(transcribe_stream_status, revision) == 12 &&
          offsetof(transcribe_stream_status, received_ms) == 16 &&
          offsetof(transcribe_stream_status, committed_ms) == 24 &&
          offsetof(transcribe_stream_status, pending_ms) == 32);
    /* No cast is used, so these assignments are valid C only while the three names stand for the
       same type. */
    transcribe_stream_progress* progress = &stream_status;
    transcribe_stream_result* result = progress;
    CHECK(sizeof *progress == 40 && sizeof *result == 40 && result == &stream_status);

    /* Accessors on no session give neutral values. */
    CHECK(strcmp(transcribe_full_text(NULL), "") == 0);
    CHECK(transcribe_n_segments(NULL) == 0);
    /* The null output record is what makes this an error. */
    CHECK(transcribe_get_segment(NULL, 0, NULL) == TRANSCRIBE_ERR_INVALID_ARG);
    transcribe_session_free(NULL);
    transcribe_model_free(NULL);
}

static void check_loads(const char* dir) {
    char path[4096];

    snprintf(path, sizeof path, "%s/does-not-exist.gguf", dir);
    CHECK(load(path) == TRANSCRIBE_ERR_FILE_NOT_FOUND);

    snprintf(path, sizeof path, "%s/three-bytes.bin", dir);
    FILE* f = fopen(path, "wb");
    fwrite("GGU", 1, 3, f);
    fclose(f);
    CHECK(load(path) == TRANSCRIBE_ERR_GGUF_LOAD);

    snprintf(path, sizeof path, "%s/unknown-arch.gguf", dir);
    write_gguf(path, "no_such_family");
    CHECK(load(path) == TRANSCRIBE_ERR_UNSUPPORTED_ARCH);

    /* A family of the registry refuses a file without its keys. */
    snprintf(path, sizeof path, "%s/no-keys.gguf", dir);
    write_gguf(path, "sortformer");
    CHECK(load(path) == TRANSCRIBE_ERR_GGUF_LOAD);

    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    /* 16 is short of the 24 bytes the initialiser sets. With null parameters the same file gives
       TRANSCRIBE_ERR_GGUF_LOAD, so this result shows that the record's size is judged before the
       file's missing keys. */
    lp.struct_size = 16;
    transcribe_model* model = NULL;
    CHECK(transcribe_model_load_file(path, &lp, &model) == TRANSCRIBE_ERR_BAD_STRUCT);
    CHECK(transcribe_model_load_file(path, NULL, NULL) == TRANSCRIBE_ERR_INVALID_ARG);
}

/* Removes the files in dir, then dir: whatever the checks wrote there, so
   that a new check's file needs no list kept beside it. */
static void remove_folder(const char* dir) {
    DIR* d = opendir(dir);
    if (d != NULL) {
        struct dirent* entry;
        while ((entry = readdir(d)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
            remove(path);
        }
        closedir(d);
    }
    if (rmdir(dir) != 0) fprintf(stderr, "could not remove %s\n", dir);
}

int main(void) {
    /* In TMPDIR where it is set, as the other tests' folders are. */
    const char* tmp = getenv("TMPDIR");
    char dir[1024];
    const int n =
        snprintf(dir, sizeof dir, "%s/transcribe-c-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (n < 0 || (size_t)n >= sizeof dir) {
        fprintf(stderr, "TMPDIR is too long\n");
        return 2;
    }
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    check_status_texts();
    check_records();
    check_loads(dir);
    remove_folder(dir);

    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
