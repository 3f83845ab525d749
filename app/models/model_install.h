// Installing a model from a file already on the disk (a copy the found-models
// scan located, or a file the user picked), deleting an installed model, and
// making an installed model the active one. A copy is accepted only when it
// is its catalog entry's file: same size, and the same SHA-256 where the
// catalog pins one, else loaded by the engine as the entry's family.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/models/model_host.h"
#include "app/models/model_identity.h"
#include "core/catalog/catalog.h"
#include "core/util/result.h"

namespace kelo::models {

// Copies `source` (links followed) to "model.bin.import" in the model's
// folder, checks its size and its digest (or, with no digest pinned, what
// `probe` loads it as) against `entry`, and renames it to "model.bin". A
// rejected copy leaves no file behind. Blocking; any thread.
Result<void> install_copy(const ModelHost& host, const catalog::CatalogEntry& entry,
                          const std::filesystem::path& source,
                          const ArchitectureProbe& probe = engine_architecture);

// The body of the import thread "kelo-model-import-<id>": reports through
// "model-progress", installs with install_copy, runs after_install on
// success, and last withdraws the id from Downloads and emits
// "model-changed". The caller registered the id with Downloads::begin.
void import_body(const ModelHost& host, const catalog::CatalogEntry& entry,
                 const std::filesystem::path& source);

enum class ImportStart { started, already_running };

// Registers the id with Downloads and starts the detached import thread
// (2 MiB of stack) running import_body. When a download or import of the
// model runs already, starts nothing. When the thread cannot start, the
// registration is withdrawn and the error is "spawn import thread: <reason>".
Result<ImportStart> spawn_import(const ModelHost& host, const catalog::CatalogEntry& entry,
                                 const std::filesystem::path& source);

// delete_model's work: removes the model's folder with everything in it and,
// when it was the active model, switches to the first installed catalog
// model (or, with none left, to the deleted id itself). Refuses an id that
// is no single folder name, and a model whose download or import is
// running. Blocking.
Result<void> delete_model_task(const ModelHost& host, std::string_view id);

// set_active_model's work: "model '<id>' isn't installed" unless it is, else
// the switch. Blocking (the model is loaded).
Result<void> set_active_model(const ModelHost& host, std::string_view id);

}  // namespace kelo::models
