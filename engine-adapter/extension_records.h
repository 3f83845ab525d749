// The sortformer family's streaming run extension, laid out byte for byte as
// the engine reads it (internal to the wrapper; the engine has no public
// header for it yet).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wordloom::detail {

struct SortformerStreamExt {
    uint64_t struct_size;
    uint32_t tag;  // "SFST"
    uint32_t reserved0;
    int32_t preset;
    uint32_t reserved1;
};
static_assert(sizeof(SortformerStreamExt) == 24);
static_assert(offsetof(SortformerStreamExt, preset) == 16);

}  // namespace wordloom::detail
