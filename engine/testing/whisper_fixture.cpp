/*
 * Builds a small whisper model in memory for tests. The metadata keys go straight into the GGUF
 * fixture, while the tensors pass through a FixtureTensors writer that also receives the config,
 * whose inherited overrides can change single tensors. Keys, vocabulary and tensor shapes all draw
 * on the same config and token constants, so a dimension changed in the config moves its key and
 * its tensors together. Keys are set first, then the front-end tables, the encoder and the
 * decoder.
 */
#include "engine/testing/whisper_fixture.h"

#include <cmath>

#include "engine/testing/fixture_tensors.h"
#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

// A token's position in the returned list is its id, so the order of the three groups must agree
// with WhisperFixtureTokens: characters take 0 to 49, named specials 50 to 59, timestamps 60 to
// 95.
std::vector<std::string> vocabulary() {
    std::vector<std::string> tokens;
    // Fifty single characters of the byte alphabet, then the special tokens.
    const std::string chars = " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
    // The GPT-2 byte alphabet writes a space as U+0120, whose UTF-8 bytes are C4 A0; the letters
    // stand for themselves.
    for (char c : chars) tokens.emplace_back(c == ' ' ? std::string("\xc4\xa0") : std::string(1, c));
    // The order is fixed by the constants: the first entry lands on id 50, kEot, and the last on
    // 59, kNoTimestamps. Inserting one here would shift the later specials and the first
    // timestamp.
    const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>",        "<|de|>",
                              "<|translate|>", "<|transcribe|>",        "<|startoflm|>", "<|startofprev|>",
                              "<|nospeech|>",  "<|notimestamps|>"};
    for (const char* s : specials) tokens.emplace_back(s);
    // Timestamps fill whatever ids remain up to kVocab, in steps of 0.02 seconds: id 60 is
    // <|0.00|> and, with i at 35, id 95 is <|0.70|>.
    for (int i = 0; static_cast<int>(tokens.size()) < WhisperFixtureTokens::kVocab; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        tokens.emplace_back(buf);
    }
    return tokens;
}

}  // namespace

