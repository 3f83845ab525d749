// Sessions and the run entry.
#include "engine/core/api/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/barrier.h"
#include "engine/core/api/model.h"
#include "engine/core/api/run_checks.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "ggml.h"

// The body runs before the members are destroyed, so the scheduler is freed while the session's
// own backends it was built on still exist. The graph context goes after the scheduler that worked
// on its tensors.
transcribe_session::~transcribe_session() {
    transcribe::safe_sched_free(batch_sched);
    batch_sched = nullptr;
    if (batch_ctx != nullptr) ggml_free(batch_ctx);
    batch_ctx = nullptr;
}

// The aborted and truncated flags survive this call; validate_and_run lowers them itself before a
// new run.
void transcribe_session::reset_results() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    language.clear();
    timestamp_kind = 0;
    result_valid = false;
    revision = 0;
    stable_segments = 0;
    stable_words = 0;
    stable_tokens = 0;
    received_us = 0;
    committed_us = 0;
}

// The flag is sticky: a later poll that answers false does not lower it, so the caller can still
// tell after the run that it was stopped. Without a callback the answer is false.
bool transcribe_session::poll_abort() {
    if (abort_callback != nullptr && abort_callback(abort_user_data)) {
        aborted = true;
        return true;
    }
    return false;
}

// A non-empty set counts as done, so the thread count is resolved once, on the first call;
// changing n_threads afterwards has no effect on back ends already made.
bool transcribe_session::ensure_backends(const transcribe::BackendSet& model_backends, const char* who) {
    if (!backends.backends.empty()) return true;
    const int32_t threads = transcribe::session_threads(n_threads, who);
    return transcribe::init_session_backends(model_backends, threads, who, backends) == TRANSCRIBE_OK;
}

// The first successful call fixes the capacity: a later call gets the existing scheduler whatever
// graph_size it passes. The back ends must come first because the scheduler is made over them.
bool transcribe_session::ensure_scheduler(const transcribe::BackendSet& model_backends, const char* who,
                                          size_t graph_size) {
    if (batch_sched != nullptr) return true;
    if (!ensure_backends(model_backends, who)) return false;
    batch_sched = backends.new_scheduler(graph_size);
    if (batch_sched == nullptr) {
        transcribe::log_printf(transcribe::kLogError, "%s: ggml_backend_sched_new failed", who);
        return false;
    }
    // Uses the resolved count held by the back ends, not the session's n_threads, which may still
    // be 0.
    transcribe::set_backend_n_threads(batch_sched, backends.n_threads);
    return true;
}

