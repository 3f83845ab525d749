/*
 * Copies a framing description into a fixture's metadata keys; normalize, unlike type and window,
 * is written without a null check, so it must point to a string.
 */
#include "engine/testing/frontend_fixture.h"

namespace engine_test {

void set_frontend_framing(transcribe_test::GgufFixture& f, const FrontendFraming& framing) {
    // Narrows to 32 unsigned bits, so a negative size would wrap round.
    auto u32 = [&](const char* key, int64_t v) { f.set_u32(key, static_cast<uint32_t>(v)); };
    if (framing.type != nullptr) f.set_str("stt.frontend.type", framing.type);
    u32("stt.frontend.num_mels", framing.num_mels);
    u32("stt.frontend.sample_rate", framing.sample_rate);
    u32("stt.frontend.n_fft", framing.n_fft);
    u32("stt.frontend.win_length", framing.win_length);
    u32("stt.frontend.hop_length", framing.hop_length);
    if (framing.window != nullptr) f.set_str("stt.frontend.window", framing.window);
    f.set_str("stt.frontend.normalize", framing.normalize);
}

}  // namespace engine_test
