// Writes the tiny SenseVoice model files the engine's tests load.
#include "engine/testing/sensevoice_fixture.h"

#include <cmath>
#include <random>

#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

using T = SenseVoiceTokens;

// Draws the weights from a single generator, so a tensor's values depend on the seed and on
// everything drawn before it. Names in omit are still drawn and then not stored, which leaves the
// other tensors unchanged when a test removes one. Reordering calls or changing a shape alters all
// later values.
class Writer {
public:
    // Keeps references to the fixture and the config, so both must outlive the writer.
    Writer(transcribe_test::GgufFixture& f, const SenseVoiceFixtureConfig& c) : f_(f), c_(c), rng_(c.seed) {}

    void normal(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        put(name, ne, draw(ne, stddev, mean));
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (c_.omit.count(name) == 0) f_.add_f32(name.c_str(), ne, v);
    }
    // normal(), stored as the matrices' type where its blocks divide a row.
    void matrix(const std::string& name, const std::vector<int64_t>& ne, float stddev) {
        const ggml_type type = c_.matrix_type;
        const std::vector<float> v = draw(ne, stddev, 0.0f);
        // Quantised types store rows in whole blocks. With blocks of 32, a row of 64 is quantised
        // while a row of 80 stays F32, so one model can mix types.
        if (type == GGML_TYPE_F32 || ne[0] % ggml_blck_size(type) != 0)
            put(name, ne, v);
        else if (c_.omit.count(name) == 0)
            f_.add_quantised(name.c_str(), type, ne, v);
    }
    std::vector<float> draw(const std::vector<int64_t>& ne, float stddev, float mean) {
        // A distribution may hold back a spare value between calls; a new one per tensor keeps
        // that from leaking into the next.
        std::normal_distribution<float> d(mean, stddev);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        return v;
    }
    // Product of the dimensions: {3, 4} gives 12, and an empty list gives 1.
    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        return n;
    }

    // One encoder block. `width` is what enters it; the attention brings that to d_model, so only
    // the first norm and the qkv matrix depend on it. This lets the first block accept stacked
    // frames and the others d_model.
    void layer(const std::string& p, int64_t width) {
        const int64_t d = c_.d_model, f = c_.d_ff;
        normal(p + ".norm_attn.weight", {width}, 0.1f, 1.0f);
        normal(p + ".norm_attn.bias", {width}, 0.1f);
        // Query, key and value share one matrix, hence 3 · d outputs. A deviation of
        // 1/sqrt(inputs), 0.125 for 64, keeps the output about as large as the input.
        matrix(p + ".attn.qkv.weight", {width, 3 * d}, 1.0f / std::sqrt(static_cast<float>(width)));
        normal(p + ".attn.qkv.bias", {3 * d}, 0.1f);
        matrix(p + ".attn.out.weight", {d, d}, 1.0f / std::sqrt(static_cast<float>(d)));
        normal(p + ".attn.out.bias", {d}, 0.1f);
        // The middle 1 makes this a depthwise convolution: each of the d channels has its own
        // kernel over time.
        normal(p + ".attn.fsmn.weight", {c_.kernel, 1, d}, 0.3f);
        normal(p + ".norm_ffn.weight", {d}, 0.1f, 1.0f);
        normal(p + ".norm_ffn.bias", {d}, 0.1f);
        matrix(p + ".ffn.fc1.weight", {d, f}, 1.0f / std::sqrt(static_cast<float>(d)));
        normal(p + ".ffn.fc1.bias", {f}, 0.1f);
        matrix(p + ".ffn.fc2.weight", {f, d}, 1.0f / std::sqrt(static_cast<float>(f)));
        normal(p + ".ffn.fc2.bias", {d}, 0.1f);
    }

private:
    transcribe_test::GgufFixture& f_;
    const SenseVoiceFixtureConfig& c_;
    std::mt19937 rng_;
};

}  // namespace

// Position is id, and the count must equal T::kVocab, which sizes the CTC head. "\xE2\x96\x81" is
// sentencepiece's word-start mark, and "<0x21>" is a byte piece standing for "!".
std::vector<std::string> sensevoice_vocabulary() {
    return {"<blank>",
            "<s>",
            "</s>",
            "<|zh|>",
            "<|en|>",
            "<|Speech|>",
            "<|BGM|>",
            "<|yue|>",
            "<|NEUTRAL|>",
            "<|SAD|>",
            "<|ANGRY|>",
            "<|ja|>",
            "<|ko|>",
            "<|nospeech|>",
            "<|withitn|>",
            "<|woitn|>",
            "<|HAPPY|>",
            "\xE2\x96\x81hello",
            "\xE2\x96\x81world",
            "a",
            "b",
            "\xE2\x96\x81",
            "<0x21>",
            "<unk>"};
}

