// Writes a tiny random-weight whisper model for the tests that run the whole
// program. Its end-of-text, no-speech and space tokens never win, so every
// take decodes to some text (nonsense, but never empty): a take that reaches
// the model shows.
//
//   app_program_model <path> [<d_model> <layers>]
//   app_program_model <path> base
// A larger d_model and more layers make a take take longer to transcribe.
// "base" writes whisper-base's geometry as the catalog ships it (6 layers of
// width 512, Q5_K matrices, the whole 51865-token vocabulary), for timing the
// program. A random model of that size is unsure of every token, so each
// take would run all of the temperature fallback's attempts, which a trained
// model on clear speech does not. Its position embeddings therefore say what
// comes next at each position, as a confident model would: the language, the
// task, a first timestamp, twenty distinct words, a last timestamp and the
// end of text. Every layer still computes over its random weights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"

int main(int argc, char** argv) {
    const bool base = argc == 3 && std::string(argv[2]) == "base";
    if (argc != 2 && argc != 4 && !base) {
        std::fprintf(stderr, "usage: %s <path> [<d_model> <layers> | base]\n", argv[0]);
        return 2;
    }
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window, as the real models have
    std::int64_t vocab = engine_test::WhisperFixtureTokens::kVocab;
    if (base) {
        config.d_model = 512;
        config.n_heads = 8;
        config.ffn_dim = 2048;
        config.enc_layers = config.dec_layers = 6;
        config.matrix_type = GGML_TYPE_Q5_K;
        config.max_target_positions = 32;
        vocab = 51865;
    } else if (argc == 4) {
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
    if (base) config.omit.insert("dec.pos_emb.weight");
    transcribe_test::GgufFixture model;
    engine_test::fill_whisper_fixture(model, config);

    // The output projection is the token embedding: a zero row for the
    // end-of-text token gives it a logit of 0 while the best of fifty random
    // text logits is almost surely above it.
    using T = engine_test::WhisperFixtureTokens;
    const std::int64_t d = config.d_model;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    if (vocab != T::kVocab) {
        // The fixture's special tokens keep their ids; the rest are plain pieces.
        std::vector<std::string> tokens;
        for (std::int64_t i = 0; i < vocab; ++i) tokens.push_back("t" + std::to_string(i));
        const char* specials[] = {
            "<|endoftext|>",  "<|startoftranscript|>", "<|en|>",          "<|de|>",       "<|translate|>",
            "<|transcribe|>", "<|startoflm|>",         "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"};
        for (std::int64_t i = 0; i < 10; ++i) tokens[static_cast<std::size_t>(T::kEot + i)] = specials[i];
        model.set_str_array("tokenizer.ggml.tokens", tokens);
        model.set_u32("stt.whisper.decoder.vocab_size", static_cast<std::uint32_t>(vocab));
    }
    std::vector<float> embedding(static_cast<std::size_t>(d * vocab));
    for (auto& v : embedding) v = normal(rng);
    if (!base) {
        // The no-speech and space tokens likewise: a random row of their own
        // would now and then make a take of speech count as silence, or
        // decode to nothing but spaces.
        constexpr std::int32_t kSpace = 0;
        for (std::int32_t token : {T::kEot, T::kNoSpeech, kSpace})
            for (std::int64_t i = 0; i < d; ++i) embedding[static_cast<std::size_t>(token * d + i)] = 0.0f;
        model.add_f32("dec.token_embd.weight", {d, vocab}, embedding);
    } else {
        // The embedding is also the output projection: a position embedding
        // far longer than the layers' contributions, along the embedding of
        // the token that should follow, makes that token's logit lead by
        // far. Ids below the end-of-text token are the vocabulary's words.
        std::vector<std::int32_t> next = {T::kEn, T::kTranscribe, T::kTimestampBegin};
        for (std::int32_t word = 10; word < 30; ++word) next.push_back(word);
        next.push_back(T::kTimestampBegin + 240);  // 4.80 s
        next.push_back(T::kEot);
        const std::int64_t positions = config.max_target_positions;
        std::vector<float> position(static_cast<std::size_t>(d * positions), 0.0f);
        for (std::int64_t p = 0; p < positions; ++p) {
            const std::int32_t token =
                next[static_cast<std::size_t>(std::min<std::int64_t>(p, next.size() - 1))];
            const float* row = &embedding[static_cast<std::size_t>(token * d)];
            double norm = 0.0;
            for (std::int64_t i = 0; i < d; ++i) norm += double(row[i]) * row[i];
            const float scale = static_cast<float>(5000.0 / std::sqrt(norm));
            for (std::int64_t i = 0; i < d; ++i)
                position[static_cast<std::size_t>(p * d + i)] = scale * row[i];
        }
        model.add_f32("dec.pos_emb.weight", {d, positions}, position);
        // The catalog's files keep the token table in the matrices' type; a
        // step reads all of it for the logits.
        std::vector<std::uint8_t> packed(ggml_row_size(config.matrix_type, d) *
                                         static_cast<std::size_t>(vocab));
        ggml_quantize_chunk(config.matrix_type, embedding.data(), packed.data(), 0, vocab, d, nullptr);
        model.add_tensor("dec.token_embd.weight", config.matrix_type, {d, vocab}, packed);
    }

    model.write(argv[1]);
    return 0;
}
