// The whisper family's long-lived objects: the model (loaded once, then only
// read, so sessions on several threads may share it), the session with the
// encoder output, caches and compute context it reuses from run to run, and
// the family's entries of the registry record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/whisper/whisper_cache.h"
#include "engine/models/whisper/whisper_hparams.h"
#include "transcribe_whisper.h"

struct ggml_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::whisper {

class WhisperModel : public BoundModel<WhisperHParams, WhisperWeights> {
public:
    ~WhisperModel() override;

    // Copies (BF16 or Q8_0) of the encoder's matrices and the cross-attention
    // key and value projections, when their file type lacks a batched CPU
    // kernel (requantize_for_batched_products), or BF16 ones of Q8_0.
    ggml_context* requant_ctx = nullptr;
    ggml_backend_buffer_t requant_buffer = nullptr;
    std::vector<std::string> language_names;  // the language list without empty entries
    std::vector<int32_t> language_token_ids;  // "<|name|>" ids; empty unless multilingual
    std::optional<MelFrontend> frontend;
};

// Timers of one run, microseconds of ggml's clock.
struct WhisperPerfCounters {
    enum Timer : int32_t {
        kEncBuild,
        kEncAlloc,
        kEncCompute,
        kEncTget,
        kCrossBuild,
        kCrossAlloc,
        kCrossCompute,
        kPromptBuild,
        kPromptAlloc,
        kPromptCompute,
        kPromptTget,
        kPromptCpu,
        kStepBuild,
        kStepAlloc,
        kStepCompute,
        kStepTget,
        kStepCpu,
        kPromptSuppress,
        kPromptTs,
        kPromptSample,
        kPromptLogprob,
        kStepSuppress,
        kStepTs,
        kStepSample,
        kStepLogprob,
        kTimerCount,
    };
    struct Entry {
        int64_t us = 0;
        int32_t count = 0;
    };
    Entry timers[kTimerCount];
    int32_t n_windows = 0;

    void add(Timer t, int64_t us) {
        timers[t].us += us;
        timers[t].count += 1;
    }
    void reset() { *this = WhisperPerfCounters{}; }
};

// One thread at a time; its scheduler and compute context (base batch_sched /
// batch_ctx) serve every run of the session.
class WhisperSession : public transcribe_session {
public:
    ~WhisperSession() override;

    size_t compute_capacity = 0;  // bytes of batch_ctx as last created; 0: none or to be replaced
    WhisperEncOut enc_out;
    int32_t t_enc = 0;
    std::vector<float> mel;  // the run's log-mel spectrogram, frame-major
    WhisperKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    std::vector<transcribe_whisper_chunk_trace> chunk_traces;
    WhisperPerfCounters perf;
    std::vector<double> prob_scratch;
};

// Registry entries.
transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag);
transcribe_status check_run_params(transcribe_session* session, const transcribe_run_params* params);

// The capability values of every whisper model (before the file's keys).
void set_capabilities(WhisperModel& model);

// Allocates the model's weights on its primary, reads them with read and
// points the weights that feed products over many rows (the encoder's
// matrices, the cross-attention key and value projections) at BF16 or Q8_0
// copies when the primary is the CPU and their type lacks a batched kernel
// there, or at BF16 copies of Q8_0 (requantize_for_batched_products); the
// originals of those are then freed. Decoder steps keep the file's
// weights. read's status, 4 or 8.
transcribe_status load_weight_data(WhisperModel& model, const std::function<transcribe_status()>& read);

// Reuses and resets the session's compute context when it holds at least
// bytes, else replaces it with a fresh metadata-only context. False on failure.
bool ensure_compute_ctx(WhisperSession& session, size_t bytes);

// The cache element type for a session: its KV precision 1 gives F32 and 2
// F16; otherwise F32 when the first decoder layer's self-attention query
// weight is F32, else F16.
ggml_type kv_cache_type(const WhisperModel& model, int32_t kv_precision);

}  // namespace transcribe::whisper
