// Scripted stand-in for libtranscribe (see fake_engine.h). Every entry point
// follows the engine's documented contract for what the tests exercise.
#include "fake_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/api/status_texts.h"
#include "transcribe.h"
#include "transcribe_sortformer.h"
#include "transcribe_whisper.h"

// Runs no recognition: each call answers from g_script, and what callers did is tallied in g_seen,
// both shared under g_mutex. A load makes a model, sessions are made on it, and a run records its
// arguments, may block until released or aborted, then copies the scripted result into its
// session. The text, count and record getters read that session copy, so they show the last run's
// outcome whatever the script says later. Tests reset first, adjust the script, and only then let
// other threads call in.
struct transcribe_model {
    std::string arch;
    int running = 0;   // runs in progress on this model, under g_mutex
    int sessions = 0;  // sessions not yet freed on this model, under g_mutex
};

// Holds its own copies of the scripted texts, so the pointers the getters hand out stay valid
// until the next run that stores a result, or until the session is freed.
struct transcribe_session {
    transcribe_model* model = nullptr;
    transcribe_abort_callback abort = nullptr;
    void* abort_data = nullptr;
    bool has_result = false;
    bool full_null = false;  // the engine handed out a null text
    std::string full, raw, language;
    int32_t timestamp_kind = 0;
    int32_t n_records = 0;
    std::vector<std::string> record_texts;
};

namespace {

std::mutex g_mutex;
// Signalled both when a run starts and when runs are released, so waiters of two kinds share it
// and notify_all is needed.
std::condition_variable g_changed;
FakeEngineScript g_script;
FakeEngineSeen g_seen;
// Stays true once set: later blocking runs pass straight through until fake_engine_reset() clears
// it.
bool g_released = false;
std::set<const transcribe_model*> g_live_models;  // loaded and not yet freed
std::string g_version, g_arch, g_full, g_raw, g_language;
std::string g_last_language, g_last_prompt;
bool g_last_prompt_null = true;

// Script strings are copied when read so a test may point at temporaries.
std::string copy_or_empty(const char* s) {
    return s ? s : "";
}

// Called with g_mutex held, since it reads g_script. A null full text is noted in full_null
// because the copy turns null into "". With n_records 2 the record texts become "r0" and "r1";
// with 0 there are none.
void fill_result(transcribe_session* s) {
    s->has_result = true;
    s->full_null = g_script.full_text == nullptr;
    s->full = copy_or_empty(g_script.full_text);
    s->raw = copy_or_empty(g_script.raw_text);
    s->language = copy_or_empty(g_script.language);
    s->timestamp_kind = g_script.timestamp_kind;
    s->n_records = g_script.n_records;
    s->record_texts.clear();
    for (int i = 0; i < s->n_records; ++i) s->record_texts.push_back("r" + std::to_string(i));
}

// Full size, everything else zero.
template <class Rec>
void init_record(Rec* p) {
    *p = {};
    p->struct_size = sizeof *p;
}

// Common first half of the record getters. A result of 1 means that index names a record and the
// caller may fill it in; an index out of range, or a session without a result, gives 0 with the
// record cleared. Negative indexes count as out of range.
template <class Rec>
int32_t get_record(const transcribe_session* s, int32_t index, Rec* out, uint64_t min_size) {
    if (!s || !out) return TRANSCRIBE_ERR_INVALID_ARG;
    if (out->struct_size < min_size) return TRANSCRIBE_ERR_BAD_STRUCT;
    // The size is the caller's own field and the memset wipes it, so it is saved first and put
    // back.
    const uint64_t size = out->struct_size;
    std::memset(out, 0, sizeof *out);
    out->struct_size = size;
    return (s->has_result && index >= 0 && index < s->n_records) ? 1 : 0;
}

}  // namespace

