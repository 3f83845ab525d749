// The base of every family's session: its settings, timers, abort callback
// and the result of its last run, which the C accessors copy out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "transcribe.h"
#include "transcribe_stream.h"

struct ggml_backend_sched;
struct ggml_context;

namespace transcribe {

struct Token {
    int32_t id = 0;
    std::string text;
    float p = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = -1;
};

struct Word {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Segment {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;  // from 1; 0 none
};

struct SpeakerSegment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float confidence = 0.0f;  // NaN when not computed
};

// One utterance of a batched run.
struct BatchResult {
    std::vector<Token> tokens;
    std::vector<Word> words;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::string language;
    int32_t timestamp_kind = 0;
    bool result_valid = false;
    int32_t status = 0;
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
    int64_t decoder_us = 0;
};

}  // namespace transcribe

// Base class of every family's session. One thread at a time; the result
// stays readable until the next run. Sessions are never copied.
struct transcribe_session {
    transcribe_session() = default;
    virtual ~transcribe_session();
    transcribe_session(const transcribe_session&) = delete;
    transcribe_session& operator=(const transcribe_session&) = delete;
    // Releases whatever compute state a family keeps for one run only; called
    // by the run entry after every run.
    virtual void reset_compute() {}

    transcribe_model* model = nullptr;  // not owned unless owns_model
    bool owns_model = false;
    int32_t n_threads = 0;
    int32_t n_ctx = 0;
    int32_t kv_precision = 0;

    // Durations of the last run, microseconds of ggml's clock.
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
    int64_t decoder_us = 0;

    std::vector<transcribe::Token> tokens;
    std::vector<transcribe::Word> words;
    std::vector<transcribe::Segment> segments;
    std::vector<transcribe::SpeakerSegment> speaker_segments;
    std::string full_text;  // final text
    std::string raw_text;   // as decoded, before clean-up
    std::vector<transcribe::BatchResult> batch_results;
    std::string language;
    int32_t timestamp_kind = 0;
    bool result_valid = false;

    transcribe_abort_callback abort_callback = nullptr;
    void* abort_user_data = nullptr;
    bool aborted = false;
    bool truncated = false;

    // Stream progress, used by the stream operations.
    int32_t revision = 0;
    int32_t stable_segments = 0;
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t received_us = 0;
    int64_t committed_us = 0;
    // Open from a successful stream_begin until the next flush: every stream
    // kind answers 1 to a feed or a flush while no stream is open.
    bool stream_open = false;

    // Created by a family on its first run and kept for the session's life;
    // the run entry resets both after every run (a family resets them again
    // before building its graphs).
    ggml_backend_sched* batch_sched = nullptr;
    ggml_context* batch_ctx = nullptr;

    // The session's own back ends on its model's devices, made by the first
    // run and kept with their thread pool: sessions of one model compute at
    // once without sharing a back end.
    transcribe::BackendSet backends;

    // Clears the result (keeps vector capacity, timers, batch_results, the
    // abort callback and the parameters).
    void reset_results();
    // Polls the abort callback; on true sets aborted.
    bool poll_abort();
    // Makes backends on the devices of model_backends unless done already,
    // with n_threads resolved for this machine. False after the message.
    bool ensure_backends(const transcribe::BackendSet& model_backends, const char* who);
    // Makes batch_sched over the session's own back ends (ensure_backends)
    // unless made already, for graphs of up to graph_size nodes, with the back
    // ends' thread count. False after a message beginning with who.
    bool ensure_scheduler(const transcribe::BackendSet& model_backends, const char* who,
                          size_t graph_size = 16384);

    // Copies the thread count, KV precision and (from records that carry it)
    // the context length of params; null keeps the defaults.
    void take_params(const transcribe_session_params* params);

    // Replaces batch_ctx by a new metadata-only context of mib MiB. False when
    // none can be made.
    bool renew_batch_ctx(size_t mib);
    // Keeps batch_ctx, reset, when it was made with mib MiB or more; else
    // renews it. False when none can be made.
    bool reuse_batch_ctx(size_t mib);
    size_t batch_ctx_bytes = 0;  // what batch_ctx was made with
};

namespace transcribe {

// A copy of the session's current result carrying status.
BatchResult snapshot_batch_result(const transcribe_session* session, int32_t status);

// Fills the caller's stream status from the session's counters: revision,
// audio received and committed, and what is still pending (0 when settled,
// after a successful flush). struct_size and the padding are not written;
// nothing happens when either pointer is null.
void fill_stream_status(const transcribe_session* session, transcribe_stream_status* status,
                        bool text_changed, bool settled);

// The ggml type of a session's key/value caches: F32 (0) when the session
// asked for KV precision 1, F16 (1) otherwise.
int32_t kv_type_for_precision(int32_t kv_precision);

}  // namespace transcribe
