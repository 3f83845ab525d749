// The generated table behind assets.h (written by the build from the pages'
// built files).
#pragma once

#include <cstddef>

#include "web/context/assets.h"

namespace kelo::context::generated {

extern const EmbeddedAsset assets[];
extern const std::size_t asset_count;
extern const CspHash hashes[];
extern const std::size_t hash_count;

}  // namespace kelo::context::generated
