#include "engine/testing/moonshine_decoder_fixture.h"

#include <cstdio>

namespace engine_test {

void set_moonshine_tokenizer(transcribe_test::GgufFixture& f) {
    using T = MoonshineVocabulary;
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "\xe2\x96\x81h", "i"};
    for (char c : std::string("abcdefgjklmnopqrstuvwxyz")) tokens.emplace_back(1, c);
    for (char c : std::string("abcdefghijk")) tokens.push_back("\xe2\x96\x81" + std::string(1, c));
    tokens.resize(T::kVocab, "z");
    f.set_str("tokenizer.ggml.model", "unigram");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("tokenizer.ggml.bos_token_id", T::kBos);
    f.set_u32("tokenizer.ggml.eos_token_id", T::kEos);
    f.set_u32("tokenizer.ggml.unknown_token_id", T::kPad);
}

void fill_hi_decoder(std::map<std::string, std::vector<float>>& values, int dec_layers, int64_t d,
                     int64_t ffn_dim, int64_t vocab, const HiDecoderTokens& tokens) {
    auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
    char name[128];
    auto nm = [&](const char* pattern, int i) {
        std::snprintf(name, sizeof name, pattern, i);
        return std::string(name);
    };

    // Decoder blocks add nothing, except the last one's cross attention:
    // uniform weights (zero queries) over frames whose value enc[0] − enc[2]
    // is 0 for silence and about √d for sound, written into component 2 with
    // a large gain.
    for (int i = 0; i < dec_layers; ++i) {
        values[nm("dec.blocks.%d.self_attn.out.weight", i)] = zeros(d * d);
        values[nm("dec.blocks.%d.cross_attn.out.weight", i)] = zeros(d * d);
        values[nm("dec.blocks.%d.ffn.fc2.weight", i)] = zeros(ffn_dim * d);
        values[nm("dec.blocks.%d.ffn.fc2.bias", i)] = zeros(d);
    }
    const int last = dec_layers - 1;
    values[nm("dec.blocks.%d.cross_attn.q.weight", last)] = zeros(d * d);
    std::vector<float> cv = zeros(d * d);  // [d_in, d_out]: row o at o·d
    cv[0] = 1.0f;
    cv[2] = -1.0f;
    values[nm("dec.blocks.%d.cross_attn.v.weight", last)] = cv;
    std::vector<float> co = zeros(d * d);
    co[static_cast<size_t>(2 * d)] = 100.0f;
    values[nm("dec.blocks.%d.cross_attn.out.weight", last)] = co;
    values["dec.final_norm.weight"] = std::vector<float>(static_cast<size_t>(d), 1.0f);

    // Each token's logit is its embedding against the normalised embedding of
    // the token read, so start → "▁h" → "i" → end.
    std::vector<float> e = zeros(d * vocab);
    auto at = [&](int32_t token, int component) -> float& {
        return e[static_cast<size_t>(token * d + component)];
    };
    at(tokens.bos, 4) = 1.0f;
    at(tokens.h, 4) = 2.0f;
    at(tokens.h, 5) = 3.0f;
    at(tokens.i, 5) = 6.0f;
    at(tokens.i, 6) = 7.0f;
    at(tokens.eos, 6) = 20.0f;
    at(tokens.sound, 2) = 1.0f;
    values["dec.token_embd.weight"] = e;
}

}  // namespace engine_test
