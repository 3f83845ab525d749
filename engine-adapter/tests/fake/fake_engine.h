// A stand-in for libtranscribe with scripted outcomes, for the paths the real
// engine cannot reach on demand (every status, partial results, slow runs).
// It exports the same transcribe_* symbols; tests steer it through fake_engine_*.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

struct FakeEngineScript {
    const char* version;     // what transcribe_version reports
    const char* arch;        // the loaded model's architecture name
    int32_t load_status;     // transcribe_model_load_file
    int32_t session_status;  // transcribe_session_init
    int32_t run_status;      // transcribe_run (after a successful decode)
    const char* full_text;   // result texts; null reads as null
    const char* raw_text;
    const char* language;
    int32_t timestamp_kind;
    int32_t n_records;         // segments, words, tokens and speaker segments each
    bool unknown_status_text;  // transcribe_status_string answers null
    // The run waits until fake_engine_release_run() or until the abort
    // callback answers true (then status 13 with the texts above as partial).
    bool block_run;
};

// Resets the script to a plain successful run ("hello world", version 0.2.3)
// and clears the counters.
void fake_engine_reset(void);
FakeEngineScript* fake_engine_script(void);

void fake_engine_release_run(void);
// Waits up to `timeout_ms` until `n` runs have started; false on time-out.
bool fake_engine_wait_runs_started(int32_t n, int32_t timeout_ms);

struct FakeEngineSeen {
    int32_t runs_started;
    int32_t max_concurrent_runs;  // on any one model
    int32_t models_alive;
    int32_t sessions_alive;
    int32_t sessions_made;
    int32_t models_freed_under_sessions;  // a model freed while a session on it was not
    int32_t abort_polls;
    int32_t last_n_samples;
    int32_t last_task, last_timestamps, last_pnc, last_itn, last_diarize, last_spec_tokens;
    bool last_keep_special_tokens;
    bool last_language_null;
    bool last_ext_null;
    uint32_t last_ext_tag;
    int32_t last_sortformer_preset;
    float last_whisper_temperature;
    int32_t last_whisper_max_prompt_tokens;
};
FakeEngineSeen fake_engine_seen(void);
// Copies of the last run's text arguments ("" when null).
const char* fake_engine_last_language(void);
const char* fake_engine_last_initial_prompt(void);
bool fake_engine_last_initial_prompt_null(void);
}