extern "C" {

void fake_engine_reset(void) {
    std::lock_guard lock(g_mutex);
    g_script = FakeEngineScript{};
    g_script.version = "0.2.3";
    g_script.arch = "fake";
    g_script.full_text = "hello world";
    g_script.raw_text = " hello world";
    g_script.language = "en";
    g_script.timestamp_kind = 2;
    g_script.n_records = 1;
    // Objects may outlive a reset, so the alive counts are carried over. With one model still
    // loaded, freeing it later brings the count from 1 to 0; had it been zeroed here, it would
    // reach -1.
    const int models = g_seen.models_alive, sessions = g_seen.sessions_alive;
    g_seen = FakeEngineSeen{};
    g_seen.models_alive = models;
    g_seen.sessions_alive = sessions;
    g_released = false;
}

// Hands out the live script, not a copy, and takes no lock. The pointer stays good across resets
// because a reset assigns to the same object. Change it while no other thread is inside an engine
// call.
FakeEngineScript* fake_engine_script(void) {
    return &g_script;
}

void fake_engine_release_run(void) {
    std::lock_guard lock(g_mutex);
    g_released = true;
    g_changed.notify_all();
}

// The condition is tested before any waiting, so runs that started earlier count too. The count
// runs from the last reset and includes runs refused for bad audio arguments, as transcribe_run
// raises it before checking those.
bool fake_engine_wait_runs_started(int32_t n, int32_t timeout_ms) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return g_seen.runs_started >= n; });
}

FakeEngineSeen fake_engine_seen(void) {
    std::lock_guard lock(g_mutex);
    return g_seen;
}

// Points into a global string that the next run with parameters overwrites, so compare or copy it
// before starting another run.
const char* fake_engine_last_language(void) {
    return g_last_language.c_str();
}
const char* fake_engine_last_initial_prompt(void) {
    return g_last_prompt.c_str();
}
bool fake_engine_last_initial_prompt_null(void) {
    return g_last_prompt_null;
}

// ---- the engine's interface -------------------------------------------------

TRANSCRIBE_API const char* transcribe_version(void) {
    std::lock_guard lock(g_mutex);
    // Kept in a global so that the returned pointer outlives the test's own string; it holds until
    // the next call. A null script version is still reported as null, not as the empty copy.
    g_version = copy_or_empty(g_script.version);
    return g_script.version ? g_version.c_str() : nullptr;
}

TRANSCRIBE_API const char* transcribe_status_string(transcribe_status code) {
    // Lets a test reach the caller's handling of a status that has no text.
    if (g_script.unknown_status_text) return nullptr;
    return transcribe::status_text(code);
}

// Accepts the callback and drops it; nothing in the fake logs.
TRANSCRIBE_API void transcribe_log_set_callback(transcribe_log_callback, void*) {}

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p) {
    init_record(p);
    p->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    // Not zero like the other fields: a caller that leaves the record alone shows up as
    // last_spec_tokens -1.
    p->spec_tokens = -1;
}
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
    init_record(p);
}
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p) {
    init_record(p);
}

// The fake's models state no capabilities: the record is refused as it came.
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* out) {
    if (!model || !out) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

// The family initialisers, with the defaults the families document.
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    *ext = {};
    ext->struct_size = sizeof *ext;
    // transcribe_run reads this tag to decide which family's record it was given, so it must match
    // the comparison there.
    ext->tag = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
    ext->max_prompt_tokens = 223;
    ext->temperature_inc = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->max_initial_timestamp = 1.0f;
}
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
    *ext = {};
    ext->struct_size = sizeof *ext;
    ext->tag = TRANSCRIBE_TAG('S', 'F', 'S', 'T');
}

TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                            const transcribe_model_load_params*,
                                                            transcribe_model** out) {
    // The path is checked for null but never opened, so a test needs no model file; success or
    // failure comes from load_status alone.
    if (!path || !out) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    std::lock_guard lock(g_mutex);
    if (g_script.load_status != 0) return g_script.load_status;
    *out = new transcribe_model{copy_or_empty(g_script.arch)};
    // Membership here is what later tells transcribe_session_free whether the model may still be
    // touched.
    g_live_models.insert(*out);
    ++g_seen.models_alive;
    return TRANSCRIBE_OK;
}

TRANSCRIBE_API void transcribe_model_free(transcribe_model* model) {
    if (!model) return;
    std::lock_guard lock(g_mutex);
    --g_seen.models_alive;
    // The real engine's sessions read their model until they are freed.
    if (model->sessions > 0) ++g_seen.models_freed_under_sessions;
    // The model leaves the live set under the same lock that deletes it, so a session freed
    // afterwards finds it gone and does not write to released memory.
    g_live_models.erase(model);
    delete model;
}

TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model) {
    return model ? model->arch.c_str() : "";
}

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params*,
                                                         transcribe_session** out) {
    if (!model || !out) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    std::lock_guard lock(g_mutex);
    // A scripted failure returns before any count is raised, with the output already null, so
    // failed attempts do not show in sessions_made.
    if (g_script.session_status != 0) return g_script.session_status;
    *out = new transcribe_session();
    (*out)->model = model;
    ++model->sessions;
    ++g_seen.sessions_alive;
    ++g_seen.sessions_made;
    return TRANSCRIBE_OK;
}

TRANSCRIBE_API void transcribe_session_free(transcribe_session* session) {
    if (!session) return;
    std::lock_guard lock(g_mutex);
    --g_seen.sessions_alive;
    // Looks the model up by address without reading through it. If the model was freed first, the
    // set no longer has it and the decrement is skipped.
    if (g_live_models.contains(session->model)) --session->model->sessions;
    delete session;
}

// Stores the pair without the lock, and transcribe_run reads it without the lock as well, so set
// it before the run starts. A null callback means the run cannot be aborted.
TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session* session,
                                                  transcribe_abort_callback callback, void* user_data) {
    if (!session) return;
    session->abort = callback;
    session->abort_data = user_data;
}

TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* s, const float* pcm, int32_t n_samples,
                                                const transcribe_run_params* params) {
    if (!s) return TRANSCRIBE_ERR_INVALID_ARG;
    std::unique_lock lock(g_mutex);
    // Cleared before anything can fail, so a refused or failed run reads as empty instead of
    // showing the previous run's texts.
    s->has_result = false;
    ++g_seen.runs_started;
    g_seen.last_n_samples = n_samples;
    // Without parameters the last_* fields below keep what an earlier run left in them.
    if (params) {
        g_seen.last_task = params->task;
        g_seen.last_timestamps = params->timestamps;
        g_seen.last_pnc = params->pnc;
        g_seen.last_itn = params->itn;
        g_seen.last_diarize = params->diarize;
        g_seen.last_spec_tokens = params->spec_tokens;
        g_seen.last_keep_special_tokens = params->keep_special_tokens != 0;
        g_seen.last_language_null = params->language == nullptr;
        g_last_language = copy_or_empty(params->language);
        g_seen.last_ext_null = params->ext == nullptr;
        // Zeroed first, so a run without an extension does not show the tag of an earlier one. The
        // family fields, such as last_sortformer_preset, change only when a record of that family
        // arrives.
        g_seen.last_ext_tag = 0;
        g_last_prompt_null = true;
        g_last_prompt.clear();
        if (params->ext) {
            // Every extension record begins with its size and tag, so the header view is enough to
            // pick the full type.
            const auto* header = static_cast<const transcribe_ext_header*>(params->ext);
            g_seen.last_ext_tag = header->tag;
            if (header->tag == TRANSCRIBE_TAG('W', 'H', 'R', 'N')) {
                const auto* w = static_cast<const transcribe_whisper_run_ext*>(params->ext);
                g_last_prompt_null = w->initial_prompt == nullptr;
                g_last_prompt = copy_or_empty(w->initial_prompt);
                g_seen.last_whisper_temperature = w->temperature;
                g_seen.last_whisper_max_prompt_tokens = w->max_prompt_tokens;
            } else if (header->tag == TRANSCRIBE_TAG('S', 'F', 'S', 'T')) {
                g_seen.last_sortformer_preset =
                    static_cast<const transcribe_sortformer_stream_ext*>(params->ext)->preset;
            }
        }
    }
    // The lock is still held here. A woken waiter gets it only once this run lets go, and by then
    // the arguments are recorded and an accepted run is already counted as running.
    g_changed.notify_all();
    if (n_samples < 1 || !pcm) return TRANSCRIBE_ERR_INVALID_ARG;

    // Counted per model: two overlapping runs on one model give 2 and raise the maximum to 2,
    // while one run on each of two models leaves it at 1.
    ++s->model->running;
    if (s->model->running > g_seen.max_concurrent_runs) g_seen.max_concurrent_runs = s->model->running;
    int32_t status = g_script.run_status;
    if (!g_script.block_run) {
        // A short decode, so that overlapping runs would be seen.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    // A release that came before the run skips the loop entirely, without a single poll.
    while (g_script.block_run && !g_released) {
        // Poll the abort callback between "decoding steps", as the engine does.
        lock.unlock();
        // Called with the lock released, because g_mutex is not recursive: a callback that asked
        // the fake for its counters would otherwise deadlock, and other threads could not release
        // the run.
        const bool abort = s->abort && s->abort(s->abort_data);
        lock.lock();
        ++g_seen.abort_polls;
        if (abort) {
            // The abort replaces whatever run_status the script asked for.
            status = TRANSCRIBE_ERR_ABORTED;
            break;
        }
        // A release wakes this at once; otherwise it times out after about a millisecond and the
        // callback is polled again.
        g_changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    --s->model->running;
    // Aborted and truncated runs keep their texts as partial results. After any other failure
    // has_result stays false, so texts read as "" and counts as 0.
    if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_ABORTED ||
        status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        fill_result(s);
    return status;
}

// No result gives "", while null comes back only when the run stored a scripted null, so callers
// can be tested on both.
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* s) {
    if (!s || !s->has_result) return "";
    return s->full_null ? nullptr : s->full.c_str();
}
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* s) {
    return s && s->has_result ? s->raw.c_str() : "";
}
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* s) {
    return s && s->has_result ? s->language.c_str() : "";
}
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session* s) {
    return s && s->has_result ? s->timestamp_kind : 0;
}
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* s) {
    return s && s->has_result ? s->n_records : 0;
}
// Words, tokens and speaker segments share the segment count, so one index is valid for all four
// kinds.
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* s) {
    return transcribe_n_segments(s);
}
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* s) {
    return transcribe_n_segments(s);
}
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
    return transcribe_n_segments(s);
}

