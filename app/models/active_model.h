// Turning a model id into a working engine for the rest of the application:
// the catalog's or default capabilities, the language handed to the engine,
// and the model file (KELO_MODEL_PATH overrides it for every id).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/model_host.h"
#include "core/catalog/catalog.h"
#include "core/settings/settings.h"
#include "engine-adapter/transcribe_engine.h"

namespace kelo::models {

// One engine behind both ports.
struct LoadedModel {
    std::shared_ptr<TranscribeEngine> engine;
    std::shared_ptr<recorder::Transcriber> transcriber;
    std::shared_ptr<recorder::LiveTranscriber> live;
};

// The language passed to the engine: none unless the model is multilingual
// and accepts a hint and the setting names a language; with a probed list,
// only a language the list holds (whole codes, ASCII case ignored).
std::optional<std::string> effective_language(const catalog::EffectiveCapabilities& effective,
                                              const LanguageChoice& language);

// Never fails: a model that cannot be loaded gives an engine that answers
// with the reason. Counts as a run in flight for the inference gate.
LoadedModel load_active_model(const ModelHost& host, std::string_view id, const LanguageChoice& language,
                              std::optional<std::string> prompt);

// Puts `live` into the live caption's slot, dropping the one it held; without
// a live caption the handle is dropped.
void install_transcriber(const ModelHost& host, std::shared_ptr<recorder::LiveTranscriber> live);

// The settings' model id; empty without a settings state.
std::string active_model(const ModelHost& host);

}  // namespace kelo::models
