// Model files whose decoder is rigged to yield one token at every step, so
// that a run's tokens, text and ending are known before it starts. Works for
// every fixture config with the rigged and rig_token knobs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

// c with its decoder rigged to token.
template <class Config>
Config rigged_config(int32_t token, Config c = {}) {
    c.rigged = true;
    c.rig_token = token;
    return c;
}

template <class Config>
using FixtureWriter = std::string (*)(const transcribe_test::TempDir&, const std::string&, const Config&);

// Writes dir/name with write: base (default sizes unless given) rigged to
// token. Returns the file's path.
template <class Config>
std::string write_rigged(const transcribe_test::TempDir& dir, FixtureWriter<Config> write, int32_t token,
                         const std::string& name = "rig.gguf", Config base = {}) {
    return write(dir, name, rigged_config(token, std::move(base)));
}

}  // namespace engine_test