// Record i of each kind carries values derived from i, and the text "r<i>".
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t i,
                                                        transcribe_segment* out) {
    const int32_t rc = get_record(s, i, out, TRANSCRIBE_SEGMENT_MIN_SIZE);
    if (rc != 1) return rc;
    // Record 2 runs from 2000 to 2900 ms, holds word 2 and token 2, reads "r2" and belongs to
    // speaker 3.
    out->t0_ms = 1000 * i;
    out->t1_ms = 1000 * i + 900;
    out->first_word = i;
    out->n_words = 1;
    out->first_token = i;
    out->n_tokens = 1;
    out->text = s->record_texts[i].c_str();
    out->speaker = i + 1;
    return TRANSCRIBE_OK;
}
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* s, int32_t i,
                                                     transcribe_word* out) {
    const int32_t rc = get_record(s, i, out, TRANSCRIBE_WORD_MIN_SIZE);
    if (rc != 1) return rc;
    // Lies inside the segment of the same index: word 1 spans 1010 to 1800 ms within 1000 to 1900.
    out->t0_ms = 1000 * i + 10;
    out->t1_ms = 1000 * i + 800;
    out->segment = i;
    out->first_token = i;
    out->n_tokens = 1;
    out->text = s->record_texts[i].c_str();
    return TRANSCRIBE_OK;
}
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* s, int32_t i,
                                                      transcribe_token* out) {
    const int32_t rc = get_record(s, i, out, TRANSCRIBE_TOKEN_MIN_SIZE);
    if (rc != 1) return rc;
    // Nested once more: token 1 has id 101 and spans 1020 to 1700 ms, inside word 1.
    out->id = 100 + i;
    out->p = 0.5f;
    out->t0_ms = 1000 * i + 20;
    out->t1_ms = 1000 * i + 700;
    out->segment = i;
    out->word = i;
    out->text = s->record_texts[i].c_str();
    return TRANSCRIBE_OK;
}
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t i,
                                                                transcribe_speaker_segment* out) {
    const int32_t rc = get_record(s, i, out, TRANSCRIBE_SPEAKER_SEGMENT_MIN_SIZE);
    if (rc != 1) return rc;
    out->t0_ms = 1000 * i;
    out->t1_ms = 1000 * i + 950;
    // The same speaker number that transcribe_get_segment gives for this index, so the two views
    // agree.
    out->speaker = i + 1;
    out->confidence = 0.75f;
    return TRANSCRIBE_OK;
}

// Gives fixed figures whether or not a run has finished.
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* s,
                                                        transcribe_timings* out) {
    if (!s || !out) return TRANSCRIBE_ERR_INVALID_ARG;
    out->load_ms = 1.5f;
    out->frontend_ms = 2.5f;
    out->encoder_ms = 3.5f;
    out->decoder_ms = 4.5f;
    return TRANSCRIBE_OK;
}

}  // extern "C"
