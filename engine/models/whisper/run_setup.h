// What the single and the batched whisper run share before decoding: the
// model's fixed values, the task and language tokens, the prompt, encoding a
// window and detecting its language.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/models/whisper/whisper_model.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace transcribe::whisper {

// Values of a loaded model the runs use throughout.
struct RunConstants {
    int32_t n_text_ctx = 0;
    int32_t n_vocab = 0;
    int32_t d = 0;
    int32_t n_layers = 0;
    int32_t n_mels = 0;
    int32_t eot = 0;
    int32_t ts_begin = 0;
    int32_t no_speech = 0;  // the token whose probability says "nobody speaks"
    int32_t window_samples = 0;
    int32_t window_frames = 0;
    bool multilingual = false;
};
RunConstants make_constants(const WhisperModel& model);

// Task, language and timestamp mode of a request.
struct RunRequest {
    bool want_timestamps = false;
    int32_t task_token = -1;      // multilingual models only
    int32_t language_token = -1;  // -1: detect (multilingual) or none
    std::string language;         // the named language, empty when none was named
};

// Timestamps 3 give 12; a task or language the model cannot serve gives 1
// (or 4 for a missing task token). report: log the refusal (the batched run
// stays quiet and lets the single run report it).
transcribe_status resolve_request(const WhisperModel& model, const RunConstants& c,
                                  const transcribe_run_params* params, RunRequest& out, bool report);

struct PromptSetup {
    int32_t prev_sot = -1;
    int32_t max_prompt = 0;
    std::vector<int32_t> prompt;  // the last max_prompt prompt ids
};

// Checks the conditioning the extension asks for and builds its prompt ids
// from prompt_tokens or initial_prompt (special tokens refused).
transcribe_status prepare_prompt(const WhisperModel& model, const RunConstants& c,
                                 const transcribe_whisper_run_ext& ext, PromptSetup& out, bool report);

// The caller's extension (already checked) or the defaults.
transcribe_whisper_run_ext effective_ext(const transcribe_run_params* params);

// Encodes one window (window_frames frame-major mel frames) into the
// session's enc_out. 0, or 4 after a message. *t_enc gets its length.
transcribe_status encode_window(WhisperSession& session, const WhisperModel& model, const float* window_mel,
                                int32_t n_mels, int32_t window_frames, bool dump, int32_t* t_enc);

// The language token of largest logit after start-of-transcript, given an
// encoder output on the host (t_enc × d), through a decoder graph of its own:
// for the batched run, whose rows share no cross-attention cache yet (the
// single run reads the logits from its window's cache instead). *token stays
// -1 when no language id fits the vocabulary. 0 or 4.
transcribe_status detect_language(WhisperSession& session, const WhisperModel& model,
                                  const std::vector<float>& enc, int32_t t_enc, int32_t* token,
                                  std::string* name);

// The language token whose value in logits (a row of n_vocab after
// start-of-transcript) is largest, the first in table order winning ties, and
// its name; *token is -1 when no language id fits the vocabulary.
void pick_language(const WhisperModel& model, std::span<const float> logits, int32_t* token,
                   std::string* name);

// The scheduler over the model's back ends, created once per run.
bool ensure_scheduler(WhisperSession& session, const WhisperModel& model);

// Reads n floats of a tensor starting at element offset.
void read_floats(const ggml_tensor* t, size_t offset, size_t n, float* out);

// One token choice from a row of logits: suppression, the timestamp rules,
// then greedy (T <= 0) or sampled choice; adds the token's log-probability to
// sum and count. perf (may be null) gets the step's or the prompt's timers.
struct TokenPicker {
    const WhisperHParams* hp = nullptr;
    const RunConstants* c = nullptr;
    bool want_timestamps = false;
    int32_t max_initial_index = -1;

    int32_t pick(std::span<float> logits, const std::vector<int32_t>& generated, bool first_step,
                 float temperature, std::mt19937& generator, std::vector<double>* scratch, double& sum,
                 int32_t& count, WhisperPerfCounters* perf) const;
};

}  // namespace transcribe::whisper
