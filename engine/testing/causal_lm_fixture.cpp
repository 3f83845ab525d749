// The pieces the audio-language-model fixtures share.
#include "engine/testing/causal_lm_fixture.h"

#include <cmath>
#include <utility>

#include "engine/testing/frontend_fixture.h"

namespace engine_test {
namespace {

size_t count(const std::vector<int64_t>& ne) {
    // An empty shape counts as one value; a zero dimension makes the count zero.
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return n;
}

// The UTF-8 text of a code point below 0x800.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else {
        // Two-byte form: the upper bits go into the lead byte, the low six into the second. 0x120
        // gives 0xC4 0xA0.
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

}  // namespace

float fan_in_scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

std::string layer_name(const std::string& prefix, int32_t i, const std::string& suffix) {
    return prefix + std::to_string(i) + "." + suffix;
}

// Linear scan, so the lowest id wins when a piece occurs twice.
int32_t piece_id(const std::vector<std::string>& vocabulary, const std::string& piece) {
    for (size_t i = 0; i < vocabulary.size(); ++i) {
        if (vocabulary[i] == piece) return static_cast<int32_t>(i);
    }
    return -1;
}

// The fixture and the omit set are held by reference and must outlive this object; the type map is
// its own copy.
RandomTensors::RandomTensors(transcribe_test::GgufFixture& f, uint32_t seed,
                             const std::set<std::string>& omit, std::map<std::string, ggml_type> types)
    : f_(f), omit_(omit), types_(std::move(types)), rng_(seed) {}

std::vector<float> RandomTensors::draw(size_t n, float stddev, float mean) {
    // A new distribution for each call carries no cached value over from an earlier one, so the
    // result depends only on the generator's state and the arguments.
    std::normal_distribution<float> d(mean, stddev);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng_);
    return v;
}

void RandomTensors::normal(const std::string& name, const std::vector<int64_t>& ne, float stddev,
                           float mean) {
    // put() would drop the tensor as well, but returning before the draw leaves the generator
    // untouched. The tensors after an omitted one therefore differ from those of the complete file
    // with the same seed.
    if (omitted(name)) return;
    put(name, ne, draw(count(ne), stddev, mean));
}

void RandomTensors::uniform(const std::string& name, const std::vector<int64_t>& ne, float lo, float hi) {
    if (omitted(name)) return;
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count(ne));
    for (float& x : v) x = d(rng_);
    put(name, ne, std::move(v));
}

void RandomTensors::zeros(const std::string& name, const std::vector<int64_t>& ne) {
    put(name, ne, std::vector<float>(count(ne), 0.0f));
}

// The zero branch draws nothing, so a rigged and an unrigged model of one seed differ in the
// tensors that follow too, not just in the zeroed ones.
void RandomTensors::normal_or_zero(bool zero, const std::string& name, const std::vector<int64_t>& ne,
                                   float stddev) {
    if (zero) {
        zeros(name, ne);
    } else {
        normal(name, ne, stddev);
    }
}

void RandomTensors::put(const std::string& name, const std::vector<int64_t>& ne, std::vector<float> v) {
    // Needed here for zeros() and for direct callers. Those may have drawn already:
    // put_tied_decoder() draws the embeddings first, so omitting them still advances the
    // generator.
    if (omitted(name)) return;
    if (bf16_values_) {
        // Rounding comes before the choice of type, so a tensor stored as F32 holds exactly the
        // values its BF16 twin would.
        for (float& x : v) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
    }
    auto it = types_.find(name);
    const ggml_type type = it != types_.end() ? it->second : GGML_TYPE_F32;
    if (type == GGML_TYPE_F16) {
        f_.add_f16(name.c_str(), ne, v);
    } else if (type == GGML_TYPE_BF16) {
        std::vector<uint8_t> raw(v.size() * sizeof(ggml_bf16_t));
        auto* out = reinterpret_cast<ggml_bf16_t*>(raw.data());
        for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp32_to_bf16(v[i]);
        // A quantised row must be a whole number of blocks. With GGML_TYPE_Q8_0 (32 values a
        // block) a row of 64 is quantised, while a row of 48 leaves 16 over and falls through to
        // F32 without an error.
        f_.add_tensor(name.c_str(), GGML_TYPE_BF16, ne, raw);
    } else if (type != GGML_TYPE_F32 && ggml_is_quantized(type) && ne[0] % ggml_blck_size(type) == 0) {
        // ggml's own quantiser, as a converter would write the weights.
        f_.add_quantised(name.c_str(), type, ne, v);
    } else {
        f_.add_f32(name.c_str(), ne, v);
    }
}

