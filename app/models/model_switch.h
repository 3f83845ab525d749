// Making another model the active one: loading it, handing it to the
// recorder and the live caption, remembering the choice in the settings and
// telling the windows; reacting to a finished installation; and the
// capability probe threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/model_host.h"
#include "core/util/result.h"

namespace kelo::models {

// Loads `id` with the settings' language and the active profile's engine
// prompt, swaps it into the recorder and the live caption, then persists it.
// A model that does not load is switched to all the same. The error is the
// save's text, or "unknown model '<id>'" for an id that is no folder name
// (then nothing changes).
Result<void> switch_active_model(const ModelHost& host, std::string_view id);

// Sets the settings' model and the active profile's model to `id`, saves,
// then emits "model-changed" and "settings-changed". A failed save emits
// nothing and returns its error.
Result<void> persist_active_model(const ModelHost& host, std::string_view id);

// After a model file was installed: re-probe it, then hot-swap it when it is
// the active model, else tell the windows the list changed.
void after_install(const ModelHost& host, std::string_view id);

// Starts the detached thread "kelo-model-probe-<id>" running after_install.
void spawn_probe(const ModelHost& host, std::string_view id);

// The model list's probe thread: probe, and on success emit "model-changed".
void probe_thread_body(const ModelHost& host, std::string_view id);

// The installed catalog models, in catalog order.
std::vector<std::string> installed_catalog_ids(const ModelHost& host);

}  // namespace kelo::models
