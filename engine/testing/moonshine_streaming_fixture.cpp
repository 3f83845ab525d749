/*
 * Builds small streaming moonshine model files, with either random weights or hand-set ones.
 * fill_streaming_fixture writes the metadata keys and then the tensors from a single config, with
 * separate widths for encoder and decoder. The rig copies its config, stores hand-set weights in
 * the copy's values map and passes the copy to the same function, so the map must be finished
 * first. Its embedder signals whether there is sound, the encoder blocks pass that on unchanged,
 * and the shared decoder rig turns it into tokens.
 */
#include "engine/testing/moonshine_streaming_fixture.h"

#include <cmath>

#include "engine/testing/fixture_tensors.h"
#include "engine/testing/moonshine_decoder_fixture.h"
#include "gguf.h"

namespace engine_test {
namespace {

// rest is appended after formatting, so it is never read as a format string. The pattern itself
// must hold exactly one %d.
std::string layer(const char* pattern, int i, const char* rest = "") {
    char name[128];
    std::snprintf(name, sizeof name, pattern, i);
    return std::string(name) + rest;
}

}  // namespace

void fill_streaming_fixture(transcribe_test::GgufFixture& f, const StreamingFixtureConfig& c) {
    using T = StreamingTokens;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // Integer division: dec_n_heads must be nonzero and should divide dec_d_model evenly. The
    // encoder's head size is a setting of its own instead.
    const int32_t dec_head_dim = c.dec_d_model / c.dec_n_heads;
    f.set_str("general.architecture", "moonshine_streaming");
    f.set_u32("stt.moonshine_streaming.encoder.n_layers", u(c.enc_layers));
    f.set_u32("stt.moonshine_streaming.encoder.d_model", u(c.enc_d_model));
    f.set_u32("stt.moonshine_streaming.encoder.n_heads", u(c.enc_n_heads));
    f.set_u32("stt.moonshine_streaming.encoder.head_dim", u(c.enc_head_dim));
    f.set_u32("stt.moonshine_streaming.encoder.ffn_dim", u(c.enc_ffn_dim));
    f.set_str("stt.moonshine_streaming.encoder.activation", "gelu");
    // Derived from frame_len so the two keys cannot disagree: 80 samples at 16 kHz would give 5
    // ms.
    f.set_f32("stt.moonshine_streaming.encoder.frame_ms",
              1000.0f * static_cast<float>(c.frame_len) / 16000.0f);
    f.set_u32("stt.moonshine_streaming.encoder.frame_len", u(c.frame_len));
    // gguf_set_arr_data takes an untyped pointer, so the elements must really be 32-bit unsigned
    // to match the type tag. The list's length is not tied to enc_layers here.
    const std::vector<uint32_t> windows(c.sliding_windows.begin(), c.sliding_windows.end());
    gguf_set_arr_data(f.context(), "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_UINT32,
                      windows.data(), windows.size());
    f.set_u32("stt.moonshine_streaming.decoder.n_layers", u(c.dec_layers));
    f.set_u32("stt.moonshine_streaming.decoder.d_model", u(c.dec_d_model));
    f.set_u32("stt.moonshine_streaming.decoder.n_heads", u(c.dec_n_heads));
    f.set_u32("stt.moonshine_streaming.decoder.head_dim", u(dec_head_dim));
    f.set_u32("stt.moonshine_streaming.decoder.ffn_dim", u(c.dec_ffn_dim));
    f.set_u32("stt.moonshine_streaming.decoder.max_position_embeddings", u(c.max_positions));
    f.set_u32("stt.moonshine_streaming.decoder.vocab_size", u(T::kVocab));
    f.set_str("stt.moonshine_streaming.decoder.activation", "silu");
    f.set_u32("stt.moonshine_streaming.bos_token_id", T::kBos);
    f.set_u32("stt.moonshine_streaming.eos_token_id", T::kEos);
    f.set_u32("stt.moonshine_streaming.pad_token_id", T::kPad);
    f.set_u32("stt.moonshine_streaming.decoder_start_token_id", T::kBos);
    f.set_f32("stt.moonshine_streaming.partial_rotary_factor", c.partial_rotary_factor);
    f.set_f32("stt.moonshine_streaming.rope_theta", 10000.0f);
    if (c.pad_head_dim > 0)
        f.set_u32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", u(c.pad_head_dim));
    f.set_bool("stt.moonshine_streaming.adapter_has_proj", c.adapter_has_proj);
    f.set_str("stt.frontend.type", "raw");
    f.set_u32("stt.frontend.sample_rate", 16000);
    set_moonshine_tokenizer(f);

    // An omitted tensor still draws its values, as the reference files were made.
    FixtureTensors w(f, c, c.seed, /*draw_omitted=*/true);
    const ggml_type mt = c.matrix_type;
    const int64_t d = c.enc_d_model, dd = c.dec_d_model, v = T::kVocab;
    // The total width of the encoder's heads, which may differ from d; hence q, k and v go from d
    // to h and the output matrix goes back from h to d.
    const int64_t h = int64_t{c.enc_n_heads} * c.enc_head_dim;
    const auto inv_sqrt = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
    w.add("enc.embedder.comp.log_k", GGML_TYPE_F32, {1}, 0.2f, 0.5f);
    w.add("enc.embedder.linear.weight", mt, {c.frame_len, d}, inv_sqrt(c.frame_len));
    w.add("enc.embedder.conv1.weight", GGML_TYPE_F32, {5, d, 2 * d}, inv_sqrt(5 * d));
    w.add("enc.embedder.conv1.bias", GGML_TYPE_F32, {2 * d}, 0.1f);
    // 10 * d is the number of inputs per output: 5 taps times 2 * d channels.
    w.add("enc.embedder.conv2.weight", GGML_TYPE_F32, {5, 2 * d, d}, inv_sqrt(10 * d));
    w.add("enc.embedder.conv2.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("enc.final_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    for (int i = 0; i < c.enc_layers; ++i) {
        w.add(layer("enc.blocks.%d.norm_attn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        for (const char* p : {"q", "k", "v"})
            w.add(layer("enc.blocks.%d.attn.", i) + p + ".weight", mt, {d, h}, inv_sqrt(d));
        w.add(layer("enc.blocks.%d.attn.out.weight", i), mt, {h, d}, inv_sqrt(h));
        w.add(layer("enc.blocks.%d.norm_ffn.weight", i), GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        w.add(layer("enc.blocks.%d.ffn.fc1.weight", i), mt, {d, c.enc_ffn_dim}, inv_sqrt(d));
        w.add(layer("enc.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {c.enc_ffn_dim}, 0.1f);
        w.add(layer("enc.blocks.%d.ffn.fc2.weight", i), mt, {c.enc_ffn_dim, d}, inv_sqrt(c.enc_ffn_dim));
        w.add(layer("enc.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {d}, 0.1f);
    }
    // One row of encoder width per position, so it fits the frames before the projection to the
    // decoder's width, not after it.
    w.add("adapter.pos_emb.weight", mt, {d, c.max_positions}, 0.3f);
    // The cross attention's k and v below take inputs of width dd, so without this projection d
    // has to equal dd.
    if (c.adapter_has_proj) w.add("adapter.proj.weight", mt, {d, dd}, inv_sqrt(d));
    w.add("dec.token_embd.weight", mt, {dd, v}, 0.1f);
    w.add("dec.final_norm.weight", GGML_TYPE_F32, {dd}, 0.1f, 1.0f);
    w.add("dec.lm_head.weight", mt, {dd, v}, inv_sqrt(dd));
    const int64_t fd = c.dec_ffn_dim;
    for (int i = 0; i < c.dec_layers; ++i) {
        for (const char* part : {"self", "cross"}) {
            // part completes both kinds of name: norm_self.weight here and self_attn.q.weight
            // below.
            w.add(layer("dec.blocks.%d.norm_", i, part) + ".weight", GGML_TYPE_F32, {dd}, 0.1f, 1.0f);
            for (const char* p : {"q", "k", "v", "out"})
                w.add(layer("dec.blocks.%d.", i, part) + "_attn." + p + ".weight", mt, {dd, dd},
                      inv_sqrt(dd));
        }
        w.add(layer("dec.blocks.%d.norm_ffn.weight", i), GGML_TYPE_F32, {dd}, 0.1f, 1.0f);
        // As in the other moonshine fixture, fc1's output is twice fc2's input, so the decoder has
        // to halve it in between.
        w.add(layer("dec.blocks.%d.ffn.fc1.weight", i), mt, {dd, 2 * fd}, inv_sqrt(dd));
        w.add(layer("dec.blocks.%d.ffn.fc1.bias", i), GGML_TYPE_F32, {2 * fd}, 0.1f);
        w.add(layer("dec.blocks.%d.ffn.fc2.weight", i), mt, {fd, dd}, inv_sqrt(fd));
        w.add(layer("dec.blocks.%d.ffn.fc2.bias", i), GGML_TYPE_F32, {dd}, 0.1f);
    }
}

void StreamingRig::fill(transcribe_test::GgufFixture& f) const {
    using T = StreamingTokens;
    // Working on a copy keeps fill const and repeatable. The rig sets no adapter.proj.weight, so
    // with adapter_has_proj on, a random projection would mix the channels the decoder rig reads,
    // unless config.values supplies one.
    StreamingFixtureConfig c = config;
    const int64_t d = c.enc_d_model, dd = c.dec_d_model, v = T::kVocab;
    const int64_t h = int64_t{c.enc_n_heads} * c.enc_head_dim;
    auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
    auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };

    // Embedder: a strong gain, then two projections of each frame's first
    // sample with opposite signs; SiLU of both, summed by the first
    // convolution's current-frame tap, is positive for any sound and exactly
    // zero for silence (which the per-frame normalisation leaves at zero).
    c.values["enc.embedder.comp.log_k"] = {5.0f};
    // Output 0 takes the frame's first sample as it is and output 1 takes it negated; the other
    // outputs stay 0.
    std::vector<float> lin = zeros(int64_t{c.frame_len} * d);  // row o at o·frame_len
    lin[0] = 1.0f;
    lin[static_cast<size_t>(c.frame_len)] = -1.0f;
    c.values["enc.embedder.linear.weight"] = lin;
    std::vector<float> w1 = zeros(5 * d * 2 * d);  // (k, i, o) at (o·d + i)·5 + k; tap 4 is the current frame
    // These two taps add SiLU(x) and SiLU(-x) into output 0. For x = 2 that is 1.76 - 0.24 = 1.52,
    // and x = -2 gives the same, so the sign of the sample does not matter; x = 0 gives 0.
    w1[(0 * d + 0) * 5 + 4] = 1.0f;
    w1[(0 * d + 1) * 5 + 4] = 1.0f;
    c.values["enc.embedder.conv1.weight"] = w1;
    c.values["enc.embedder.conv1.bias"] = zeros(2 * d);
    std::vector<float> w2 = zeros(5 * 2 * d * d);  // (k, i, o) at (o·2d + i)·5 + k
    // Passes on channel 0 of the current frame only, so sound shows up in channel 0 and nowhere
    // else.
    w2[(0 * 2 * d + 0) * 5 + 4] = 1.0f;
    c.values["enc.embedder.conv2.weight"] = w2;
    c.values["enc.embedder.conv2.bias"] = zeros(d);
    for (int i = 0; i < c.enc_layers; ++i) {
        // h * d rather than d * d, since the heads' total width may differ from d. Zero output
        // matrices and a zero fc2 bias make each block add nothing, whatever its other random
        // weights are.
        c.values[layer("enc.blocks.%d.attn.out.weight", i)] = zeros(h * d);
        c.values[layer("enc.blocks.%d.ffn.fc2.weight", i)] = zeros(int64_t{c.enc_ffn_dim} * d);
        c.values[layer("enc.blocks.%d.ffn.fc2.bias", i)] = zeros(d);
    }
    c.values["enc.final_norm.weight"] = ones(d);
    // Position values would otherwise shift channels 0 and 2 apart, and silence would no longer
    // give the decoder a difference of 0.
    c.values["adapter.pos_emb.weight"] = zeros(d * c.max_positions);

    // Leaving the norm aside, the chain after silence runs on dot products. After the start token
    // "▁h" scores 2 against 1 for the start token; after "▁h", "i" scores 18 against 13 for "▁h";
    // after "i", the end token scores 140 against 85 for "i".
    fill_hi_decoder(c.values, c.dec_layers, dd, c.dec_ffn_dim, v,
                    HiDecoderTokens{T::kBos, T::kEos, T::kH, T::kI, sound_token});
    // This model has its own output matrix, while the chain needs each token scored against the
    // embeddings, so both get the same values. It must follow fill_hi_decoder, because before that
    // call operator[] would insert an empty entry for the embedding.
    c.values["dec.lm_head.weight"] = c.values["dec.token_embd.weight"];
    fill_streaming_fixture(f, c);
}

std::string StreamingRig::write(const transcribe_test::TempDir& dir, const std::string& name) const {
    transcribe_test::GgufFixture f;
    fill(f);
    return f.write(dir.file(name));
}

}  // namespace engine_test
