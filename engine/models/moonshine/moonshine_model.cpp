/*
 * Hooks the moonshine family into the registry through the ArchOps record at the end. Its load
 * entry fills a MoonshineModel and binds the weights with the parsed hyperparameters, its session
 * entry opens a MoonshineSession and sets the attention flags, and its run entries live in
 * moonshine_run.
 */
#include "engine/models/moonshine/moonshine_model.h"

#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/moonshine/moonshine_run.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine";

}  // namespace

MoonshineSession::~MoonshineSession() {
    // The cache outlives single runs so that later ones can reuse its buffer; it is therefore
    // released with the session.
    kv_cache_free(kv);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<MoonshineModel>(info, families::moonshine, "moonshine", out, [&](MoonshineModel& m) {
        return load_moonshine_model(
            info, params, kWho, false, m,
            [&](TensorTable& t, const MoonshineHParams& hp) { return bind_weights(t, hp, m.weights); });
    });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<MoonshineSession>(
        model, families::moonshine, params, out, [](MoonshineSession& s, const transcribe_model& m) {
            s.flash_encoder = true;
            // The decoder flag defaults to off on Metal and on elsewhere. The environment call
            // comes after both defaults, since assignments below it would undo its choice; it
            // takes the decoder flag first.
            s.flash_decoder = static_cast<const MoonshineModel&>(m).backends.primary_kind != kDeviceMetal;
            apply_flash_attn_env(s.flash_decoder, s.flash_encoder);
        });
}

}  // namespace transcribe::moonshine

namespace transcribe::families {

// The moonshine family record: no streaming, no extension record.
const ArchOps moonshine = {
    .name = "moonshine",
    .load = &::transcribe::moonshine::load,
    .session_init = &::transcribe::moonshine::session_init,
    .run = &::transcribe::moonshine::run,
    .run_batch = &::transcribe::moonshine::run_batch,
};

}  // namespace transcribe::families
