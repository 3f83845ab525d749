#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"

#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_stream.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe_moonshine_streaming.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";

transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            MoonshineStreamingModel& m) {
    m.backend_name.clear();
    m.caps.sample_rate = 16000;
    m.caps.translate = 0;
    m.caps.streaming = 1;
    m.caps.timestamps = 0;
    m.set_languages({});

    transcribe_status st = read_capability_flags(info.gguf, m.caps);
    if (st != TRANSCRIBE_OK) return st;
    st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;
    st = static_cast<transcribe_status>(m.vocab.load(info.gguf));
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    const MoonshineStreamingHParams& hp = m.hparams;
    m.caps.max_audio_ms = hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;

    gguf_init_params gp{};
    gp.no_alloc = true;
    gp.ctx = &m.ctx_w;
    gguf_context* tensors = gguf_init_from_file(info.path.c_str(), gp);
    if (tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The reader stays open until the data is read, and is closed on every path.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> reader(tensors, gguf_free);

    st = bind_weights(m.ctx_w, hp, m.weights);
    if (st != TRANSCRIBE_OK) return st;
    m.dec = decoder_view(hp, m.weights);

    const int32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? static_cast<ggml_backend_dev_t>(params->device) : nullptr;
    st = init_backends(request, device, kWho, m.backends);
    if (st != TRANSCRIBE_OK) return st;
    m.backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);

    m.buf_w = ggml_backend_alloc_ctx_tensors(m.ctx_w, m.backends.primary);
    if (m.buf_w == nullptr) {
        log_printf(kLogError, "moonshine_streaming: ggml_backend_alloc_ctx_tensors failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_buffer_set_usage(m.buf_w, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return load_tensor_data(info.path, reader.get(), m.ctx_w, kWho);
}

}  // namespace

MoonshineStreamingModel::~MoonshineStreamingModel() {
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    for (auto it = backends.backends.rbegin(); it != backends.backends.rend(); ++it) safe_backend_free(*it);
    backends.backends.clear();
    backends.primary = nullptr;
    backends.primary_kind = kDeviceNone;
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
    moonshine::kv_cache_free(kv);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t start = ggml_time_us();
    auto m = std::make_unique<MoonshineStreamingModel>();
    m->arch = &families::moonshine_streaming;
    m->variant = info.variant.empty() ? "moonshine-streaming" : info.variant;
    const transcribe_status st = load_into(info, params, *m);
    if (st != TRANSCRIBE_OK) return st;
    m->load_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    if (model == nullptr || out == nullptr || model->arch != &families::moonshine_streaming)
        return TRANSCRIBE_ERR_INVALID_ARG;
    auto s = std::make_unique<MoonshineStreamingSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_precision = params->kv_precision;
    }
    s->flash_encoder = true;
    s->flash_decoder = true;
    apply_flash_attn_env(s->flash_decoder, s->flash_encoder);
    *out = s.release();
    return TRANSCRIBE_OK;
}

bool accepts_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t tag) {
    return mode == kExtModeStream && tag == TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG;
}

}  // namespace transcribe::moonshine_streaming

namespace transcribe::families {

// The streaming moonshine family record: runs, batches and the five stream
// operations with the "MSST" extension.
const ArchOps moonshine_streaming = {
    .name = "moonshine_streaming",
    .load = &::transcribe::moonshine_streaming::load,
    .session_init = &::transcribe::moonshine_streaming::session_init,
    .run = &::transcribe::moonshine_streaming::run,
    .run_batch = &::transcribe::moonshine_streaming::run_batch,
    .stream_validate = &::transcribe::moonshine_streaming::stream_validate,
    .stream_begin = &::transcribe::moonshine_streaming::stream_begin,
    .stream_feed = &::transcribe::moonshine_streaming::stream_feed,
    .stream_flush = &::transcribe::moonshine_streaming::stream_flush,
    .stream_reset = &::transcribe::moonshine_streaming::stream_reset,
    .accepts_ext = &::transcribe::moonshine_streaming::accepts_ext,
};

}  // namespace transcribe::families
