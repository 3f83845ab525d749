// Writes the tiny MOSS model files the engine's tests load.
#include "engine/testing/moss_fixture.h"

#include "engine/testing/causal_lm_fixture.h"

namespace engine_test {

// A piece's position is its id, so the first sixteen entries must stay in step with MossTokens:
// "7" sits at 6 + 7 = 13. New pieces belong at the end, after "hel" at 35.
std::vector<std::string> moss_vocabulary() {
    return {"<unk>",      "<|im_start|>",
            "<|im_end|>", "<|audio|>",
            "user",       "assistant",
            "0",          "1",
            "2",          "3",
            "4",          "5",
            "6",          "7",
            "8",          "9",
            "[",          "]",
            "S",          ".",
            "a",          "b",
            "e",          "h",
            "i",          "l",
            "o",          "r",
            "t",          "y",
            "H",          "!",
            "\xC4\xA0",   "\xC4\x8A",
            "he",         "hel"};
}

// Matches the piece as stored, in byte-level form: a space has to be asked for as "\xC4\xA0".
int32_t moss_token(const std::string& piece) {
    return piece_id(moss_vocabulary(), piece);
}

void fill_moss_fixture(transcribe_test::GgufFixture& f, const MossFixtureConfig& c) {
    const std::vector<std::string> tokens = moss_vocabulary();
    const int32_t V = static_cast<int32_t>(tokens.size());
    f.set_str("general.architecture", "moss");
    // Merges apply in rank order and each result must itself be a piece: "hello" becomes "he l l
    // o", then "hel l o", and stops there.
    set_bpe_tokenizer(f, "qwen2", tokens, {"h e", "he l"});
    f.set_u32("tokenizer.ggml.eos_token_id", MossTokens::kEos);
    auto u32 = [&](const std::string& key, int32_t v) { f.set_u32(key.c_str(), static_cast<uint32_t>(v)); };
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.";
    u32(e + "n_layers", c.enc_layers);
    u32(e + "d_model", c.d_model);
    u32(e + "n_heads", c.enc_heads);
    u32(e + "ffn_dim", c.ffn_dim);
    u32(e + "num_mel_bins", c.n_mels);
    u32(e + "max_source_positions", c.positions);
    f.set_str((e + "activation").c_str(), "gelu");
    // The adaptor takes `merge` encoder frames joined end to end, 2 · 32 = 64 values by default.
    // adaptor.fc1.weight below must have the same row length.
    u32("stt.moss.adaptor.input_dim", c.d_model * c.merge);
    u32("stt.moss.audio_merge_size", c.merge);
    set_decoder_keys(f, d, decoder_shape(c, c.d_model, false), 1e-6f, 1000000.0f);
    u32(d + "max_position_embeddings", c.max_positions);
    u32(d + "vocab_size", V);
    u32("stt.moss.audio_token_id", MossTokens::kAudio);
    f.set_f32("stt.moss.audio_tokens_per_second", c.tokens_per_second);
    u32("stt.moss.time_marker_every_seconds", 1);
    // Together with the suffix this frames one chat turn: the user turn opens here, and the suffix
    // closes it and opens the assistant's.
    f.set_i32_array("stt.moss.prompt_prefix_tokens", {MossTokens::kStart, MossTokens::kUser});
    f.set_i32_array("stt.moss.prompt_suffix_tokens",
                    {MossTokens::kEos, MossTokens::kStart, MossTokens::kAssistant});
    std::vector<int32_t> digits;
    // Relies on the ten digits holding consecutive ids, 6 to 15.
    for (int32_t i = 0; i < 10; ++i) digits.push_back(MossTokens::kDigit0 + i);
    f.set_i32_array("stt.moss.digit_tokens", digits);
    set_mel_frontend(f, c.n_mels, "global");
    // Derived from positions so that the window and the encoder's length change together: 2 · 8 ·
    // 160 = 2560 samples.
    u32("stt.frontend.n_samples", 2 * c.positions * 160);

    RandomTensors w(f, c.seed, c.omit);
    const int64_t E = c.d_model, H = c.d_model;
    put_whisper_encoder(w, c.n_mels, E, c.ffn_dim, c.positions, c.enc_layers, "enc.final_norm");
    // Dimensions run in ggml order, input width first, so this maps 64 values to 32.
    w.normal("adaptor.fc1.weight", {E * c.merge, H}, fan_in_scale(E * c.merge));
    w.normal("adaptor.fc1.bias", {H}, 0.1f);
    w.normal("adaptor.fc2.weight", {H, H}, fan_in_scale(H));
    w.normal("adaptor.fc2.bias", {H}, 0.1f);
    // Norm weights scatter around 1 and biases around 0, which keeps the normalised scale roughly
    // as it was.
    w.normal("adaptor.norm_out.weight", {H}, 0.1f, 1.0f);
    w.normal("adaptor.norm_out.bias", {H}, 0.1f);
    // This function never reads rigged or rig_token itself; they travel on inside c.
    put_tied_decoder(w, c, H, V, true);
}

std::string write_moss_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                               const MossFixtureConfig& config) {
    return write_filled(dir, name, &fill_moss_fixture, config);
}

}  // namespace engine_test
