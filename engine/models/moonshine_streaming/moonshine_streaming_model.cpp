/*
 * Connects the streaming moonshine family to the engine. Loading goes through the shared moonshine
 * loader, which binds this family's weights and then derives a decoder view that the moonshine
 * decoder graphs can use. Opening a session sets the flash attention flags, and the record at the
 * end hands these entry points, together with the run and stream functions defined elsewhere, to
 * the core. The model must be loaded before a session can be opened on it.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"

#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/moonshine/moonshine_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_stream.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe_moonshine_streaming.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";

}  // namespace

MoonshineStreamingSession::~MoonshineStreamingSession() {
    // The session owns its key/value cache and releases it here. The run code also calls
    // kv_cache_free before each new allocation.
    moonshine::kv_cache_free(kv);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<MoonshineStreamingModel>(
        info, families::moonshine_streaming, "moonshine-streaming", out, [&](MoonshineStreamingModel& m) {
            return moonshine::load_moonshine_model(
                info, params, kWho, true, m, [&](TensorTable& t, const MoonshineStreamingHParams& hp) {
                    const transcribe_status bound = bind_weights(t, hp, m.weights);
                    // The view takes its tensor handles from m.weights, and these are null until
                    // bind_weights has filled them, so it is built only after a successful bind.
                    if (bound == TRANSCRIBE_OK) m.dec = decoder_view(hp, m.weights);
                    return bound;
                });
        });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<MoonshineStreamingSession>(
        model, families::moonshine_streaming, params, out,
        [](MoonshineStreamingSession& s, const transcribe_model&) {
            // Both defaults are set before the environment is consulted, so they hold where it
            // says nothing. The call below takes the decoder flag first; both are bool, so swapped
            // arguments would still compile.
            s.flash_encoder = true;
            s.flash_decoder = true;
            apply_flash_attn_env(s.flash_decoder, s.flash_encoder);
        });
}

bool accepts_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t tag) {
    // Both conditions must hold: the right tag in any mode other than streaming is refused. The
    // model plays no part in the answer.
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
