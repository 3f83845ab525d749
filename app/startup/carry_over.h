// Taking over the data of the maker's sibling application `pirl`: its data
// folder becomes ours when we have none yet, and its autostart entry goes.
// Best effort on every start; nothing here can stop start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/util/error.h"

namespace kelo::startup {

// `own`: our data folder (or why it is unknown); `autostart`: the desktop's
// autostart folder, none when no home or config folder is known.
void carry_over_sibling(const Result<std::filesystem::path>& own,
                        const std::optional<std::filesystem::path>& autostart);

// The same with the application's own folders.
void carry_over_sibling();

}  // namespace kelo::startup