void fill_whisper_fixture(transcribe_test::GgufFixture& f, const WhisperFixtureConfig& config) {
    using T = WhisperFixtureTokens;
    // The vocabulary size comes from the token constants, not the config, so the embedding's rows
    // and the token list keep the same length.
    const int64_t d = config.d_model, ffn = config.ffn_dim, mels = config.n_mels, v = T::kVocab;
    f.set_str("general.architecture", "whisper");
    f.set_u32("stt.whisper.encoder.n_layers", static_cast<uint32_t>(config.enc_layers));
    f.set_u32("stt.whisper.encoder.d_model", static_cast<uint32_t>(d));
    f.set_u32("stt.whisper.encoder.n_heads", static_cast<uint32_t>(config.n_heads));
    f.set_u32("stt.whisper.encoder.ffn_dim", static_cast<uint32_t>(ffn));
    f.set_u32("stt.whisper.encoder.num_mel_bins", static_cast<uint32_t>(mels));
    f.set_u32("stt.whisper.encoder.max_source_positions", static_cast<uint32_t>(config.max_source_positions));
    f.set_str("stt.whisper.encoder.activation", "gelu");
    f.set_u32("stt.whisper.decoder.n_layers", static_cast<uint32_t>(config.dec_layers));
    f.set_u32("stt.whisper.decoder.d_model", static_cast<uint32_t>(d));
    f.set_u32("stt.whisper.decoder.n_heads", static_cast<uint32_t>(config.n_heads));
    f.set_u32("stt.whisper.decoder.ffn_dim", static_cast<uint32_t>(ffn));
    f.set_u32("stt.whisper.decoder.max_target_positions", static_cast<uint32_t>(config.max_target_positions));
    f.set_u32("stt.whisper.decoder.vocab_size", static_cast<uint32_t>(v));
    f.set_str("stt.whisper.decoder.activation", "gelu");
    f.set_u32("stt.whisper.decoder_start_token_id", T::kSot);
    f.set_u32("stt.whisper.no_timestamps_token_id", T::kNoTimestamps);
    f.set_u32("stt.whisper.transcribe_token_id", T::kTranscribe);
    f.set_u32("stt.whisper.translate_token_id", T::kTranslate);
    f.set_u32("stt.whisper.prev_sot_token_id", T::kStartOfPrev);
    // Ids 1 and 2 are the letters a and b; below, id 0 is the space.
    f.set_i32_array("stt.whisper.suppress_tokens", {1, 2});
    f.set_i32_array("stt.whisper.begin_suppress_tokens", {0, T::kEot});
    set_frontend_framing(
        f, {.num_mels = mels, .n_fft = 400, .window = "hann_periodic", .normalize = "whisper_logmel"});
    f.set_u32("stt.frontend.n_samples", 480000);
    f.set_u32("stt.frontend.nb_max_frames", 3000);
    // A config that is not multilingual clears only these two flags; the languages listed and the
    // language tokens stay the same.
    f.set_bool("stt.capability.lang_detect", config.multilingual);
    f.set_bool("stt.capability.translate", config.multilingual);
    f.set_bool("stt.capability.timestamps", true);
    f.set_str_array("general.languages", {"en", "de"});
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str_array("tokenizer.ggml.tokens", vocabulary());
    f.set_u32("tokenizer.ggml.eos_token_id", T::kEot);
    f.set_u32("tokenizer.ggml.bos_token_id", T::kEot);

    // The config is passed as the tensor overrides too.
    FixtureTensors w(f, config, config.seed);
    // Front-end tables: a triangular-ish filterbank and the periodic Hann window.
    const int64_t n_freq = 201;
    std::vector<float> fb(static_cast<size_t>(n_freq * mels), 0.0f);
    // Row m peaks at bin 2m + 2 and reaches two bins to each side. Row 0 holds 0.01, 0.02, 0.03,
    // 0.02, 0.01 in bins 0 to 4; row 79 is centred on bin 160, well inside the 201 bins of a
    // 400-point transform. Bins vary fastest, matching the shape {n_freq, mels}.
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t k = 0; k < n_freq; ++k)
            if (std::abs(k - 2 * m - 2) <= 2)
                fb[static_cast<size_t>(m * n_freq + k)] =
                    0.01f * static_cast<float>(3 - std::abs(k - 2 * m - 2));
    w.add_values("frontend.mel_filterbank", {n_freq, mels}, fb);
    // Dividing by 400 rather than 399 makes the window periodic: it is 0 at sample 0, 1 at sample
    // 200, and the closing zero is left out.
    std::vector<float> win(400);
    for (size_t i = 0; i < win.size(); ++i)
        win[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
    w.add_values("frontend.window", {400}, win);

    // Weight scales fall with the root of a matrix's input count, so that sums over many inputs
    // don't grow with the width: 0.125 for 64 inputs, about 0.088 for 128.
    const float sd = 1.0f / std::sqrt(static_cast<float>(d));
    const float sf = 1.0f / std::sqrt(static_cast<float>(ffn));
    // Only the attention, feed-forward and token embedding matrices follow this type; norms,
    // biases and positions stay F32. A block-quantized type needs the first dimension to be a
    // whole number of its blocks, as 64 and 128 are for blocks of 32.
    const ggml_type mt = config.matrix_type;
    w.add("enc.conv.0.weight", config.conv_type, {3, mels, d},
          1.0f / std::sqrt(3.0f * static_cast<float>(mels)));
    w.add("enc.conv.0.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("enc.conv.1.weight", config.conv_type, {3, d, d}, 1.0f / std::sqrt(3.0f * static_cast<float>(d)));
    w.add("enc.conv.1.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("enc.pos_emb.weight", GGML_TYPE_F32, {d, config.max_source_positions}, 0.3f);
    w.add("enc.final_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.add("enc.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    char name[128];
    // The buffer is overwritten by each call, so the name is returned as a copy. The pattern must
    // hold exactly one %d.
    auto nm = [&](const char* pattern, int i) {
        std::snprintf(name, sizeof name, pattern, i);
        return std::string(name);
    };
    for (int i = 0; i < config.enc_layers; ++i) {
        w.add(nm("enc.blocks.%d.norm_attn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        w.add(nm("enc.blocks.%d.norm_attn.bias", i), GGML_TYPE_F32, {d}, 0.1f);
        w.add(nm("enc.blocks.%d.attn.q.weight", i), mt, {d, d}, sd);
        w.add(nm("enc.blocks.%d.attn.q.bias", i), GGML_TYPE_F32, {d}, 0.1f);
        // Whisper's key projection has no bias, so none is added, here or in the decoder.
        w.add(nm("enc.blocks.%d.attn.k.weight", i), mt, {d, d}, sd);
        w.add(nm("enc.blocks.%d.attn.v.weight", i), mt, {d, d}, sd);
        w.add(nm("enc.blocks.%d.attn.v.bias", i), GGML_TYPE_F32, {d}, 0.1f);
        w.add(nm("enc.blocks.%d.attn.out.weight", i), mt, {d, d}, sd);
        w.add(nm("enc.blocks.%d.attn.out.bias", i), GGML_TYPE_F32, {d}, 0.1f);
        w.add(nm("enc.blocks.%d.norm_ffn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        w.add(nm("enc.blocks.%d.norm_ffn.bias", i), GGML_TYPE_F32, {d}, 0.1f);
        w.add(nm("enc.blocks.%d.ffn.fc1.weight", i), mt, {d, ffn}, sd);
        w.add(nm("enc.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {ffn}, 0.1f);
        // Shapes put inputs first: fc2 takes ffn values back to d, hence the scale sf instead of
        // sd.
        w.add(nm("enc.blocks.%d.ffn.fc2.weight", i), mt, {ffn, d}, sf);
        w.add(nm("enc.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {d}, 0.1f);
    }
    // No separate output matrix is added, since whisper reuses the token embedding to produce its
    // logits.
    w.add("dec.token_embd.weight", mt, {d, v}, 0.5f);
    w.add("dec.pos_emb.weight", GGML_TYPE_F32, {d, config.max_target_positions}, 0.3f);
    w.add("dec.final_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.add("dec.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    for (int i = 0; i < config.dec_layers; ++i) {
        for (const char* part : {"norm_self", "norm_cross", "norm_ffn"}) {
            std::string base = nm("dec.blocks.%d.", i) + part;
            w.add(base + ".weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
            w.add(base + ".bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        // Both attentions have the same square shapes because encoder and decoder share the width
        // d.
        for (const char* part : {"self_attn", "cross_attn"}) {
            std::string base = nm("dec.blocks.%d.", i) + part;
            w.add(base + ".q.weight", mt, {d, d}, sd);
            w.add(base + ".q.bias", GGML_TYPE_F32, {d}, 0.1f);
            w.add(base + ".k.weight", mt, {d, d}, sd);
            w.add(base + ".v.weight", mt, {d, d}, sd);
            w.add(base + ".v.bias", GGML_TYPE_F32, {d}, 0.1f);
            w.add(base + ".out.weight", mt, {d, d}, sd);
            w.add(base + ".out.bias", GGML_TYPE_F32, {d}, 0.1f);
        }
        w.add(nm("dec.blocks.%d.ffn.fc1.weight", i), mt, {d, ffn}, sd);
        w.add(nm("dec.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {ffn}, 0.1f);
        w.add(nm("dec.blocks.%d.ffn.fc2.weight", i), mt, {ffn, d}, sf);
        w.add(nm("dec.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {d}, 0.1f);
    }
}

}  // namespace engine_test
