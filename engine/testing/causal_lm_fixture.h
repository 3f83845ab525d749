// What the audio-language-model fixtures have in common: named random
// tensors with the knobs that break a file one tensor at a time, the mel
// front end's keys, the byte-level BPE alphabet, the Whisper-layout audio
// encoder layer and the decoder-only language model's blocks.
//
// A rigged decoder makes every block the identity (zero attention output and
// down projections) and lets the output norm weigh only component 0, where
// every token's row holds a positive profile that peaks at the rigged token:
// each greedy step's argmax is then that token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

// The spread of a matrix's values for a fan-in: 1 / sqrt(fan_in).
float fan_in_scale(int64_t fan_in);

// "<prefix><i>.<suffix>", the name of a tensor of layer i.
std::string layer_name(const std::string& prefix, int32_t i, const std::string& suffix);

// Id of piece in vocabulary (index = id), or -1.
int32_t piece_id(const std::vector<std::string>& vocabulary, const std::string& piece);

// Adds tensors of drawn values to a fixture file. A name in omit is left out
// (and draws nothing); a name in types is stored as F16, BF16 or a quantised
// type (ggml's own quantiser, when the rows fit its blocks), the rest as F32.
class RandomTensors {
public:
    RandomTensors(transcribe_test::GgufFixture& f, uint32_t seed, const std::set<std::string>& omit,
                  std::map<std::string, ggml_type> types = {});

    // Values a BF16 file would hold: every value rounded through BF16.
    void round_through_bf16() { bf16_values_ = true; }

    void normal(const std::string& name, const std::vector<int64_t>& ne, float stddev, float mean = 0.0f);
    void uniform(const std::string& name, const std::vector<int64_t>& ne, float lo, float hi);
    void zeros(const std::string& name, const std::vector<int64_t>& ne);
    // normal() or, when zero, zeros().
    void normal_or_zero(bool zero, const std::string& name, const std::vector<int64_t>& ne, float stddev);
    void put(const std::string& name, const std::vector<int64_t>& ne, std::vector<float> values);

    // n values of the normal distribution, drawn from the tensors' generator.
    std::vector<float> draw(size_t n, float stddev, float mean = 0.0f);
    bool omitted(const std::string& name) const { return omit_.count(name) != 0; }

private:
    transcribe_test::GgufFixture& f_;
    const std::set<std::string>& omit_;
    std::map<std::string, ggml_type> types_;
    std::mt19937 rng_;
    bool bf16_values_ = false;
};

// The keys of a 16 kHz log-mel front end with 25 ms Hann windows every 10 ms
// over 0-8 kHz, no dither and no pre-emphasis.
void set_mel_frontend(transcribe_test::GgufFixture& f, int32_t n_mels, const char* normalize);

// A byte-level BPE tokenizer ("gpt2") with its pre-tokenizer, pieces and merges.
void set_bpe_tokenizer(transcribe_test::GgufFixture& f, const char* pre,
                       const std::vector<std::string>& tokens, const std::vector<std::string>& merges);

// The byte-level alphabet: printable bytes stand for themselves, the others
// for the code point 256 + their rank among them.
std::vector<std::string> byte_level_pieces();
// text spelled in that alphabet.
std::string byte_level(const std::string& text);

// The two Whisper-style convolutions over n_mels mel bins into d_model
// channels ("enc.conv.0.*", "enc.conv.1.*").
void put_mel_conv_stem(RandomTensors& w, int64_t n_mels, int64_t d_model);

// Layer i of a Whisper-layout pre-norm encoder ("<prefix><i>.*": norms around
// 1, biases of 0.1, matrices scaled by their fan-in), of width d_model and
// feed-forward width d_ffn; the key bias only when key_bias.
void put_audio_encoder_layer(RandomTensors& w, const std::string& prefix, int32_t i, int64_t d_model,
                             int64_t d_ffn, bool key_bias);

