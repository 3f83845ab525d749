// What both moonshine fixtures share: the sentencepiece vocabulary whose
// first ids are the special tokens, and the hand-set decoder of the rigs,
// which reads "hi" after a sound and nothing after silence, given an encoder
// whose frames carry enc[0] − enc[2] of about √d for sound and 0 for
// silence.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

// The ids of the fixtures' vocabulary: the special tokens first, then "▁h",
// "i", the other letters and word-initial "▁a".."▁k", padded to kVocab.
struct MoonshineVocabulary {
    static constexpr int32_t kPad = 0;
    static constexpr int32_t kBos = 1;  // also the decoder's start token
    static constexpr int32_t kEos = 2;
    static constexpr int32_t kH = 3;  // "▁h"
    static constexpr int32_t kI = 4;  // "i"
    static constexpr int32_t kVocab = 40;
};

// Writes the unigram tokenizer of that vocabulary: its pieces and its
// begin, end and unknown ids.
void set_moonshine_tokenizer(transcribe_test::GgufFixture& f);

struct HiDecoderTokens {
    int32_t bos = 0;  // also the decoder's start token
    int32_t eos = 0;
    int32_t h = 0;      // "▁h"
    int32_t i = 0;      // "i"
    int32_t sound = 0;  // the token the cross attention's gain favours
};

// Writes the decoder's blocks, final norm and "dec.token_embd.weight" (d
// wide, vocab rows) into values.
void fill_hi_decoder(std::map<std::string, std::vector<float>>& values, int dec_layers, int64_t d,
                     int64_t ffn_dim, int64_t vocab, const HiDecoderTokens& tokens);

}  // namespace engine_test
