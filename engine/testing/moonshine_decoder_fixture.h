// The hand-set decoder both moonshine rigs share: it reads "hi" after a
// sound and nothing after silence, given an encoder whose frames carry
// enc[0] − enc[2] of about √d for sound and 0 for silence.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace engine_test {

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
