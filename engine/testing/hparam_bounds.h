// Every integer hyper-parameter of a family's small file at the least and the
// greatest value its loader accepts and one past each. A file that loads has
// its graphs built and computed on a short run; every file ends in a status,
// never in an abort inside ggml or an allocation sized from the value. Each
// search and each case runs in a child process, so that a stop names the key
// and the value that caused it.
#pragma once

#include <cstdint>

#include "engine/testing/family_seeds.h"

namespace engine_test {

struct HparamBoundsOptions {
    // Samples of the run over a file that loads (16 kHz).
    int32_t n_samples = 4000;
    // Whether a file that loads also runs; off where a run adds nothing a
    // load cannot show.
    bool run = true;
};

// Checks every integer key of seed's file with gtest's assertions; returns the
// number of keys searched.
int check_hparam_bounds(const FamilySeed& seed, const HparamBoundsOptions& options = {});

}  // namespace engine_test
