// Writes the tiny Voxtral model files the engine's tests load.
#include "engine/testing/voxtral_fixture.h"

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {

// A piece's place in the list is its token id, so the order has to match VoxtralTokens:
// [BEGIN_AUDIO] is 5 and [AUDIO] is 7. New pieces belong at the end, with kVocab raised from 32.
std::vector<std::string> voxtral_vocabulary() {
    return {
        "<unk>",
        "<s>",
        "</s>",
        "[INST]",
        "[/INST]",
        "[BEGIN_AUDIO]",
        "[TRANSCRIBE]",
        "[AUDIO]",
        "a",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "i",
        "l",
        "n",
        "o",
        "r",
        "s",
        "t",
        "u",
        "E",
        "F",
        "T",
        ".",
        ":",
        "\xC4\xA0",
        "la",
        "lan",
        "lang",
    };
}

int32_t voxtral_token(const std::string& piece) {
    return piece_id(voxtral_vocabulary(), piece);
}

void fill_voxtral_fixture(transcribe_test::GgufFixture& f, const VoxtralFixtureConfig& c) {
    // A replacement list changes V and so the tensor shapes, but the merges and the special token
    // ids below stay as they are, so it should keep those pieces in place.
    const std::vector<std::string> tokens = c.tokens.empty() ? voxtral_vocabulary() : c.tokens;
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "voxtral");
    set_bpe_tokenizer(f, "qwen2", tokens, {"l a", "la n", "lan g"});
    f.set_u32("tokenizer.ggml.bos_token_id", VoxtralTokens::kBos);
    f.set_u32("tokenizer.ggml.eos_token_id", VoxtralTokens::kEos);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    // Whole division, so d_model must be a multiple of enc_heads: 32 over 4 gives 8.
    u32(e + "head_dim", c.d_model / c.enc_heads);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "max_source_positions", c.positions);
    f.set_str((e + "activation").c_str(), "gelu");
    u32(p + "downsample_factor", c.downsample);
    u32(p + "input_dim", c.d_model * c.downsample);
    f.set_str((p + "hidden_act").c_str(), "gelu");
    set_decoder_keys(f, d, decoder_shape(c, c.hidden, false), 1e-5f, 100000000.0f);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    u32("stt.voxtral.audio_token_id", VoxtralTokens::kAudio);
    set_mel_frontend(f, c.n_mels, "global");
    // Each encoder position covers two mel frames of 160 samples, so 8 positions give 2560 samples
    // and 16 frames.
    u32("stt.frontend.n_samples", 2 * c.positions * 160);
    u32("stt.frontend.nb_max_frames", 2 * c.positions);

    RandomTensors w(f, c.seed, c.omit);
    const int64_t E = c.d_model, H = c.hidden;
    put_whisper_encoder(w, c.n_mels, E, c.ffn_dim, c.positions, c.enc_layers, "enc.ln_post");
    // The projector reads downsample encoder positions as one vector, 4 of width 32 making 128
    // inputs, so a window of 8 positions gives 2 audio tokens.
    w.normal("proj.linear_1.weight", {E * c.downsample, H}, fan_in_scale(E * c.downsample));
    w.normal("proj.linear_2.weight", {H, H}, fan_in_scale(H));
    // Untied: the output matrix holds the rigged profile, the embeddings
    // only a positive component 0.
    std::vector<float> embd = w.draw(static_cast<size_t>(H) * V, 1.0f);
    std::vector<float> out = w.draw(static_cast<size_t>(H) * V, fan_in_scale(H));
    // Both changes are made on the drawn values before they are written. Component 0 of token t
    // sits at t * H and gets 1.00 to 1.04, token 7 getting 1.02, so it is positive whatever token
    // came before and the output profile alone picks the winner.
    if (c.rigged) {
        for (int32_t t = 0; t < V; ++t)
            embd[static_cast<size_t>(t) * H] = 1.0f + 0.01f * static_cast<float>(t % 5);
        rig_profile(out, H, V, c.rig_token);
    }
    w.put("dec.token_embd.weight", {H, V}, embd);
    w.put("dec.output.weight", {H, V}, out);
    put_decoder_blocks(w, decoder_shape(c, H, false));
    put_output_norm(w, "dec.output_norm.weight", H, c.rigged);
}

std::string write_voxtral_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                  const VoxtralFixtureConfig& config) {
    return write_filled(dir, name, &fill_voxtral_fixture, config);
}

}  // namespace engine_test