void set_decoder_keys(transcribe_test::GgufFixture& f, const std::string& prefix, const DecoderShape& shape,
                      float rms_eps, float rope_theta) {
    // The key is appended to prefix as it is, so prefix has to bring its own trailing separator.
    auto u32 = [&](const char* key, int64_t v) {
        f.set_u32((prefix + key).c_str(), static_cast<uint32_t>(v));
    };
    u32("n_layers", shape.layers);
    u32("hidden_size", shape.hidden);
    u32("intermediate_size", shape.intermediate);
    u32("n_heads", shape.heads);
    u32("n_kv_heads", shape.kv_heads);
    u32("head_dim", shape.head_dim);
    f.set_str((prefix + "hidden_act").c_str(), "silu");
    f.set_f32((prefix + "rms_norm_eps").c_str(), rms_eps);
    f.set_f32((prefix + "rope_theta").c_str(), rope_theta);
}

void set_mel_frontend(transcribe_test::GgufFixture& f, int32_t n_mels, const char* normalize) {
    set_frontend_framing(
        f, {.num_mels = n_mels, .n_fft = 400, .window = "hann_periodic", .normalize = normalize});
    f.set_f32("stt.frontend.dither", 0.0f);
    f.set_f32("stt.frontend.pre_emphasis", 0.0f);
    f.set_f32("stt.frontend.f_min", 0.0f);
    f.set_f32("stt.frontend.f_max", 8000.0f);
}

void set_bpe_tokenizer(transcribe_test::GgufFixture& f, const char* pre,
                       const std::vector<std::string>& tokens, const std::vector<std::string>& merges) {
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_str("tokenizer.ggml.pre", pre);
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_str_array("tokenizer.ggml.merges", merges);
}

std::vector<std::string> byte_level_pieces() {
    std::vector<std::string> pieces(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        // Byte 173, the soft hyphen, is left out along with the control bytes, the space and 127
        // to 160.
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
        // next advances only for bytes that are not printable. Bytes 0 to 32 take 256 to 288, so a
        // space becomes U+0120; 127 takes 289. The 68 such bytes end at 323, well within the range
        // utf8() can encode.
        pieces[b] = utf8(printable ? b : next++);
    }
    return pieces;
}

std::string byte_level(const std::string& text) {
    static const std::vector<std::string> pieces = byte_level_pieces();
    std::string out;
    // The loop variable is unsigned because a plain char may be negative for bytes above 127 and
    // would index outside the table.
    for (unsigned char b : text) out += pieces[b];
    return out;
}

void put_mel_conv_stem(RandomTensors& w, int64_t M, int64_t E) {
    // Each output value of the convolution sums 3 kernel positions over M channels, hence a fan-in
    // of 3 * M.
    w.normal("enc.conv.0.weight", {3, M, E}, fan_in_scale(3 * M));
    w.normal("enc.conv.0.bias", {E}, 0.1f);
    w.normal("enc.conv.1.weight", {3, E, E}, fan_in_scale(3 * E));
    w.normal("enc.conv.1.bias", {E}, 0.1f);
}

void put_audio_encoder_layer(RandomTensors& w, const std::string& prefix, int32_t i, int64_t E, int64_t F,
                             bool key_bias) {
    const std::string p = prefix + std::to_string(i) + ".";
    w.normal(p + "norm_attn.weight", {E}, 0.1f, 1.0f);
    w.normal(p + "norm_attn.bias", {E}, 0.1f);
    for (const char* m : {"q", "k", "v", "out"}) {
        w.normal(p + "attn." + m + ".weight", {E, E}, fan_in_scale(E));
        if (key_bias || std::string(m) != "k") w.normal(p + "attn." + m + ".bias", {E}, 0.1f);
    }
    w.normal(p + "norm_ffn.weight", {E}, 0.1f, 1.0f);
    w.normal(p + "norm_ffn.bias", {E}, 0.1f);
    // The first dimension is the input width, so it is also the fan-in.
    w.normal(p + "ffn.fc1.weight", {E, F}, fan_in_scale(E));
    w.normal(p + "ffn.fc1.bias", {F}, 0.1f);
    w.normal(p + "ffn.fc2.weight", {F, E}, fan_in_scale(F));
    w.normal(p + "ffn.fc2.bias", {E}, 0.1f);
}