void fill_sensevoice_fixture(transcribe_test::GgufFixture& f, const SenseVoiceFixtureConfig& c) {
    const std::vector<std::string> tokens = sensevoice_vocabulary();
    std::vector<int32_t> types(tokens.size(), 1);
    // In GGUF token types 1 is normal and 3 is control. The tags from "<s>" up to T::kHappy become
    // control tokens, while "<blank>" at 0 and the text pieces stay normal.
    for (int32_t id = 1; id <= T::kHappy; ++id) types[static_cast<size_t>(id)] = 3;
    f.set_str("general.architecture", "sensevoice");
    f.set_str("tokenizer.ggml.model", "unigram");
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_i32_array("tokenizer.ggml.token_type", types);
    // These three ids are positions in the list above, "<unk>" being the last entry; they have to
    // move with it.
    f.set_u32("tokenizer.ggml.unknown_token_id", 23);
    f.set_u32("tokenizer.ggml.bos_token_id", 1);
    f.set_u32("tokenizer.ggml.eos_token_id", 2);

    // Low-frame-rate stacking joins lfr_m mel frames into one input vector: 80 mels and lfr_m 7
    // would give 560.
    const int32_t d_input = c.num_mels * c.lfr_m;
    auto u32 = [&](const char* key, int32_t v) { f.set_u32(key, static_cast<uint32_t>(v)); };
    u32("stt.sensevoice.encoder.n_blocks", c.n_blocks);
    u32("stt.sensevoice.encoder.tp_blocks", c.tp_blocks);
    u32("stt.sensevoice.encoder.d_model", c.d_model);
    u32("stt.sensevoice.encoder.d_input", d_input);
    u32("stt.sensevoice.encoder.n_heads", c.n_heads);
    u32("stt.sensevoice.encoder.d_ff", c.d_ff);
    u32("stt.sensevoice.encoder.kernel_size", c.kernel);
    u32("stt.sensevoice.encoder.sanm_shift", 0);
    f.set_str("stt.sensevoice.encoder.attention_type", "sanm");
    f.set_bool("stt.sensevoice.encoder.normalize_before", true);
    u32("stt.sensevoice.special.lang_auto", 0);
    u32("stt.sensevoice.special.lang_zh", T::kZh);
    u32("stt.sensevoice.special.lang_en", T::kEn);
    u32("stt.sensevoice.special.lang_yue", T::kYue);
    u32("stt.sensevoice.special.lang_ja", T::kJa);
    u32("stt.sensevoice.special.lang_ko", T::kKo);
    u32("stt.sensevoice.special.lang_nospeech", T::kNospeech);
    u32("stt.sensevoice.special.withitn", T::kWithItn);
    u32("stt.sensevoice.special.woitn", T::kWoItn);
    set_frontend_framing(f, {.type = "kaldi_fbank_lfr", .num_mels = c.num_mels, .window = "hamming"});
    f.set_str("stt.frontend.fbank_style", "kaldi_htk");
    // Without dither no random noise enters the features, so the same audio gives the same frames.
    f.set_f32("stt.frontend.dither", 0.0f);
    // Scales samples to the 16-bit range, which the normalisation tables below count on.
    f.set_bool("stt.frontend.upscale_samples", true);
    f.set_bool("stt.frontend.snip_edges", true);
    u32("stt.frontend.lfr_m", c.lfr_m);
    u32("stt.frontend.lfr_n", c.lfr_n);

    Writer w(f, c);
    // Log filter-bank energies of 16-bit-range noise sit near 10; the tables
    // bring them to about unit scale, as real CMVN statistics do.
    w.normal("frontend.cmvn.shift", {d_input}, 0.5f, -10.0f);
    // An energy of 12 with the mean values gives (12 - 10) · 0.3 = 0.6.
    w.normal("frontend.cmvn.scale", {d_input}, 0.05f, 0.3f);
    // Each row is as wide as a stacked frame, so it can be placed in the sequence beside the
    // audio.
    w.normal("enc.embed.weight", {d_input, 16}, 1.0f);
    // This block counts towards n_blocks, which is why the loop below runs one time fewer:
    // n_blocks 3 gives encoders0.0, encoders.0 and encoders.1.
    w.layer("enc.encoders0.0", d_input);
    for (int32_t i = 0; i < c.n_blocks - 1; ++i) w.layer("enc.encoders." + std::to_string(i), c.d_model);
    w.normal("enc.after_norm.weight", {c.d_model}, 0.1f, 1.0f);
    w.normal("enc.after_norm.bias", {c.d_model}, 0.1f);
    for (int32_t i = 0; i < c.tp_blocks; ++i) w.layer("enc.tp_encoders." + std::to_string(i), c.d_model);
    w.normal("enc.tp_norm.weight", {c.d_model}, 0.1f, 1.0f);
    w.normal("enc.tp_norm.bias", {c.d_model}, 0.1f);
    // A negative rig_token keeps the random head. Otherwise zero weights cancel the encoder's
    // output and the bias alone decides: 3 against -2 makes rig_token the best at every frame,
    // with a softmax probability near 0.87 over 24 tokens.
    if (c.rig_token >= 0) {
        w.put("ctc.head.weight", {c.d_model, T::kVocab},
              std::vector<float>(static_cast<size_t>(c.d_model) * T::kVocab, 0.0f));
        std::vector<float> bias(T::kVocab, -2.0f);
        // rig_token must be below T::kVocab, as the index is not checked. The head is written
        // last, so rigging leaves the encoder weights of a given seed as they were.
        bias[static_cast<size_t>(c.rig_token)] = 3.0f;
        w.put("ctc.head.bias", {T::kVocab}, bias);
    } else {
        w.matrix("ctc.head.weight", {c.d_model, T::kVocab}, 1.0f / std::sqrt(static_cast<float>(c.d_model)));
        w.normal("ctc.head.bias", {T::kVocab}, 0.5f);
    }
}

std::string write_sensevoice_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                     const SenseVoiceFixtureConfig& config) {
    // Filling and writing are separate steps, so a test that needs altered keys can call the fill
    // function and write the fixture itself.
    transcribe_test::GgufFixture f;
    fill_sensevoice_fixture(f, config);
    return f.write(dir.file(name));
}

}  // namespace engine_test
