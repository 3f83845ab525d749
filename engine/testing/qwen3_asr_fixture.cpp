// Writes the tiny Qwen3-ASR model files the engine's tests load.
#include "engine/testing/qwen3_asr_fixture.h"

#include <cstdint>
#include <vector>

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {

// Ordinary pieces fill ids 0 to 29 and the chat pieces start at 30. Inserting a piece before
// "<|endoftext|>" would shift every id in Qwen3Tokens.
std::vector<std::string> qwen3_vocabulary() {
    return {
        "a",
        "b",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "i",
        "l",
        "m",
        "n",
        "o",
        "r",
        "s",
        "t",
        "u",
        "E",
        "F",
        "G",
        "H",
        ".",
        "\xC4\xA0",
        "\xC4\x8A",  // Ġ (space) and Ċ (line feed)
        "la",
        "lan",
        "gu",
        "ag",
        "age",
        "\xC4\xA0G",
        "<|endoftext|>",
        "<|im_start|>",
        "<|im_end|>",
        "system",
        "user",
        "assistant",
        "<|audio_start|>",
        "<|audio_end|>",
        "<|audio_pad|>",
        "<asr_text>",
    };
}

int32_t qwen3_token(const std::string& piece) {
    return piece_id(qwen3_vocabulary(), piece);
}

void fill_qwen3_fixture(transcribe_test::GgufFixture& f, const Qwen3FixtureConfig& c) {
    using T = Qwen3Tokens;
    // A replacement list changes the pieces and the vocabulary size only. The merges and special
    // ids below stay fixed, so it has to keep those pieces at their places.
    const std::vector<std::string> tokens = c.tokens.empty() ? qwen3_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "qwen3_asr");
    // In rank order these turn "language" into "la n g u a g e", then "lan g u a g e", "lan gu a g
    // e", "lan gu ag e" and finally "lan gu age".
    set_bpe_tokenizer(f, "qwen2", tokens, {"l a", "la n", "g u", "a g", "ag e", "\xC4\xA0 G"});
    f.set_u32("tokenizer.ggml.eos_token_id", T::kImEnd);
    f.set_str("tokenizer.chat_template", "{{ messages }}");

    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "downsample_hidden", c.downsample_hidden);
    u32(e + "output_dim", c.hidden);
    u32(e + "max_source_positions", 1500);
    u32(e + "n_window", c.n_window);
    u32(e + "n_window_infer", 400);
    u32(e + "conv_chunksize", 500);
    f.set_str((e + "activation").c_str(), "gelu");
    set_decoder_keys(f, d, decoder_shape(c, c.hidden, false), 1e-6f, 1000000.0f);
    // Sections covering head_dim / 2 rotary pairs.
    const int32_t half = c.head_dim / 2;
    // The first section takes whatever the division leaves over, so the three always add up to
    // half: head_dim 16 gives 4 + 2 + 2 = 8, head_dim 12 gives 4 + 1 + 1 = 6.
    u32(d + "rope_mrope_section_t", half - 2 * (half / 4));
    u32(d + "rope_mrope_section_h", half / 4);
    u32(d + "rope_mrope_section_w", half / 4);
    f.set_bool((d + "rope_mrope_interleaved").c_str(), true);
    u32(d + "max_position_embeddings", c.max_positions);
    f.set_bool((d + "tie_word_embeddings").c_str(), true);
    u32(d + "vocab_size", V);
    u32("stt.qwen3_asr.audio_token_id", T::kAudioPad);
    u32("stt.qwen3_asr.audio_start_token_id", T::kAudioStart);
    u32("stt.qwen3_asr.audio_end_token_id", T::kAudioEnd);
    set_mel_frontend(f, c.n_mels, "global");
    f.set_str("stt.frontend.pad_mode", "reflect");
    f.set_u32("stt.frontend.chunk_length", 30);

    RandomTensors w(f, c.seed, c.omit, c.type_override);
    const int64_t E = c.d_model, C = c.downsample_hidden, H = c.hidden;
    // Height of the mel axis after three convolutions that each halve it, rounding up: 128 → 64 →
    // 32 → 16, or 40 → 20 → 10 → 5. It sets the input width of enc.conv_out.
    const int64_t M3 = (((c.n_mels + 1) / 2 + 1) / 2 + 1) / 2;
    // Kernel size, input channels, output channels: the spectrogram enters as an image with one
    // channel.
    w.normal("enc.conv.0.weight", {3, 3, 1, C}, 0.3f);
    w.normal("enc.conv.0.bias", {C}, 0.1f);
    // Each output value sums a 3 × 3 patch over C channels, hence a fan-in of 9 · C, which is 36
    // by default.
    w.normal("enc.conv.1.weight", {3, 3, C, C}, fan_in_scale(9 * C));
    w.normal("enc.conv.1.bias", {C}, 0.1f);
    w.normal("enc.conv.2.weight", {3, 3, C, C}, fan_in_scale(9 * C));
    w.normal("enc.conv.2.bias", {C}, 0.1f);
    // Channels and remaining mel rows are flattened into one vector per time step, 4 · 16 = 64
    // values by default, and projected to the encoder width. This layer has no bias.
    w.normal("enc.conv_out.weight", {C * M3, E}, fan_in_scale(C * M3));
    for (int32_t i = 0; i < c.enc_layers; ++i)
        put_audio_encoder_layer(w, "enc.blocks.", i, E, c.ffn_dim, true);
    w.normal("enc.ln_post.weight", {E}, 0.1f, 1.0f);
    w.normal("enc.ln_post.bias", {E}, 0.1f);
    w.normal("enc.proj1.weight", {E, E}, fan_in_scale(E));
    w.normal("enc.proj1.bias", {E}, 0.1f);
    // The second projection moves from encoder to decoder width. H must agree with the output_dim
    // key, because the result stands beside token embeddings.
    w.normal("enc.proj2.weight", {E, H}, fan_in_scale(E));
    w.normal("enc.proj2.bias", {H}, 0.1f);
    // The rig settings are not read in this function; they go on inside c.
    put_tied_decoder(w, c, H, V, true);
}

std::string write_qwen3_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                const Qwen3FixtureConfig& config) {
    return write_filled(dir, name, &fill_qwen3_fixture, config);
}

std::vector<float> qwen3_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 220.0f, 30.0f);
}

}  // namespace engine_test