void put_whisper_encoder(RandomTensors& w, int64_t M, int64_t E, int64_t F, int64_t positions, int32_t layers,
                         const std::string& final_norm) {
    put_mel_conv_stem(w, M, E);
    w.normal("enc.pos_emb.weight", {E, positions}, 0.5f);
    w.normal(final_norm + ".weight", {E}, 0.1f, 1.0f);
    w.normal(final_norm + ".bias", {E}, 0.1f);
    for (int32_t i = 0; i < layers; ++i) put_audio_encoder_layer(w, "enc.blocks.", i, E, F, false);
}

void put_decoder_blocks(RandomTensors& w, const DecoderShape& s, const std::function<void(int32_t)>& extra) {
    // The projection widths come from the head counts and need not equal H. The default shape has
    // H = 32, Q = 4 * 16 = 64 and K = 2 * 16 = 32.
    const int64_t H = s.hidden, I = s.intermediate, Q = s.heads * s.head_dim, K = s.kv_heads * s.head_dim;
    for (int32_t i = 0; i < s.layers; ++i) {
        auto name = [&](const char* suffix) { return layer_name(s.prefix, i, suffix); };
        w.normal(name("norm_attn.weight"), {H}, 0.1f, 1.0f);
        w.normal(name("norm_ffn.weight"), {H}, 0.1f, 1.0f);
        w.normal(name("attn.q.weight"), {H, Q}, fan_in_scale(H));
        w.normal(name("attn.k.weight"), {H, K}, fan_in_scale(H));
        w.normal(name("attn.v.weight"), {H, K}, fan_in_scale(H));
        w.normal_or_zero(s.rigged, name("attn.o.weight"), {Q, H}, fan_in_scale(Q));
        if (s.qk_norm) {
            w.normal(name("attn.q_norm.weight"), {s.head_dim}, 0.1f, 1.0f);
            w.normal(name("attn.k_norm.weight"), {s.head_dim}, 0.1f, 1.0f);
        }
        w.normal(name("ffn.gate.weight"), {H, I}, fan_in_scale(H));
        w.normal(name("ffn.up.weight"), {H, I}, fan_in_scale(H));
        w.normal_or_zero(s.rigged, name("ffn.down.weight"), {I, H}, fan_in_scale(I));
        // Runs inside the loop, so anything extra draws from w shifts the values of the blocks
        // after this one.
        if (extra) extra(i);
    }
}

void rig_profile(std::vector<float>& rows, int64_t H, int32_t V, int32_t rig_token) {
    for (int32_t t = 0; t < V; ++t) {
        // Row t starts at t * H. The other tokens get 1.00 to 1.06 (t = 5 gives 1.05, t = 8 gives
        // 1.01), far below the peak of 3. A rig_token outside 0 .. V - 1 leaves no peak at all.
        rows[static_cast<size_t>(t) * static_cast<size_t>(H)] =
            t == rig_token ? 3.0f : 1.0f + 0.01f * static_cast<float>(t % 7);
    }
}

std::vector<float> decoder_embeddings(RandomTensors& w, int64_t H, int32_t V, bool rigged,
                                      int32_t rig_token) {
    // The whole matrix is drawn even when rigged; rigging then overwrites one value in each row.
    std::vector<float> embd = w.draw(static_cast<size_t>(H) * static_cast<size_t>(V), 1.0f);
    if (rigged) rig_profile(embd, H, V, rig_token);
    return embd;
}

void put_output_norm(RandomTensors& w, const std::string& name, int64_t H, bool rigged) {
    if (rigged) {
        std::vector<float> norm(static_cast<size_t>(H), 0.0f);
        // With tied embeddings a token's score becomes the normalised state's component 0 times
        // that of its own row, so the ranking follows the profile while the state's component 0 is
        // positive.
        norm[0] = 1.0f;
        w.put(name, {H}, norm);
    } else {
        w.normal(name, {H}, 0.1f, 1.0f);
    }
}

std::vector<float> test_tone(size_t n, uint32_t seed, float base_hz, float step_hz) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // The seed moves the pitch as well as the noise: base 200, step 50 and seed 3 give 350 Hz.
    const float hz = base_hz + step_hz * static_cast<float>(seed);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // The sum is not clamped, so noise can carry a sample beyond the tone's amplitude.
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * t) + noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
