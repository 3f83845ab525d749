/*
 * Builds small moonshine model files, with either random weights or hand-set ones. Both routes end
 * in fill_moonshine_fixture, which writes the metadata keys and then the tensors from a single
 * config. The rig works on a copy of its config: it puts hand-set stem, encoder and decoder
 * weights into the copy's values map and then hands the copy to that function. The map has to be
 * complete before that call, because the tensors are added there.
 */
#include "engine/testing/moonshine_fixture.h"

#include <cmath>

#include "engine/testing/fixture_tensors.h"
#include "engine/testing/moonshine_decoder_fixture.h"

namespace engine_test {

void fill_moonshine_fixture(transcribe_test::GgufFixture& f, const MoonshineFixtureConfig& config) {
    using T = MoonshineTokens;
    const int64_t d = config.d_model, v = T::kVocab;
    // With the default d_model of 32 the empty list becomes 32, 64, 32.
    const std::vector<int32_t> ch =
        config.channels.empty() ? std::vector<int32_t>{config.d_model, 2 * config.d_model, config.d_model}
                                : config.channels;
    f.set_str("general.architecture", "moonshine");
    f.set_u32("stt.moonshine.encoder.n_layers", static_cast<uint32_t>(config.enc_layers));
    f.set_u32("stt.moonshine.encoder.d_model", static_cast<uint32_t>(d));
    f.set_u32("stt.moonshine.encoder.n_heads", static_cast<uint32_t>(config.n_heads));
    f.set_u32("stt.moonshine.encoder.ffn_dim", static_cast<uint32_t>(config.enc_ffn_dim));
    f.set_str("stt.moonshine.encoder.activation", "gelu");
    f.set_u32("stt.moonshine.decoder.n_layers", static_cast<uint32_t>(config.dec_layers));
    f.set_u32("stt.moonshine.decoder.d_model", static_cast<uint32_t>(d));
    f.set_u32("stt.moonshine.decoder.n_heads", static_cast<uint32_t>(config.n_heads));
    f.set_u32("stt.moonshine.decoder.ffn_dim", static_cast<uint32_t>(config.dec_ffn_dim));
    f.set_u32("stt.moonshine.decoder.max_position_embeddings", static_cast<uint32_t>(config.max_positions));
    f.set_u32("stt.moonshine.decoder.vocab_size", static_cast<uint32_t>(v));
    f.set_str("stt.moonshine.decoder.activation", "silu");
    f.set_u32("stt.moonshine.bos_token_id", T::kBos);
    f.set_u32("stt.moonshine.eos_token_id", T::kEos);
    f.set_u32("stt.moonshine.pad_token_id", T::kPad);
    f.set_u32("stt.moonshine.decoder_start_token_id", T::kBos);
    f.set_f32("stt.moonshine.partial_rotary_factor", config.partial_rotary_factor);
    f.set_f32("stt.moonshine.rope_theta", 10000.0f);
    if (config.pad_head_dim > 0)
        f.set_u32("stt.moonshine.pad_head_dim_to_multiple_of", static_cast<uint32_t>(config.pad_head_dim));
    f.set_i32_array("stt.moonshine.conv_stem.channels", ch);
    f.set_i32_array("stt.moonshine.conv_stem.kernel_sizes", config.kernel_sizes);
    f.set_i32_array("stt.moonshine.conv_stem.strides", config.strides);
    f.set_str("stt.frontend.type", "raw");
    f.set_u32("stt.frontend.sample_rate", 16000);
    set_moonshine_tokenizer(f);

    FixtureTensors w(f, config, config.seed);
    const ggml_type mt = config.matrix_type, ct = config.conv_type;
    // The key arrays above are written as given, whatever their length. A list without exactly
    // three entries falls back to kernel size 1 and width d here, so a file with a malformed stem
    // description can still be built.
    const int64_t k0 = config.kernel_sizes.size() == 3 ? config.kernel_sizes[0] : 1;
    const int64_t k1 = config.kernel_sizes.size() == 3 ? config.kernel_sizes[1] : 1;
    const int64_t k2 = config.kernel_sizes.size() == 3 ? config.kernel_sizes[2] : 1;
    const int64_t c0 = ch.size() == 3 ? ch[0] : d, c1 = ch.size() == 3 ? ch[1] : d,
                  c2 = ch.size() == 3 ? ch[2] : d;
    const float sd = 1.0f / std::sqrt(static_cast<float>(d));
    // The scale is one over the root of the inputs each output sums, which keeps the outputs' size
    // near that of the inputs: 15 samples give about 0.26 here, and 5 * 32 = 160 inputs give about
    // 0.08 in the next stage.
    w.add("enc.conv.0.weight", ct, {k0, 1, c0}, 1.0f / std::sqrt(static_cast<float>(k0)));
    w.add("enc.conv.1.weight", ct, {k1, c0, c1}, 1.0f / std::sqrt(static_cast<float>(k1 * c0)));
    w.add("enc.conv.1.bias", GGML_TYPE_F32, {c1}, 0.1f);
    w.add("enc.conv.2.weight", ct, {k2, c1, c2}, 1.0f / std::sqrt(static_cast<float>(k2 * c1)));
    w.add("enc.conv.2.bias", GGML_TYPE_F32, {c2}, 0.1f);
    // Sized d rather than c0, so the first entry of channels must equal d_model for this norm to
    // fit the first convolution's output.
    w.add("enc.conv.norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.add("enc.conv.norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("enc.final_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    char name[128];
    // Returns a copy, so the shared buffer can be reused by the next call. The pattern must hold
    // exactly one %d, and a name over 127 characters would be cut off.
    auto nm = [&](const char* pattern, int i) {
        std::snprintf(name, sizeof name, pattern, i);
        return std::string(name);
    };
    const int64_t fe = config.enc_ffn_dim, fd = config.dec_ffn_dim;
    for (int i = 0; i < config.enc_layers; ++i) {
        w.add(nm("enc.blocks.%d.norm_attn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        for (const char* p : {"q", "k", "v", "out"})
            w.add(nm("enc.blocks.%d.attn.", i) + p + ".weight", mt, {d, d}, sd);
        w.add(nm("enc.blocks.%d.norm_ffn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        w.add(nm("enc.blocks.%d.ffn.fc1.weight", i), mt, {d, fe}, sd);
        w.add(nm("enc.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {fe}, 0.1f);
        w.add(nm("enc.blocks.%d.ffn.fc2.weight", i), mt, {fe, d}, 1.0f / std::sqrt(static_cast<float>(fe)));
        w.add(nm("enc.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {d}, 0.1f);
    }
    w.add("dec.token_embd.weight", mt, {d, v}, 0.1f);  // small beside the blocks: the audio steers the text
    w.add("dec.final_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    for (int i = 0; i < config.dec_layers; ++i) {
        for (const char* part : {"self_attn", "cross_attn"}) {
            // The norms are named by the bare part and the matrices by the full one:
            // norm_cross.weight beside cross_attn.q.weight.
            w.add(nm("dec.blocks.%d.norm_", i) + (part[0] == 's' ? "self" : "cross") + ".weight",
                  GGML_TYPE_F32, {d}, 0.1f, 1.0f);
            for (const char* p : {"q", "k", "v", "out"})
                w.add(nm("dec.blocks.%d.", i) + part + "." + p + ".weight", mt, {d, d}, sd);
        }
        w.add(nm("dec.blocks.%d.norm_ffn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        // fc1 gives twice the width that fc2 takes, 96 against 48 by default, so the decoder has
        // to halve it in between. The encoder's pair above has no such doubling.
        w.add(nm("dec.blocks.%d.ffn.fc1.weight", i), mt, {d, 2 * fd}, sd);
        w.add(nm("dec.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {2 * fd}, 0.1f);
        w.add(nm("dec.blocks.%d.ffn.fc2.weight", i), mt, {fd, d}, 1.0f / std::sqrt(static_cast<float>(fd)));
        w.add(nm("dec.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {d}, 0.1f);
    }
}

// With two decoder layers, block 0 adds nothing and block 1 carries the hand-set cross attention.
MoonshineRig::MoonshineRig() {
    config.enc_layers = 1;
    config.dec_layers = 2;
}

void MoonshineRig::fill(transcribe_test::GgufFixture& f) const {
    using T = MoonshineTokens;
    // A copy keeps fill const and repeatable. Values the caller put in config survive unless the
    // rig sets the same tensor. The code below needs three kernel sizes, and channels left empty
    // or equal to [d, 2d, d].
    MoonshineFixtureConfig c = config;
    const int64_t d = c.d_model, c1 = 2 * d, v = T::kVocab;
    const int64_t k0 = c.kernel_sizes[0], k1 = c.kernel_sizes[1], k2 = c.kernel_sizes[2];
    auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
    auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
    char name[128];
    auto nm = [&](const char* pattern, int i) {
        std::snprintf(name, sizeof name, pattern, i);
        return std::string(name);
    };

    // Stem: channel 0 reads the first sample of each window; after tanh and
    // the one-group norm it is +√(d−1) for positive audio and −√(d−1) for
    // negative. The next stage splits it into channel 0 (positive part) and
    // channel 1 (negative part); the last passes both on.
    std::vector<float> w0 = zeros(k0 * d);
    // For constant audio only channel 0 is nonzero, so at d = 32 the norm turns it into about
    // +5.57 or -5.57 by sign alone; the loudness cancels out.
    w0[0] = 1.0f;
    c.values["enc.conv.0.weight"] = w0;
    c.values["enc.conv.norm.weight"] = ones(d);
    c.values["enc.conv.norm.bias"] = zeros(d);
    std::vector<float> w1 = zeros(k1 * d * c1);  // [k1, d, c1]: element (k, i, o) at (o·d + i)·k1 + k
    w1[(0 * d + 0) * k1] = 1.0f;
    // With d = 32 and k1 = 5 this is element 160: output 1, input 0, tap 0. The minus sign lets
    // the negative pattern through as a positive value on its own channel.
    w1[(1 * d + 0) * k1] = -1.0f;
    c.values["enc.conv.1.weight"] = w1;
    c.values["enc.conv.1.bias"] = zeros(c1);
    std::vector<float> w2 = zeros(k2 * c1 * d);  // [k2, c1, d]
    w2[(0 * c1 + 0) * k2] = 1.0f;
    w2[(1 * c1 + 1) * k2] = 1.0f;
    c.values["enc.conv.2.weight"] = w2;
    c.values["enc.conv.2.bias"] = zeros(d);
    // The encoder blocks add nothing.
    for (int i = 0; i < c.enc_layers; ++i) {
        // A zero output matrix silences the whole branch, so q, k, v, fc1 and the norms can keep
        // their random values. fc2 also has a bias, which must be zeroed with it.
        c.values[nm("enc.blocks.%d.attn.out.weight", i)] = zeros(d * d);
        c.values[nm("enc.blocks.%d.ffn.fc2.weight", i)] = zeros(c.enc_ffn_dim * d);
        c.values[nm("enc.blocks.%d.ffn.fc2.bias", i)] = zeros(d);
    }
    // After positive audio channel 0 stands alone, and channel 0 minus channel 2 is about √32, or
    // 5.7. After negative audio channel 1 stands alone, channels 0 and 2 are equal, and the
    // difference is 0.
    c.values["enc.final_norm.weight"] = ones(d);

    // The cross attention's gain of 100 turns that 5.7 into about 570 in component 2, far above
    // the largest embedding value of 20, so positive_token wins at each step. With a difference of
    // 0 the embedding chain decides.
    fill_hi_decoder(c.values, c.dec_layers, d, c.dec_ffn_dim, v,
                    HiDecoderTokens{T::kBos, T::kEos, T::kH, T::kI, positive_token});
    fill_moonshine_fixture(f, c);
}

std::string MoonshineRig::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

// n must not be negative, since the cast would turn it into a huge length.
std::vector<float> level_audio(float level, int32_t n) {
    return std::vector<float>(static_cast<size_t>(n), level);
}

}  // namespace engine_test