// A Whisper-layout encoder: the convolution stem, the position table of
// `positions` rows, the final layer norm "<final_norm>.weight" and ".bias",
// and `layers` layers of feed-forward width d_ffn without key bias.
void put_whisper_encoder(RandomTensors& w, int64_t n_mels, int64_t d_model, int64_t d_ffn, int64_t positions,
                         int32_t layers, const std::string& final_norm);

struct DecoderShape {
    std::string prefix = "dec.blocks.";
    int32_t layers = 2;
    int64_t hidden = 32;
    int64_t intermediate = 48;
    int64_t heads = 4;
    int64_t kv_heads = 2;
    int64_t head_dim = 16;
    bool qk_norm = false;  // per-head RMS norms of queries and keys
    bool rigged = false;
};

// The shape a fixture config's decoder knobs give (dec_layers, intermediate,
// dec_heads, kv_heads, head_dim, rigged) at width hidden.
template <class Config>
DecoderShape decoder_shape(const Config& c, int64_t hidden, bool qk_norm) {
    DecoderShape s;
    s.layers = c.dec_layers;
    s.hidden = hidden;
    s.intermediate = c.intermediate;
    s.heads = c.dec_heads;
    s.kv_heads = c.kv_heads;
    s.head_dim = c.head_dim;
    s.qk_norm = qk_norm;
    s.rigged = c.rigged;
    return s;
}

// The decoder's keys under prefix for a decoder of that shape: n_layers,
// hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim, hidden_act
// "silu", rms_norm_eps and rope_theta.
void set_decoder_keys(transcribe_test::GgufFixture& f, const std::string& prefix, const DecoderShape& shape,
                      float rms_eps, float rope_theta);

// The decoder's blocks: attention norms, projections (q, k, v, o), the
// query and key norms when asked, and the SwiGLU feed-forward (gate, up,
// down); extra(i) adds a family's own tensors at the end of block i.
void put_decoder_blocks(RandomTensors& w, const DecoderShape& shape,
                        const std::function<void(int32_t)>& extra = nullptr);

// Token embeddings (hidden x vocab) of the normal distribution; rigged, their
// component 0 holds the positive profile that peaks at rig_token.
std::vector<float> decoder_embeddings(RandomTensors& w, int64_t hidden, int32_t vocab, bool rigged,
                                      int32_t rig_token);
// Sets component 0 of every row of an (hidden x vocab) matrix to that profile.
void rig_profile(std::vector<float>& rows, int64_t hidden, int32_t vocab, int32_t rig_token);

// The final RMS norm: random around 1, or rigged to weigh only component 0.
void put_output_norm(RandomTensors& w, const std::string& name, int64_t hidden, bool rigged);

// A decoder whose token embeddings are its output head too: the embeddings,
// the blocks of the config's shape and the output norm.
template <class Config>
void put_tied_decoder(RandomTensors& w, const Config& c, int64_t hidden, int32_t vocab, bool qk_norm) {
    w.put("dec.token_embd.weight", {hidden, vocab},
          decoder_embeddings(w, hidden, vocab, c.rigged, c.rig_token));
    put_decoder_blocks(w, decoder_shape(c, hidden, qk_norm));
    put_output_norm(w, "dec.output_norm.weight", hidden, c.rigged);
}

// Fills a fixture file of config c and writes it to dir/name; the path.
template <class Config>
std::string write_filled(const transcribe_test::TempDir& dir, const std::string& name,
                         void (*fill)(transcribe_test::GgufFixture&, const Config&), const Config& c) {
    transcribe_test::GgufFixture f;
    fill(f, c);
    return f.write(dir.file(name));
}

// A deterministic test signal of n samples at 16 kHz: a tone of
// base_hz + step_hz x seed at amplitude 0.3 under normal noise of 0.05 drawn
// from seed.
std::vector<float> test_tone(size_t n, uint32_t seed, float base_hz, float step_hz);

}  // namespace engine_test