void transcribe_session::take_params(const transcribe_session_params* params) {
    if (params == nullptr) return;
    n_threads = params->n_threads;
    kv_precision = params->kv_precision;
    // A record shorter than 20 bytes does not carry n_ctx, so 0 is stored instead.
    // transcribe_session_init keeps the caller's struct_size in its copy so that this test still
    // sees the original length.
    n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

// Frees the old context first, so every tensor pointer taken from it is dead afterwards, even on
// failure. A failed call leaves a null context and a size of 0, which makes the next
// reuse_batch_ctx try again.
bool transcribe_session::renew_batch_ctx(size_t mib) {
    if (batch_ctx != nullptr) ggml_free(batch_ctx);
    batch_ctx = nullptr;
    batch_ctx_bytes = 0;
    ggml_init_params p{};
    // MiB to bytes: 16 becomes 16,777,216. With no_alloc the space holds tensor and graph
    // descriptions only; tensor data lives in back-end buffers.
    p.mem_size = mib << 20;
    p.no_alloc = true;
    batch_ctx = ggml_init(p);
    if (batch_ctx == nullptr) return false;
    batch_ctx_bytes = p.mem_size;
    return true;
}

bool transcribe_session::reuse_batch_ctx(size_t mib) {
    // A context made with 32 MiB serves a request for 16 after a reset, while a request for 64
    // replaces it. The reset drops the old tensors too, so none may be kept across this call.
    if (batch_ctx != nullptr && batch_ctx_bytes >= mib << 20) {
        ggml_reset(batch_ctx);
        return true;
    }
    return renew_batch_ctx(mib);
}

namespace transcribe {
namespace {

// Rank of a granularity: none 0, segment 1, word 2, token 3; -1 for "model
// default" or anything out of range.
int granularity_rank(int32_t g) {
    switch (g) {
        case TRANSCRIBE_TIMESTAMPS_NONE:
            return 0;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT:
            return 1;
        case TRANSCRIBE_TIMESTAMPS_WORD:
            return 2;
        case TRANSCRIBE_TIMESTAMPS_TOKEN:
            return 3;
        default:
            return -1;
    }
}

// Compares whole codes, case-sensitively, and skips null entries. The code itself must not be
// null; the callers test that first.
bool listed(const char* code, int32_t n, const char* const* list) {
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
    }
    return false;
}

const char* switch_text(int32_t value) {
    return value == TRANSCRIBE_SWITCH_ON ? "ON" : "OFF";
}

// The scheduler's compute buffers and the graph context stay with the session
// for its next run: fresh buffers cost the time to touch their memory on every
// run. Only what one run built on them is let go.
void settle_run_compute(transcribe_session* session) {
    // The scheduler drops its assignments before the context holding the assigned tensors is
    // emptied.
    if (session->batch_sched != nullptr) ggml_backend_sched_reset(session->batch_sched);
    if (session->batch_ctx != nullptr) ggml_reset(session->batch_ctx);
    session->reset_compute();
}

}  // namespace

// Copies the vectors and strings, so the snapshot outlives the next reset_results. A null session
// gives an empty result that carries only the status.
BatchResult snapshot_batch_result(const transcribe_session* session, int32_t status) {
    BatchResult r;
    r.status = status;
    if (session == nullptr) return r;
    r.tokens = session->tokens;
    r.words = session->words;
    r.segments = session->segments;
    r.speaker_segments = session->speaker_segments;
    r.full_text = session->full_text;
    r.raw_text = session->raw_text;
    r.language = session->language;
    r.timestamp_kind = session->timestamp_kind;
    r.result_valid = session->result_valid;
    r.frontend_us = session->frontend_us;
    r.encoder_us = session->encoder_us;
    r.decoder_us = session->decoder_us;
    return r;
}

void fill_stream_status(const transcribe_session* session, transcribe_stream_status* status,
                        bool text_changed, bool settled) {
    if (session == nullptr || status == nullptr) return;
    status->text_changed = text_changed ? 1 : 0;
    status->revision = session->revision;
    status->received_ms = session->received_us / 1000;
    status->committed_ms = session->committed_us / 1000;
    // Subtracts in microseconds before dividing, so it can differ from the two millisecond fields
    // by one: 1,234,567 received and 1,000,900 committed give 1234 and 1000, but 233 pending.
    status->pending_ms = settled ? 0 : (session->received_us - session->committed_us) / 1000;
}

int32_t kv_type_for_precision(int32_t kv_precision) {
    return kv_precision == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

transcribe_status check_run_request(const transcribe_session* session, const transcribe_run_params& p) {
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4,294,967,295 and fails
    // like any value above the range.
    if (static_cast<uint32_t>(p.task) > 1 || static_cast<uint32_t>(p.timestamps) > 4 ||
        static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2 ||
        static_cast<uint32_t>(p.diarize) > 2) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_OK;
    const transcribe_model& model = *session->model;
    const transcribe_capabilities& caps = model.caps;

    // Ranks are compared because a finer granularity includes the coarser ones: word (2) asked of
    // a segment model (1) is refused, none (0) passes. The default is skipped since it asks for
    // nothing particular.
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT &&
        granularity_rank(p.timestamps) > granularity_rank(caps.timestamps)) {
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    // A null language passes, and so does any code when the model publishes no list.
    if (p.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
        !listed(p.language, caps.n_languages, caps.languages)) {
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language != nullptr) {
        if (caps.n_target_languages > 0 && caps.target_languages != nullptr &&
            !listed(p.target_language, caps.n_target_languages, caps.target_languages)) {
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        // Each code may be listed while the combination is not offered, so the pair is put to the
        // model separately. It needs both codes; with a null source language the pair goes
        // unchecked.
        if (p.language != nullptr && !model.accepts_pair(p.language, p.target_language)) {
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
    }
    return TRANSCRIBE_OK;
}

void warn_unsupported_features(const transcribe_model& model, const transcribe_run_params& p) {
    const char* name = model.arch != nullptr && model.arch->name != nullptr ? model.arch->name : "(unknown)";
    const char* variant = model.variant.empty() ? "(unknown)" : model.variant.c_str();
    struct Switch {
        int32_t value;
        uint64_t bit;
        const char* label;
        const char* control;
        const char* feature;
    };
    const Switch switches[] = {
        {p.pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc control", "TRANSCRIBE_FEATURE_PNC"},
        {p.itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn control", "TRANSCRIBE_FEATURE_ITN"},
        {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization control",
         "TRANSCRIBE_FEATURE_DIARIZATION"},
    };
    for (const Switch& s : switches) {
        // Only an explicit ON or OFF that the model has no control for is reported. The run
        // continues either way.
        if (s.value == TRANSCRIBE_SWITCH_DEFAULT || (model.features & s.bit) != 0) continue;
        char line[512];
        std::snprintf(
            line, sizeof line,
            "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; "
            "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
            "pre-check.",
            s.label, switch_text(s.value), name, variant, s.control, s.feature);
        // The finished line is passed as an argument, so a percent sign in a model or variant name
        // is not read as a format.
        log_printf(kLogWarn, "%s", line);
    }
}

// The refusals ahead of reached_family leave the previous single-run result readable. Warnings
// come after the request check, so a request it refuses logs none.
transcribe_status validate_and_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                   const transcribe_run_params* params, bool* reached_family) {
    if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    const transcribe_run_params* p = params != nullptr ? params : &defaults;
    if (p->struct_size < TRANSCRIBE_RUN_PARAMS_MIN_SIZE) return TRANSCRIBE_ERR_BAD_STRUCT;
    // A record of the minimum size ends before its last reserved word; copy
    // what the caller gave so nothing reads past struct_size.
    transcribe_run_params local = defaults;
    // Starting from the defaults, only the bytes the caller supplied are overwritten: a shorter
    // record leaves the remaining fields at their defaults, and a longer one is cut to the size
    // known here.
    std::memcpy(&local, p, std::min<uint64_t>(p->struct_size, sizeof local));
    local.struct_size = p->struct_size;

    transcribe_model* model = session->model;
    const ArchOps* ops = model != nullptr ? model->arch : nullptr;
    if (local.ext != nullptr && ops != nullptr) {
        uint64_t ext_size = 0;
        // The size is read alone first, and the tag only once the size shows that a whole header
        // is present.
        std::memcpy(&ext_size, local.ext, sizeof ext_size);
        if (ext_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_BAD_STRUCT;
        const auto* header = static_cast<const transcribe_ext_header*>(local.ext);
        // A family without accepts_ext refuses every run extension.
        if (ops->accepts_ext == nullptr || !ops->accepts_ext(model, kExtModeRun, header->tag)) {
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    if (model != nullptr) {
        if (transcribe_status st = check_run_request(session, local); st != TRANSCRIBE_OK) return st;
        warn_unsupported_features(*model, local);
        if (local.task == TRANSCRIBE_TASK_TRANSLATE && model->caps.translate == 0) {
            return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
        }
        if (ops != nullptr && ops->check_run_params != nullptr) {
            if (transcribe_status st = ops->check_run_params(session, &local); st != TRANSCRIBE_OK) return st;
        }
    }

    // Raised before the family is called, so transcribe_run settles the compute state however the
    // run ends.
    if (reached_family != nullptr) *reached_family = true;
    session->reset_results();
    session->aborted = false;
    session->truncated = false;
    session->frontend_us = 0;
    session->encoder_us = 0;
    session->decoder_us = 0;

    if (ops == nullptr || ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const transcribe_status st = ops->run(session, pcm, n_samples, &local);
    // Audio a family refuses as too long for its context or its positions:
    // whatever the family's own line says, the caller learns the limit.
    if (st == TRANSCRIBE_ERR_AUDIO_TOO_LONG && model != nullptr && model->caps.max_audio_ms > 0 &&
        n_samples > model->caps.max_audio_ms * 16) {
        // The figures assume 16 samples a millisecond: a limit of 30,000 ms allows 480,000
        // samples. The division truncates, so 480,001 samples exceed the limit yet are logged as
        // 30000 ms.
        log_printf(kLogError, "transcribe_run: %lld ms of audio is beyond the model's limit of %lld ms",
                   static_cast<long long>(n_samples / 16), static_cast<long long>(model->caps.max_audio_ms));
    }
    return st;
}

}  // namespace transcribe

extern "C" {

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_session_params defaults{};
    defaults.struct_size = sizeof defaults;
    const transcribe_session_params* p = params != nullptr ? params : &defaults;
    if (p->struct_size < TRANSCRIBE_SESSION_PARAMS_MIN_SIZE) return TRANSCRIBE_ERR_BAD_STRUCT;
    // Families read n_ctx only from 20 bytes on; a shorter record gets a copy
    // with n_ctx 0 so nothing reads past the caller's struct_size.
    transcribe_session_params local = defaults;
    std::memcpy(&local, p, std::min<uint64_t>(p->struct_size, sizeof local));
    local.struct_size = p->struct_size;

    // Zero is let through unchanged and resolved later, when the session makes its back ends.
    if (local.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // Families size per-thread state from the count, so a request beyond the
    // machine's cores is cut to them here, before any family sees it.
    if (local.n_threads > 0)
        local.n_threads = transcribe::session_threads(local.n_threads, "transcribe_session_init");
    if (static_cast<uint32_t>(local.kv_precision) > 2) return TRANSCRIBE_ERR_INVALID_ARG;
    // n_ctx is judged only when the record is long enough to carry it.
    if (local.struct_size >= 20 && local.n_ctx < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (model->arch == nullptr || model->arch->session_init == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    const transcribe_status st = transcribe::guarded(
        "transcribe_session_init", [&] { return model->arch->session_init(model, &local, out); });
    // A family may fail after it has already stored a session. It is taken back and freed, so the
    // caller sees null on failure.
    if (st != TRANSCRIBE_OK && *out != nullptr) {
        transcribe_session* partial = *out;
        *out = nullptr;
        // Guarded separately, with its result ignored, so trouble while freeing does not replace
        // the family's status.
        transcribe::guarded("transcribe_session_init", [&] {
            transcribe_session_free(partial);
            return TRANSCRIBE_OK;
        });
    }
    return st;
}

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
    // The call's graphs on the helper pool share one short slice.
    const transcribe::ComputeSliceHold slice;
    bool reached_family = false;
    const transcribe_status st = transcribe::guarded("transcribe_run", [&] {
        // Batch results go before the other checks: a call later refused, say for its language,
        // has already dropped them, while one with a null pointer or no samples keeps them.
        if (session != nullptr && pcm != nullptr && n_samples >= 1) session->batch_results.clear();
        return transcribe::validate_and_run(session, pcm, n_samples, params, &reached_family);
    });
    // Set only after the session was found non-null, so settling can use it directly. It happens
    // after failed runs too, and the run's own status is what is returned.
    if (reached_family) {
        transcribe::guarded("transcribe_run", [&] {
            transcribe::settle_run_compute(session);
            return TRANSCRIBE_OK;
        });
    }
    return st;
}

}  // extern "C"
