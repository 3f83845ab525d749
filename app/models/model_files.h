// The models folder and what lives in each model's folder: the model file,
// and the capability sidecar "capabilities.json" that records what a loaded
// model said it supports.
//
//   <data folder>/models/<id>/model.bin          the installed GGUF file
//                             model.bin.part     a partial download
//                             model.bin.import   a copy being imported
//                             capabilities.json  the probe's record
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/model_host.h"
#include "core/catalog/catalog.h"
#include "core/util/result.h"

namespace kelo::models {

// The model's folder, or why there is none: "unknown model '<id>'" for an id
// that is not a single safe folder name (checked before any path is built),
// "resolve app data dir: <reason>" when the data folder is unknown.
Result<std::filesystem::path> model_dir(const ModelHost& host, std::string_view id);

// "model.bin" in the model's folder exists, is a regular file once links are
// followed, and is not empty. Every failure reads as false.
bool is_model_installed(const ModelHost& host, std::string_view id);

// The sidecar's text: one pretty-printed object, keys in record order, two
// spaces of indent, no final line break.
std::string capabilities_json(const catalog::ProbedCapabilities& caps);
// Reads the object form (all four keys required, others ignored) or the
// array of the four values; anything else is the parser's complaint.
Result<catalog::ProbedCapabilities> parse_capabilities(std::string_view text);

// The model's sidecar, or none when it is missing, unreadable or damaged (a
// damaged one is reported once, as needing a new probe).
std::optional<catalog::ProbedCapabilities> read_capabilities(const ModelHost& host, std::string_view id);

// Probes the installed "model.bin" (never KELO_MODEL_PATH) and rewrites the
// sidecar through a temporary file. None when the model could not be read;
// a failed write is logged and the record still returned.
std::optional<catalog::ProbedCapabilities> probe_capabilities(const ModelHost& host, std::string_view id);

// Writes all `size` bytes to `fd`, carrying on after interrupted writes;
// false on any other failure (errno says why).
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace kelo::models
