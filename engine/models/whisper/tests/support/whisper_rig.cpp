#include "engine/models/whisper/tests/support/whisper_rig.h"

#include <cstdio>
#include <random>

namespace engine_test {

WhisperFixtureConfig WhisperRig::default_config() {
    WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window
    config.omit = {"dec.token_embd.weight", "dec.final_norm.weight", "dec.final_norm.bias"};
    return config;
}

WhisperRig WhisperRig::timed_word(int32_t token) {
    // The timestamp rules force a timestamp first: 0.00 stands far above the
    // rest. Text must follow it: the token, over end-of-text. After the text
    // the timestamps 0.02 … 0.10 together outweigh the token and end-of-text,
    // so only timestamps are allowed, and 0.10, the highest, is taken. Then
    // only 0.10 and later remain, below end-of-text, which closes the decode.
    // The four steps' mean log-probability is about -0.45, well above the -1
    // that would fall back to sampling.
    WhisperRig rig;
    rig.at(ts(0.0)) = 12.0f;
    rig.at(token) = 5.0f;
    rig.at(WhisperFixtureTokens::kEot) = 4.8f;
    for (double t : {0.02, 0.04, 0.06, 0.08}) rig.at(ts(t)) = 3.0f;
    rig.at(ts(0.10)) = 4.6f;
    return rig;
}

std::string rig_piece(int32_t id) {
    using T = WhisperFixtureTokens;
    static const std::string chars = " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
    static const char* specials[] = {
        "<|endoftext|>",  "<|startoftranscript|>", "<|en|>",          "<|de|>",       "<|translate|>",
        "<|transcribe|>", "<|startoflm|>",         "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"};
    if (id < 0 || id >= WhisperRig::kVocab) return {};
    if (id < T::kEot)
        return chars[static_cast<size_t>(id)] == ' ' ? "\xc4\xa0"
                                                     : std::string(1, chars[static_cast<size_t>(id)]);
    if (id < T::kTimestampBegin) return specials[id - T::kEot];
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - T::kTimestampBegin) * 0.02);
    return buf;
}

void WhisperRig::fill(transcribe_test::GgufFixture& f) const {
    fill_whisper_fixture(f, config);
    std::vector<std::string> tokens;
    for (int32_t i = 0; i < kVocab; ++i) tokens.push_back(rig_piece(i));
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    if (!merges.empty()) f.set_str_array("tokenizer.ggml.merges", merges);
    f.set_u32("stt.whisper.decoder.vocab_size", kVocab);
    f.set_i32_array("stt.whisper.suppress_tokens", suppress_tokens);

    // Final norm: weight 0, bias e0, so the head sees e0 whatever the input;
    // the logit of token i is then the first component of its embedding row.
    const int64_t d = config.d_model;
    std::vector<float> weight(static_cast<size_t>(d), 0.0f), e0 = weight;
    e0[0] = 1.0f;
    weight[1] = steer_gain;
    f.add_f32("dec.final_norm.weight", {d}, weight);
    f.add_f32("dec.final_norm.bias", {d}, e0);
    std::mt19937 rng(config.seed + 7);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    std::vector<float> embd(static_cast<size_t>(d * kVocab));
    for (int64_t i = 0; i < kVocab; ++i) {
        embd[static_cast<size_t>(i * d)] = logits[static_cast<size_t>(i)];
        for (int64_t c = 1; c < d; ++c) embd[static_cast<size_t>(i * d + c)] = dist(rng);
        if (steer_gain != 0.0f) embd[static_cast<size_t>(i * d + 1)] = steer[static_cast<size_t>(i)];
    }
    f.add_f32("dec.token_embd.weight", {d, kVocab}, embd);
}

std::string WhisperRig::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

}  // namespace engine_test
