// Writes a tiny random-weight whisper model for the tests that run the whole
// program. Its end-of-text token never wins, so every take decodes to some
// text (nonsense, but never empty): a take that reaches the model shows.
//
//   app_program_model <path> [<d_model> <layers>]
// A larger d_model and more layers make a take take longer to transcribe.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <path> [<d_model> <layers>]\n", argv[0]);
        return 2;
    }
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window, as the real models have
    if (argc == 4) {
        config.d_model = std::atoi(argv[2]);
        config.enc_layers = config.dec_layers = std::atoi(argv[3]);
        config.ffn_dim = 4 * config.d_model;
        if (config.d_model < 16 || config.d_model % config.n_heads != 0 || config.enc_layers < 1) {
            std::fprintf(stderr, "d_model must be a multiple of %d from 16, layers at least 1\n",
                         config.n_heads);
            return 2;
        }
    }
    config.omit.insert("dec.token_embd.weight");
    transcribe_test::GgufFixture model;
    engine_test::fill_whisper_fixture(model, config);

    // The output projection is the token embedding: a zero row for the
    // end-of-text token gives it a logit of 0 while the best of fifty random
    // text logits is almost surely above it.
    using T = engine_test::WhisperFixtureTokens;
    const std::int64_t d = config.d_model;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::vector<float> embedding(static_cast<std::size_t>(d * T::kVocab));
    for (auto& v : embedding) v = normal(rng);
    for (std::int64_t i = 0; i < d; ++i) embedding[static_cast<std::size_t>(T::kEot * d + i)] = 0.0f;
    model.add_f32("dec.token_embd.weight", {d, T::kVocab}, embedding);

    model.write(argv[1]);
    return 0;
}
